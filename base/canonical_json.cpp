#include "base/canonical_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/json_string_stop.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace linvo::base {

namespace {

JsonStatus read_canonical(JsonTextReader& r, CanonicalValue& out) {
  int c = r.skip_ws();
  switch (c) {
    case JsonTextReader::kEof: return r.peek_error("EOF while parsing a value");
    case 'n': {
      bool was_null = false;
      LINVO_JSON_TRY(r.take_null(was_null));
      if (!was_null) return r.peek_error("expected value");
      out = nullptr;
      return {};
    }
    case 't':
    case 'f': {
      bool b = false;
      LINVO_JSON_TRY(r.read_bool(b));
      out = b;
      return {};
    }
    case '"': {
      std::string s;
      LINVO_JSON_TRY(r.read_string(s));
      out = std::move(s);
      return {};
    }
    case '[':
      out = CanonicalValue::array();
      return r.read_seq("a sequence", [&](JsonTextReader::Seq& seq) -> JsonStatus {
        for (;;) {
          bool has = false;
          LINVO_JSON_TRY(r.next_element(seq, has));
          if (!has) return {};
          CanonicalValue elem;
          LINVO_JSON_TRY(read_canonical(r, elem));
          out.push_back(std::move(elem));
        }
      });
    case '{':
      out = CanonicalValue::object();
      return r.read_map("a map", [&](JsonTextReader::Map& map) -> JsonStatus {
        std::string key;
        for (;;) {
          bool has = false;
          LINVO_JSON_TRY(r.next_key(map, key, has));
          if (!has) return {};
          // Keys compare after their escapes are decoded: "a" and "\u0061" are one key.
          if (out.contains(key)) return r.error("duplicate JSON key: " + key);
          LINVO_JSON_TRY(r.value_colon());
          CanonicalValue v;
          LINVO_JSON_TRY(read_canonical(r, v));
          out[key] = std::move(v);
        }
      });
    default: break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    JsonNumber n;
    LINVO_JSON_TRY(r.parse_number(n));
    switch (n.kind) {
      case JsonNumber::unsigned_int:
        // Only values above the signed range are of the unsigned kind.
        if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          out = static_cast<std::int64_t>(n.u);
        else
          out = n.u;
        break;
      case JsonNumber::negative_int: out = n.i; break;
      case JsonNumber::floating:
        if (!std::isfinite(n.f)) return r.error("ambiguous number: non-finite");
        out = n.f;
        break;
    }
    return {};
  }
  return r.peek_error("expected value");
}

// The check behind canonical_json_scan: each piece of the text must be what canonical_json_write
// writes for the value that piece reads as. Whatever the writer could not have written ends the
// scan with false; nothing here is an error text, which the road through the value gives.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view s) : s_(s) {}

  bool whole(CanonicalScan& out) {
    bool ok = false;
    if (peek() == '{') {
      out.object = true;
      ok = object(1, &out.members);
    } else {
      ok = value(0);
    }
    out.compact_differs = compact_differs_;
    return ok && i_ == s_.size();
  }

 private:
  // As deep as the reader goes: it refuses the 128th container open at once.
  static constexpr int kMaxNesting = JsonTextReader::kMaxDepth - 1;

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  bool take(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    ++i_;
    return true;
  }

  // `depth`: the containers around the value.
  bool value(int depth) {
    switch (peek()) {
      case 'n': return word("null");
      case 't': return word("true");
      case 'f': return word("false");
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case '[': return array(depth + 1);
      case '{': return object(depth + 1, nullptr);
      default: break;
    }
    const int c = peek();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return false;
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // From the opening quote past the closing one. The writer escapes exactly the quote, the
  // backslash and the characters below U+0020: \b \t \n \f \r by letter, the others as \u00xx in
  // lower-case hex; every other byte is written as it is (the whole text is valid UTF-8).
  bool string(bool& escaped) {
    ++i_;
    for (;;) {
      i_ = json_string_stop(s_, i_);
      if (i_ == s_.size()) return false;
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      escaped = true;
      if (i_ + 1 >= s_.size()) return false;
      switch (s_[i_ + 1]) {
        case '"': case '\\': case 'b': case 't': case 'n': case 'f': case 'r':
          i_ += 2;
          continue;
        case 'u': break;
        default: return false;
      }
      if (s_.size() - i_ < 6 || s_[i_ + 2] != '0' || s_[i_ + 3] != '0') return false;
      const char hi = s_[i_ + 4], lo = s_[i_ + 5];
      if (hi != '0' && hi != '1') return false;
      int low = 0;
      if (lo >= '0' && lo <= '9') low = lo - '0';
      else if (lo >= 'a' && lo <= 'f') low = lo - 'a' + 10;
      else return false;
      const int code = (hi - '0') * 16 + low;
      if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
      i_ += 6;
    }
  }

  // The characters of a string written as string() accepts it, between its quotes.
  static void decode(std::string_view written, std::string& out) {
    out.clear();
    for (std::size_t k = 0; k < written.size(); ++k) {
      if (written[k] != '\\') {
        out.push_back(written[k]);
        continue;
      }
      const char e = written[++k];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 't': out.push_back('\t'); break;
        case 'n': out.push_back('\n'); break;
        case 'f': out.push_back('\f'); break;
        case 'r': out.push_back('\r'); break;
        case 'u': {
          const char lo = written[k + 4];
          const int low = lo <= '9' ? lo - '0' : lo - 'a' + 10;
          out.push_back(static_cast<char>((written[k + 3] - '0') * 16 + low));
          k += 4;
          break;
        }
        default: out.push_back(e);  // the quote or the backslash
      }
    }
  }

  // The number is read by the reader's own rules, then written as canonical_json_write writes
  // the value read_canonical makes of it.
  bool number() {
    const std::size_t start = i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E')) break;
      ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    JsonTextReader r(token);
    JsonNumber n;
    if (!r.parse_number(n).ok() || r.index() != token.size()) return false;
    switch (n.kind) {
      case JsonNumber::unsigned_int: return std::to_string(n.u) == token;
      case JsonNumber::negative_int: return std::to_string(n.i) == token;
      case JsonNumber::floating: break;
    }
    if (!std::isfinite(n.f) || canonical_float_text(n.f) != token) return false;
    if (format_f64(n.f) != token) compact_differs_ = true;
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxNesting) return false;
    ++i_;
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // Keys in strictly ascending byte order of their characters, which is the order the value
  // keeps and writes them in, and leaves no key repeated.
  bool object(int depth, std::vector<CanonicalMember>* members) {
    if (depth > kMaxNesting) return false;
    ++i_;
    if (take('}')) return true;
    std::string previous_decoded, decoded;
    std::string_view previous;
    bool first = true;
    for (;;) {
      if (peek() != '"') return false;
      const std::size_t open = i_;
      bool escaped = false;
      if (!string(escaped)) return false;
      std::string_view key = s_.substr(open + 1, i_ - open - 2);
      if (escaped) {
        decode(key, decoded);
        key = decoded;
      }
      if (!first && !(previous < key)) return false;
      first = false;
      if (escaped) {
        previous_decoded.swap(decoded);
        previous = previous_decoded;
      } else {
        previous = key;
      }
      if (!take(':')) return false;
      const std::size_t at = i_;
      if (!value(depth)) return false;
      if (members) members->push_back({std::string(previous), s_.substr(at, i_ - at)});
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool compact_differs_ = false;
};

[[noreturn]] void non_finite_fault() {
  diagnostic_line("canonical JSON: a non-finite float reached the writer");
  std::abort();
}

}  // namespace

std::string random_hex_id() { return random_hex(16); }

std::string json_error_text(const JsonError& e) { return e.text(); }

std::string canonical_float_text(double v) {
  // The positional range of the shared writer is the canonical one; only the exponent form
  // differs: the canonical form signs a positive exponent ("1e+16").
  std::string t = format_f64(v);
  auto e = t.find('e');
  if (e != std::string::npos && e + 1 < t.size() && t[e + 1] != '-') t.insert(e + 1, "+");
  return t;
}

void canonical_json_write(const CanonicalValue& v, std::string& out) {
  using T = CanonicalValue::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case T::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case T::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) non_finite_fault();
      out += canonical_float_text(d);
      return;
    }
    case T::string: append_json_string(out, v.get_ref<const std::string&>()); return;
    case T::binary: out += "null"; return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        canonical_json_write(e, out);
      }
      out += ']';
      return;
    }
    case T::object: {
      // nlohmann::json keeps its keys in std::string order, which is unsigned byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, it.key());
        out += ':';
        canonical_json_write(it.value(), out);
      }
      out += '}';
      return;
    }
  }
}

std::string canonical_json_string(const CanonicalValue& v) {
  std::string out;
  canonical_json_write(v, out);
  return out;
}

Result<CanonicalValue> canonical_json_read(std::string_view json_text) {
  JsonTextReader r(json_text);
  CanonicalValue v;
  JsonStatus st = read_canonical(r, v);
  if (st.ok()) st = r.end();
  if (!st.ok()) return Error{st.text()};
  return v;
}

std::optional<CanonicalScan> canonical_json_scan(std::string_view text) {
  CanonicalScan out;
  CanonicalScanner scanner(text);
  // The structure first: a text that is not canonical (most often at its first space) is given
  // up without a pass over all of it, which its reading as a value makes again.
  if (!scanner.whole(out) || !utf8_valid(text)) return std::nullopt;
  return out;
}

Result<std::string> canonical_json_text(std::string_view json_text) {
  auto v = canonical_json_read(json_text);
  if (!v) return Error{"canonicalize: " + v.error()};
  return canonical_json_string(*v);
}

}  // namespace linvo::base
