/*
 * Writes JSON values as text, reads text back through JsonTextReader, and builds the wording of
 * the errors met on the way. On the writing side a value tree is walked recursively and drives a
 * JsonWriter, which keeps a stack of open containers to place commas and indents. Numbers share
 * one digit routine, so error texts and written output agree on finite doubles. On the reading
 * side each entry point reads one value and then asks the reader to confirm the end of the text.
 * Both nlohmann tree types go through the same templates.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "base/json_reader.hpp"
#include "base/utf8.hpp"

namespace linvo::base {

std::string JsonError::text() const {
  if (!positioned()) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- error texts ----

std::string json_one_of(std::span<const std::string_view> names) {
  // One name gives "`a`", two give "`a` or `b`", three give "one of `a`, `b`, `c`". An empty list
  // would leave a bare "one of ", so callers handle that case first.
  std::string out;
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out = "one of ";
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) out += ", ";
      out.append("`").append(names[k]).append("`");
    }
  }
  return out;
}

std::string json_missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string json_duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string json_unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  if (expected.empty()) return out + "there are no fields";
  return out + "expected " + json_one_of(expected);
}
std::string json_invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string json_invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string json_invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}
std::string json_unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (names.empty()) return out + "there are no variants";
  return out + "expected " + json_one_of(names);
}

// ---- found descriptions ----

std::string found_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string found_u64(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string found_i64(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
// Error texts show a double in the writer's shortest form ("1e16", "1e-7", "16000.0").
std::string found_f64(double v) {
  // format_f64 turns NaN and infinities into "null", which would hide what was found, so those go
  // to display_f64.
  return "floating point `" + (std::isfinite(v) ? format_f64(v) : display_f64(v)) + "`";
}

namespace {

// Characters that a debug rendering shows as \u{..}: controls, format characters, separators
// other than the plain space, unassigned and private-use code points, and combining marks.
bool needs_debug_escape(char32_t c) {
  // ASCII is settled here without a Unicode lookup. The plain space passes as printable, so the
  // space separator case below only meets others, such as U+00A0.
  if (c < 0x20 || c == 0x7F) return true;
  if (c < 0x7F) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  // Combining marks such as U+0301 would otherwise merge with the character or quote before them.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

std::string found_string(std::string_view s) {
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = utf8_decode(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (needs_debug_escape(c)) {
      // Room enough for any 32-bit value: at most eight hex digits, four more characters and the
      // terminator.
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      utf8_append(out, c);
    }
  }
  out += "\"";
  return out;
}

// One body for both tree types, which share the value_t enumeration.
template <class J>
static std::string describe_found_impl(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return std::string(kFoundNull);
    case nlohmann::json::value_t::boolean: return found_bool(v.template get<bool>());
    case nlohmann::json::value_t::number_unsigned: return found_u64(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: {
      auto i = v.template get<std::int64_t>();
      return i < 0 ? found_i64(i) : found_u64(static_cast<std::uint64_t>(i));
    }
    case nlohmann::json::value_t::number_float: return found_f64(v.template get<double>());
    case nlohmann::json::value_t::string: return found_string(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return std::string(kFoundSeq);
    case nlohmann::json::value_t::object: return std::string(kFoundMap);
    default: return "byte array";
  }
}
std::string describe_found(const nlohmann::json& v) { return describe_found_impl(v); }
std::string describe_found(const nlohmann::ordered_json& v) { return describe_found_impl(v); }

// ---- numbers ----

namespace {

// Shortest round-trip digits of |v| and kk, the position of the decimal point relative to the
// first digit (v = 0.d1d2... * 10^kk).
void shortest_digits(double v, std::string& digits, int& kk) {
  // For 1234.5 to_chars gives "1.2345e+03", so digits becomes "12345" and kk becomes 4. The sign
  // is dropped here, and callers put it back.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = t.find('e');
  digits.clear();
  for (char c : t.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = t.substr(e + 1);
  // from_chars does not accept a leading plus, which to_chars writes for exponents of zero and up.
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  kk = exp + 1;
}

}  // namespace

// Plain notation is used for kk from -4 to 16, an exponent outside that: 1e15 is written out in
// full, 1e16 stays "1e16", 0.00001 is plain and 1e-6 is not. JSON has no NaN or infinity, so these
// become null.
std::string format_f64(double v) {
  if (!std::isfinite(v)) return "null";
  std::string out = std::signbit(v) ? "-" : "";
  // Negative zero keeps its sign and becomes "-0.0".
  if (v == 0) return out + "0.0";
  std::string d;
  int kk = 0;
  shortest_digits(v, d, kk);
  int len = static_cast<int>(d.size());
  int k = kk - len;
  // A whole number: 16000 has digits "16" and kk 5, so k is 3 zeros. The ".0" keeps it distinct
  // from an integer in the text.
  if (k >= 0 && kk <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += ".";
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    out += d.substr(0, 1);
    if (len > 1) {
      out += ".";
      out += d.substr(1);
    }
    // One digit stands before the point, so the exponent is one less than kk: 1.5e20 has kk 21.
    out += "e" + std::to_string(kk - 1);
  }
  return out;
}

// Unlike format_f64 it uses no exponent and names the non-finite values: 1e20 is a 1 with twenty
// zeros and ".0", and 1e-7 is "0.0000001".
std::string display_f64(double v) {
  if (std::isnan(v)) return "NaN";
  std::string out = std::signbit(v) ? "-" : "";
  if (std::isinf(v)) return out + "inf";
  if (v == 0) return out + "0.0";
  std::string d;
  int kk = 0;
  shortest_digits(v, d, kk);
  int len = static_cast<int>(d.size());
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else if (kk >= len) {
    out += d;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else {
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += ".";
    out += d.substr(static_cast<std::size_t>(kk));
  }
  return out;
}

// ---- writer ----

void append_json_string(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  // Start of the run not copied yet. Bytes that need no escape are only passed over, then appended
  // together when an escape or the end is reached.
  std::size_t start = 0;
  for (std::size_t k = 0; k < s.size(); ++k) {
    // Unsigned, so bytes from 0x80 up are not taken for controls. UTF-8 sequences pass through
    // unchanged and unchecked.
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(start, k - start));
    start = k + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.substr(start));
  out.push_back('"');
}

// Joins the insides of compact array texts without outer brackets: "[1,2]", "[]" and "[3]" append
// 1,2,3. An empty array must be exactly "[]"; with a space inside it would count as an element and
// leave a stray comma.
void append_array_elements(std::string& out, const std::vector<std::string>& arrays) {
  bool first = true;
  for (const std::string& a : arrays) {
    if (a.size() <= 2) continue;  // "[]"
    if (!first) out.push_back(',');
    first = false;
    out.append(a, 1, a.size() - 2);
  }
}

// Two spaces for each open container, so the stack must be up to date before the call.
void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

// Runs ahead of each value. After a key there is nothing to do, since key() has placed the comma
// and indent already; at the top level there is nothing to separate. Inside an array, the second
// and later values get a comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.has_value) out_.push_back(',');
  f.has_value = true;
  if (style_ == JsonStyle::pretty) newline_indent();
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed only after before_value, which must mark the enclosing container and not the new one.
  stack_.push_back({true, false});
}

// Needs an open object, because it uses the top frame without a check. Exactly one value should
// follow, and that value clears after_key_.
void JsonWriter::key(std::string_view k) {
  Frame& f = stack_.back();
  if (f.has_value) out_.push_back(',');
  f.has_value = true;
  if (style_ == JsonStyle::pretty) newline_indent();
  append_json_string(out_, k);
  out_.push_back(':');
  if (style_ == JsonStyle::pretty) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::end_object() {
  Frame f = stack_.back();
  stack_.pop_back();
  // The frame is popped first, so the closing brace lines up with the line that opened it. An
  // empty object stays "{}" in pretty style too.
  if (style_ == JsonStyle::pretty && f.has_value) newline_indent();
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back({false, false});
}

void JsonWriter::end_array() {
  Frame f = stack_.back();
  stack_.pop_back();
  if (style_ == JsonStyle::pretty && f.has_value) newline_indent();
  out_.push_back(']');
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}
void JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
}
void JsonWriter::u64(std::uint64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void JsonWriter::i64(std::int64_t v) {
  before_value();
  out_ += std::to_string(v);
}
void JsonWriter::f64(double v) {
  before_value();
  out_ += format_f64(v);
}
void JsonWriter::string(std::string_view v) {
  before_value();
  append_json_string(out_, v);
}
// Counts as one value for commas and indents, but the text is neither checked nor re-indented. The
// caller must pass exactly one complete JSON value.
void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

namespace {
// The binary subtype that marks a written_json value ("JW").
constexpr std::uint64_t kWrittenSubtype = 0x4A57;
}  // namespace

// Carries finished JSON text inside a value tree, so that write_value can copy it out without
// parsing it. The subtype tells it from ordinary binary data.
nlohmann::json written_json(std::string compact_text) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(compact_text.begin(), compact_text.end()), kWrittenSubtype);
}

// The pointer leads into v itself, so it is good only while v lives and is unchanged. is_binary
// comes first because get_binary throws on other types.
const std::vector<std::uint8_t>* written_json_bytes(const nlohmann::json& v) {
  if (!v.is_binary() || !v.get_binary().has_subtype() || v.get_binary().subtype() != kWrittenSubtype) return nullptr;
  return &v.get_binary();
}

// Recurses once per nesting level. Object members come out in the tree's own order: sorted by key
// for json, as inserted for ordered_json.
template <class J>
static void write_value(JsonWriter& w, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::binary: {
      const auto& b = v.get_binary();
      if (b.has_subtype() && b.subtype() == kWrittenSubtype) {
        w.raw(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      } else {
        // Other binary data has no JSON form. It still writes null, so that a key before it is not
        // left without a value.
        w.null();
      }
      return;
    }
    case nlohmann::json::value_t::boolean: w.boolean(v.template get<bool>()); return;
    case nlohmann::json::value_t::number_unsigned: w.u64(v.template get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_integer: w.i64(v.template get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_float: w.f64(v.template get<double>()); return;
    case nlohmann::json::value_t::string: w.string(v.template get_ref<const std::string&>()); return;
    case nlohmann::json::value_t::array:
      w.begin_array();
      for (const auto& e : v) write_value(w, e);
      w.end_array();
      return;
    case nlohmann::json::value_t::object:
      w.begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        w.key(it.key());
        write_value(w, it.value());
      }
      w.end_object();
      return;
    default:
      w.null();
      return;
  }
}

void JsonWriter::value(const nlohmann::json& v) { write_value(*this, v); }
void JsonWriter::value(const nlohmann::ordered_json& v) { write_value(*this, v); }

std::string to_json_text(const nlohmann::json& v, JsonStyle style) {
  JsonWriter w(style);
  w.value(v);
  return w.take();
}
std::string to_json_text(const nlohmann::ordered_json& v, JsonStyle style) {
  JsonWriter w(style);
  w.value(v);
  return w.take();
}

// ---- reader ----

template <class J>
static JsonStatus parse_impl(std::string_view text, J& out) {
  // out may already be filled when end() reports an error, so callers must go by the status and
  // not by out.
  JsonTextReader r(text);
  LINVO_JSON_TRY(r.read_value(out));
  return r.end();
}

JsonStatus parse_json_into(std::string_view text, nlohmann::json& out) {
  return parse_impl(text, out);
}

// Takes the same two steps as parse_impl but has no tree to fill, for callers who only need the
// verdict.
JsonStatus check_json(std::string_view text) {
  JsonTextReader r(text);
  LINVO_JSON_TRY(r.check_value());
  return r.end();
}

Result<nlohmann::json> parse_json(std::string_view text) {
  nlohmann::json v;
  auto st = parse_impl(text, v);
  // A value that was read before the failure is dropped here; the caller gets only the error.
  if (!st.ok()) return st.to_error();
  return v;
}

// Keeps object members in the order of the text, where parse_json gives them sorted by key.
Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text) {
  nlohmann::ordered_json v;
  auto st = parse_impl(text, v);
  if (!st.ok()) return st.to_error();
  return v;
}

// Uses the library's own dump on one line, with U+FFFD in place of invalid UTF-8 instead of an
// exception. It bypasses JsonWriter, so a written_json value comes out as an object listing its
// bytes, not as its text.
std::string dump_replacing_invalid(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_replacing_invalid(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace linvo::base
