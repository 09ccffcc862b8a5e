/*
 * Reads typed fields out of a JSON object and gathers problems in a list instead of stopping at
 * the first. validate_object wraps the value in an ObjectReader and runs the caller's callback,
 * which calls a reader method for each field; simple fields are looked up through get and
 * converted by a read_ function, and failures go to one shared ValidationIssues. get also notes
 * which keys were found, and unread and forbid_unread compare the object against that record, so
 * they belong after the last field has been read. Issues, if there are any, become the returned
 * error.
 */
#include "base/validation.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json.hpp"

namespace linvo::base {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A number in its shortest readable form for messages ("5", "0.5").
std::string show_number(double v) {
  // The limit keeps the cast to long long in range; 5.0 shows as 5, while 0.5 goes to format_f64.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<long long>(v));
  }
  return format_f64(v);
}

bool parse_int_text(std::string_view text, std::int64_t& out) {
  std::string t(trim(text));
  // Digit separators go first, since strtoll would stop at them: "1_000" reads as 1000.
  std::erase(t, '_');
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 10);
  // `end` short of the text means trailing characters, as in "12abc"; errno is set when the number
  // does not fit. `out` is left alone on failure.
  if (errno != 0 || end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

bool parse_number_text(std::string_view text, double& out) {
  std::string t(trim(text));
  if (t.empty()) return false;
  std::string l = lower(t);
  if (l == "inf" || l == "+inf" || l == "infinity") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (l == "-inf" || l == "-infinity") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (l == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(t.c_str(), &end);
  // Turns away an overflow such as "1e999" instead of letting it become infinity, which has to be
  // spelled out.
  if (errno == ERANGE || end != t.c_str() + t.size()) return false;
  out = v;
  return true;
}

template <class N, class B>
bool check_bounds(N v, const B& b, const FieldPath& loc, ValidationIssues& issues) {
  if (b.min && v < *b.min) {
    issues.add(loc, "Input should be greater than or equal to " + show_number(static_cast<double>(*b.min)),
               "greater_than_equal");
    return false;
  }
  if (b.above && !(v > *b.above)) {
    issues.add(loc, "Input should be greater than " + show_number(static_cast<double>(*b.above)), "greater_than");
    return false;
  }
  if (b.max && v > *b.max) {
    issues.add(loc, "Input should be less than or equal to " + show_number(static_cast<double>(*b.max)),
               "less_than_equal");
    return false;
  }
  return true;
}

}  // namespace

std::string format_path(const FieldPath& path) {
  std::string out;
  for (const auto& step : path) {
    if (const auto* k = std::get_if<std::string>(&step)) {
      // The dot only separates a key from what came before: "items", 2, "name" gives
      // items[2].name.
      if (!out.empty()) out.push_back('.');
      out += *k;
    } else {
      out += "[" + std::to_string(std::get<std::size_t>(step)) + "]";
    }
  }
  return out;
}

void ValidationIssues::add(FieldPath loc, std::string message, std::string kind) {
  issues_.push_back({std::move(loc), std::move(message), std::move(kind)});
}

std::string ValidationIssues::text() const {
  std::string out = std::to_string(issues_.size()) + (issues_.size() == 1 ? " validation error" : " validation errors");
  for (const auto& i : issues_) {
    out += "\n" + (i.loc.empty() ? std::string("(root)") : format_path(i.loc));
    out += "\n  " + i.message + " [type=" + i.kind + "]";
  }
  return out;
}

VJson ValidationIssues::to_json() const {
  VJson list = VJson::array();
  for (const auto& i : issues_) {
    VJson loc = VJson::array();
    for (const auto& step : i.loc) {
      if (const auto* k = std::get_if<std::string>(&step)) {
        loc.push_back(*k);
      } else {
        loc.push_back(std::get<std::size_t>(step));
      }
    }
    VJson e = VJson::object();
    e["loc"] = std::move(loc);
    e["msg"] = i.message;
    e["type"] = i.kind;
    list.push_back(std::move(e));
  }
  return list;
}

// Numbers and booleans are not turned into text. Like the other read_ functions, it returns either
// a value or, after adding one issue, nullopt.
std::optional<std::string> read_string(const VJson& v, const FieldPath& loc, ValidationIssues& issues) {
  if (v.is_string()) return v.get<std::string>();
  issues.add(loc, "Input should be a valid string", "string_type");
  return std::nullopt;
}

std::optional<bool> read_bool(const VJson& v, const FieldPath& loc, ValidationIssues& issues) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) {
    auto i = v.get<std::int64_t>();
    if (i == 0 || i == 1) return i == 1;
  }
  if (v.is_string()) {
    std::string t = lower(trim(v.get_ref<const std::string&>()));
    for (const char* s : {"1", "on", "t", "true", "y", "yes"}) {
      if (t == s) return true;
    }
    for (const char* s : {"0", "off", "f", "false", "n", "no"}) {
      if (t == s) return false;
    }
  }
  issues.add(loc, "Input should be a valid boolean", "bool_parsing");
  return std::nullopt;
}

std::optional<std::int64_t> read_int(const VJson& v, const FieldPath& loc, ValidationIssues& issues,
                                     const IntBounds& bounds) {
  std::optional<std::int64_t> out;
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) out = static_cast<std::int64_t>(u);
  } else if (v.is_number_float()) {
    double d = v.get<double>();
    // 9.2e18 lies just below 2^63, so the cast cannot overflow. 3.0 is taken as 3; 3.5 gets its
    // own message and returns here, so that int_parsing is not added as well.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<std::int64_t>(d);
    } else {
      issues.add(loc, "Input should be a valid integer, got a number with a fractional part", "int_from_float");
      return std::nullopt;
    }
  } else if (v.is_string()) {
    std::int64_t i = 0;
    if (parse_int_text(v.get_ref<const std::string&>(), i)) out = i;
  }
  if (!out) {
    issues.add(loc, "Input should be a valid integer", "int_parsing");
    return std::nullopt;
  }
  if (!check_bounds(*out, bounds, loc, issues)) return std::nullopt;
  return out;
}

std::optional<double> read_number(const VJson& v, const FieldPath& loc, ValidationIssues& issues,
                                  const NumberBounds& bounds) {
  std::optional<double> out;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    double d = 0;
    if (parse_number_text(v.get_ref<const std::string&>(), d)) out = d;
  }
  if (!out) {
    issues.add(loc, "Input should be a valid number", "float_parsing");
    return std::nullopt;
  }
  if (!check_bounds(*out, bounds, loc, issues)) return std::nullopt;
  return out;
}

namespace {
// Stands in for a value that is not an object, so that lookups in the reader find nothing.
const VJson& empty_object() {
  static const VJson v = VJson::object();
  return v;
}
}  // namespace

ObjectReader::ObjectReader(ValidationIssues& issues, const VJson& value, FieldPath loc)
    : issues_(issues), value_(value.is_object() ? value : empty_object()), loc_(std::move(loc)), mapping_(value.is_object()) {
  // validate_object and object test is_mapping before reading fields; otherwise required ones
  // would also be reported as missing.
  if (!mapping_) issues_.add(loc_, "Input should be a valid dictionary", "dict_type");
}

// Finding a key marks it as read, whatever its value turns out to be, so a field of the wrong type
// is not reported again as an extra one. nullptr means absent.
const VJson* ObjectReader::get(std::string_view key) {
  auto it = value_.find(key);
  if (it == value_.end()) return nullptr;
  if (std::find(read_.begin(), read_.end(), key) == read_.end()) read_.emplace_back(key);
  return &*it;
}

bool ObjectReader::has(std::string_view key) const { return value_.contains(key); }

FieldPath ObjectReader::at(std::string_view key) const {
  FieldPath p = loc_;
  p.emplace_back(std::string(key));
  return p;
}

namespace {
// The member for a plain or required field: nullptr when absent (reported when required) or null.
const VJson* plain_member(ObjectReader& r, std::string_view key, bool required) {
  const VJson* v = r.get(key);
  if (!v) {
    if (required) r.issues().add(r.at(key), "Field required", "missing");
    return nullptr;
  }
  // A null comes back like any other value, so the caller's read_ function judges it.
  return v;
}
}  // namespace

// `out` changes only on success, so a default set beforehand survives an absent or invalid member.
// The boolean, integer and number forms with `required` work the same way.
void ObjectReader::string(std::string_view key, std::string& out, bool required) {
  if (const VJson* v = plain_member(*this, key, required)) {
    if (auto s = read_string(*v, at(key), issues_)) out = std::move(*s);
  }
}

void ObjectReader::string(std::string_view key, std::optional<std::string>& out) {
  const VJson* v = get(key);
  // Absent and null both leave `out` as it was.
  if (!v || v->is_null()) return;
  if (auto s = read_string(*v, at(key), issues_)) out = std::move(*s);
}

void ObjectReader::boolean(std::string_view key, bool& out, bool required) {
  if (const VJson* v = plain_member(*this, key, required)) {
    if (auto b = read_bool(*v, at(key), issues_)) out = *b;
  }
}

void ObjectReader::boolean(std::string_view key, std::optional<bool>& out) {
  const VJson* v = get(key);
  if (!v || v->is_null()) return;
  if (auto b = read_bool(*v, at(key), issues_)) out = *b;
}

void ObjectReader::integer(std::string_view key, std::int64_t& out, const IntBounds& b, bool required) {
  if (const VJson* v = plain_member(*this, key, required)) {
    if (auto i = read_int(*v, at(key), issues_, b)) out = *i;
  }
}

void ObjectReader::integer(std::string_view key, std::optional<std::int64_t>& out, const IntBounds& b) {
  const VJson* v = get(key);
  if (!v) return;
  if (v->is_null()) {
    // An explicit null clears a value set earlier, while an absent key keeps it.
    out.reset();
    return;
  }
  if (auto i = read_int(*v, at(key), issues_, b)) out = *i;
}

void ObjectReader::number(std::string_view key, double& out, const NumberBounds& b, bool required) {
  if (const VJson* v = plain_member(*this, key, required)) {
    if (auto d = read_number(*v, at(key), issues_, b)) out = *d;
  }
}

void ObjectReader::number(std::string_view key, std::optional<double>& out, const NumberBounds& b) {
  const VJson* v = get(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (auto d = read_number(*v, at(key), issues_, b)) out = *d;
}

// The match is exact, case included, and a value of another type gets the same message as an
// unknown string.
void ObjectReader::choice(std::string_view key, std::string& out, std::initializer_list<std::string_view> allowed,
                          bool required) {
  const VJson* v = plain_member(*this, key, required);
  if (!v) return;
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (std::find(allowed.begin(), allowed.end(), s) != allowed.end()) {
      out = s;
      return;
    }
  }
  std::string names;
  std::size_t i = 0;
  for (auto a : allowed) {
    // The last separator is " or ": three names read 'a', 'b' or 'c'.
    if (i > 0) names += (i + 1 == allowed.size()) ? " or " : ", ";
    names += "'" + std::string(a) + "'";
    ++i;
  }
  issues_.add(at(key), "Input should be " + names, "literal_error");
}

void ObjectReader::string_list(std::string_view key, std::vector<std::string>& out) {
  const VJson* v = get(key);
  if (!v) return;
  if (!v->is_array()) {
    issues_.add(at(key), "Input should be a valid list", "list_type");
    return;
  }
  std::vector<std::string> items;
  bool ok = true;
  for (std::size_t i = 0; i < v->size(); ++i) {
    FieldPath p = at(key);
    p.emplace_back(i);
    if (auto s = read_string((*v)[i], p, issues_)) {
      items.push_back(std::move(*s));
    } else {
      // The loop keeps going, so each bad item is reported under its own index, but `out` is
      // replaced only when all were strings.
      ok = false;
    }
  }
  if (ok) out = std::move(items);
}

void ObjectReader::string_list(std::string_view key, std::optional<std::vector<std::string>>& out) {
  // has does not mark the key as read; get does so for a null below, and string_list does so
  // otherwise.
  const VJson* v = has(key) ? &value_.at(std::string(key)) : nullptr;
  if (!v) return;
  if (v->is_null()) {
    get(key);
    out.reset();
    return;
  }
  std::vector<std::string> items;
  string_list(key, items);
  out = std::move(items);
}

void ObjectReader::string_map(std::string_view key, std::map<std::string, std::string>& out) {
  const VJson* v = get(key);
  if (!v) return;
  if (!v->is_object()) {
    issues_.add(at(key), "Input should be a valid dictionary", "dict_type");
    return;
  }
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    FieldPath p = at(key);
    p.emplace_back(it.key());
    // An entry that fails is reported under its key and left out; the others still reach `out`.
    if (auto s = read_string(it.value(), p, issues_)) m[it.key()] = std::move(*s);
  }
  out = std::move(m);
}

// Takes the object as it is: its members are neither checked nor listed by unread, which looks at
// this reader's own level only.
void ObjectReader::mapping(std::string_view key, VJson& out) {
  const VJson* v = get(key);
  if (!v) return;
  if (!v->is_object()) {
    issues_.add(at(key), "Input should be a valid dictionary", "dict_type");
    return;
  }
  out = *v;
}

void ObjectReader::mapping(std::string_view key, std::optional<VJson>& out) {
  const VJson* v = get(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) {
    issues_.add(at(key), "Input should be a valid dictionary", "dict_type");
    return;
  }
  out = *v;
}

void ObjectReader::object(std::string_view key, const std::function<void(ObjectReader&)>& read, bool required) {
  const VJson* v = plain_member(*this, key, required);
  if (!v) return;
  // The nested reader adds to the same issues but keeps its own record of read keys, so
  // forbid_unread has to be called on it separately. For a non-object its constructor has already
  // reported the type.
  ObjectReader sub(issues_, *v, at(key));
  if (sub.is_mapping()) read(sub);
}

void ObjectReader::list(std::string_view key, const std::function<void(const VJson&, const FieldPath&)>& each) {
  const VJson* v = get(key);
  if (!v) return;
  if (!v->is_array()) {
    issues_.add(at(key), "Input should be a valid list", "list_type");
    return;
  }
  for (std::size_t i = 0; i < v->size(); ++i) {
    FieldPath p = at(key);
    p.emplace_back(i);
    // Elements are handed over unchecked; `p` lets the callback's issues name the index, as in
    // items[2].
    each((*v)[i], p);
  }
}

void ObjectReader::entries(std::string_view key,
                           const std::function<void(const std::string&, const VJson&, const FieldPath&)>& each) {
  const VJson* v = get(key);
  if (!v) return;
  if (!v->is_object()) {
    issues_.add(at(key), "Input should be a valid dictionary", "dict_type");
    return;
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    FieldPath p = at(key);
    p.emplace_back(it.key());
    each(it.key(), it.value(), p);
  }
}

// Suits conditions across several fields: the issue is placed on the object itself, not on a
// member.
void ObjectReader::rule(bool holds, std::string_view message) {
  if (!holds) issues_.add(loc_, "Value error, " + std::string(message), "value_error");
}

VJson ObjectReader::unread() const {
  VJson out = VJson::object();
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (std::find(read_.begin(), read_.end(), it.key()) == read_.end()) out[it.key()] = it.value();
  }
  return out;
}

// Call it last: with {"a": 1, "b": 2} and only "a" read so far, "b" is reported, even if a later
// call would read it.
void ObjectReader::forbid_unread() {
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (std::find(read_.begin(), read_.end(), it.key()) == read_.end()) {
      issues_.add(at(it.key()), "Extra inputs are not permitted", "extra_forbidden");
    }
  }
}

// The top-level path is empty, so issues about the value itself show as (root) in text(). The
// callback does not run on a non-object, and a single issue is enough to make the result an error.
Result<void> validate_object(const VJson& value, const std::function<void(ObjectReader&)>& read) {
  ValidationIssues issues;
  ObjectReader r(issues, value, {});
  if (r.is_mapping()) read(r);
  if (!issues.empty()) return issues.to_error();
  return {};
}

}  // namespace linvo::base
