#include "desktop/src/mechanical/aho_corasick.hpp"

#include <algorithm>

namespace linvo::app::mech {

std::uint32_t AhoCorasick::add(std::string_view needle) {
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

void AhoCorasick::build() {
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

std::size_t AhoCorasick::memory_bytes() const {
  return states_.size() * sizeof(State) + edge_bytes_.size() + edge_targets_.size() * 4 +
         delta_.size() * 4 + lengths_.size() * 4 + (out_begin_.size() + out_ids_.size()) * 4;
}

}  // namespace linvo::app::mech
