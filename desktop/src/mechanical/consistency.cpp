/*
 * Groups segments by their whitespace-collapsed source text and reports the sources with enough
 * different translations. consistency_scan prepares the texts and passes them to
 * consistency_groups, which a caller that already holds prepared texts can use directly. Grouping
 * goes through an ordered map, so the result is in ascending byte order of source, whatever the
 * segment order.
 */
#include "desktop/src/mechanical/consistency.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/utf8.hpp"
#include "base/unicode.hpp"

namespace linvo::app::mechanical {

ConsistencyText consistency_text(const records::MechSeg& segment) {
  return ConsistencyText{segment.mid, base::collapse_whitespace(segment.src), base::collapse_whitespace(segment.tgt)};
}

std::vector<ConsistencyGroup> consistency_scan(const std::vector<records::MechSeg>& segments,
                                               const std::vector<std::string>& excluded_mids,
                                               std::uint32_t min_variants_to_flag,
                                               std::uint32_t ignore_source_shorter_than,
                                               const std::vector<std::string>& allowed) {
  // The mids in these texts are views into segments; the groups returned hold their own copies.
  std::vector<ConsistencyText> texts;
  texts.reserve(segments.size());
  for (const auto& seg : segments) texts.push_back(consistency_text(seg));
  return consistency_groups(std::move(texts), excluded_mids, min_variants_to_flag, ignore_source_shorter_than, allowed);
}

std::vector<ConsistencyGroup> consistency_groups(std::vector<ConsistencyText> texts,
                                                 const std::vector<std::string>& excluded_mids,
                                                 std::uint32_t min_variants_to_flag,
                                                 std::uint32_t ignore_source_shorter_than,
                                                 const std::vector<std::string>& allowed) {
  const std::set<std::string_view> excluded(excluded_mids.begin(), excluded_mids.end());
  std::vector<std::string_view> kept_allowed;
  for (const auto& a : allowed) {
    // An empty string is found in every source, so keeping one would drop every group.
    if (!a.empty()) kept_allowed.push_back(a);
  }
  struct Group {
    std::vector<std::string> mids;
    std::set<std::string> variants;
    std::uint64_t count = 0;
  };
  std::map<std::string, Group> groups;
  for (auto& t : texts) {
    if (excluded.count(t.mid)) continue;
    Group& g = groups[std::move(t.source)];
    g.variants.insert(std::move(t.target));
    g.mids.emplace_back(t.mid);
    ++g.count;
  }
  std::vector<ConsistencyGroup> out;
  for (auto& [key, g] : groups) {
    // With a minimum of 2, translations "x", "x", "y" make two variants and stay, while "x", "x"
    // make one and are dropped.
    if (g.variants.size() < min_variants_to_flag) continue;
    // Counts characters, not bytes: "术语" counts as 2, so a limit of 3 drops it.
    if (base::utf8_count(key) < ignore_source_shorter_than) continue;
    // Matters only for a minimum of 0 or 1, since two variants already take two segments.
    if (g.count <= 1) continue;
    // Captured by name: clang before 16 refuses a lambda that names a structured binding itself.
    bool allowed_hit = std::any_of(kept_allowed.begin(), kept_allowed.end(), [&key = key](std::string_view a) {
      // Matches anywhere in the source: an allowed "abc" also exempts "xabcx".
      return key.find(a) != std::string::npos;
    });
    if (allowed_hit) continue;
    std::sort(g.mids.begin(), g.mids.end());
    out.push_back(ConsistencyGroup{key, {g.variants.begin(), g.variants.end()}, std::move(g.mids)});
  }
  return out;
}

}  // namespace linvo::app::mechanical
