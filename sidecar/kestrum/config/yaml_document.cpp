/*
 * Turns YAML text into ordered JSON and JSON back into block YAML. On the way in, parse_yaml lets
 * yaml-cpp build a node tree and convert walks it, passing untagged scalars to
 * resolve_plain_scalar, which tries null, booleans, integers, floats and lastly text. On the way
 * out, write_yaml_sorted hands non-empty containers to write_mapping and write_list, which call
 * each other and leave the rest to scalar. The halves meet in plain_safe, which asks
 * resolve_plain_scalar how a string would read back, so a change to what the reader resolves also
 * changes what the writer quotes.
 */
#include "sidecar/kestrum/config/yaml_document.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

namespace kestrum::config {

using Json = nlohmann::ordered_json;
using linvo::base::Error;
using linvo::base::Result;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Unlike std::all_of this is false for empty input, so a missing run of digits never passes as a
// number part. The predicate is a plain function pointer, so a lambda given here can't capture.
bool all_of(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::string strip_underscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// An integer of any length, in 32-bit limbs (least significant first): YAML 1.1 integers have no
// width, and one past 64 bits must become the nearest double, never another number.
class BigUint {
 public:
  // Turns the held value n into n * mul + add, which appends one digit when mul is the base. The
  // 64-bit step can't overflow: the largest limb times the largest mul plus the largest carry is
  // 2^64 - 2^32. A zero carry adds no limb, so zero stays an empty vector.
  void mul_add(std::uint32_t mul, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& limb : limbs_) {
      const std::uint64_t v = static_cast<std::uint64_t>(limb) * mul + carry;
      limb = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }
  std::optional<std::uint64_t> to_u64() const {
    std::size_t n = limbs_.size();
    while (n > 0 && limbs_[n - 1] == 0) --n;
    // More than two significant limbs don't fit; the empty result sends integer_value to
    // to_double.
    if (n > 2) return std::nullopt;
    std::uint64_t v = 0;
    // Goes from the top limb down: limbs {5, 1} give 1 * 2^32 + 5 = 4294967301.
    for (std::size_t i = n; i-- > 0;) v = (v << 32) | limbs_[i];
    return v;
  }
  // Correctly rounded, through the C library's reading of a hexadecimal number; inf past the range.
  double to_double() const {
    std::string hex = "0x0";
    for (std::size_t i = limbs_.size(); i-- > 0;) {
      char b[9];
      // Padding to eight digits keeps each limb in its place: {5, 1} gives 0x00000000100000005,
      // where unpadded digits would give 0x015.
      std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(limbs_[i]));
      hex += b;
    }
    return std::strtod(hex.c_str(), nullptr);
  }

 private:
  std::vector<std::uint32_t> limbs_;
};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The integer's JSON value: int64 or uint64 where it fits, else the nearest double; an error past
// the range of a double, which no JSON number can hold.
Result<Json> integer_value(const BigUint& magnitude, bool neg, std::string_view text) {
  if (auto u = magnitude.to_u64()) {
    if (!neg && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Json(static_cast<std::int64_t>(*u));
    if (!neg) return Json(*u);
    // The negative side reaches one further: 9223372036854775808 fits int64 with a minus, but only
    // uint64 without it. Subtracting in unsigned arithmetic avoids negating a value that int64
    // can't hold. Larger negatives fall through to the double.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1ull)
      return Json(static_cast<std::int64_t>(0 - *u));
  }
  const double d = magnitude.to_double();
  if (!std::isfinite(d)) return Error{"integer out of range: " + std::string(text)};
  return Json(neg ? -d : d);
}

// The digits must already be checked against the base; text is the scalar as written, sign and
// prefix included, and serves only the error message.
Result<Json> digits_value(std::string_view digits, int base, bool neg, std::string_view text) {
  BigUint v;
  for (char c : digits) {
    if (c == '_') continue;
    v.mul_add(static_cast<std::uint32_t>(base), static_cast<std::uint32_t>(digit_value(c)));
  }
  return integer_value(v, neg, text);
}

// The parts of [0-9][0-9_]*(:[0-5]?[0-9])+ (base-60 numbers): the head, then each part's value.
bool sexagesimal_parts(std::string_view body, std::string_view& head, std::vector<int>& parts) {
  auto colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  head = body.substr(0, colon);
  if (!all_of(head, [](char c) { return is_digit(c) || c == '_'; }) || !is_digit(head[0])) return false;
  std::string_view rest = body.substr(colon + 1);
  while (true) {
    auto next = rest.find(':');
    std::string_view part = rest.substr(0, next);
    if (part.empty() || part.size() > 2 || !all_of(part, is_digit)) return false;
    // A two-digit part stops at 59, while a single digit is taken as it is, so 1:5 and 1:05 both
    // give 65.
    if (part.size() == 2 && part[0] > '5') return false;
    // Parts pushed before a later one fails stay in the vector, so callers may use it only after a
    // true result.
    parts.push_back(part.size() == 2 ? (part[0] - '0') * 10 + (part[1] - '0') : part[0] - '0');
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return true;
}

// [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+ as an integer of any size.
std::optional<Result<Json>> sexagesimal_int(std::string_view body, bool neg, std::string_view text) {
  std::string_view head;
  std::vector<int> parts;
  // A head starting with 0 is refused here but not in sexagesimal_float: 0:30 stays text while
  // 0:30.5 becomes 30.5.
  if (!sexagesimal_parts(body, head, parts) || head[0] == '0') return std::nullopt;
  BigUint v;
  for (char c : head)
    if (c != '_') v.mul_add(10, static_cast<std::uint32_t>(c - '0'));
  // Each part moves the number up one base-60 place: 190:20:30 goes 190, 11420, 685230.
  for (int p : parts) v.mul_add(60, static_cast<std::uint32_t>(p));
  return integer_value(v, neg, text);
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* as a float (inf past the range, as any float).
std::optional<double> sexagesimal_float(std::string_view body) {
  auto dot = body.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view frac = body.substr(dot + 1);
  // std::all_of is used here, not the local all_of, because an empty fraction is allowed: "1:30."
  // gives 90.
  if (!std::all_of(frac.begin(), frac.end(), [](char c) { return is_digit(c) || c == '_'; })) return std::nullopt;
  std::string_view head;
  std::vector<int> parts;
  if (!sexagesimal_parts(body.substr(0, dot), head, parts)) return std::nullopt;
  double v = std::strtod(strip_underscores(head).c_str(), nullptr);
  for (int p : parts) v = v * 60 + p;
  const std::string f = strip_underscores(frac);
  if (!f.empty()) v += std::strtod(("0." + f).c_str(), nullptr);
  return v;
}

// Has three outcomes: nullopt when the text isn't written as an integer, so the caller may try
// another type; a value; or an error for an integer past the range of a double. The sign is taken
// off first and applies to every form, so -0x10 is -16.
std::optional<Result<Json>> resolve_int(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  auto make = [&](std::string_view digits, int base) -> std::optional<Result<Json>> {
    // Underscores alone, as in 0x_, hold no number, so the scalar isn't an integer.
    if (strip_underscores(digits).empty()) return std::nullopt;
    return digits_value(digits, base, neg, t);
  };
  if (body.size() > 2 && body[0] == '0' && body[1] == 'b') {
    std::string_view d = body.substr(2);
    if (!all_of(d, [](char c) { return c == '0' || c == '1' || c == '_'; })) return std::nullopt;
    return make(d, 2);
  }
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x') {
    std::string_view d = body.substr(2);
    if (!all_of(d, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '_'; })) {
      return std::nullopt;
    }
    return make(d, 16);
  }
  // A lone 0 has to be settled before the octal branch, whose all_of refuses the empty remainder.
  if (body == "0") return Result<Json>(Json(std::int64_t{0}));
  // A leading 0 means octal: 0777 is 511. 089 fits no integer form and, having no dot, no float
  // form either, so it ends as text.
  if (body[0] == '0') {
    std::string_view d = body.substr(1);
    if (!all_of(d, [](char c) { return (c >= '0' && c <= '7') || c == '_'; })) return std::nullopt;
    return make(d, 8);
  }
  if (is_digit(body[0]) && all_of(body, [](char c) { return is_digit(c) || c == '_'; })) return make(body, 10);
  return sexagesimal_int(body, neg, t);
}

std::optional<Json> resolve_float(std::string_view t) {
  static const std::string_view inf[] = {".inf", ".Inf", ".INF"};
  static const std::string_view nan[] = {".nan", ".NaN", ".NAN"};
  for (auto n : nan) {
    if (t == n) return Json(std::numeric_limits<double>::quiet_NaN());
  }
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  for (auto i : inf) {
    if (body == i) return Json((neg ? -1 : 1) * std::numeric_limits<double>::infinity());
  }
  if (body.empty()) return std::nullopt;
  // [0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?  |  \.[0-9][0-9_]*([eE][-+][0-9]+)? (unsigned only)
  std::size_t i = 0;
  bool lead_digits = false;
  // An underscore counts only after a digit: 1_000.5 is 1000.5, but _1.5 is no number.
  while (i < body.size() && (is_digit(body[i]) || (lead_digits && body[i] == '_'))) {
    lead_digits = true;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    // Without a digit before the dot a sign isn't accepted: .5 is a number, -.5 stays text. body
    // has already lost its sign, hence the look at t[0] for a plus.
    if (!lead_digits && (neg || t[0] == '+')) return std::nullopt;
    ++i;
    std::size_t frac_start = i;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) ++i;
    if (!lead_digits && (i == frac_start || !is_digit(body[frac_start]))) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      // The exponent needs its own sign: 1.0e+5 is 100000, while 1.0e5 stays text.
      if (i >= body.size() || (body[i] != '-' && body[i] != '+')) return std::nullopt;
      ++i;
      if (i >= body.size() || !all_of(body.substr(i), is_digit)) return std::nullopt;
      i = body.size();
    }
    // The scan must have covered the whole body; strtod alone would accept a valid beginning and
    // ignore what follows.
    if (i != body.size()) return std::nullopt;
    double v = std::strtod(strip_underscores(body).c_str(), nullptr);
    return Json(neg ? -v : v);
  }
  // Reached when no dot follows the leading digits, as in 1:30.5, which gives 1 * 60 + 30 + 0.5 =
  // 90.5. The sign is applied to the finished total.
  if (auto v = sexagesimal_float(body)) return Json(neg ? -*v : *v);
  return std::nullopt;
}

Result<Json> convert(const YAML::Node& node, int depth) {
  // Bounds this function's recursion. The root has depth 0, so 201 levels pass and the next one is
  // an error.
  if (depth > 200) return Error{"YAML document nests too deeply"};
  const std::string& tag = node.Tag();
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return Json(nullptr);
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      // yaml-cpp tags a plain scalar "?" and a quoted one "!", so only unquoted text is resolved:
      // a bare yes becomes true, a quoted one stays text.
      if (tag == "?" || tag.empty()) return resolve_plain_scalar(text);
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return Json(text);
      if (tag == "tag:yaml.org,2002:int") {
        if (auto v = resolve_int(text)) return std::move(*v);
      } else if (tag == "tag:yaml.org,2002:float") {
        if (auto v = resolve_float(text)) return *v;
        // Text such as 3 under a float tag has no dot and fails resolve_float, so its integer
        // reading is widened to 3.0.
        if (auto v = resolve_int(text)) {
          LINVO_ASSIGN_OR_RETURN(Json n, std::move(*v));
          return Json(n.get<double>());
        }
      } else if (tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:null") {
        LINVO_ASSIGN_OR_RETURN(Json v, resolve_plain_scalar(text));
        if ((tag.back() == 'l' && v.is_boolean()) || (tag.back() != 'l' && v.is_null())) return v;
      }
      // Also reached by a known tag whose text doesn't fit it, such as an int tag on abc.
      return Error{"could not determine a constructor for the tag '" + tag + "'"};
    }
    case YAML::NodeType::Sequence: {
      if (tag != "?" && tag != "!" && !tag.empty() && tag != "tag:yaml.org,2002:seq") {
        return Error{"could not determine a constructor for the tag '" + tag + "'"};
      }
      Json arr = Json::array();
      for (const auto& item : node) {
        LINVO_ASSIGN_OR_RETURN(Json v, convert(item, depth + 1));
        arr.push_back(std::move(v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      if (tag != "?" && tag != "!" && !tag.empty() && tag != "tag:yaml.org,2002:map") {
        return Error{"could not determine a constructor for the tag '" + tag + "'"};
      }
      Json obj = Json::object();
      for (const auto& kv : node) {
        // JSON object keys are strings, so a list or mapping used as a key can't be represented.
        if (!kv.first.IsScalar()) return Error{"found an unhashable key in a mapping"};
        LINVO_ASSIGN_OR_RETURN(Json v, convert(kv.second, depth + 1));
        // The key is its raw text and isn't resolved, so a bare key yes stays "yes" and isn't
        // turned into true. A key met again takes the later value but keeps its first position.
        obj[kv.first.Scalar()] = std::move(v);
      }
      return obj;
    }
  }
  return Json(nullptr);
}

// ---- writer ----

// Characters a YAML 1.1 reader does not take as they are: the byte-order mark (dropped at the
// start of a stream), NEL, LS and PS (line breaks in YAML 1.1) and the other C1 controls.
bool has_unreadable_character(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    // Compared as unsigned, since a plain char may be signed and would then never equal 0xC2.
    const auto c = static_cast<unsigned char>(s[i]);
    const auto d = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xC2 && d >= 0x80 && d <= 0x9F) return true;
    if (i + 2 < s.size()) {
      const auto e = static_cast<unsigned char>(s[i + 2]);
      if (c == 0xEF && d == 0xBB && e == 0xBF) return true;
      if (c == 0xE2 && d == 0x80 && (e == 0xA8 || e == 0xA9)) return true;
    }
  }
  return false;
}

bool plain_safe(const std::string& s) {
  // An empty string would read back as null, outer spaces would be stripped, and a final colon
  // would make the text a mapping key.
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  // "..." and "---" at the start of a line end or start a document.
  if (s.rfind("..", 0) == 0 || s.rfind("--", 0) == 0 || has_unreadable_character(s)) return false;
  // Text that would change type is quoted: 12:30 would come back as 750 and no as false. So is a
  // digit string too large for a double, which would come back as an error.
  auto resolved = resolve_plain_scalar(s);
  if (!resolved || !resolved->is_string()) return false;
  auto first = static_cast<unsigned char>(s[0]);
  // Some characters allowed further on are refused in first place, where YAML gives them a
  // meaning: a dash may open a list item, % a directive, and @ is reserved.
  if (first < 0x80 && !std::isalnum(first) && first != '/' && first != '.' && first != '$' && first != '_') {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) continue;
    if (std::isalnum(c)) continue;
    switch (c) {
      case '_': case '.': case '/': case '+': case '-': case '$': case '@': case '=': case '~': case '%': case '(': case ')':
        continue;
      case ' ':
        if (i + 1 < s.size() && s[i + 1] == '#') return false;
        continue;
      case ':':
        // A colon separates key and value only when a space or the line's end follows, so a:b can
        // stay plain.
        if (i + 1 < s.size() && s[i + 1] == ' ') return false;
        continue;
      // Anything not listed above forces quotes, among them line feeds, tabs, quotation marks,
      // commas, brackets and #.
      default:
        return false;
    }
  }
  // Non-ASCII text: keep it plain only when it holds no ambiguity for a block reader; any byte
  // outside the checks above already forced quoting.
  return true;
}

void quoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The characters of has_unreadable_character, as escapes every YAML reader keeps.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04X", static_cast<unsigned char>(s[i + 1]));
      out += b;
      // Steps over the second byte, which the loop would otherwise write again after the escape.
      ++i;
      continue;
    }
    if (i + 2 < s.size() && ((c == 0xEF && s.compare(i, 3, "\xEF\xBB\xBF") == 0) ||
                             (c == 0xE2 && (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0)))) {
      out += c == 0xEF ? "\\uFEFF" : s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          // Other bytes of 0x80 and above pass through one by one, which leaves multi-byte UTF-8
          // characters whole.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities are handled before dump, which would write them as null.
      if (std::isnan(d)) {
        out += ".nan";
      } else if (std::isinf(d)) {
        out += d > 0 ? ".inf" : "-.inf";
      } else {
        std::string t = v.dump();
        // YAML 1.1 floats need a dot: 1e+16 would read back as text.
        if (t.find('.') == std::string::npos) {
          // The ".0" goes before the exponent, so 1e+16 becomes 1.0e+16; with no exponent it goes
          // at the end.
          auto e = t.find('e');
          t.insert(e == std::string::npos ? t.size() : e, ".0");
        }
        out += t;
      }
      return;
    }
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (plain_safe(s)) {
        out += s;
      } else {
        quoted(out, s);
      }
      return;
    }
    // Callers send non-empty containers to write_list and write_mapping, so only empty ones arrive
    // here. They need the bracket form, since a key with nothing after its colon would read back
    // as null.
    case Json::value_t::array: out += "[]"; return;
    case Json::value_t::object: out += "{}"; return;
    default: out += "null"; return;
  }
}

void write_list(std::string& out, const Json& arr, int indent, bool inline_first);

// With inline_first the first key gets no indent, because the caller has just written "- " on that
// line; later keys are indented to line up with it.
void write_mapping(std::string& out, const Json& obj, int indent, bool inline_first) {
  std::vector<std::pair<const std::string*, const Json*>> items;
  // Sorts pointers into obj, not copies of its values, so obj must stay unchanged until the loop
  // below ends.
  for (auto it = obj.begin(); it != obj.end(); ++it) items.emplace_back(&it.key(), &it.value());
  // Keys compare by byte value, so "Zeta" comes before "alpha".
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!(first && inline_first)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    scalar(out, Json(*k));
    out.push_back(':');
    if (v->is_object() && !v->empty()) {
      out.push_back('\n');
      write_mapping(out, *v, indent + 2, false);
    } else if (v->is_array() && !v->empty()) {
      out.push_back('\n');
      // The list stays at its key's own indent, where the dashes set it apart. A nested mapping
      // has to go deeper, or its keys would read as siblings of this one.
      write_list(out, *v, indent, false);
    } else {
      out.push_back(' ');
      scalar(out, *v);
      out.push_back('\n');
    }
  }
}

void write_list(std::string& out, const Json& arr, int indent, bool inline_first) {
  bool first = true;
  for (const auto& v : arr) {
    if (!(first && inline_first)) out.append(static_cast<std::size_t>(indent), ' ');
    first = false;
    out += "- ";
    if (v.is_object() && !v.empty()) {
      // The dash and its space take two columns, hence indent + 2: [{"b": 1, "c": 2}] gives "- b:
      // 1" and then "  c: 2".
      write_mapping(out, v, indent + 2, true);
    } else if (v.is_array() && !v.empty()) {
      // Nested lists share the line in the same way: [[1, 2]] gives "- - 1" and then "  - 2".
      write_list(out, v, indent + 2, true);
    } else {
      scalar(out, v);
      out.push_back('\n');
    }
  }
}

}  // namespace

Result<Json> resolve_plain_scalar(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return Json(nullptr);
  // Only these exact spellings are booleans; another mix of cases, such as yEs, stays text.
  static const std::string_view yes[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static const std::string_view no[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  for (auto s : yes) {
    if (t == s) return Json(true);
  }
  for (auto s : no) {
    if (t == s) return Json(false);
  }
  char c = t[0];
  // Each number form starts with a digit, a sign or a dot, so other text skips both parsers.
  if (is_digit(c) || c == '-' || c == '+' || c == '.') {
    // An out-of-range error is returned from here as it is, so such an integer is reported and
    // doesn't turn into text.
    if (auto v = resolve_int(t)) return std::move(*v);
    if (auto v = resolve_float(t)) return *v;
  }
  return Json(std::string(t));
}

Result<Json> parse_yaml(std::string_view text) {
  try {
    YAML::Node node = YAML::Load(std::string(text));
    // Runs inside the try because yaml-cpp can also throw while nodes are being read, not just
    // while the text is loaded.
    return convert(node, 0);
  } catch (const YAML::Exception& e) {
    return Error{std::string(e.what())};
  } catch (const std::exception& e) {
    // Nothing of the reader may end the program: a failure of any kind is the document's error.
    return Error{std::string(e.what())};
  }
}

std::string write_yaml_sorted(const Json& value) {
  std::string out;
  if (value.is_object() && !value.empty()) {
    write_mapping(out, value, 0, false);
  } else if (value.is_array() && !value.empty()) {
    write_list(out, value, 0, false);
  } else {
    // write_mapping and write_list end each entry with a line feed themselves; a lone scalar or
    // empty container needs one added.
    scalar(out, value);
    out.push_back('\n');
  }
  return out;
}

}  // namespace kestrum::config
