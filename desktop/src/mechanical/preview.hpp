#pragma once
// Trying one rule, while it is being edited, against the segments of the open document.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/mechanical/types.hpp"

namespace linvo::app::mechanical {

struct RulePreviewResult {
  std::uint64_t source_hits = 0;
  std::uint64_t violations = 0;
  std::vector<std::string> sample_mids;
  std::string error;  // empty when none
};
// {"sourceHits","violations","sampleMids","error"}, every key always.
const base::RecordMembers<RulePreviewResult>& record_members(const RulePreviewResult*);

using PreviewRule = std::variant<records::ForbiddenTerm, records::RequiredPattern, records::Term>;
// Reads the rule argument as the record of the given kind ("forbidden", "required" or "term");
// an error is the reader's message.
using PreviewRuleReader = std::function<base::Result<PreviewRule>(std::string_view kind)>;

// The rule's section scope for these segments: nullopt is "no restriction", a text the section
// the rule is restricted to; an error is the scope message.
base::Result<std::optional<std::string>> resolve_rule_scope(std::string_view scope,
                                                            const std::vector<records::MechSeg>& segs,
                                                            const std::optional<SectionMap>& sectionMap);

RulePreviewResult preview_rule(std::string_view kind, const PreviewRuleReader& read_rule,
                               const std::vector<records::MechSeg>& segs, std::string_view sourceLang,
                               std::string_view targetLang,
                               const std::optional<SectionMap>& sectionMap);

// The body of the `preview_rule` command: `rule` (a JSON value) is read as the record of `kind`
// with the library record readers.
RulePreviewResult preview_rule_command(std::string_view kind, const nlohmann::json& rule,
                                       const std::vector<records::MechSeg>& segs,
                                       std::string_view sourceLang, std::string_view targetLang,
                                       const std::optional<SectionMap>& sectionMap);

}  // namespace linvo::app::mechanical
