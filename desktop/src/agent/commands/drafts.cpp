/*
 * Carries out the page's draft commands: each one passes pet_agent_acquire first, then hands the
 * context's database path and the caller's ids to the draft store, the cohorts or item
 * verification. A failing step ends the command with its own error. What comes back is cut down to
 * a revision number or turned into JSON text by the small helpers at the top. Reading a draft in
 * full is the one long path: it verifies items before it collects them, so that the view shows the
 * fresh results.
 */
#include "desktop/src/agent/commands/drafts.hpp"


#include <nlohmann/json.hpp>

#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/assignment.hpp"
#include "desktop/src/agent/draft_ops/patch.hpp"
#include "desktop/src/agent/draft_ops/proposals.hpp"
#include "desktop/src/agent/draft_ops/review.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/store/plans.hpp"
#include "desktop/src/agent/store/verifications.hpp"
#include "desktop/src/agent/verify_item/text.hpp"
#include "desktop/src/agent/verify_item/verify.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/record_ordered.hpp"

namespace linvo::app::agent::commands {

namespace {

std::string plans_json(const std::vector<store::CommitPlanSummary>& plans) {
  // Starts as an explicit array so that no plans give "[]"; a default-made value would be written
  // as "null".
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : plans) out.push_back(base::to_ordered_value(p));
  return base::dump_replacing_invalid(out);
}

// The view of one draft, in its member order; an item is its own form (keys ascending) with its
// badge and reason added.
struct DraftView {
  // Ordered, so the header's keys stay in the order its writer gave them.
  nlohmann::ordered_json meta;
  std::vector<nlohmann::json> items;
  draft::TargetAssignmentMap assignments;
  std::vector<nlohmann::json> proposals;
};
// The pointer argument is unnamed and unread; its type alone lets the record writer find this
// overload.
const base::RecordMembers<DraftView>& record_members(const DraftView*) {
  using R = DraftView;
  // Built on the first call and kept for the process, so the returned reference stays valid; C++
  // makes this initialisation safe for concurrent first callers.
  static const auto members = base::RecordMembers<R>("DraftView")
                                  .required("meta", &R::meta)
                                  .required("items", &R::items)
                                  .required("assignments", &R::assignments)
                                  .required("proposals", &R::proposals)
                                  .build();
  return members;
}

// Two integers need no escaping, so the text is put together by hand: the pair (2, 5) gives
// "[2,5]".
std::string outcome_json(const std::pair<std::uint64_t, std::uint64_t>& o) {
  return "[" + std::to_string(o.first) + "," + std::to_string(o.second) + "]";
}
}  // namespace

// Joins summaries that are already JSON texts, without parsing them again; an empty list gives
// "[]".
base::Result<std::string> pet_list_drafts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto list, draft::draft_list_summaries(ctx->db_path, conversation_id));
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element but the first, so none trails at the end.
    if (i) out += ',';
    out += draft::draft_summary_to_json(list[i]);
  }
  return out + "]";
}

base::Result<std::string> pet_get_draft(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                        std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  const auto& db = ctx->db_path;
  // Loaded before the rest because its current revision is what the automatic verification below
  // works on.
  LINVO_ASSIGN_OR_RETURN(auto header, draft::draft_load_for_conversation(db, conversation_id, draft_id));
  LINVO_TRY(verify_item::draft_autoverify_rule_items(db, conversation_id, draft_id, header.current_revision));
  // Items are read after the automatic verification, and the revision they come with, not the
  // header's, selects the assignments, so items and assignments belong together.
  LINVO_ASSIGN_OR_RETURN(auto loaded, draft::draft_load_item_blobs(db, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto assignments, draft::draft_target_assignments(db, draft_id, loaded.revision));
  LINVO_ASSIGN_OR_RETURN(auto proposals, draft::draft_pending_proposals(db, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db));
  // Badges and reasons are matched to the items by position, so both calls must get the same
  // unchanged loaded.items.
  LINVO_ASSIGN_OR_RETURN(auto badges, store::item_verification_list(conn.sql(), draft_id, loaded.items));
  LINVO_ASSIGN_OR_RETURN(auto reasons, store::item_verification_results(conn.sql(), draft_id, loaded.items));

  std::vector<nlohmann::json> items;
  for (std::size_t i = 0; i < loaded.items.size(); ++i) {
    nlohmann::json v = draft::draft_item_to_value(loaded.items[i]);
    // A value that is not an object goes into the view as it is: a string key on an array or
    // number throws in nlohmann, and on null it would turn the null into an object.
    if (v.is_object()) {
      // The badge text is itself JSON, so it is parsed; stored as a plain string it would be
      // quoted twice. An item beyond the end of the badge list gets the None badge.
      v["evidenceBadge"] = nlohmann::json::parse(store::verification_badge_text(
          i < badges.size() ? badges[i] : store::VerificationBadge::None));
      // Without a reason the key is left out rather than set to null.
      if (i < reasons.size() && reasons[i]) v["evidenceReason"] = *reasons[i];
    }
    items.push_back(std::move(v));
  }
  // The header is written by the strict writer first, as it always was: a stored header text that
  // is not UTF-8 fails the view; the other parts have theirs replaced.
  DraftView view{nlohmann::ordered_json::parse(draft::draft_header_to_json(header)), std::move(items),
                 std::move(assignments), std::move(proposals)};
  return base::dump_replacing_invalid(base::to_ordered_value(view));
}

base::Result<std::int64_t> pet_apply_patch(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                           std::string_view draft_id, std::int64_t expected_revision,
                                           std::string_view patch_json) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // The last argument is fixed here and not taken from the caller, so patches through this command
  // carry "user_ui". The expected revision is handed on unchecked; comparing it is left to the
  // draft store.
  LINVO_ASSIGN_OR_RETURN(auto outcome, draft::draft_apply_patch(ctx->db_path, conversation_id, draft_id,
                                                                expected_revision, patch_json,
                                                                "user_ui"));
  return outcome.revision;
}

// Unlike pet_apply_patch it takes no expected revision from the caller; it returns the revision
// the draft store reports after applying.
base::Result<std::int64_t> pet_apply_proposal(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                              std::string_view proposal_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto outcome, draft::draft_apply_proposal(ctx->db_path, conversation_id, proposal_id));
  return outcome.revision;
}

base::Result<void> pet_reject_proposal(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                       std::string_view proposal_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  return draft::draft_reject_proposal(ctx->db_path, conversation_id, proposal_id);
}

base::Result<std::string> pet_validate_draft(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                             std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // A report counts as success whatever it says about the draft; the command fails only when no
  // report could be made.
  LINVO_ASSIGN_OR_RETURN(auto report, draft::draft_validate(ctx->db_path, conversation_id, draft_id));
  return base::dump_replacing_invalid(report);
}

base::Result<std::string> pet_verify_item(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                          std::string_view draft_id, std::int64_t revision,
                                          std::string_view item_key) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // The revision is the caller's, whereas pet_get_draft verifies at the header's current one.
  LINVO_ASSIGN_OR_RETURN(auto view, verify_item::verify_draft_item(ctx->db_path, conversation_id, draft_id,
                                                                   revision, item_key));
  return verify_item::item_verification_view_to_json(view);
}

base::Result<std::string> pet_draft_retry_cohort(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                 std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // The roots are resolved before the retry, so a failure here ends the command before the cohort
  // is touched.
  LINVO_ASSIGN_OR_RETURN(auto roots, asset_library_roots(app));
  // Filled by position, termbases first and rule libraries second; both are paths, so a swap would
  // still compile.
  const AssetLibraryDirs dirs{roots.first, roots.second};
  LINVO_ASSIGN_OR_RETURN(auto plans, cohort::retry(ctx->db_path, conversation_id, draft_id, dirs));
  return plans_json(plans);
}

base::Result<std::string> pet_draft_cancel_cohort(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                  std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto outcome, cohort::cancel(ctx->db_path, conversation_id, draft_id));
  // The order of the pair is the order of the reply: 2 consumed slots out of 5 are sent as
  // "[2,5]".
  return outcome_json(outcome);
}

base::Result<std::string> pet_draft_abandon_cohort(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                                   std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // Same steps and reply form as pet_draft_cancel_cohort; only the cohort call differs.
  LINVO_ASSIGN_OR_RETURN(auto outcome, cohort::abandon(ctx->db_path, conversation_id, draft_id));
  return outcome_json(outcome);
}

}  // namespace linvo::app::agent::commands
