#include <algorithm>

#include "engine/src/difflib.hpp"
#include "desktop/src/tm/lookup.hpp"

namespace linvo::app::tm {

TmScorer::TmScorer(std::u32string query) : query_(std::move(query)) {
  keys_.assign(query_.begin(), query_.end());
  std::sort(keys_.begin(), keys_.end());
  keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
  counts_.assign(keys_.size(), 0);
  for (char32_t c : query_)
    ++counts_[static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), c) - keys_.begin())];
}

std::optional<double> TmScorer::score(std::u32string_view candidate, double threshold) const {
  // The quick-ratio bound: 2 * |a ∩ b| / (|a| + |b|) over the character multisets.
  const std::size_t total = query_.size() + candidate.size();
  if (total > 0) {
    avail_ = counts_;
    std::size_t matches = 0;
    for (char32_t c : candidate) {
      auto it = std::lower_bound(keys_.begin(), keys_.end(), c);
      if (it == keys_.end() || *it != c) continue;
      std::uint32_t& left = avail_[static_cast<std::size_t>(it - keys_.begin())];
      if (left > 0) {
        --left;
        ++matches;
      }
    }
    const double bound = 2.0 * static_cast<double>(matches) / static_cast<double>(total);
    if (threshold > bound) return std::nullopt;
  }
  auto matcher = engine::difflib_build_b2j(std::u32string_view(query_), candidate);
  if (threshold > engine::difflib_quick_ratio(matcher)) return std::nullopt;
  const double ratio = engine::difflib_ratio(matcher);
  if (ratio + kTmRatioTolerance >= threshold) return ratio;
  return std::nullopt;
}

}  // namespace linvo::app::tm
