#include "base/json_writing_scan.hpp"

#include <cmath>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/json_string_stop.hpp"
#include "base/utf8.hpp"

namespace linvo::base {

namespace {

// Each piece of the text must be what the writer writes for the value that piece reads as.
// Whatever the writer could not have written ends the scan with false; nothing here is an error
// text, which the road through the value gives.
class WritingScanner {
 public:
  WritingScanner(std::string_view s, const JsonWriting& how, JsonWritingScan& scan) : s_(s), how_(how), scan_(scan) {}

  bool whole() {
    bool ok = false;
    if (peek() == '{') {
      scan_.object = true;
      ok = object(1, scan_.members, scan_.nested_members);
    } else {
      ok = value(0);
    }
    return ok && i_ == s_.size();
  }

 private:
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
      case '{': return object(depth + 1, nullptr, nullptr);
      default: return number();
    }
  }

  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  // From the opening quote past the closing one. Bytes from 0x80 up pass here as they are: the
  // whole text's UTF-8 is checked once the structure has passed (json_writing_scan).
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

  // A number by JSON's grammar, then compared with what the writer writes for its value.
  bool number() {
    const std::size_t start = i_, n = s_.size();
    auto digit = [&](std::size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
    std::size_t j = i_;
    if (j < n && s_[j] == '-') ++j;
    if (!digit(j)) return false;
    if (s_[j] == '0') {
      ++j;
    } else {
      while (digit(j)) ++j;
    }
    bool integer = true;
    if (j < n && s_[j] == '.') {
      integer = false;
      if (!digit(++j)) return false;
      while (digit(j)) ++j;
    }
    if (j < n && (s_[j] == 'e' || s_[j] == 'E')) {
      integer = false;
      ++j;
      if (j < n && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (!digit(j)) return false;
      while (digit(j)) ++j;
    }
    i_ = j;
    const std::string_view token = s_.substr(start, j - start);
    // An integer of up to 18 digits fits every integer kind and is written as itself, but for
    // "-0", which is 0 (or a float 0 written "-0.0") to every writer.
    if (integer && token.size() - (token[0] == '-' ? 1 : 0) <= 18) return token != "-0";
    return how_.numbers == JsonWriting::Numbers::canonical ? canonical_number(token) : dumped_number(token);
  }

  // The number read by the canonical reader's rules, then written as canonical_json_write writes
  // the value that reader makes of it.
  bool canonical_number(std::string_view token) {
    JsonTextReader r(token);
    JsonNumber num;
    if (!r.parse_number(num).ok() || r.index() != token.size()) return false;
    switch (num.kind) {
      case JsonNumber::unsigned_int: return std::to_string(num.u) == token;
      case JsonNumber::negative_int: return std::to_string(num.i) == token;
      case JsonNumber::floating: break;
    }
    if (!std::isfinite(num.f) || canonical_float_text(num.f) != token) return false;
    if (format_f64(num.f) != token) scan_.compact_differs = true;
    return true;
  }

  // Longer integers may pass the integer kinds, and floats are written as the library rounds
  // them: the library's own text of the number decides.
  static bool dumped_number(std::string_view token) {
    try {
      return nlohmann::json::parse(token).dump() == token;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool array(int depth) {
    if (depth > how_.max_nesting) return false;
    ++i_;
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // Keys in strictly ascending byte order of their characters, which is the order the value
  // keeps and writes them in, and leaves no key repeated. `members` and `nested_members` as in
  // JsonWritingScan.
  bool object(int depth, std::vector<JsonWrittenMember>* members, std::vector<JsonWrittenMember>* nested_members) {
    if (depth > how_.max_nesting) return false;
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
      const std::string_view written = s_.substr(open + 1, i_ - open - 2);
      std::string_view key = written;
      if (escaped) {
        if (!how_.escaped_keys) return false;
        decode(written, decoded);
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
      const bool inner = nested_members && peek() == '{' && previous == scan_.nested;
      if (!(inner ? object(depth + 1, nested_members, nullptr) : value(depth))) return false;
      if (members) members->push_back({written, s_.substr(at, i_ - at)});
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

 public:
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

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  const JsonWriting& how_;
  JsonWritingScan& scan_;
};

}  // namespace

bool json_writing_scan(std::string_view text, const JsonWriting& how, JsonWritingScan& scan) {
  scan.object = false;
  scan.compact_differs = false;
  if (scan.members) scan.members->clear();
  if (scan.nested_members) scan.nested_members->clear();
  WritingScanner scanner(text, how, scan);
  // The structure first: a text that is not the writer's (most often at its first space) is given
  // up without a pass over all of it, which its reading as a value makes again.
  return scanner.whole() && utf8_valid(text);
}

std::string json_written_key(std::string_view written) {
  if (written.find('\\') == std::string_view::npos) return std::string(written);
  std::string out;
  WritingScanner::decode(written, out);
  return out;
}

}  // namespace linvo::base
