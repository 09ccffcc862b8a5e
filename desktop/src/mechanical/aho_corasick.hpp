#pragma once
// A byte-level Aho-Corasick automaton: every occurrence of every needle in one pass over a text.
//
// Needles and texts are UTF-8; a valid UTF-8 needle can only occur in a valid UTF-8 text at a
// character boundary, so byte occurrences are character occurrences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace linvo::app::mech {

class AhoCorasick {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // States up to this depth (in bytes) get a full transition row; most of a scan is spent near
  // the root, so these rows stay in cache, while the deep states keep sparse edges.
  static constexpr std::uint32_t kDefaultRowDepth = 3;

  // The rows take at most this many bytes (the root's row is always kept): thousands of CJK
  // needles give thousands of shallow states, whose rows, read once per text byte, then miss
  // the cache and save little over the sparse edges. With 10k terms the whole check measured
  // 3-5% faster with this cut than with every row down to the depth.
  static constexpr std::size_t kDefaultRowBytes = std::size_t{1} << 14;

  // row_depth 0 keeps only the root's table (failure links everywhere else).
  explicit AhoCorasick(std::uint32_t row_depth = kDefaultRowDepth, std::size_t row_bytes = kDefaultRowBytes)
      : row_depth_(row_depth), row_bytes_(row_bytes) {}

  // Adds a non-empty needle and returns its id; the same bytes always give the same id.
  std::uint32_t add(std::string_view needle);
  // Builds the failure and output links; call once after the last add().
  void build();

  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }
  std::uint32_t length(std::uint32_t id) const { return lengths_[id]; }

  // Calls on_match(id, end) for every occurrence, in increasing order of its end byte offset.
  template <class F>
  void scan(std::string_view text, F&& on_match) const {
    if (lengths_.empty()) return;
    std::uint32_t s = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::uint32_t* delta = delta_.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Shallow states step through their row without touching the state records; the tag bit
      // says whether any needle ends in the state reached.
      const std::uint32_t t = s < rows_ ? delta[std::size_t{s} * classes_ + class_of_[p[i]]]
                                        : tagged(step(s, p[i]));
      s = t & kIdMask;
      if (!(t & kOutputBit)) continue;
      // The needles ending in the state, listed in a row of their own: walking the state
      // records of the dictionary chain missed the cache at nearly every match.
      for (std::uint32_t k = out_begin_[s], end = out_begin_[s + 1]; k < end; ++k) on_match(out_ids_[k], i + 1);
    }
  }

  std::size_t state_count() const { return states_.size(); }
  // Bytes held by the automaton's tables.
  std::size_t memory_bytes() const;

 private:
  struct State {
    std::uint32_t fail = 0;
    std::uint32_t out = kNone;   // id of the needle that ends here
    std::uint32_t dict = kNone;  // nearest state on the failure chain that ends a needle
    std::uint32_t edge_begin = 0;
    std::uint32_t edge_count = 0;
  };

  std::uint32_t child(std::uint32_t s, unsigned char b) const {
    const std::uint32_t begin = states_[s].edge_begin;
    const std::uint32_t n = states_[s].edge_count;
    const unsigned char* lb = edge_bytes_.data() + begin;
    if (n <= 8) {
      for (std::uint32_t k = 0; k < n; ++k) {
        if (lb[k] == b) return edge_targets_[begin + k];
      }
      return kNone;
    }
    std::uint32_t lo = 0, hi = n;
    while (lo < hi) {
      std::uint32_t mid = (lo + hi) / 2;
      if (lb[mid] < b) lo = mid + 1;
      else hi = mid;
    }
    return (lo < n && lb[lo] == b) ? edge_targets_[begin + lo] : kNone;
  }

  static constexpr std::uint32_t kOutputBit = 0x80000000u;
  static constexpr std::uint32_t kIdMask = 0x7FFFFFFFu;

  std::uint32_t tagged(std::uint32_t s) const {
    const bool output = states_[s].out != kNone || states_[s].dict != kNone;
    return output ? (s | kOutputBit) : s;
  }

  // The transition of the finished automaton: rows near the root, edges and failure links below.
  std::uint32_t step(std::uint32_t s, unsigned char b) const {
    for (;;) {
      if (s < rows_) return delta_[std::size_t{s} * classes_ + class_of_[b]] & kIdMask;
      std::uint32_t c = child(s, b);
      if (c != kNone) return c;
      s = states_[s].fail;
    }
  }

  std::uint32_t next(std::uint32_t s, unsigned char b) const {
    while (s != 0) {
      std::uint32_t c = child(s, b);
      if (c != kNone) return c;
      s = states_[s].fail;
    }
    return root_[b];
  }

  // Construction-time trie: per state, its (byte, child) edges.
  std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> build_edges_{1};
  std::vector<std::uint32_t> build_out_{kNone};
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::uint32_t> lengths_;

  std::vector<State> states_;
  std::vector<unsigned char> edge_bytes_;
  std::vector<std::uint32_t> edge_targets_;
  std::uint32_t root_[256] = {};

  // Transition rows over byte classes for the states up to row_depth_ (the root always): the
  // states with an id below rows_. Entries are tagged state ids.
  std::uint32_t row_depth_;
  std::size_t row_bytes_;
  std::uint32_t rows_ = 0;
  std::uint8_t class_of_[256] = {};
  std::uint32_t classes_ = 1;
  std::vector<std::uint32_t> delta_;
  // The needles that end in state s, the state's own first, then those of its dictionary chain:
  // out_ids_[out_begin_[s] .. out_begin_[s + 1]).
  std::vector<std::uint32_t> out_begin_;
  std::vector<std::uint32_t> out_ids_;
};

}  // namespace linvo::app::mech
