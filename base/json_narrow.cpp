#include "base/json_narrow.hpp"

#include <cstdint>
#include <utility>

namespace linvo::base {

OuterBraces outer_brace_span(std::string_view reply) {
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return {OuterBraces::Fault::no_brace, {}};
  }
  if (close < open) return {OuterBraces::Fault::close_before_open, {}};
  return {OuterBraces::Fault::none, reply.substr(open, close - open + 1)};
}

std::optional<std::string_view> first_balanced_object(std::string_view reply, std::size_t from) {
  const std::size_t start = reply.find('{', from);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < reply.size(); ++i) {
    const char c = reply[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped byte, whatever it is
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return reply.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

namespace {

// Where the object opened by each "{" closes, for every "{" of the text at once.
//
// A scan from one "{" starts outside any string; which bytes it then reads as string depends on
// where it started, so scans from different braces may disagree. But a scan's lexical state is
// one of three (outside a string, inside, just after a backslash inside), and two scans in the
// same state at the same byte agree from there on. So the text is walked once with three tracks,
// one per state. Each track holds the scans that are in its state, as a stack of levels: a level
// is the set of scans whose depth is the same, and a "}" read outside a string closes every scan
// of the top level at once. When two states lead to the same next state their tracks merge level
// by level, aligned at the top. A merge costs the shorter stack's height and removes as many
// levels, so the whole walk is linear in the text.
class BraceCloser {
 public:
  static constexpr std::size_t kOpen = static_cast<std::size_t>(-1);

  explicit BraceCloser(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) step(text[i], i);
  }
  // Per "{" in text order: its position and the position of its closing "}" (kOpen if none).
  const std::vector<std::size_t>& opens() const { return pos_; }
  const std::vector<std::size_t>& closes() const { return close_; }

 private:
  static constexpr std::uint32_t kNil = 0xFFFFFFFFu;
  struct Level {
    std::uint32_t head = kNil;
    std::uint32_t tail = kNil;
  };
  using Track = std::vector<Level>;
  enum { kOutside = 0, kInside = 1, kEscaped = 2 };

  void step(char c, std::size_t i) {
    Track& out = tracks_[kOutside];
    if (c == '{') {
      const auto node = static_cast<std::uint32_t>(pos_.size());
      pos_.push_back(i);
      close_.push_back(kOpen);
      next_.push_back(kNil);
      out.push_back(Level{node, node});
    } else if (c == '}' && !out.empty()) {
      for (std::uint32_t n = out.back().head; n != kNil; n = next_[n]) close_[n] = i;
      out.pop_back();
    }
    if (c == '"') {
      // outside -> inside, inside -> outside, escaped -> inside
      Track inside = merge(std::move(tracks_[kOutside]), std::move(tracks_[kEscaped]));
      tracks_[kOutside] = std::move(tracks_[kInside]);
      tracks_[kInside] = std::move(inside);
      tracks_[kEscaped].clear();
    } else if (c == '\\') {
      // outside stays, inside -> escaped, escaped -> inside
      std::swap(tracks_[kInside], tracks_[kEscaped]);
    } else {
      // outside stays, inside and escaped -> inside
      tracks_[kInside] = merge(std::move(tracks_[kInside]), std::move(tracks_[kEscaped]));
      tracks_[kEscaped].clear();
    }
  }

  Track merge(Track a, Track b) {
    if (a.size() < b.size()) std::swap(a, b);
    const std::size_t offset = a.size() - b.size();
    for (std::size_t k = 0; k < b.size(); ++k) {
      Level& into = a[offset + k];
      const Level& from = b[k];
      if (from.head == kNil) continue;
      if (into.head == kNil) {
        into = from;
      } else {
        next_[into.tail] = from.head;
        into.tail = from.tail;
      }
    }
    return a;
  }

  Track tracks_[3];
  std::vector<std::size_t> pos_;
  std::vector<std::size_t> close_;
  std::vector<std::uint32_t> next_;
};

}  // namespace

std::vector<std::string_view> balanced_object_fragments(std::string_view reply) {
  std::vector<std::string_view> out;
  if (reply.find('{') == std::string_view::npos) return out;
  const BraceCloser closer(reply);
  const auto& opens = closer.opens();
  const auto& closes = closer.closes();
  std::size_t cursor = 0;
  for (std::size_t k = 0; k < opens.size(); ++k) {
    if (opens[k] < cursor) continue;
    if (closes[k] == BraceCloser::kOpen) continue;  // passed over; the next "{" is tried
    out.push_back(reply.substr(opens[k], closes[k] - opens[k] + 1));
    cursor = closes[k] + 1;
  }
  return out;
}

}  // namespace linvo::base
