#include "engine/src/difflib.hpp"
#include "desktop/src/tm/lookup.hpp"

namespace linvo::app {

TmScorer::TmScorer(std::u32string query) : query_(std::move(query)) {}

std::optional<double> TmScorer::score(std::u32string_view candidate, double threshold) const {
  auto matcher = engine::difflib_build_b2j(std::u32string_view(query_), candidate);
  if (threshold > engine::difflib_quick_ratio(matcher)) return std::nullopt;
  const double ratio = engine::difflib_ratio(matcher);
  if (ratio + kTmRatioTolerance >= threshold) return ratio;
  return std::nullopt;
}

}  // namespace linvo::app
