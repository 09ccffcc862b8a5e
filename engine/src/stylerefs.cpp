/*
 * Chooses confirmed translations that resemble the given queries and renders them, with an
 * optional rule on parentheses, as a text block within a character budget. Selection keeps each
 * candidate's best ratio and sorts those that pass the threshold. The block builder takes scored
 * references as the selection returns them and spends its budget on header, rule and references,
 * in that order.
 */
#include "engine/src/stylerefs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"

namespace linvo::engine {

namespace {

// One query of at most 7 characters, even an empty one, raises the threshold to at least 0.65 for
// all queries of the call.
constexpr double kShortQueryMinRatio = 0.65;
constexpr std::size_t kShortQueryMaxChars = 7;
constexpr double kTieEpsilon = 1e-12;
constexpr double kThresholdSlack = 1e-9;

constexpr std::string_view kHeader =
    "风格参考(本文件已确认译文,最高权威,术语与风格以此为准;仅适用于本次列出的段):";
constexpr std::string_view kFullWidthRule =
    "本文件已确认译文风格:括号用全角（ ）。请保持一致(优先于通用标点规则)。";
constexpr std::string_view kAsciiRule =
    "本文件已确认译文风格:括号用半角( )。请保持一致(优先于通用标点规则)。";

// Decimal mid as a number for ordering; anything else sorts after every number.
std::uint64_t mid_number(std::string_view mid) {
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  if (!mid.empty() && mid.front() == '+') mid.remove_prefix(1);
  if (mid.empty()) return kNone;
  std::uint64_t v = 0;
  for (char c : mid) {
    if (c < '0' || c > '9') return kNone;
    // Overflow counts as not a number; a wrapped value would sort a huge mid among the small ones.
    if (__builtin_mul_overflow(v, 10u, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return kNone;
  }
  return v;
}

struct Kept {
  double best;
  std::size_t distance;
  std::uint64_t mid;
  std::size_t index;
};

}  // namespace

std::vector<ScoredStyleRef> accepted_select_similar_refs(const std::vector<StyleRef>& candidates,
                                                         const std::vector<std::string>& queries,
                                                         std::size_t limit, double min_ratio) {
  std::vector<std::u32string> query_chars;
  query_chars.reserve(queries.size());
  double threshold = min_ratio;
  for (const std::string& q : queries) {
    query_chars.push_back(base::utf8_to_u32(q));
    if (query_chars.back().size() <= kShortQueryMaxChars)
      threshold = std::max(threshold, kShortQueryMinRatio);
  }
  if (limit == 0) return {};

  std::vector<Kept> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::u32string a = base::utf8_to_u32(candidates[i].srcPlain);
    double best = 0;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::u32string& b : query_chars) {
      // For lengths 4 and 20 the bound below is 8/24, about 0.33, so a threshold of 0.65 skips the
      // pair.
      const std::size_t total = a.size() + b.size();
      // No ratio can exceed 2 * min(la, lb) / (la + lb); skipping on it gives what the quick ratio
      // would, without building the matcher. The same slack as the final test applies, so a
      // ratio that rounding puts a hair below the threshold is still looked at.
      if (total > 0 &&
          2.0 * static_cast<double>(std::min(a.size(), b.size())) / static_cast<double>(total) +
                  kThresholdSlack <
              threshold)
        continue;
      const auto matcher = difflib_new(std::u32string_view(a), std::u32string_view(b));
      if (difflib_quick_ratio(matcher) + kThresholdSlack < threshold) continue;
      const double r = difflib_ratio(matcher);
      const std::size_t d = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
      // Ratios within 1e-12 count as a tie, and the smaller length difference is kept. For a
      // candidate of 10 characters, a query of 15 that contains it gives 20/25 and one of 10 that
      // shares 8 in order gives 16/20, both 0.8, so the distance becomes 0.
      if (r > best + kTieEpsilon) {
        best = r;
        best_distance = d;
      } else if (std::fabs(r - best) <= kTieEpsilon) {
        best_distance = std::min(best_distance, d);
      }
    }
    if (best + kThresholdSlack >= threshold)
      kept.push_back({best, best_distance, mid_number(candidates[i].mid), i});
  }

  // Ratios are compared exactly here: a tolerance is not transitive and would break the strict
  // weak ordering the sort needs.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& x, const Kept& y) {
    if (x.best != y.best) return x.best > y.best;
    if (x.distance != y.distance) return x.distance < y.distance;
    if (x.mid != y.mid) return x.mid < y.mid;
    return x.index < y.index;
  });
  if (kept.size() > limit) kept.resize(limit);
  std::vector<ScoredStyleRef> out;
  out.reserve(kept.size());
  for (const Kept& k : kept) out.push_back({candidates[k.index], k.best});
  return out;
}

StyleReferenceBlock accepted_style_reference_block(const std::string& rule,
                                                   const std::vector<ScoredStyleRef>& refs,
                                                   std::size_t budget) {
  const std::size_t header_chars = base::utf8_count(kHeader);
  std::string prefix;
  if (!rule.empty()) prefix = "\n" + rule;
  const std::size_t prefix_chars = base::utf8_count(prefix);

  StyleReferenceBlock block;
  std::size_t used;
  // A tight budget gives up the rule before the header: a rule of 20 characters needs 21 with its
  // line break, and with one less it is dropped.
  if (budget >= header_chars + prefix_chars) {
    used = header_chars + prefix_chars;
  } else if (budget < header_chars) {
    return block;
  } else {
    prefix.clear();
    used = header_chars;
  }

  std::string body;
  for (const ScoredStyleRef& r : refs) {
    // The 10 covers two labels of 5 characters each, line break and blank included; texts of 12
    // and 15 characters thus cost 37.
    const std::size_t entry_chars =
        10 + base::utf8_count(r.ref.srcPlain) + base::utf8_count(r.ref.tgtPlain);
    // Stops at the first entry that does not fit, so no shorter, lower-ranked one takes its place.
    if (used + entry_chars > budget) break;
    body.append("\n[源] ").append(r.ref.srcPlain).append("\n[译] ").append(r.ref.tgtPlain);
    used += entry_chars;
    block.mids.push_back(r.ref.mid);
  }
  // With neither rule nor entries the text stays empty; a rule alone is still worth a block.
  if (prefix.empty() && block.mids.empty()) return block;
  block.text.reserve(kHeader.size() + prefix.size() + body.size());
  block.text.append(kHeader).append(prefix).append(body);
  return block;
}

// Counts opening and closing marks over all translations together: 4 ASCII against 2 full-width
// marks picks the ASCII rule. A tie, including no parentheses at all, sets no rule.
ParenStyle accepted_paren_style_rule(const std::vector<StyleRef>& refs) {
  ParenStyle style;
  for (const StyleRef& r : refs) {
    const std::string& t = r.tgtPlain;
    for (std::size_t i = 0; i < t.size();) {
      const char32_t c = base::utf8_decode(t, i);
      if (c == U'(' || c == U')') ++style.asciiCount;
      else if (c == 0xFF08 || c == 0xFF09) ++style.fullWidthCount;
    }
  }
  if (style.fullWidthCount > style.asciiCount) {
    style.rule = kFullWidthRule;
    style.prefersFullWidth = true;
  } else if (style.asciiCount > style.fullWidthCount) {
    style.rule = kAsciiRule;
  }
  return style;
}

}  // namespace linvo::engine
