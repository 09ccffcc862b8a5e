#pragma once
// The byte-level Aho-Corasick automaton the mechanical checks scanned with before the one over
// characters: rows of byte classes near the root, sparse edges and failure links below. Kept
// for the tests as the reference the character automaton must agree with, match for match.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace linvo::app::mech {

class ByteAhoCorasick {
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
  explicit ByteAhoCorasick(std::uint32_t row_depth = kDefaultRowDepth, std::size_t row_bytes = kDefaultRowBytes)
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

inline std::uint32_t ByteAhoCorasick::add(std::string_view needle) {
  auto [it, fresh] = ids_.try_emplace(std::string(needle), static_cast<std::uint32_t>(lengths_.size()));
  if (!fresh) return it->second;
  const std::uint32_t id = it->second;
  lengths_.push_back(static_cast<std::uint32_t>(needle.size()));
  std::uint32_t s = 0;
  for (unsigned char b : needle) {
    std::uint32_t next = kNone;
    for (const auto& [eb, et] : build_edges_[s]) {
      if (eb == b) { next = et; break; }
    }
    if (next == kNone) {
      next = static_cast<std::uint32_t>(build_edges_.size());
      build_edges_[s].emplace_back(b, next);
      build_edges_.emplace_back();
      build_out_.push_back(kNone);
    }
    s = next;
  }
  build_out_[s] = id;
  return id;
}

inline void ByteAhoCorasick::build() {
  const std::size_t n = build_edges_.size();
  // Number the states breadth-first: depths never decrease with the id, so the states that get
  // a transition row are exactly the ids below rows_, and a failure state (shallower) always
  // comes before its state.
  std::vector<std::uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  std::vector<std::uint32_t> depth(n, 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    auto& edges = build_edges_[order[k]];
    std::sort(edges.begin(), edges.end());
    for (const auto& [b, t] : edges) {
      depth[t] = depth[order[k]] + 1;
      order.push_back(t);
    }
  }
  std::vector<std::uint32_t> new_id(n);
  for (std::uint32_t i = 0; i < n; ++i) new_id[order[i]] = i;

  // Byte classes: each byte that occurs in a needle is its own class, all others share class 0.
  std::uint8_t representative[256] = {};
  classes_ = 1;
  for (auto& c : class_of_) c = 0;
  bool used[256] = {};
  for (const auto& edges : build_edges_)
    for (const auto& [b, t] : edges) used[b] = true;
  for (int b = 0; b < 256; ++b) {
    if (!used[b]) continue;
    class_of_[b] = static_cast<std::uint8_t>(classes_);
    representative[classes_] = static_cast<std::uint8_t>(b);
    ++classes_;
  }
  // The rows are cut at a size that stays in cache: past it, a row read per text byte misses the
  // cache and costs more than the edges it saves.
  const std::size_t row_limit = std::max<std::size_t>(1, row_bytes_ / (std::size_t{classes_} * sizeof(std::uint32_t)));

  states_.assign(n, State{});
  edge_bytes_.clear();
  edge_targets_.clear();
  rows_ = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t old = order[i];
    states_[i].edge_begin = static_cast<std::uint32_t>(edge_bytes_.size());
    states_[i].edge_count = static_cast<std::uint32_t>(build_edges_[old].size());
    states_[i].out = build_out_[old];
    for (const auto& [b, t] : build_edges_[old]) {
      edge_bytes_.push_back(b);
      edge_targets_.push_back(new_id[t]);
    }
    if (i == 0 || (depth[old] <= row_depth_ && i < row_limit)) rows_ = i + 1;
  }

  for (auto& r : root_) r = 0;
  for (std::uint32_t k = 0; k < states_[0].edge_count; ++k) {
    root_[edge_bytes_[k]] = edge_targets_[k];
  }
  // Failure and output links, breadth-first (= id order).
  for (std::uint32_t s = 0; s < n; ++s) {
    const State st = states_[s];
    for (std::uint32_t k = 0; k < st.edge_count; ++k) {
      const unsigned char b = edge_bytes_[st.edge_begin + k];
      const std::uint32_t t = edge_targets_[st.edge_begin + k];
      states_[t].fail = s == 0 ? 0 : next(st.fail, b);
      const std::uint32_t ft = states_[t].fail;
      states_[t].dict = states_[ft].out != kNone ? ft : states_[ft].dict;
    }
  }

  out_begin_.assign(n + 1, 0);
  out_ids_.clear();
  for (std::uint32_t s = 0; s < n; ++s) {
    out_begin_[s] = static_cast<std::uint32_t>(out_ids_.size());
    for (std::uint32_t o = states_[s].out != kNone ? s : states_[s].dict; o != kNone; o = states_[o].dict)
      out_ids_.push_back(states_[o].out);
  }
  out_begin_[n] = static_cast<std::uint32_t>(out_ids_.size());
  // The rows, in id order, so that the row of a failure state is finished before it is read.
  delta_.assign(std::size_t{rows_} * classes_, 0);
  for (std::uint32_t s = 0; s < rows_; ++s) {
    std::uint32_t* r = delta_.data() + std::size_t{s} * classes_;
    for (std::uint32_t c = 1; c < classes_; ++c) {
      const unsigned char b = representative[c];
      std::uint32_t t = child(s, b);
      if (t == kNone) t = s == 0 ? 0 : (delta_[std::size_t{states_[s].fail} * classes_ + c] & kIdMask);
      r[c] = tagged(t);
    }
  }
  build_edges_.clear();
  build_edges_.shrink_to_fit();
  build_out_.clear();
  build_out_.shrink_to_fit();
  ids_.clear();
}

inline std::size_t ByteAhoCorasick::memory_bytes() const {
  return states_.size() * sizeof(State) + edge_bytes_.size() + edge_targets_.size() * 4 +
         delta_.size() * 4 + lengths_.size() * 4 + (out_begin_.size() + out_ids_.size()) * 4;
}

}  // namespace linvo::app::mech
