#pragma once
// Correction merge (`merge_corrections`) and rule distillation (`distill_rules`): one prompt and
// one model call each. The answer's first balanced JSON object is read into the result record
// and returned as it is; an answer without a readable object still succeeds, with an empty
// record whose report says why. Only an unresolved key or a failed call fails the command, and
// a cut answer is a failed call here (nothing is split).
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/assisted/engine_call.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/job_inputs.hpp"
#include "desktop/src/records/model_replies.hpp"

namespace linvo::app::assisted {

inline constexpr const char* kRuleAssistCloudRefusal = "资产/规则辅助功能暂不支持云引擎,请在设置改用 API/本地引擎";

// One line per item: "[id] old → new ×freq".
std::string format_merge_items(const std::vector<records::MergeItem>& items);
std::string merge_corrections_prompt(const std::vector<records::MergeItem>& items);

struct DistillSources {
  std::string styleGuide;
  std::string termsFlat;
  std::string clientFeedback;
};
std::string distill_rules_prompt(const DistillSources& sources);

base::Result<records::MergeResult> run_merge_corrections(const std::vector<records::MergeItem>& items, const llm::Engine& engine,
                                                const AssistedKeyResolver& resolve_key, const CallJournal& journal);
base::Result<records::DistillDraft> run_distill_rules(const DistillSources& sources, const llm::Engine& engine,
                                             const AssistedKeyResolver& resolve_key, const CallJournal& journal);

}  // namespace linvo::app::assisted
