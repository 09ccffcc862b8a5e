/*
 * Compiles a set of needles into the tables that scan() walks. add() hands out dense ids; build()
 * then turns the needles into class sequences, a trie with failure and dictionary links, and
 * finally two packed forms: full transition rows for states near the root, compact nodes for the
 * rest. Both forms share one id space with scan(): an id below rows_ picks a row, any other is an
 * offset into nodes_. build() uses up the needle texts, so adding comes first.
 */
#include "desktop/src/mechanical/aho_corasick.hpp"

#include <algorithm>

namespace linvo::app::mech {

namespace {

// The construction-time trie: per state, its (class, child) edges.
struct TrieState {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  std::uint32_t out = AhoCorasick::kNone;  // id of the needle that ends here
};

// Relies on edges being sorted by class. The root is never a child, so {c, 0} sorts before a real
// edge of class c and lower_bound lands on it.
std::uint32_t trie_child(const TrieState& st, std::uint32_t c) {
  auto it = std::lower_bound(st.edges.begin(), st.edges.end(), std::pair<std::uint32_t, std::uint32_t>{c, 0});
  return it != st.edges.end() && it->first == c ? it->second : AhoCorasick::kNone;
}

}  // namespace

std::uint32_t AhoCorasick::add(std::string_view needle) {
  // The next free id is offered, but a needle already present keeps its own: adding "ab", "b",
  // "ab" gives 0, 1, 0.
  auto [it, fresh] = ids_.try_emplace(std::string(needle), static_cast<std::uint32_t>(lengths_.size()));
  if (!fresh) return it->second;
  lengths_.push_back(static_cast<std::uint32_t>(needle.size()));
  needles_.emplace_back(needle);
  return it->second;
}

void AhoCorasick::build() {
  // Each needle as its characters.
  std::vector<std::vector<std::uint32_t>> units(needles_.size());
  std::vector<std::uint32_t> alphabet;
  for (std::size_t k = 0; k < needles_.size(); ++k) {
    const auto* p = reinterpret_cast<const unsigned char*>(needles_[k].data());
    const std::size_t n = needles_[k].size();
    for (std::size_t i = 0; i < n;) {
      // Must split exactly as class_at() splits a text, or needle and text would disagree on
      // classes.
      const std::uint32_t u = p[i] < 0x80 ? p[i++] : decode_unit(p, n, i);
      units[k].push_back(u);
      alphabet.push_back(u);
    }
  }
  std::sort(alphabet.begin(), alphabet.end());
  alphabet.erase(std::unique(alphabet.begin(), alphabet.end()), alphabet.end());
  // One extra class, 0, stands for characters in no needle. Needles "ab" and "b" give a = 1, b = 2
  // and classes_ = 3.
  classes_ = static_cast<std::uint32_t>(alphabet.size()) + 1;
  for (auto& c : ascii_class_) c = 0;
  page_of_.assign(((kLoneByteBase + 256) >> kPageBits) + 1, 0);
  pages_.assign(std::size_t{1} << kPageBits, 0);
  auto class_of = [&](std::uint32_t u) {
    return static_cast<std::uint32_t>(std::lower_bound(alphabet.begin(), alphabet.end(), u) - alphabet.begin()) + 1;
  };
  for (std::uint32_t u : alphabet) {
    if (u < 0x80) {
      ascii_class_[u] = class_of(u);
      continue;
    }
    // Entry 0 means no page yet, since page 0 stays all zeros. If U+4E2D comes first, its entry
    // 156 gets page 1 and its class goes to pages_[128 + 45].
    std::uint16_t& page = page_of_[u >> kPageBits];
    if (page == 0) {
      page = static_cast<std::uint16_t>(pages_.size() >> kPageBits);
      pages_.resize(pages_.size() + (std::size_t{1} << kPageBits), 0);
    }
    pages_[(std::size_t{page} << kPageBits) | (u & ((1u << kPageBits) - 1))] = class_of(u);
  }

  std::vector<TrieState> trie(1);
  for (std::size_t k = 0; k < units.size(); ++k) {
    std::uint32_t s = 0;
    for (std::uint32_t u : units[k]) {
      const std::uint32_t c = class_of(u);
      auto& edges = trie[s].edges;
      auto it = std::lower_bound(edges.begin(), edges.end(), std::pair<std::uint32_t, std::uint32_t>{c, 0});
      if (it != edges.end() && it->first == c) {
        s = it->second;
        continue;
      }
      const auto next = static_cast<std::uint32_t>(trie.size());
      // Insert before the trie grows: emplace_back may move the states and leave `edges` dangling.
      edges.insert(it, {c, next});
      trie.emplace_back();
      s = next;
    }
    trie[s].out = static_cast<std::uint32_t>(k);
  }
  units.clear();
  needles_.clear();
  needles_.shrink_to_fit();
  ids_.clear();
  const std::size_t n = trie.size();
  state_count_ = n;

  // Breadth-first order: depths never decrease along it, so the states that get a row are a
  // prefix of it, and a failure state (shallower) always comes before its state.
  std::vector<std::uint32_t> order;
  order.reserve(n);
  order.push_back(0);
  std::vector<std::uint32_t> depth(n, 0);
  for (std::size_t k = 0; k < order.size(); ++k) {
    for (const auto& [c, t] : trie[order[k]].edges) {
      depth[t] = depth[order[k]] + 1;
      order.push_back(t);
    }
  }
  // Failure links and dictionary links, breadth-first, in trie numbering.
  std::vector<std::uint32_t> fail(n, 0), dict(n, kNone);
  for (std::uint32_t s : order) {
    for (const auto& [c, t] : trie[s].edges) {
      // A child of the root must fail to the root; the search below would find the child itself.
      // Deeper states take the first state on the parent's failure chain with an edge for c: with
      // "ab" and "b", state "ab" fails to "b", which also becomes its dictionary link.
      std::uint32_t f = 0;
      if (s != 0) {
        std::uint32_t g = fail[s];
        for (;;) {
          const std::uint32_t x = trie_child(trie[g], c);
          if (x != kNone) {
            f = x;
            break;
          }
          if (g == 0) break;
          g = fail[g];
        }
      }
      fail[t] = f;
      dict[t] = trie[f].out != kNone ? f : dict[f];
    }
  }

  // The rows are cut at a size that stays in cache.
  const std::size_t row_limit = std::max<std::size_t>(1, row_bytes_ / (std::size_t{classes_} * sizeof(std::uint32_t)));
  rows_ = 1;
  while (rows_ < n && rows_ < row_limit && depth[order[rows_]] <= row_depth_) ++rows_;

  // The needles that end in each state: its own, then those of its dictionary chain.
  std::vector<std::uint32_t> out_count(n, 0);
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t o = trie[s].out != kNone ? s : dict[s]; o != kNone; o = dict[o]) ++out_count[s];
  }
  auto each_out = [&](std::uint32_t s, auto&& take) {
    for (std::uint32_t o = trie[s].out != kNone ? s : dict[s]; o != kNone; o = dict[o]) take(trie[o].out);
  };
  // Ids: a row state's is its place in the order, a deep state's the offset of its node.
  std::vector<std::uint32_t> id(n);
  // Node offsets start at rows_ so that no deep id can be mistaken for a row; the first rows_
  // words of nodes_ stay unused. With 4 rows, a first deep state with two edges and one needle
  // gets id 4 and takes 8 words, so the next gets 12.
  std::size_t offset = rows_;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t s = order[k];
    if (k < rows_) {
      id[s] = static_cast<std::uint32_t>(k);
    } else {
      id[s] = static_cast<std::uint32_t>(offset);
      offset += 3 + 2 * trie[s].edges.size() + out_count[s];
    }
  }
  // The tag travels with the transition, so scan() knows about matches without reading the target
  // state.
  auto tagged = [&](std::uint32_t s) { return out_count[s] != 0 ? (id[s] | kOutputBit) : id[s]; };

  nodes_.assign(offset, 0);
  for (std::size_t k = rows_; k < n; ++k) {
    const std::uint32_t s = order[k];
    std::uint32_t* node = nodes_.data() + id[s];
    const auto& edges = trie[s].edges;
    // Left untagged because step() uses it directly as an index.
    node[0] = id[fail[s]];
    node[1] = static_cast<std::uint32_t>(edges.size());
    node[2] = out_count[s];
    for (std::size_t j = 0; j < edges.size(); ++j) {
      node[3 + j] = edges[j].first;
      node[3 + edges.size() + j] = tagged(edges[j].second);
    }
    std::uint32_t* out = node + 3 + 2 * edges.size();
    each_out(s, [&](std::uint32_t needle) { *out++ = needle; });
  }
  // The rows, in order, so that the row of a failure state is finished before it is read.
  row_out_.assign(rows_, 0);
  out_ids_.clear();
  delta_.assign(std::size_t{rows_} * classes_, 0);
  for (std::uint32_t r = 0; r < rows_; ++r) {
    const std::uint32_t s = order[r];
    if (out_count[s] != 0) {
      row_out_[r] = static_cast<std::uint32_t>(out_ids_.size());
      out_ids_.push_back(out_count[s]);
      each_out(s, [&](std::uint32_t needle) { out_ids_.push_back(needle); });
    }
    std::uint32_t* row = delta_.data() + std::size_t{r} * classes_;
    // A row starts as its failure state's finished row, then its own edges overwrite it. With "ab"
    // and "b", the row of "a" inherits a -> "a" from the root and replaces b -> "b" with b ->
    // "ab". The root keeps zeros, which lead back to itself.
    if (r != 0) {
      const std::uint32_t* fail_row = delta_.data() + std::size_t{id[fail[s]]} * classes_;
      std::copy(fail_row, fail_row + classes_, row);
    }
    for (const auto& [c, t] : trie[s].edges) row[c] = tagged(t);
  }
}

std::size_t AhoCorasick::memory_bytes() const {
  return (delta_.size() + row_out_.size() + nodes_.size() + out_ids_.size() + pages_.size() + lengths_.size()) * 4 +
         page_of_.size() * 2 + sizeof(ascii_class_);
}

}  // namespace linvo::app::mech
