#pragma once
// Sequence matcher (Ratcliff/Obershelp "gestalt" matching): the longest common block splits the
// problem into its left and right parts, which are matched the same way. Results: the matching
// blocks, the edit operations between the two sequences, a similarity ratio and a cheap upper
// bound of it.
//
// The results are those of the classic reference algorithm without its junk heuristics: every
// element of b is indexed, however often it occurs, so ratios are identical to the reference
// matcher run with no junk predicate and automatic junk off.
//
// This is the hot loop of the translation-memory lookup and of the style references, so:
// - the index of b is built once per matcher: every distinct element of b gets a dense id (one
//   hash lookup per element of b), its positions are stored contiguously, and every element of a
//   is mapped to its id once; the longest-match searches then do no hashing at all;
// - the run lengths of the longest-match search live in two flat rows indexed by position in b,
//   each cell packing its length with the stamp of the row that wrote it, so a row costs only the
//   index hits inside the window: one load and one store each;
// - the windows are handled with an explicit stack, never by recursion.
//
// The matcher borrows both sequences; they must outlive it (or its next assign()). One matcher can
// be reused for pair after pair with assign(): its index, scratch arrays, window stack and block
// list keep their storage, so a run over many pairs allocates only while the sequences still grow.
// A matcher is used by one thread at a time (its measurements share that scratch).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace linvo::engine {

struct MatchBlock {
  std::size_t aStart = 0;
  std::size_t bStart = 0;
  std::size_t size = 0;
  bool operator==(const MatchBlock&) const = default;
};

enum class DiffTag : std::uint8_t { equal, delete_, insert, replace };

// Name of a tag as written in reports and tests: "equal", "delete", "insert", "replace".
std::string_view diff_tag_name(DiffTag tag);

struct DiffOp {
  DiffTag tag = DiffTag::equal;
  std::size_t aStart = 0;
  std::size_t aEnd = 0;
  std::size_t bStart = 0;
  std::size_t bEnd = 0;
  bool operator==(const DiffOp&) const = default;
};

namespace difflib_detail {

inline std::uint64_t mix_hash(std::uint64_t h) {
  // Spreads integer-like hashes (std::hash of integers is the identity) over the table bits.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

inline constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

}  // namespace difflib_detail

template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
class DiffMatcher {
 public:
  DiffMatcher() = default;
  DiffMatcher(std::span<const T> a, std::span<const T> b) : a_(a), b_(b) { build(); }

  // Makes this the matcher of a new pair, reusing the storage of the last one.
  void assign(std::span<const T> a, std::span<const T> b) {
    a_ = a;
    b_ = b;
    build();
  }

  std::span<const T> a() const { return a_; }
  std::span<const T> b() const { return b_; }
  std::size_t distinct_b() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }

  // Ascending positions in b of the element whose dense id is `id`.
  std::span<const std::uint32_t> positions_of_id(std::uint32_t id) const {
    return {positions_.data() + offsets_[id], positions_.data() + offsets_[id + 1]};
  }
  // Ascending positions in b of element `e` (empty when b lacks it).
  std::span<const std::uint32_t> positions(const T& e) const {
    std::uint32_t id = lookup(e);
    if (id == difflib_detail::kNoId) return {};
    return positions_of_id(id);
  }

  // Scratch of the longest-match search. Two rows of cells, used in turn: the cell of position j
  // of b lives at index j + 1 and packs the stamp of the row that wrote it (high 32 bits) with the
  // length of the match ending there (low 32 bits). A cell whose stamp is not the previous row's
  // counts as empty, so no row is ever cleared; index 0 is never written, which makes j = 0 need
  // no test.
  struct Scratch {
    std::vector<std::uint64_t> rows[2];
    std::uint32_t row = 0;
    // The dense search's two rows of run lengths (see dense_longest_match).
    std::vector<std::uint16_t> dense[2];
  };

  Scratch make_scratch() const {
    Scratch s;
    prepare(s, 1);
    return s;
  }

  // Longest block inside a[alo, ahi) x b[blo, bhi); earliest in a, then in b, among equals.
  MatchBlock find_longest_match(Scratch& s, std::size_t alo, std::size_t ahi, std::size_t blo,
                                std::size_t bhi) const {
    std::size_t besti = alo, bestj = blo, bestsize = 0;
    if (dense_pays(alo, ahi, blo, bhi)) {
      dense_longest_match(s, alo, ahi, blo, bhi, besti, bestj, bestsize);
    } else {
      sparse_longest_match(s, alo, ahi, blo, bhi, besti, bestj, bestsize);
    }
    // Without junk these cannot grow the block; kept so that the search is the reference one.
    while (besti > alo && bestj > blo && eq_(a_[besti - 1], b_[bestj - 1])) {
      --besti;
      --bestj;
      ++bestsize;
    }
    while (besti + bestsize < ahi && bestj + bestsize < bhi &&
           eq_(a_[besti + bestsize], b_[bestj + bestsize])) {
      ++bestsize;
    }
    return {besti, bestj, bestsize};
  }

 private:
  // The index search: each row of a visits only the positions of its element in b. Cheap when
  // elements repeat little (CJK text).
  void sparse_longest_match(Scratch& s, std::size_t alo, std::size_t ahi, std::size_t blo,
                            std::size_t bhi, std::size_t& besti, std::size_t& bestj,
                            std::size_t& bestsize) const {
    prepare(s, ahi - alo + 2);
    // A fresh stamp that no cell carries: the row before the first one is empty.
    ++s.row;
    const auto blo32 = static_cast<std::uint32_t>(blo);
    const auto bhi32 = static_cast<std::uint32_t>(bhi);
    const std::uint32_t* const pos = positions_.data();
    for (std::size_t i = alo; i < ahi; ++i) {
      const std::uint32_t prev = s.row;
      const std::uint32_t cur = ++s.row;
      const std::uint32_t id = a_ids_[i];
      if (id == difflib_detail::kNoId) continue;  // this row stays empty
      const std::uint64_t* before_row = s.rows[prev & 1].data();
      std::uint64_t* row = s.rows[cur & 1].data();
      const std::uint64_t stamp = static_cast<std::uint64_t>(cur) << 32;
      const std::uint32_t* p = pos + offsets_[id];
      const std::uint32_t* e = pos + offsets_[id + 1];
      if (blo32 > 0 && p != e && *p < blo32) p = std::lower_bound(p, e, blo32);
      for (; p != e; ++p) {
        const std::uint32_t j = *p;
        if (j >= bhi32) break;
        const std::uint64_t cell = before_row[j];  // position j - 1 of the previous row
        const std::uint32_t k =
            ((cell >> 32) == prev ? static_cast<std::uint32_t>(cell) : 0u) + 1u;
        row[j + 1] = stamp | k;
        if (k > bestsize) {
          besti = i - k + 1;
          bestj = j - k + 1;
          bestsize = k;
        }
      }
    }
  }

  // Whether the dense search is the cheaper one for this window: the elements of a hit b so
  // often (a small alphabet: Latin letters, one or two symbols) that walking every cell of the
  // window eight at a time costs less than one visit per hit. The hits are estimated from the
  // counts over the whole of b, spread evenly.
  bool dense_pays(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
    const std::size_t rows = ahi - alo, width = bhi - blo;
    if (rows >= kDenseMax || width >= kDenseMax) return false;
    if (!dense_ready()) return false;
    const std::uint64_t hits = (a_hits_[ahi] - a_hits_[alo]) * width / b_.size();
    return hits * 16 > static_cast<std::uint64_t>(rows) * width;
  }

  // The same search over every cell: row i holds, for each position j of the window, the length
  // of the common run ending at a[i], b[j]. A row's longest run, when it beats the best so far,
  // is taken at its first position, which is where the index search's last improvement in that
  // row lands too (its improvements in one row come at rising j with rising length).
  void dense_longest_match(Scratch& s, std::size_t alo, std::size_t ahi, std::size_t blo,
                           std::size_t bhi, std::size_t& besti, std::size_t& bestj,
                           std::size_t& bestsize) const {
    const std::size_t w = bhi - blo;
    // Cell x + 1 is position blo + x; cell 0 is the empty run before the window.
    for (auto& r : s.dense)
      if (r.size() < w + 1) r.resize(w + 1);
    std::uint16_t* prev = s.dense[0].data();
    std::uint16_t* cur = s.dense[1].data();
    std::fill(prev, prev + w + 1, std::uint16_t{0});
    cur[0] = 0;
    const std::uint16_t* bid = b16_.data() + blo;
    for (std::size_t i = alo; i < ahi; ++i) {
      const std::uint32_t id = a_ids_[i];
      if (id == difflib_detail::kNoId) {
        std::fill(cur + 1, cur + w + 1, std::uint16_t{0});
        std::swap(prev, cur);
        continue;
      }
      const auto id16 = static_cast<std::uint16_t>(id);
      std::size_t x = 0;
      std::uint16_t rowmax = 0;
#if defined(__SSE2__)
      const __m128i want = _mm_set1_epi16(static_cast<short>(id16));
      const __m128i one = _mm_set1_epi16(1);
      __m128i best = _mm_setzero_si128();
      for (; x + 8 <= w; x += 8) {
        const __m128i same =
            _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bid + x)), want);
        const __m128i run = _mm_and_si128(
            _mm_add_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + x)), one), same);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + x + 1), run);
        best = _mm_max_epi16(best, run);  // runs stay below 2^15: signed lanes suffice
      }
      best = _mm_max_epi16(best, _mm_srli_si128(best, 8));
      best = _mm_max_epi16(best, _mm_srli_si128(best, 4));
      best = _mm_max_epi16(best, _mm_srli_si128(best, 2));
      rowmax = static_cast<std::uint16_t>(_mm_cvtsi128_si32(best) & 0xFFFF);
#endif
      for (; x < w; ++x) {
        const std::uint16_t run = bid[x] == id16 ? static_cast<std::uint16_t>(prev[x] + 1) : 0;
        cur[x + 1] = run;
        rowmax = std::max(rowmax, run);
      }
      if (rowmax > bestsize) {
        std::size_t at = 0;
        while (cur[at + 1] != rowmax) ++at;
        bestsize = rowmax;
        besti = i - bestsize + 1;
        bestj = blo + at - bestsize + 1;
      }
      std::swap(prev, cur);
    }
  }

 public:

  // Every block found by the split search, in discovery order (not sorted, not merged).
  template <class F>
  void for_each_raw_block(F&& f) const {
    if (a_.empty() || b_.empty()) return;
    Scratch& s = scratch_;
    std::vector<Window>& stack = stack_;
    stack.clear();
    stack.push_back({0, a_.size(), 0, b_.size()});
    const bool by_hits = hits_pay();
    if (by_hits) collect_hits();
    while (!stack.empty()) {
      Window w = stack.back();
      stack.pop_back();
      MatchBlock m = by_hits ? longest_match_from_hits(w) : find_longest_match(s, w.alo, w.ahi, w.blo, w.bhi);
      if (m.size == 0) continue;
      f(m);
      if (w.alo < m.aStart && w.blo < m.bStart) stack.push_back({w.alo, m.aStart, w.blo, m.bStart});
      if (m.aStart + m.size < w.ahi && m.bStart + m.size < w.bhi)
        stack.push_back({m.aStart + m.size, w.ahi, m.bStart + m.size, w.bhi});
    }
  }

  std::vector<MatchBlock> matching_blocks() const {
    std::vector<MatchBlock>& found = found_;
    found.clear();
    for_each_raw_block([&](const MatchBlock& m) { found.push_back(m); });
    std::sort(found.begin(), found.end(), [](const MatchBlock& x, const MatchBlock& y) {
      if (x.aStart != y.aStart) return x.aStart < y.aStart;
      if (x.bStart != y.bStart) return x.bStart < y.bStart;
      return x.size < y.size;
    });
    std::vector<MatchBlock> out;
    out.reserve(found.size() + 1);
    MatchBlock cur{0, 0, 0};
    for (const MatchBlock& m : found) {
      if (cur.aStart + cur.size == m.aStart && cur.bStart + cur.size == m.bStart) {
        cur.size += m.size;
      } else {
        if (cur.size > 0) out.push_back(cur);
        cur = m;
      }
    }
    if (cur.size > 0) out.push_back(cur);
    out.push_back({a_.size(), b_.size(), 0});
    return out;
  }

  std::vector<DiffOp> opcodes() const {
    std::vector<DiffOp> ops;
    std::size_t i = 0, j = 0;
    for (const MatchBlock& m : matching_blocks()) {
      if (i < m.aStart && j < m.bStart) ops.push_back({DiffTag::replace, i, m.aStart, j, m.bStart});
      else if (i < m.aStart) ops.push_back({DiffTag::delete_, i, m.aStart, j, j});
      else if (j < m.bStart) ops.push_back({DiffTag::insert, i, i, j, m.bStart});
      i = m.aStart + m.size;
      j = m.bStart + m.size;
      if (m.size > 0) ops.push_back({DiffTag::equal, m.aStart, i, m.bStart, j});
    }
    return ops;
  }

  // Sum of the sizes of the matching blocks (merging does not change it, so no sort is needed).
  std::size_t matched_count() const {
    std::size_t total = 0;
    for_each_raw_block([&](const MatchBlock& m) { total += m.size; });
    return total;
  }

  double ratio() const { return ratio_of(matched_count()); }

  double quick_ratio() const {
    const std::size_t n = distinct_b();
    std::vector<std::uint32_t>& avail = avail_;
    avail.resize(n);
    for (std::size_t id = 0; id < n; ++id) avail[id] = offsets_[id + 1] - offsets_[id];
    std::size_t matches = 0;
    for (std::uint32_t id : a_ids_) {
      if (id != difflib_detail::kNoId && avail[id] > 0) {
        --avail[id];
        ++matches;
      }
    }
    return ratio_of(matches);
  }

 private:
  // The hit road. A common run inside a window is the whole-sequence run ending at the same
  // cell cut at the window's lower edges: the run ending at a[i], b[j] inside
  // [alo, ahi) x [blo, bhi) has length min(k, i - alo + 1, j - blo + 1), where k is its length
  // over the whole of a and b. So the runs are measured once, over every cell where a and b
  // agree (the hits), and each window of the split search only filters the hits of its rows
  // instead of walking its rows again. The hits keep the order of the index search (rows
  // ascending, positions ascending within a row) and a window takes the first of its longest
  // runs, so the blocks are the index search's own. Pays when the hits are few (large
  // alphabets: CJK text); a small alphabet keeps the row walks, dense or sparse.
  struct Hit {
    std::uint32_t i, j, k;
  };
  struct Window {
    std::size_t alo, ahi, blo, bhi;
  };

  bool hits_pay() const {
    // A window filters every hit of its rows, where a row walk skips the positions outside its
    // columns: with more than a few hits a row (small alphabets), the walks are cheaper.
    if (hit_count_ > kHitsMax || hit_count_ > 2 * (a_.size() + b_.size())) return false;
    // The whole window's dense_pays, from the hit count build() made (it is the same figure).
    const std::size_t la = a_.size(), lb = b_.size();
    const bool dense = la < kDenseMax && lb < kDenseMax && distinct_b() < 0xFFFF &&
                       static_cast<std::uint64_t>(hit_count_) * 16 > static_cast<std::uint64_t>(la) * lb;
    return !dense;
  }

  void collect_hits() const {
    std::vector<Hit>& hits = hits_;
    std::vector<std::uint32_t>& row_start = row_start_;
    if (hits.size() < hit_count_) hits.resize(hit_count_);
    row_start.resize(a_.size() + 1);
    Hit* out = hits.data();
    // The run length ending at each position of b for the previous row; a cell is valid when
    // its row stamp is the previous row's, as in the index search.
    Scratch& s = scratch_;
    prepare(s, a_.size() + 2);
    ++s.row;
    const std::uint32_t* const pos = positions_.data();
    for (std::size_t i = 0; i < a_.size(); ++i) {
      row_start[i] = static_cast<std::uint32_t>(out - hits.data());
      const std::uint32_t prev = s.row;
      const std::uint32_t cur = ++s.row;
      const std::uint32_t id = a_ids_[i];
      if (id == difflib_detail::kNoId) continue;
      const std::uint64_t* before_row = s.rows[prev & 1].data();
      std::uint64_t* row = s.rows[cur & 1].data();
      const std::uint64_t stamp = static_cast<std::uint64_t>(cur) << 32;
      for (const std::uint32_t* p = pos + offsets_[id], *e = pos + offsets_[id + 1]; p != e; ++p) {
        const std::uint32_t j = *p;
        const std::uint64_t cell = before_row[j];
        const std::uint32_t k = ((cell >> 32) == prev ? static_cast<std::uint32_t>(cell) : 0u) + 1u;
        row[j + 1] = stamp | k;
        *out++ = {static_cast<std::uint32_t>(i), j, k};
      }
    }
    row_start[a_.size()] = static_cast<std::uint32_t>(out - hits.data());
  }

  MatchBlock longest_match_from_hits(const Window& w) const {
    std::size_t besti = w.alo, bestj = w.blo, bestsize = 0;
    const auto alo = static_cast<std::uint32_t>(w.alo);
    const auto blo = static_cast<std::uint32_t>(w.blo);
    const auto bhi = static_cast<std::uint32_t>(w.bhi);
    const Hit* h = hits_.data() + row_start_[w.alo];
    const Hit* const end = hits_.data() + row_start_[w.ahi];
    for (; h != end; ++h) {
      if (h->j < blo || h->j >= bhi) continue;
      const std::uint32_t k = std::min({h->k, h->i - alo + 1, h->j - blo + 1});
      if (k > bestsize) {
        bestsize = k;
        besti = h->i - k + 1;
        bestj = h->j - k + 1;
      }
    }
    return {besti, bestj, bestsize};
  }

  // Sizes the rows for b and makes sure `rows_needed` more stamps fit in 32 bits; when they would
  // not, every cell is cleared and the stamps start again.
  void prepare(Scratch& s, std::size_t rows_needed) const {
    const std::size_t cells = b_.size() + 1;
    if (s.rows[0].size() < cells) {  // new cells carry stamp 0, older than any row
      s.rows[0].resize(cells, 0);
      s.rows[1].resize(cells, 0);
    }
    if (s.row == 0 || rows_needed > 0xFFFFFFF0u - s.row) {
      std::fill(s.rows[0].begin(), s.rows[0].end(), 0);
      std::fill(s.rows[1].begin(), s.rows[1].end(), 0);
      s.row = 1;
    }
  }

  double ratio_of(std::size_t matches) const {
    const std::size_t total = a_.size() + b_.size();
    if (total == 0) return 1.0;
    return 2.0 * static_cast<double>(matches) / static_cast<double>(total);
  }

  // Integer elements compared by value (char32_t, the lookup's and the references' element) keep
  // their bits in the slot beside the id, so a probe compares in place instead of going through
  // b; they also take a multiplicative hash, one multiply per element.
  static constexpr bool kInlineKeys =
      std::is_integral_v<T> && sizeof(T) <= 4 && std::is_same_v<Eq, std::equal_to<T>>;
  static constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};  // id kNoId

  std::size_t slot_of(const T& e) const {
    if constexpr (kInlineKeys) {
      return static_cast<std::size_t>((static_cast<std::uint64_t>(key_bits(e)) * 0x9E3779B97F4A7C15ULL) >>
                                      slot_shift_);
    } else {
      return static_cast<std::size_t>(difflib_detail::mix_hash(static_cast<std::uint64_t>(hash_(e))) &
                                      (slots_.size() - 1));
    }
  }
  static std::uint32_t key_bits(const T& e) {
    if constexpr (kInlineKeys) {
      return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<T>>(e));
    } else {
      return 0;
    }
  }
  // Whether slot value `v` (not empty) holds element `e`.
  bool slot_holds(std::uint64_t v, const T& e) const {
    if constexpr (kInlineKeys) {
      return static_cast<std::uint32_t>(v >> 32) == key_bits(e);
    } else {
      return eq_(b_[first_pos_[static_cast<std::uint32_t>(v)]], e);
    }
  }

  std::uint32_t lookup(const T& e) const {
    if (slots_.empty()) return difflib_detail::kNoId;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t h = slot_of(e);; h = (h + 1) & mask) {
      const std::uint64_t v = slots_[h];
      if (v == kEmptySlot) return difflib_detail::kNoId;
      if (slot_holds(v, e)) return static_cast<std::uint32_t>(v);
    }
  }

  void build() {
    const std::size_t lb = b_.size();
    a_ids_.resize(a_.size());
    dense_state_ = DenseState::unknown;
    offsets_.assign(1, 0);
    first_pos_.clear();
    slots_.clear();
    hit_count_ = 0;
    if (lb == 0) {
      std::fill(a_ids_.begin(), a_ids_.end(), difflib_detail::kNoId);
      return;
    }
    std::size_t cap = 16;
    int bits = 4;
    while (cap < lb * 2) {
      cap <<= 1;
      ++bits;
    }
    slot_shift_ = 64 - bits;
    slots_.assign(cap, kEmptySlot);
    const std::size_t mask = cap - 1;
    std::vector<std::uint32_t>& b_ids = b_ids_;
    b_ids.resize(lb);
    std::vector<std::uint32_t>& counts = counts_;
    counts.clear();
    for (std::size_t j = 0; j < lb; ++j) {
      const T& e = b_[j];
      std::uint32_t id;
      for (std::size_t h = slot_of(e);; h = (h + 1) & mask) {
        const std::uint64_t v = slots_[h];
        if (v == kEmptySlot) {
          id = static_cast<std::uint32_t>(counts.size());
          slots_[h] = (static_cast<std::uint64_t>(key_bits(e)) << 32) | id;
          if constexpr (!kInlineKeys) first_pos_.push_back(static_cast<std::uint32_t>(j));
          counts.push_back(0);
          break;
        }
        if (slot_holds(v, e)) {
          id = static_cast<std::uint32_t>(v);
          break;
        }
      }
      b_ids[j] = id;
      ++counts[id];
    }
    const std::size_t n = counts.size();
    offsets_.resize(n + 1);
    offsets_[0] = 0;
    for (std::size_t id = 0; id < n; ++id) offsets_[id + 1] = offsets_[id] + counts[id];
    positions_.resize(lb);
    std::vector<std::uint32_t>& fill = counts_;  // the counts are spent: reuse them as cursors
    std::copy(offsets_.begin(), offsets_.end() - 1, fill.begin());
    for (std::size_t j = 0; j < lb; ++j) positions_[fill[b_ids[j]]++] = static_cast<std::uint32_t>(j);
    for (std::size_t i = 0; i < a_.size(); ++i) {
      const std::uint32_t id = lookup(a_[i]);
      a_ids_[i] = id;
      if (id != difflib_detail::kNoId) hit_count_ += offsets_[id + 1] - offsets_[id];
    }
  }

  // The dense search needs b's ids and every run length in 16 bits, and the hit counts of a; made
  // on the first search that asks, since the hit road never does.
  bool dense_ready() const {
    if (dense_state_ == DenseState::unknown) {
      const std::size_t lb = b_.size();
      const std::size_t n = distinct_b();
      if (lb == 0 || n >= 0xFFFF || lb >= kDenseMax) {
        dense_state_ = DenseState::unavailable;
      } else {
        b16_.resize(lb);
        for (std::size_t j = 0; j < lb; ++j) b16_[j] = static_cast<std::uint16_t>(b_ids_[j]);
        a_hits_.resize(a_.size() + 1);
        a_hits_[0] = 0;
        for (std::size_t i = 0; i < a_.size(); ++i) {
          const std::uint32_t id = a_ids_[i];
          a_hits_[i + 1] = a_hits_[i] + (id == difflib_detail::kNoId ? 0 : offsets_[id + 1] - offsets_[id]);
        }
        dense_state_ = DenseState::ready;
      }
    }
    return dense_state_ == DenseState::ready;
  }

  std::span<const T> a_;
  std::span<const T> b_;
  [[no_unique_address]] Hash hash_{};
  [[no_unique_address]] Eq eq_{};
  // Open-addressing table: each slot holds an id in its low half (kNoId: empty) and, for inline
  // keys, the element's bits in its high half.
  std::vector<std::uint64_t> slots_;
  int slot_shift_ = 60;                   // inline keys: 64 - log2(slots)
  std::vector<std::uint32_t> first_pos_;  // id -> first position in b (other keys' representative)
  std::vector<std::uint32_t> offsets_;    // id -> start of its positions; size distinct + 1
  std::vector<std::uint32_t> positions_;  // positions of b grouped by id, ascending within an id
  std::vector<std::uint32_t> a_ids_;      // position in a -> id in b, or kNoId
  std::vector<std::uint32_t> b_ids_;      // build: position in b -> id
  std::vector<std::uint32_t> counts_;     // build: id -> count, then fill cursors
  // For the dense search (see dense_ready): b's ids in 16 bits, and the prefix sums over a of how
  // often each element occurs in b.
  static constexpr std::size_t kDenseMax = 0x7FFF;
  enum class DenseState : std::uint8_t { unknown, ready, unavailable };
  mutable DenseState dense_state_ = DenseState::unknown;
  mutable std::vector<std::uint16_t> b16_;
  mutable std::vector<std::uint64_t> a_hits_;

  // Per-measurement storage, kept across measurements and pairs.
  mutable Scratch scratch_;
  mutable std::vector<Window> stack_;
  // The hit road's storage: every hit with its whole-sequence run, and where each row's hits
  // start. Bounded so that pathological pairs (one element everywhere) keep the row walks.
  static constexpr std::size_t kHitsMax = 1u << 20;
  std::size_t hit_count_ = 0;  // hits over the whole of a x b, counted by build()
  mutable std::vector<Hit> hits_;
  mutable std::vector<std::uint32_t> row_start_;
  mutable std::vector<MatchBlock> found_;
  mutable std::vector<std::uint32_t> avail_;
};

// Older name of the matcher, used by the translation-memory lookup.
template <class T, class Hash = std::hash<T>, class Eq = std::equal_to<T>>
using SequenceMatcher = DiffMatcher<T, Hash, Eq>;
using MatchingBlock = MatchBlock;

template <class T>
DiffMatcher<T> difflib_new(std::span<const T> a, std::span<const T> b) {
  return DiffMatcher<T>(a, b);
}
inline DiffMatcher<char32_t> difflib_new(std::u32string_view a, std::u32string_view b) {
  return DiffMatcher<char32_t>(std::span<const char32_t>(a.data(), a.size()),
                               std::span<const char32_t>(b.data(), b.size()));
}
template <class T>
DiffMatcher<T> difflib_build_b2j(std::span<const T> a, std::span<const T> b) {
  return DiffMatcher<T>(a, b);
}
inline DiffMatcher<char32_t> difflib_build_b2j(std::u32string_view a, std::u32string_view b) {
  return difflib_new(a, b);
}

template <class T, class H, class E>
std::vector<MatchBlock> difflib_matching_blocks(const DiffMatcher<T, H, E>& m) {
  return m.matching_blocks();
}
template <class T, class H, class E>
std::vector<DiffOp> difflib_opcodes(const DiffMatcher<T, H, E>& m) {
  return m.opcodes();
}
template <class T, class H, class E>
double difflib_ratio(const DiffMatcher<T, H, E>& m) {
  return m.ratio();
}
template <class T, class H, class E>
double difflib_quick_ratio(const DiffMatcher<T, H, E>& m) {
  return m.quick_ratio();
}
template <class T, class H, class E>
MatchBlock difflib_find_longest_match(const DiffMatcher<T, H, E>& m, std::size_t alo,
                                      std::size_t ahi, std::size_t blo, std::size_t bhi) {
  auto s = m.make_scratch();
  return m.find_longest_match(s, alo, ahi, blo, bhi);
}

// Character-level conveniences over UTF-8 texts (one element per Unicode scalar value).
double difflib_text_ratio(std::string_view a, std::string_view b);
double difflib_text_quick_ratio(std::string_view a, std::string_view b);

}  // namespace linvo::engine
