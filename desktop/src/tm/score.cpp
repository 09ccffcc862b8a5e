#include <algorithm>
#include <bit>

#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"
#include "desktop/src/tm/lookup.hpp"

namespace linvo::app::tm {

namespace {
// No Unicode scalar value: marks an empty slot of the query's character table.
constexpr char32_t kNoKey = 0xFFFFFFFFu;

// The largest count m of common characters in [0, total] for which `holds(m)` is true, given
// that it holds for the counts up to some point and for none above it (-1 when it holds for none).
// `estimate` is where the search starts.
template <class Holds>
std::int64_t largest_count_where(double estimate, std::size_t total, Holds holds) {
  const auto most = static_cast<std::int64_t>(total);
  if (holds(most)) return most;
  if (!holds(0)) return -1;
  std::int64_t m = std::clamp<std::int64_t>(static_cast<std::int64_t>(estimate), 0, most);
  while (m > 0 && !holds(m)) --m;
  while (holds(m + 1)) ++m;
  return m;
}

// The largest count of common characters whose quick bound 2m / total stays below the threshold,
// decided by the very comparison the scorer makes (-1 when no count does: a threshold of zero or
// below, or not a number). Counts above `total` cannot occur.
std::int64_t most_failing_matches(double threshold, std::size_t total) {
  if (!(threshold > 0.0)) return -1;
  return largest_count_where(threshold * static_cast<double>(total) / 2.0, total, [&](std::int64_t m) {
    return threshold > 2.0 * static_cast<double>(m) / static_cast<double>(total);
  });
}

// The largest count whose bound 2m / total does not exceed `above` (-1 when none: below zero, or
// not a number).
std::int64_t most_matches_not_above(double above, std::size_t total) {
  if (!(above >= 0.0)) return -1;
  return largest_count_where(above * static_cast<double>(total) / 2.0, total, [&](std::int64_t m) {
    return 2.0 * static_cast<double>(m) / static_cast<double>(total) <= above;
  });
}
}  // namespace

// What one candidate's scoring writes, kept for the next.
struct TmScorer::Scratch {
  std::u32string candidate;             // the candidate's characters (UTF-8 decoded)
  std::vector<std::uint32_t> avail;     // the query's counts not yet matched
  std::vector<std::uint64_t> columns;   // the common-subsequence row (see lcs_masks_)
  // The early stop's count by candidate length (kUnknown until computed), for the threshold and
  // floor whose bits are kept here: consecutive candidates mostly share both.
  static constexpr std::int64_t kUnknown = -2;
  std::uint64_t threshold_bits = 0, above_bits = 0;
  std::vector<std::int64_t> failing_by_length;
  engine::DiffMatcher<char32_t> matcher;
};

TmScorer::TmScorer(std::u32string query) : query_(std::move(query)), scratch_(std::make_unique<Scratch>()) {
  std::vector<char32_t> keys(query_.begin(), query_.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::uint32_t bits = 4;
  while ((std::size_t{1} << bits) < keys.size() * 2) ++bits;
  slot_shift_ = 32 - bits;
  slot_keys_.assign(std::size_t{1} << bits, kNoKey);
  slot_index_.assign(std::size_t{1} << bits, kNotInQuery);
  const std::size_t mask = slot_keys_.size() - 1;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::size_t h = (static_cast<std::uint32_t>(keys[k]) * 0x9E3779B1u) >> slot_shift_;
    while (slot_keys_[h] != kNoKey) h = (h + 1) & mask;
    slot_keys_[h] = keys[k];
    slot_index_[h] = static_cast<std::uint32_t>(k);
  }
  counts_.assign(keys.size(), 0);
  for (char32_t c : query_) ++counts_[key_index(c)];
  lcs_words_ = (query_.size() + 63) / 64;
  lcs_masks_.assign(keys.size() * lcs_words_, 0);
  for (std::size_t i = 0; i < query_.size(); ++i)
    lcs_masks_[key_index(query_[i]) * lcs_words_ + i / 64] |= std::uint64_t{1} << (i % 64);
}

TmScorer::~TmScorer() = default;

void TmScorer::build_plane_index() const {
  // Characters of the Basic Multilingual Plane (all of CJK text but the rarest characters) find
  // their index by one load, as long as the indexes fit the table's cells. Built for the first
  // candidate scored by its characters: a scorer of numbered candidates looks up only the
  // batch's alphabet, which the open-addressing table serves as well, and 128 KiB per query
  // would cost more than that.
  plane_built_ = true;
  if (counts_.size() >= kNotInPlane) return;
  plane_index_.assign(std::size_t{1} << 16, kNotInPlane);
  for (std::size_t h = 0; h < slot_keys_.size(); ++h)
    if (slot_keys_[h] != kNoKey && slot_keys_[h] < 0x10000)
      plane_index_[slot_keys_[h]] = static_cast<std::uint16_t>(slot_index_[h]);
}

std::uint32_t TmScorer::key_index(char32_t c) const {
  if (c < 0x10000 && !plane_index_.empty()) {
    const std::uint16_t k = plane_index_[c];
    return k == kNotInPlane ? kNotInQuery : k;
  }
  const std::size_t mask = slot_keys_.size() - 1;
  for (std::size_t h = (static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> slot_shift_;; h = (h + 1) & mask) {
    if (slot_keys_[h] == c) return slot_index_[h];
    if (slot_keys_[h] == kNoKey) return kNotInQuery;
  }
}

void TmScorer::append_utf8(std::string_view text, std::u32string& chars) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every character takes at least one byte: room for all, then cut to what was written.
  const std::size_t at = chars.size();
  chars.resize(at + n);
  char32_t* out = chars.data() + at;
  // ASCII and the three-byte sequences of CJK text are decoded here; every other byte goes
  // through base's decoder, which also decides what an invalid sequence gives.
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      *out++ = c;
      ++i;
      continue;
    }
    if (c >= 0xE0 && c < 0xF0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
        (c != 0xE0 || p[i + 1] >= 0xA0) && (c != 0xED || p[i + 1] < 0xA0)) {
      *out++ = ((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
      i += 3;
      continue;
    }
    *out++ = base::utf8_decode(text, i);
  }
  chars.resize(static_cast<std::size_t>(out - chars.data()));
}

std::optional<double> TmScorer::score_utf8(std::string_view candidate, double threshold, double above) const {
  std::u32string& chars = scratch_->candidate;
  chars.clear();
  append_utf8(candidate, chars);
  return score(chars, threshold, above);
}

template <class KeyAt, class CharsOf>
std::optional<double> TmScorer::score_with(std::size_t n, KeyAt key_at, CharsOf chars_of, std::size_t most_common,
                                           double threshold, double above) const {
  // The quick-ratio bound: 2 * |a ∩ b| / (|a| + |b|) over the character multisets. It is the
  // matcher's own quick ratio (the same count, the same division), so a candidate that passes
  // it needs no second look at the bound once the matcher is built.
  //
  // In the same pass, the length of the longest common subsequence, by the bit-parallel row of
  // Crochemore et al.: V' = (V + (V & M[c])) | (V & ~M[c]), one bit per query position, a zero
  // bit per subsequence character. The matcher's matching blocks are a common subsequence, so its
  // ratio is at most the ratio of that length: a candidate whose bound stays below the threshold
  // by more than the tolerance cannot pass, and the matcher is not built for it.
  const std::size_t total = query_.size() + n;
  if (total > 0) {
    // Each character still to come adds at most one common character: once even all of them
    // could not lift the bound to the threshold (or above `above`), the bound's test below is
    // already decided.
    std::vector<std::int64_t>& by_length = scratch_->failing_by_length;
    if (std::bit_cast<std::uint64_t>(threshold) != scratch_->threshold_bits ||
        std::bit_cast<std::uint64_t>(above) != scratch_->above_bits) {
      scratch_->threshold_bits = std::bit_cast<std::uint64_t>(threshold);
      scratch_->above_bits = std::bit_cast<std::uint64_t>(above);
      by_length.assign(by_length.size(), Scratch::kUnknown);
    }
    if (by_length.size() <= n) by_length.resize(n + 1, Scratch::kUnknown);
    std::int64_t& failing = by_length[n];
    if (failing == Scratch::kUnknown)
      failing = std::max(most_failing_matches(threshold, total), most_matches_not_above(above, total));
    // Not even the most common characters the caller allows would lift the bound.
    if (static_cast<std::int64_t>(std::min(most_common, total)) <= failing) return std::nullopt;
    std::vector<std::uint32_t>& avail = scratch_->avail;
    avail.assign(counts_.begin(), counts_.end());
    std::vector<std::uint64_t>& v = scratch_->columns;
    v.assign(lcs_words_, ~std::uint64_t{0});
    std::size_t matches = 0;
    const auto cannot_pass = [&](std::size_t i) {
      return static_cast<std::int64_t>(matches + (n - i - 1)) <= failing;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t k = key_at(i);
      if (k == kNotInQuery) {  // M[c] = 0 leaves V as it is
        if (cannot_pass(i)) return std::nullopt;
        continue;
      }
      if (avail[k] > 0) {
        --avail[k];
        ++matches;
      } else if (cannot_pass(i)) {
        return std::nullopt;
      }
      const std::uint64_t* m = lcs_masks_.data() + static_cast<std::size_t>(k) * lcs_words_;
      std::uint64_t carry = 0;
      for (std::size_t w = 0; w < lcs_words_; ++w) {
        const std::uint64_t x = v[w], u = x & m[w];
        const std::uint64_t sum = x + u;
        const std::uint64_t with_carry = sum + carry;
        carry = static_cast<std::uint64_t>(sum < x) | static_cast<std::uint64_t>(with_carry < sum);
        v[w] = with_carry | (x & ~m[w]);
      }
    }
    const double bound = 2.0 * static_cast<double>(matches) / static_cast<double>(total);
    if (threshold > bound || bound <= above) return std::nullopt;
    std::size_t common = 0;  // zero bits among the query's positions
    for (std::size_t w = 0; w < lcs_words_; ++w) {
      const std::size_t bits = std::min<std::size_t>(64, query_.size() - w * 64);
      const std::uint64_t used = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      common += bits - static_cast<std::size_t>(__builtin_popcountll(v[w] & used));
    }
    const double reachable = 2.0 * static_cast<double>(common) / static_cast<double>(total);
    if (reachable + kTmRatioTolerance < threshold || reachable <= above) return std::nullopt;
  } else if (threshold > 1.0) {
    return std::nullopt;  // two empty sequences: the matcher's quick ratio is 1
  }
  engine::DiffMatcher<char32_t>& matcher = scratch_->matcher;
  matcher.assign(std::span<const char32_t>(query_.data(), query_.size()),
                 std::span<const char32_t>(chars_of()));
  const double ratio = engine::difflib_ratio(matcher);
  if (ratio + kTmRatioTolerance >= threshold) return ratio;
  return std::nullopt;
}

std::optional<double> TmScorer::score(std::u32string_view candidate, double threshold, double above) const {
  if (!plane_built_) build_plane_index();
  return score_with(
      candidate.size(), [&](std::size_t i) { return key_index(candidate[i]); }, [&] { return candidate; },
      candidate.size(), threshold, above);
}

TmScorer::ClassCounts TmScorer::class_counts(std::span<const std::uint32_t> numbers) {
  ClassCounts c;
  for (const std::uint32_t n : numbers) {
    std::uint8_t& k = c.counts[n % ClassCounts::kClasses];
    if (k == 255) c.exact = false;
    else ++k;
  }
  return c;
}

TmScorer::NumberedTable TmScorer::index_table(std::u32string_view alphabet) const {
  NumberedTable table;
  table.alphabet = alphabet;
  table.keys.resize(alphabet.size());
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const std::uint32_t k = key_index(alphabet[i]);
    table.keys[i] = k;
    if (k == kNotInQuery) continue;
    // Saturated at 255, the query's count still gives the smaller of the two exactly: the
    // candidate's, which is exact, is at most 255 too.
    std::uint8_t& c = table.classes.counts[i % ClassCounts::kClasses];
    c = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, c + counts_[k]));
  }
  return table;
}

std::optional<double> TmScorer::score_numbered(std::span<const std::uint32_t> numbers, const ClassCounts& classes,
                                               const NumberedTable& table, double threshold, double above) const {
  std::size_t most_common = numbers.size();
  if (classes.exact) {
    unsigned sum = 0;
    for (std::size_t k = 0; k < ClassCounts::kClasses; ++k)
      sum += std::min(classes.counts[k], table.classes.counts[k]);
    most_common = sum;
  }
  // The characters themselves only for the matcher, which few candidates reach.
  const auto chars_of = [&]() -> std::u32string_view {
    std::u32string& chars = scratch_->candidate;
    chars.resize(numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i) chars[i] = table.alphabet[numbers[i]];
    return chars;
  };
  return score_with(
      numbers.size(), [&](std::size_t i) { return table.keys[numbers[i]]; }, chars_of, most_common, threshold,
      above);
}

}  // namespace linvo::app::tm
