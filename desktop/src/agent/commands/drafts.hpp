#pragma once
// The review desk's window on the agent's drafts: list, read in full, patch, take or refuse a
// proposal, validate, verify one item, and retry, cancel or abandon a commit that stopped half
// way. The bodies keep no state: the draft store, the cohorts and item verification do the work,
// and every failure is the failing step's text, unchanged. Replies are JSON texts.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

// Array of DraftSummary.
base::Result<std::string> pet_list_drafts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id);
// DraftView {"meta","items","assignments","proposals"}. An OPEN rules draft first has its
// unverified active items verified; those verifications stay even when a later step fails.
base::Result<std::string> pet_get_draft(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                        std::string_view draft_id);
// The draft's revision after the patch; `patch_json` is any JSON text, handed on compact.
base::Result<std::int64_t> pet_apply_patch(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                           std::string_view draft_id, std::int64_t expected_revision,
                                           std::string_view patch_json);
base::Result<std::int64_t> pet_apply_proposal(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                              std::string_view proposal_id);
base::Result<void> pet_reject_proposal(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                       std::string_view proposal_id);
base::Result<std::string> pet_validate_draft(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                             std::string_view draft_id);
base::Result<std::string> pet_verify_item(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                          std::string_view draft_id, std::int64_t revision,
                                          std::string_view item_key);
// Array of CommitPlanSummary, one per slot that got a new plan.
base::Result<std::string> pet_draft_retry_cohort(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                 std::string_view draft_id);
// [consumed slots, slots].
base::Result<std::string> pet_draft_cancel_cohort(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                  std::string_view draft_id);
base::Result<std::string> pet_draft_abandon_cohort(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                   std::string_view draft_id);

}  // namespace linvo::app::agent::commands
