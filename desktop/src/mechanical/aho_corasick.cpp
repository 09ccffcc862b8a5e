#include "desktop/src/mechanical/aho_corasick.hpp"

#include <algorithm>
#include <deque>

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
  states_.assign(n, State{});
  edge_bytes_.clear();
  edge_targets_.clear();
  for (std::size_t s = 0; s < n; ++s) {
    auto& edges = build_edges_[s];
    std::sort(edges.begin(), edges.end());
    states_[s].edge_begin = static_cast<std::uint32_t>(edge_bytes_.size());
    states_[s].edge_count = static_cast<std::uint32_t>(edges.size());
    states_[s].out = build_out_[s];
    for (const auto& [b, t] : edges) {
      edge_bytes_.push_back(b);
      edge_targets_.push_back(t);
    }
  }
  for (auto& r : root_) r = 0;
  std::deque<std::uint32_t> queue;
  for (const auto& [b, t] : build_edges_[0]) {
    root_[b] = t;
    states_[t].fail = 0;
    queue.push_back(t);
  }
  while (!queue.empty()) {
    const std::uint32_t s = queue.front();
    queue.pop_front();
    for (const auto& [b, t] : build_edges_[s]) {
      std::uint32_t f = states_[s].fail;
      states_[t].fail = next(f, b);
      const std::uint32_t ft = states_[t].fail;
      states_[t].dict = states_[ft].out != kNone ? ft : states_[ft].dict;
      queue.push_back(t);
    }
  }
  build_edges_.clear();
  build_edges_.shrink_to_fit();
  build_out_.clear();
  build_out_.shrink_to_fit();
  ids_.clear();
}

}  // namespace linvo::app::mech
