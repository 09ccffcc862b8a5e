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

// The lead byte's length of a UTF-8 sequence that may still be completed (1 for a byte that
// never leads one).
std::size_t lead_length(unsigned char c) {
  if (c >= 0xC0 && c < 0xE0) return 2;
  if (c >= 0xE0 && c < 0xF0) return 3;
  if (c >= 0xF0 && c < 0xF5) return 4;
  return 1;
}

// Checks the UTF-8 of a text that comes in pieces as a check of their join would: a sequence cut
// between two pieces is held back and checked once whole.
class PieceUtf8 {
 public:
  bool take(std::string_view piece) {
    if (!cut_.empty()) {
      const std::size_t want = lead_length(static_cast<unsigned char>(cut_[0])) - cut_.size();
      const std::size_t have = std::min(want, piece.size());
      cut_.append(piece.substr(0, have));
      piece.remove_prefix(have);
      if (have < want) return true;
      if (!base::utf8_valid(cut_)) return false;
      cut_.clear();
    }
    // The piece's last sequence, when it is cut: its lead among the last three bytes, with fewer
    // bytes after it than it leads. (Continuation bytes with no lead before them fail below.)
    std::size_t tail = 0;
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, piece.size()); ++back) {
      const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
      if ((c & 0xC0) == 0x80) continue;
      if (lead_length(c) > back) tail = back;
      break;
    }
    cut_.assign(piece.substr(piece.size() - tail));
    return base::utf8_valid(piece.substr(0, piece.size() - tail));
  }

  // The text ended: a sequence still cut is left unfinished.
  bool ended() const { return cut_.empty(); }

 private:
  std::string cut_;
};

// Reads one JSON text into the value the generic parser builds. Every function answers false
// where it does not take the text (malformed, or beyond what it reads): the caller then leaves
// the verdict to the generic parser. The text is known to be well-formed UTF-8, or comes in
// pieces (`next`) whose UTF-8 is checked as they come.
//
// Of a text in pieces, the reader holds one piece at a time: it reads on across the end of one
// into the next where it can (white space, a string's plain text), and where it cannot (a number,
// a literal, an escape) it reads the token again from a join of what was left of the piece and
// the whole of the next one. Its value is the one it reads from their join.
class ArgumentReader {
 public:
  explicit ArgumentReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}
  explicit ArgumentReader(const NextPiece& next) : next_(&next) {}

  bool read(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    // A text in pieces has ended only when the next piece told so; its UTF-8 must end whole.
    return p_ == end_ && !broken_ && (!next_ || (ended_ && utf8_.ended()));
  }

 private:
  // The next piece in place of the one read to its end; false at the end of the text (or of a
  // text not taken: its UTF-8 is ill-formed). Only a reader of pieces has one.
  [[gnu::noinline]] bool next_piece() {
    if (!next_ || ended_ || broken_) return false;
    for (;;) {
      const std::optional<std::string_view> piece = (*next_)();
      if (!piece) {
        ended_ = true;
        return false;
      }
      if (!utf8_.take(*piece)) {
        broken_ = true;
        return false;
      }
      if (piece->empty()) continue;
      p_ = piece->data();
      end_ = p_ + piece->size();
      return true;
    }
  }

  // At least `n` bytes ahead in one run of memory, where the text has them: what is left of the
  // piece is joined with the next ones.
  bool ahead(std::size_t n) {
    while (static_cast<std::size_t>(end_ - p_) < n) {
      if (!next_ || ended_ || broken_) return false;
      std::string joined(p_, end_);
      if (!next_piece()) {
        // The end: what was left is still to be read, from the join.
        joined_.swap(joined);
        p_ = joined_.data();
        end_ = p_ + joined_.size();
        return false;
      }
      joined.append(p_, end_);
      joined_.swap(joined);
      p_ = joined_.data();
      end_ = p_ + joined_.size();
    }
    return true;
  }

  void skip_space() {
    for (;;) {
      while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      if (p_ < end_ || !next_piece()) return;
    }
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
    ahead(word.size());
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    out = std::move(value);
    return true;
  }

  // After the opening quote; leaves the reader after the closing one. A string of plain text is
  // made at once; one with escapes (or cut between pieces) is gathered in a buffer first, so that
  // it takes one allocation of its size rather than one at each growth.
  bool string(std::string& out) {
    const char* run = p_;
    skip_run();
    if (p_ < end_ && *p_ == '"') {
      out.assign(run, p_);
      ++p_;
      return true;
    }
    std::string& text = gathered_;
    text.assign(run, p_);
    for (;;) {
      if (p_ == end_) {
        if (!next_piece()) return false;
      } else if (*p_ == '"') {
        ++p_;
        out.assign(text);
        return true;
      } else if (*p_ == '\\') {
        // An escape is read whole: up to a surrogate pair's twelve bytes.
        ahead(12);
        ++p_;
        if (!escape(text)) return false;
      } else {
        return false;  // a control character
      }
      run = p_;
      skip_run();
      text.append(run, p_);
    }
  }

  // Past the plain text of a string, to its end in this piece or to the byte that ends it.
  void skip_run() {
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (word_may_end_run(w)) break;
      p_ += 8;
    }
    while (p_ < end_ && !ends_run(static_cast<unsigned char>(*p_))) ++p_;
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
    for (;;) {
      const char* start = p_;
      const bool taken = number_in_run(out);
      // A number read to the end of a piece may go on in the next: read again from their join.
      if (p_ < end_ || !next_ || ended_ || broken_) return taken;
      const std::size_t read = static_cast<std::size_t>(p_ - start);
      p_ = start;
      ahead(read + 1);
    }
  }

  bool number_in_run(Json& out) {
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

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::vector<std::pair<std::string, Json>> members_;
  std::string gathered_;  // a string's text as its escapes are read
  // Of a text in pieces: where they come from, the join that a token cut between pieces is read
  // from, and whether the text ended (or was found ill-formed).
  const NextPiece* next_ = nullptr;
  std::string joined_;
  PieceUtf8 utf8_;
  bool ended_ = false;
  bool broken_ = false;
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

std::optional<Json> parse_json_pieces(const NextPiece& next) {
  Json value;
  if (ArgumentReader(next).read(value)) return value;
  return std::nullopt;
}

Json call_arguments(std::string_view text) {
  std::optional<Json> value = parse_json_value(text);
  return value ? std::move(*value) : Json::object();
}

}  // namespace linvo::app::shell
