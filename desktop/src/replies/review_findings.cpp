/*
 * Builds the published findings in three passes: ordinary findings are spread over the segments
 * with equal trimmed content, review-only ones are appended after them, and ids are assigned last.
 * The lookup tables hold views and pointers into `segments`, which must stay unchanged during the
 * call.
 */
#include "desktop/src/replies/review_findings.hpp"

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/unicode.hpp"
#include "desktop/src/replies/review_reply.hpp"

namespace linvo::app::replies {

std::vector<records::ReviewFinding> finalize_review_findings(const std::vector<records::ReviewSeg>& segments,
                                                    const std::vector<records::ReviewFinding>& findings) {
  using Key = std::pair<std::string_view, std::string_view>;
  std::map<Key, std::vector<const records::ReviewSeg*>> by_content;
  std::unordered_map<std::string_view, Key> key_of_mid;
  for (const auto& seg : segments) {
    const Key key{base::unicode_trim(seg.src), base::unicode_trim(seg.tgtPlain)};
    by_content[key].push_back(&seg);
    // When two segments share a mid, the later one decides the group, though both stay listed in
    // `by_content`.
    key_of_mid.insert_or_assign(std::string_view(seg.mid), key);
  }

  std::vector<records::ReviewFinding> out;
  out.reserve(findings.size());
  for (const auto& f : findings) {
    if (f.rule_kind && *f.rule_kind == kRuleKindReviewOnly) continue;
    auto key = key_of_mid.find(f.mid);
    // A finding whose mid matches no segment is kept as it came.
    if (key == key_of_mid.end()) {
      out.push_back(f);
      continue;
    }
    // Copies are not de-duplicated: with segments a and b alike, one finding on each gives four
    // entries.
    for (const records::ReviewSeg* seg : by_content[key->second]) {
      records::ReviewFinding copy = f;
      copy.mid = seg->mid;
      copy.base_target = seg->tgtPlain;
      copy.src = seg->src;
      out.push_back(std::move(copy));
    }
  }
  for (const auto& f : findings) {
    if (f.rule_kind && *f.rule_kind == kRuleKindReviewOnly) out.push_back(f);
  }
  // Numbering comes last because both loops above append, so positions are final only here.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].id = out[i].mid + "#" + std::to_string(i);
  return out;
}

}  // namespace linvo::app::replies
