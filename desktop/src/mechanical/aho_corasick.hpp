#pragma once
// A byte-level Aho-Corasick automaton: every occurrence of every needle in one pass over a text.
//
// Needles and texts are UTF-8; a valid UTF-8 needle can only occur in a valid UTF-8 text at a
// character boundary, so byte occurrences are character occurrences.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace linvo::app::mech {

class AhoCorasick {
 public:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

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
    for (std::size_t i = 0; i < text.size(); ++i) {
      s = next(s, p[i]);
      std::uint32_t o = states_[s].out != kNone ? s : states_[s].dict;
      while (o != kNone) {
        on_match(states_[o].out, i + 1);
        o = states_[o].dict;
      }
    }
  }

  std::size_t state_count() const { return states_.size(); }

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
};

}  // namespace linvo::app::mech
