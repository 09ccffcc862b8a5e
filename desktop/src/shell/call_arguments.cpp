#include "desktop/src/shell/call_arguments.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace linvo::app::shell {

namespace {

// Nesting deeper than this goes to the generic parser, which has no limit of its own; the
// reader's recursion stays well within a thread's stack.
constexpr int kMaxNesting = 512;

// Bytes that end a run of a string's plain text: the quote, the backslash and the control
// characters (which JSON admits only escaped).
constexpr bool ends_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// True when one of the eight bytes of `w` may end a run (exact: no run-ending byte is missed).
bool word_may_end_run(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t zero_in_quote = (quote - kOnes) & ~quote;
  const std::uint64_t zero_in_backslash = (backslash - kOnes) & ~backslash;
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w;
  return ((zero_in_quote | zero_in_backslash | below_space) & kHigh) != 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one JSON text into the value the generic parser builds. Every function answers false
// where it does not take the text (malformed, or beyond what it reads): the caller then leaves
// the verdict to the generic parser. The text is known to be well-formed UTF-8.
class ArgumentReader {
 public:
  explicit ArgumentReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        ++p_;
        std::string text;
        if (!string(text)) return false;
        out = Json(std::move(text));
        return true;
      }
      case 't':
        return literal("true", Json(true), out);
      case 'f':
        return literal("false", Json(false), out);
      case 'n':
        return literal("null", Json(nullptr), out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, Json value, Json& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  // After the opening quote; leaves the reader after the closing one.
  bool string(std::string& out) {
    const char* run = p_;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        if (word_may_end_run(w)) break;
        p_ += 8;
      }
      while (p_ < end_ && !ends_run(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == end_) return false;
      if (*p_ == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character
      out.append(run, p_);
      ++p_;
      if (!escape(out)) return false;
      run = p_;
    }
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_digit(p_[k]);
      if (h < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // After the backslash.
  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t unit = 0;
    if (!hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a trailing surrogate alone
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    base::utf8_append(out, static_cast<char32_t>(unit));
    return true;
  }

  // The generic parser's kinds: an integer without a sign is unsigned, one with a minus is
  // signed (also "-0"), and an integer beyond both ranges, or any number with a fraction or an
  // exponent, is a double read from the whole token.
  bool number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    const char* integer_end = p_;
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      whole = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      whole = false;
    }
    if (whole) {
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d < integer_end && fits; ++d)
        fits = !__builtin_mul_overflow(magnitude, 10u, &magnitude) &&
               !__builtin_add_overflow(magnitude, static_cast<std::uint64_t>(*d - '0'), &magnitude);
      constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
      if (fits && !negative) {
        out = Json(magnitude);
        return true;
      }
      if (fits && magnitude <= kNegativeLimit) {
        out = Json(magnitude == kNegativeLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude));
        return true;
      }
    }
    // Correctly rounded, as the generic parser's strtod is; a result it reports out of range
    // (overflow, and underflow that the generic parser may take) is left to that parser.
    double d = 0;
    const auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = Json(d);
    return true;
  }

  bool array(Json& out, int depth) {
    if (depth > kMaxNesting) return false;
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      Json item;
      if (!value(item, depth)) return false;
      items.push_back(std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_++ != ',') return false;
    }
  }

  // Members are gathered on one stack shared by every object of the text (an inner object's
  // members above its outer one's), then put into the object's map in key order: a list of
  // members in order goes in with one hint each instead of a search, and the members of an
  // object written in another order (a map by segment id) are sorted first. Of repeated keys the
  // last one's value stays, as in the generic parser.
  bool object(Json& out, int depth) {
    if (depth > kMaxNesting) return false;
    ++p_;
    const std::size_t first = members_.size();
    bool ordered = true;
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = Json::object();
      return true;
    }
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_++ != ':') return false;
      skip_space();
      Json item;
      if (!value(item, depth)) return false;
      if (members_.size() > first && !(members_.back().first < key)) ordered = false;
      members_.emplace_back(std::move(key), std::move(item));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        break;
      }
      if (*p_++ != ',') return false;
    }
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    if (!ordered)
      std::stable_sort(begin, members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out = Json::object();
    auto& map = out.get_ref<Json::object_t&>();
    for (auto it = begin; it != members_.end(); ++it) {
      if (std::next(it) != members_.end() && std::next(it)->first == it->first) continue;  // a later one wins
      map.emplace_hint(map.end(), std::move(it->first), std::move(it->second));
    }
    members_.resize(first);
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<std::pair<std::string, Json>> members_;
};

}  // namespace

std::optional<Json> parse_json_value(std::string_view text) {
  // Bytes outside strings are ASCII in any JSON text, so one pass over the whole text checks
  // every string's UTF-8 as the generic parser does.
  if (base::utf8_valid(text)) {
    Json value;
    if (ArgumentReader(text).read(value)) return value;
  }
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Json call_arguments(std::string_view text) {
  std::optional<Json> value = parse_json_value(text);
  return value ? std::move(*value) : Json::object();
}

}  // namespace linvo::app::shell
