#include "desktop/src/tm/lookup.hpp"

#if __has_include("engine/src/difflib.hpp")
#include "engine/src/difflib.hpp"
#define LINVO_TM_HAVE_MATCHER 1
#endif

namespace linvo::app {

TmScorer::TmScorer(std::u32string query) : query_(std::move(query)) {}

std::optional<double> TmScorer::score(std::u32string_view candidate, double threshold) const {
#ifdef LINVO_TM_HAVE_MATCHER
  auto matcher = engine::difflib_build_b2j(std::u32string_view(query_), candidate);
  if (threshold > engine::difflib_quick_ratio(matcher)) return std::nullopt;
  const double ratio = engine::difflib_ratio(matcher);
  if (ratio + kTmRatioTolerance >= threshold) return ratio;
  return std::nullopt;
#else
  // Until the shared sequence matcher is part of the tree no fuzzy candidate is scored.
  (void)candidate;
  (void)threshold;
  return std::nullopt;
#endif
}

}  // namespace linvo::app
