#pragma once
// Arguments of the prompt preview and of the eager rule-library migration, the answer argument
// of a clarification, and the model's reply to rule distillation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/records/asset.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/neighbour_records.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::records {

// The argument `input` of `preview_prompt`.
struct PreviewPromptInput {
  std::string mode;  // "review" (exactly) previews the review prompts, anything else translation
  Seg seg;
  std::string target;
  std::string targetPlain;
  std::string sourceLang;
  std::string targetLang;
  std::vector<Term> terms;
  std::string rules;
  std::string translateInstructions;
  std::string reviewInstructions;
  std::vector<ReviewOnlyRule> reviewOnlyRules;
  std::string tmBlock;
  bool tmEnabled = false;
  std::vector<StyleRef> styleRefs;
  bool styleEnabled = false;
  std::string engineKind;  // not consulted by the preview
  bool is_review() const { return mode == "review"; }
  bool shows_tm_block() const { return tmEnabled && !tmBlock.empty(); }
  bool shows_style_refs() const { return styleEnabled && !styleRefs.empty(); }
  bool operator==(const PreviewPromptInput&) const = default;
};
const base::RecordMembers<PreviewPromptInput>& record_members(const PreviewPromptInput*);
base::Result<PreviewPromptInput> preview_prompt_input_from_value(const nlohmann::json& v);

// One category layer of the eager migration.
struct EagerCatInput {
  std::string name;
  Asset asset;
  bool enabled = false;
  bool operator==(const EagerCatInput&) const = default;
};
const base::RecordMembers<EagerCatInput>& record_members(const EagerCatInput*);

// The argument `input` of `migrate_rulelibs_eager`.
struct EagerInput {
  std::optional<Asset> global;  // null and absent: none
  bool globalEnabled = false;
  std::vector<EagerCatInput> cats;
  bool operator==(const EagerInput&) const = default;
};
const base::RecordMembers<EagerInput>& record_members(const EagerInput*);
base::Result<EagerInput> eager_input_from_value(const nlohmann::json& v);
base::Result<EagerCatInput> eager_cat_input_from_value(const nlohmann::json& v);

// The model's reply to rule distillation.
struct DistillDraft {
  std::vector<Term> termMap;
  std::vector<ForbiddenTerm> forbidden;
  std::vector<RequiredPattern> requiredPatterns;
  std::optional<ConsistencyConfig> consistency;  // null and absent: none; written as null
  std::vector<std::string> variantAllowed;
  std::vector<ReviewOnlyRule> reviewOnly;
  std::vector<std::string> report;
  bool operator==(const DistillDraft&) const = default;
};
const base::RecordMembers<DistillDraft>& record_members(const DistillDraft*);
base::Result<DistillDraft> distill_draft_from_json(std::string_view text);
std::string serialize_distill_draft(const DistillDraft& d);
// The whole reply handling of `distill_rules`: narrow, read, or substitute.
DistillDraft distill_reply_to_draft(std::string_view reply);

}  // namespace linvo::app::records
