/*
 * Walks a JSON text with one forward-moving cursor, i_, and reports the first error met. Small
 * readers for strings, numbers and names are combined by read_any, which builds or only checks a
 * value, while ignore_value skips one. A container needs a fixed order of calls: enter, eat the
 * bracket, next_element or a key and its colon before a value, leave, then end_seq or end_map to
 * consume the closing bracket. An error's position is computed from the cursor when it is made, so
 * whether a step consumes a byte before failing decides the column.
 */
#include "base/json_reader.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include <nlohmann/json.hpp>

#include "base/json_string_stop.hpp"
#include "base/utf8.hpp"

namespace linvo::base {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// strtod in the "C" locale, whatever the process locale is.
double strtod_c(const std::string& s) {
  // Plain strtod follows the process locale: where that uses a decimal comma, "1.5" would stop at
  // the point and read as 1. The locale object is made on the first call and kept for the life of
  // the process.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(s.c_str(), nullptr, c_locale);
}

}  // namespace

std::string JsonNumber::describe() const {
  switch (kind) {
    case unsigned_int:
      return found_u64(u);
    case negative_int:
      return found_i64(i);
    case floating:
      break;
  }
  return found_f64(f);
}

// ---- positions ----

JsonError JsonTextReader::at(std::size_t index, std::string message) const {
  // Lines are counted only when an error is made, by a scan of the bytes before index, so reading
  // itself keeps no line state. index is the number of bytes up to and including the one to blame,
  // which makes the column count from 1.
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (s_[k] == '\n') {
      start_of_line = k + 1;
      ++line;
    }
  }
  return JsonError{std::move(message), line, index - start_of_line};
}

// Blames the last consumed byte. Use it after the cursor has moved past the offending byte or
// token.
JsonError JsonTextReader::error(std::string message) const { return at(i_, std::move(message)); }

// Blames the byte under the cursor, not yet consumed. In "[1 2]" the cursor stands at index 3 when
// the comma is missed, so column 4 is reported. At the end of the text the index is capped to the
// text's length.
JsonError JsonTextReader::peek_error(std::string message) const {
  return at(std::min(s_.size(), i_ + 1), std::move(message));
}

JsonStatus JsonTextReader::fix_position(JsonStatus st) const {
  // An error that already has a position came from a deeper read and keeps it. One without gets
  // the last consumed byte, so this must be called before the cursor moves on.
  if (!st.ok() && !st.error().positioned()) {
    JsonError e = error(std::move(st.error().message));
    return e;
  }
  return st;
}

// Returns the next byte without consuming it, or kEof. The cast keeps bytes from 0x80 up from
// turning into negative numbers.
int JsonTextReader::skip_ws() {
  while (i_ < s_.size()) {
    char c = s_[i_];
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      ++i_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return kEof;
}

JsonStatus JsonTextReader::enter() {
  // The count that reaches 0 is refused, so a start value of N allows N - 1 open levels. A refusal
  // gives its level back, so the caller must call leave() only after a success. Callers enter
  // before eating the bracket, which puts the error on the bracket itself.
  if (--depth_left_ == 0) {
    ++depth_left_;
    return peek_error("recursion limit exceeded");
  }
  return {};
}

// The caller has already eaten the first letter. A byte is consumed before it is compared, so
// "nulx" fails at column 4. What follows the name is not looked at: in "nullx" the x is left for
// the next step to refuse.
JsonStatus JsonTextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return error(std::string(kEofValue));
    char c = s_[i_++];
    if (c != expected) return error("expected ident");
  }
  return {};
}

// ---- strings ----

JsonStatus JsonTextReader::decode_hex(std::uint16_t& out) {
  // With fewer than four bytes left the cursor jumps to the end, so the error is placed there,
  // even if one of those bytes is not a hex digit.
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return error(std::string(kEofString));
  }
  // All four bytes are taken before a bad digit is reported, so the error is placed at the fourth
  // byte whichever one was wrong.
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_val(s_[i_ + k]);
    if (h < 0) ok = false;
    v = (v << 4) | (h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return error(std::string(kInvalidEscape));
  out = static_cast<std::uint16_t>(v);
  return {};
}

// Starts just after the backslash and appends exactly one character to out on success. Both halves
// of a surrogate pair are consumed here, so callers do not have to join them.
JsonStatus JsonTextReader::parse_escape(std::string& out) {
  if (i_ >= s_.size()) return error(std::string(kEofString));
  char ch = s_[i_++];
  switch (ch) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return error(std::string(kInvalidEscape));
  }
  std::uint16_t n = 0;
  LINVO_JSON_TRY(decode_hex(n));
  if (n >= 0xDC00 && n <= 0xDFFF) return error("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    utf8_append(out, n);
    return {};
  }
  for (char want : {'\\', 'u'}) {
    if (i_ >= s_.size()) return error(std::string(kEofString));
    char c = s_[i_++];
    if (c != want) return error("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  LINVO_JSON_TRY(decode_hex(n2));
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  utf8_append(out, cp);
  return {};
}

// The opening quote must be eaten already; the closing one is consumed here. Runs of ordinary
// bytes are appended as whole pieces and escapes are decoded between them. Anything already in out
// is lost, also on failure.
JsonStatus JsonTextReader::parse_str(std::string& out) {
  out.clear();
  std::size_t start = i_;
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return error(std::string(kEofString));
    char c = s_[i_];
    if (c == '"') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      // Checked once over the finished string, after the closing quote is eaten, so the error
      // carries the column of that quote and not of the bad byte.
      if (!utf8_valid(out)) return error("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      out.append(s_.substr(start, i_ - start));
      ++i_;
      LINVO_JSON_TRY(parse_escape(out));
      start = i_;
      continue;
    }
    // The control character is consumed first so that error() points at it.
    ++i_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Accepts and refuses the same strings as parse_str, with the same error texts and positions, but
// keeps none of the text. The opening quote must be eaten already.
JsonStatus JsonTextReader::check_str() {
  // parse_str validates the string it built, which is the raw pieces between escapes joined with
  // each escape's decoding. An escape decodes to one whole scalar value (a lone surrogate is
  // refused before), whose bytes begin with a lead byte and end complete, so no sequence runs
  // across a piece's edge: a piece ending inside a sequence is followed by a lead byte or by
  // nothing, invalid either way, and a piece beginning with a continuation byte follows a
  // complete sequence, stray either way. The built string is valid exactly when every piece is.
  // As parse_str validates only at the closing quote, a bad piece is remembered, not reported:
  // a control character, a bad escape or the end of the text after it wins.
  bool valid = true;
  std::string decoded;  // one escape's bytes: at most four, so never allocated
  std::size_t start = i_;
  for (;;) {
    // The stop is a quote, a backslash, a control character or the end of the text; the code below
    // handles exactly these four.
    i_ = json_string_stop(s_, i_);
    if (i_ == s_.size()) return error(std::string(kEofString));
    char c = s_[i_];
    if (c == '"') {
      if (valid) valid = utf8_valid(s_.substr(start, i_ - start));
      ++i_;
      if (!valid) return error("invalid unicode code point");
      return {};
    }
    if (c == '\\') {
      if (valid) valid = utf8_valid(s_.substr(start, i_ - start));
      ++i_;
      switch (i_ < s_.size() ? s_[i_] : '\0') {
        // The one-character escapes, which parse_escape only takes: the common case in chat
        // text and in tool arguments carried as JSON inside a string.
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++i_;
          break;
        default:
          decoded.clear();
          LINVO_JSON_TRY(parse_escape(decoded));
          break;
      }
      start = i_;
      continue;
    }
    ++i_;
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Checks control characters, the form of the escapes and that the string ends. Unlike parse_str it
// does not validate the bytes as UTF-8.
JsonStatus JsonTextReader::ignore_str() {
  for (;;) {
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == s_.size()) return error(std::string(kEofString));
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      return {};
    }
    if (c == '\\') {
      ++i_;
      if (i_ >= s_.size()) return error(std::string(kEofString));
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u': {
          // Any four hex digits: a skipped string is not decoded, so lone surrogates pass.
          std::uint16_t ignored = 0;
          LINVO_JSON_TRY(decode_hex(ignored));
          break;
        }
        default:
          return error(std::string(kInvalidEscape));
      }
      continue;
    }
    return error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// ---- numbers ----

JsonStatus JsonTextReader::parse_number(JsonNumber& out) {
  if (peek() == '-') {
    eat();
    return parse_integer(false, out);
  }
  return parse_integer(true, out);
}

JsonStatus JsonTextReader::parse_integer(bool positive, JsonNumber& out) {
  // For a negative number the minus is already eaten; stepping back one byte brings it into the
  // token, so strtod_c later sees the sign.
  std::size_t token_start = positive ? i_ : i_ - 1;
  if (i_ >= s_.size()) return error(std::string(kEofValue));
  char first = s_[i_++];
  std::uint64_t sig = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone: "01" fails at the second digit, while "0", "0.5" and "0e1"
    // go on.
    if (is_digit(peek())) return peek_error(std::string(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      std::uint64_t d = static_cast<std::uint64_t>(peek() - '0');
      // Tests whether sig * 10 + d still fits before computing it. With sig 1844674407370955161 a
      // digit 5 gives exactly 2^64-1 and passes, while a 6 overflows. The remaining digits are
      // still consumed, but sig is no longer used.
      if (!overflow && (sig > (UINT64_MAX - d) / 10)) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      eat();
    }
  } else {
    return error(std::string(kInvalidNumber));
  }
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    bool digits = false;
    while (is_digit(peek())) {
      eat();
      digits = true;
    }
    // A point needs at least one digit after it. "1." at the end of the text counts as cut off,
    // and "1.x" as a bad number.
    if (!digits) {
      if (peek() == kEof) return peek_error(std::string(kEofValue));
      return peek_error(std::string(kInvalidNumber));
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    bool positive_exp = true;
    if (peek() == '+' || peek() == '-') {
      positive_exp = peek() == '+';
      eat();
    }
    if (i_ >= s_.size()) return error(std::string(kEofValue));
    char c = s_[i_++];
    if (!is_digit(static_cast<unsigned char>(c))) return error(std::string(kInvalidNumber));
    // The exponent is accumulated in 32 bits. Once it no longer fits, a non-zero number with a
    // positive exponent is out of range, reported at the digit that overflowed; anything else
    // is a zero (with the sign of the number), whatever digits follow.
    std::int32_t exp = c - '0';
    constexpr std::int32_t kMax = INT32_MAX;
    while (is_digit(peek())) {
      std::int32_t d = peek() - '0';
      eat();
      // kMax / 10 is 214748364 and kMax % 10 is 7, so 2147483647 is accepted and 2147483648 is
      // not. exp serves only this test; the number itself is computed by strtod_c from the whole
      // token.
      if (exp >= kMax / 10 && (exp > kMax / 10 || d > kMax % 10)) {
        bool zero_significand = true;  // every digit before the exponent is 0
        for (std::size_t k = token_start; k < s_.size() && s_[k] != 'e' && s_[k] != 'E'; ++k)
          if (s_[k] >= '1' && s_[k] <= '9') zero_significand = false;
        if (!zero_significand && positive_exp) return error("number out of range");
        while (is_digit(peek())) eat();
        out.kind = JsonNumber::floating;
        out.f = positive ? 0.0 : -0.0;
        return {};
      }
      exp = exp * 10 + d;
    }
  }
  if (is_float) {
    // The copy gives strtod the terminating zero byte that a view into the text lacks. Integers
    // too long for 64 bits also come this way, as overflow sets is_float.
    double f = strtod_c(std::string(s_.substr(token_start, i_ - token_start)));
    // Only overflow is refused. A number too small for a double, such as 1e-400, comes back as
    // zero and is accepted.
    if (std::isinf(f)) return error("number out of range");
    out.kind = JsonNumber::floating;
    out.f = f;
    return {};
  }
  if (positive) {
    out.kind = JsonNumber::unsigned_int;
    out.u = sig;
  } else if (sig == 0) {
    // "-0" is the floating-point negative zero, and is written back as -0.0.
    out.kind = JsonNumber::floating;
    out.f = -0.0;
  } else if (sig <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    out.kind = JsonNumber::negative_int;
    // Negated as an unsigned value, which wraps by rule, so 2^63 turns into INT64_MIN without the
    // signed overflow that negating an int64_t would risk.
    out.i = static_cast<std::int64_t>(0 - sig);
  } else {
    out.kind = JsonNumber::floating;
    // The magnitude fits in 64 unsigned bits but lies beyond 2^63, so it is rounded to the nearest
    // double: -9223372036854775809 becomes -9223372036854775808.0.
    out.f = -static_cast<double>(sig);
  }
  return {};
}

// Checks only the grammar and computes no value, so there is no range error: "1e999" is passed
// over here, while parse_number refuses it.
JsonStatus JsonTextReader::ignore_number() {
  if (peek() == '-') eat();
  int c = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
  if (c == '0') {
    if (is_digit(peek())) return peek_error(std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) eat();
  } else {
    return error(std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    eat();
    bool digits = false;
    while (is_digit(peek())) {
      eat();
      digits = true;
    }
    if (!digits) return peek_error(std::string(kInvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int d = i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : 0;
    if (!is_digit(d)) return error(std::string(kInvalidNumber));
    while (is_digit(peek())) eat();
  }
  return {};
}

// ---- containers ----

JsonStatus JsonTextReader::next_element(Seq& seq, bool& has) {
  int c = skip_ws();
  if (c == kEof) return peek_error(std::string(kEofList));
  if (c == ']') {
    has = false;
    return {};
  }
  // The first element needs no comma before it. In "[,1]" the comma is therefore taken for the
  // start of an element, and the value reader refuses it.
  if (seq.first) {
    seq.first = false;
    has = true;
    return {};
  }
  if (c != ',') return peek_error("expected `,` or `]`");
  eat();
  c = skip_ws();
  if (c == ']') return peek_error("trailing comma");
  if (c == kEof) return peek_error(std::string(kEofValue));
  has = true;
  return {};
}

// After next_element has reported the end, only the bracket branch is taken. The others serve a
// caller that stops sooner: after one element of "[1,2]" the comma is eaten and the 2 is reported
// as trailing characters.
JsonStatus JsonTextReader::end_seq() {
  int c = skip_ws();
  if (c == ']') {
    eat();
    return {};
  }
  if (c == ',') {
    eat();
    if (skip_ws() == ']') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }
  if (c == kEof) return peek_error(std::string(kEofList));
  return peek_error("trailing characters");
}

JsonStatus JsonTextReader::next_key(Map& map, std::string& key, bool& has) {
  LINVO_JSON_TRY(open_key(map, has));
  if (has) return parse_str(key);
  return {};
}

// Eats the opening quote of the next key, and the caller must then read the rest with parse_str or
// check_str. When has is false the cursor rests on the closing brace, which end_map consumes.
JsonStatus JsonTextReader::open_key(Map& map, bool& has) {
  has = false;
  int c = skip_ws();
  if (c == '}') {
    has = false;
    return {};
  }
  if (c == kEof) return peek_error(std::string(kEofObject));
  if (c == ',' && !map.first) {
    eat();
    c = skip_ws();
  } else if (map.first) {
    map.first = false;
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (c == '"') {
    eat();
    has = true;
    return {};
  }
  // Reached only after a comma, as an empty object has returned above.
  if (c == '}') return peek_error("trailing comma");
  if (c == kEof) return peek_error(std::string(kEofValue));
  return peek_error("key must be a string");
}

JsonStatus JsonTextReader::value_colon() {
  int c = skip_ws();
  if (c == ':') {
    eat();
    return {};
  }
  if (c == kEof) return peek_error(std::string(kEofObject));
  return peek_error("expected `:`");
}

JsonStatus JsonTextReader::end_map() {
  int c = skip_ws();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return peek_error("trailing comma");
  if (c == kEof) return peek_error(std::string(kEofObject));
  return peek_error("trailing characters");
}

// For use after the outermost value: white space may follow it, but "1 2" fails at column 3.
JsonStatus JsonTextReader::end() {
  if (skip_ws() != kEof) return peek_error("trailing characters");
  return {};
}

// ---- typed values ----

JsonError JsonTextReader::peek_invalid_type(std::string_view expected) {
  std::string found;
  int c = peek();
  switch (c) {
    case 'n': {
      eat();
      if (auto st = parse_ident("ull"); !st.ok()) return std::move(st.error());
      found = std::string(kFoundNull);
      break;
    }
    case 't':
    case 'f': {
      eat();
      if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st.ok()) return std::move(st.error());
      found = found_bool(c == 't');
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (auto st = parse_str(s); !st.ok()) return std::move(st.error());
      found = found_string(s);
      break;
    }
    case '[':
      found = std::string(kFoundSeq);
      break;
    case '{':
      found = std::string(kFoundMap);
      break;
    default:
      if (c == '-' || is_digit(c)) {
        JsonNumber n;
        if (auto st = parse_number(n); !st.ok()) return std::move(st.error());
        found = n.describe();
        break;
      }
      return peek_error("expected value");
  }
  return error(json_invalid_type(found, expected));
}

JsonStatus JsonTextReader::read_string(std::string& out, std::string_view expected) {
  int c = skip_ws();
  if (c == kEof) return peek_error(std::string(kEofValue));
  if (c != '"') return peek_invalid_type(expected);
  eat();
  return parse_str(out);
}

JsonStatus JsonTextReader::read_bool(bool& out, std::string_view expected) {
  int c = skip_ws();
  if (c == kEof) return peek_error(std::string(kEofValue));
  if (c == 't' || c == 'f') {
    eat();
    LINVO_JSON_TRY(parse_ident(c == 't' ? "rue" : "alse"));
    out = c == 't';
    return {};
  }
  return peek_invalid_type(expected);
}

// Without a null the cursor stays on the first byte of the value, ready for a typed reader. An 'n'
// commits to the name, so "nope" is an error. The end of the text is not an error here and is left
// to the next reader.
JsonStatus JsonTextReader::take_null(bool& was_null) {
  was_null = false;
  if (skip_ws() == 'n') {
    eat();
    LINVO_JSON_TRY(parse_ident("ull"));
    was_null = true;
  }
  return {};
}

namespace {
// What read_any builds, taken and dropped at once. Unless kBuildStrings, its strings (values and
// the keys of its objects) are only checked, not built: nothing would keep them.
template <bool kBuildStrings>
struct DiscardedValue {
  static constexpr bool kChecksStringsOnly = !kBuildStrings;
  static DiscardedValue array() { return {}; }
  static DiscardedValue object() { return {}; }
  template <class T>
  DiscardedValue& operator=(T&&) {
    return *this;
  }
  void push_back(DiscardedValue&&) {}
  // Returns the sink itself, so that the member assignment in read_any compiles and does nothing.
  DiscardedValue& operator[](const std::string&) { return *this; }
};

template <class J>
constexpr bool checks_strings_only() {
  // The nlohmann types have no such member, so they get false and their strings are built.
  if constexpr (requires { J::kChecksStringsOnly; }) {
    return J::kChecksStringsOnly;
  } else {
    return false;
  }
}
}  // namespace

// One grammar serves both building and checking, so the two cannot drift apart in errors,
// positions or depth limit. It calls itself for nested values, and enter() bounds how deep that
// goes. On failure out may hold a partly built value.
template <class J>
JsonStatus JsonTextReader::read_any(J& out) {
  constexpr bool kCheckOnly = checks_strings_only<J>();
  int c = skip_ws();
  switch (c) {
    case kEof:
      return peek_error(std::string(kEofValue));
    case 'n':
      eat();
      LINVO_JSON_TRY(parse_ident("ull"));
      out = nullptr;
      return {};
    case 't':
    case 'f':
      eat();
      LINVO_JSON_TRY(parse_ident(c == 't' ? "rue" : "alse"));
      out = (c == 't');
      return {};
    case '"': {
      eat();
      if constexpr (kCheckOnly) {
        return check_str();
      } else {
        std::string s;
        LINVO_JSON_TRY(parse_str(s));
        out = std::move(s);
        return {};
      }
    }
    case '[': {
      LINVO_JSON_TRY(enter());
      eat();
      out = J::array();
      Seq seq;
      // Errors inside the loop break out instead of returning, so that leave() runs on both paths
      // and the depth count stays balanced.
      JsonStatus ret;
      for (;;) {
        bool has = false;
        ret = next_element(seq, has);
        if (!ret.ok() || !has) break;
        J elem;
        ret = read_any(elem);
        if (!ret.ok()) break;
        out.push_back(std::move(elem));
      }
      leave();
      if (!ret.ok()) return ret;
      return end_seq();
    }
    case '{': {
      LINVO_JSON_TRY(enter());
      eat();
      out = J::object();
      Map map;
      JsonStatus ret;
      std::string key;
      for (;;) {
        bool has = false;
        // Keys are checked in place here and the string key stays empty, which does no harm as the
        // sink ignores it.
        if constexpr (kCheckOnly) {
          ret = open_key(map, has);
          if (ret.ok() && has) ret = check_str();
        } else {
          ret = next_key(map, key, has);
        }
        if (!ret.ok() || !has) break;
        ret = value_colon();
        if (!ret.ok()) break;
        J v;
        ret = read_any(v);
        if (!ret.ok()) break;
        // A repeated key finds the member already there and overwrites it, so {"a":1,"a":2} gives
        // {"a":2}.
        out[key] = std::move(v);
      }
      leave();
      if (!ret.ok()) return ret;
      return end_map();
    }
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    JsonNumber n;
    LINVO_JSON_TRY(parse_number(n));
    // The kind decides the stored number type, so 5, -5 and 5.0 stay unsigned, signed and floating
    // and can be written back as they were.
    switch (n.kind) {
      case JsonNumber::unsigned_int: out = n.u; break;
      case JsonNumber::negative_int: out = n.i; break;
      case JsonNumber::floating: out = n.f; break;
    }
    return {};
  }
  return peek_error("expected value");
}

JsonStatus JsonTextReader::read_value(nlohmann::json& out) { return read_any(out); }
JsonStatus JsonTextReader::read_value(nlohmann::ordered_json& out) { return read_any(out); }

JsonStatus JsonTextReader::check_value() {
  DiscardedValue<false> sink;
  return read_any(sink);
}

// The same walk as check_value, but strings go through parse_str instead of check_str, which lets
// the results of the two be compared.
JsonStatus JsonTextReader::TEST_check_value_building_strings() {
  DiscardedValue<true> sink;
  return read_any(sink);
}

JsonStatus JsonTextReader::ignore_value() {
  // Iterative walk with an explicit stack of open brackets.
  std::string stack;
  // Each pass reads one scalar or opens one container, then moves to the start of the next value.
  // The stack holds one byte per open bracket and enter() is not called, so nesting is not limited
  // here. For {"a":[1]}: the brace and key, then the bracket, then 1, after which the inner loop
  // closes both.
  for (;;) {
    int c = skip_ws();
    bool opened = false;
    switch (c) {
      case kEof:
        return peek_error(std::string(kEofValue));
      case 'n': eat(); LINVO_JSON_TRY(parse_ident("ull")); break;
      case 't': eat(); LINVO_JSON_TRY(parse_ident("rue")); break;
      case 'f': eat(); LINVO_JSON_TRY(parse_ident("alse")); break;
      case '"': eat(); LINVO_JSON_TRY(ignore_str()); break;
      case '[':
      case '{':
        stack.push_back(static_cast<char>(c));
        eat();
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          LINVO_JSON_TRY(ignore_number());
          break;
        }
        return peek_error("expected value");
    }
    if (stack.empty()) return {};
    // Right after an opening bracket a comma is not allowed but an immediate close is. After a
    // finished value it is the reverse of the first part: a comma or a close must come.
    bool accept_comma = !opened;
    // Close as many containers as end here, then expect the next element or member.
    for (;;) {
      char frame = stack.back();
      int d = skip_ws();
      if (d == ',' && accept_comma) {
        eat();
        break;
      }
      if ((d == ']' && frame == '[') || (d == '}' && frame == '{')) {
        eat();
        stack.pop_back();
        if (stack.empty()) return {};
        // The container just closed is a finished value of the one around it, so a comma may
        // follow there.
        accept_comma = true;
        continue;
      }
      if (d == kEof) return peek_error(std::string(frame == '[' ? kEofList : kEofObject));
      if (accept_comma)
        return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object the key and its colon are passed here, so the next pass starts at the member's
    // value just as it does for an array element.
    if (stack.back() == '{') {
      int d = skip_ws();
      if (d == kEof) return peek_error(std::string(kEofValue));
      if (d != '"') return peek_error("key must be a string");
      eat();
      LINVO_JSON_TRY(ignore_str());
      d = skip_ws();
      if (d == kEof) return peek_error(std::string(kEofObject));
      if (d != ':') return peek_error("expected `:`");
      eat();
    }
  }
}

}  // namespace linvo::base
