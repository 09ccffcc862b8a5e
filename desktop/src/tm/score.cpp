#include <algorithm>

#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"
#include "desktop/src/tm/lookup.hpp"

namespace linvo::app::tm {

namespace {
// No Unicode scalar value: marks an empty slot of the query's character table.
constexpr char32_t kNoKey = 0xFFFFFFFFu;
}  // namespace

// What one candidate's scoring writes, kept for the next.
struct TmScorer::Scratch {
  std::u32string candidate;             // the candidate's characters (UTF-8 decoded)
  std::vector<std::uint32_t> avail;     // the query's counts not yet matched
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
}

TmScorer::~TmScorer() = default;

std::uint32_t TmScorer::key_index(char32_t c) const {
  const std::size_t mask = slot_keys_.size() - 1;
  for (std::size_t h = (static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> slot_shift_;; h = (h + 1) & mask) {
    if (slot_keys_[h] == c) return slot_index_[h];
    if (slot_keys_[h] == kNoKey) return kNotInQuery;
  }
}

std::optional<double> TmScorer::score_utf8(std::string_view candidate, double threshold) const {
  std::u32string& chars = scratch_->candidate;
  chars.clear();
  const auto* p = reinterpret_cast<const unsigned char*>(candidate.data());
  const std::size_t n = candidate.size();
  // ASCII and the three-byte sequences of CJK text are decoded here; every other byte goes
  // through base's decoder, which also decides what an invalid sequence gives.
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      chars.push_back(c);
      ++i;
      continue;
    }
    if (c >= 0xE0 && c < 0xF0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80 &&
        (c != 0xE0 || p[i + 1] >= 0xA0) && (c != 0xED || p[i + 1] < 0xA0)) {
      chars.push_back(((c & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
      i += 3;
      continue;
    }
    chars.push_back(base::utf8_decode(candidate, i));
  }
  return score(chars, threshold);
}

std::optional<double> TmScorer::score(std::u32string_view candidate, double threshold) const {
  // The quick-ratio bound: 2 * |a ∩ b| / (|a| + |b|) over the character multisets. It is the
  // matcher's own quick ratio (the same count, the same division), so a candidate that passes
  // it needs no second look at the bound once the matcher is built.
  const std::size_t total = query_.size() + candidate.size();
  if (total > 0) {
    std::vector<std::uint32_t>& avail = scratch_->avail;
    avail.assign(counts_.begin(), counts_.end());
    std::size_t matches = 0;
    for (char32_t c : candidate) {
      const std::uint32_t k = key_index(c);
      if (k == kNotInQuery) continue;
      if (avail[k] > 0) {
        --avail[k];
        ++matches;
      }
    }
    const double bound = 2.0 * static_cast<double>(matches) / static_cast<double>(total);
    if (threshold > bound) return std::nullopt;
  } else if (threshold > 1.0) {
    return std::nullopt;  // two empty sequences: the matcher's quick ratio is 1
  }
  engine::DiffMatcher<char32_t>& matcher = scratch_->matcher;
  matcher.assign(std::span<const char32_t>(query_.data(), query_.size()),
                 std::span<const char32_t>(candidate.data(), candidate.size()));
  const double ratio = engine::difflib_ratio(matcher);
  if (ratio + kTmRatioTolerance >= threshold) return ratio;
  return std::nullopt;
}

}  // namespace linvo::app::tm
