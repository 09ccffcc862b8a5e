/*
 * Carries resolved plan items into the right asset library and afterwards records a successful
 * write in the database. The item variant selects the text form, the writer and the root folder;
 * the writer's own outcome is then translated into the coordinator's outcome type, so callers need
 * not know the library family. Writing the library and recording the receipt are separate calls,
 * and the receipt belongs after a write that is known to have landed.
 */
#include "desktop/src/agent/coordinator/library_commit.hpp"

#include <utility>

#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/coordinator/operations.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/db/transitions.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/store/plans.hpp"
#include "base/overloaded.hpp"

namespace linvo::app::agent::coordinator {

namespace {

// Maps the writer's alternatives one to one, moving the strings out of its outcome. AssetFailed
// becomes CommitUncertain, not a certain failure: an error text from the writer does not prove
// that the file was left unchanged.
LibraryCommitOutcome from_writer(AssetApplyOutcome outcome) {
  return std::visit(base::Overloaded{
                        [](AssetApplied& a) -> LibraryCommitOutcome {
                          return LibraryCommitResult{std::move(a.result_json), std::move(a.before_digest),
                                                     std::move(a.after_digest)};
                        },
                        [](AssetApplyFenced&) -> LibraryCommitOutcome { return CommitTakenOver{}; },
                        [](AssetApplyOperationConflict&) -> LibraryCommitOutcome {
                          return CommitOperationIdConflict{};
                        },
                        [](AssetApplyStateMismatch& m) -> LibraryCommitOutcome {
                          return CommitCasConflict{std::move(m.current_token)};
                        },
                        [](AssetLibraryMissing&) -> LibraryCommitOutcome { return CommitLibraryMissing{}; },
                        [](AssetFailed& f) -> LibraryCommitOutcome { return CommitUncertain{std::move(f.text)}; },
                    },
                    outcome);
}

}  // namespace

// The text feeds the payload digest, so spacing and item order count. Terms are joined without
// spaces: two items give "[a,b]", none gives "[]".
std::string commit_items_payload_text(const CommitItems& items) {
  if (const auto* rules = std::get_if<RuleCommitItems>(&items)) return rulelib_commit_items_to_json(*rules);
  const auto& terms = std::get<TermCommitItems>(items);
  std::string out = "[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ',';
    out += term_commit_item_to_json(terms[i]);
  }
  out += ']';
  return out;
}

// Equal items in equal order give equal digests, while swapping two items gives another. The
// writers receive it together with the operation id, so the digest stands for what that operation
// writes.
std::string commit_items_payload_digest(const CommitItems& items) {
  return base::sha256_hex(commit_items_payload_text(items));
}

LibraryCommitOutcome commit_apply_to_library(const AssetLibraryRoots& roots, std::string_view operation_id,
                                             std::string_view plan_hash, std::string_view library_id,
                                             std::string_view expected_revision, const CommitItems& items,
                                             bool crash) {
  // A crash inside the writer happens before its atomic replacement lands, so the file is as it
  // was; the writer would report the failure as its own error text.
  if (crash) return CommitUncertain{std::string(crash_point_text(CrashPoint::InLibraryWrite))};
  // Taken from the same `items` that go to the writer below, so the digest always describes the
  // payload actually handed over.
  const std::string digest = commit_items_payload_digest(items);
  // Rule items go to the rulelibs root and everything else to termbases, matching the choice made
  // when the plan was resolved.
  if (const auto* rules = std::get_if<RuleCommitItems>(&items)) {
    return from_writer(
        rulelib_apply_commit(roots.rulelibs, library_id, operation_id, digest, plan_hash, expected_revision, *rules));
  }
  return from_writer(termbase_apply_commit(roots.termbases, library_id, operation_id, digest, plan_hash,
                                           expected_revision, std::get<TermCommitItems>(items)));
}

base::Result<void> commit_receipt_record(const std::filesystem::path& db_path, std::string_view conversation_id,
                                         std::string_view operation_id, std::string_view plan_id,
                                         std::string_view library_id, std::string_view result_json,
                                         std::string_view before_digest, std::string_view after_digest,
                                         OperationState from) {
  // One transaction covers the state change, receipt, plan, intent, work and draft. An error on
  // the way returns before the commit, so a COMMITTED operation does not appear without its
  // receipt.
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  // `from` also tells who is recording: EXECUTING means the coordinator finishing its own run, any
  // other state means the reconciler settling it later. The plan transition below uses the same
  // origin.
  const TransitionOrigin origin =
      from == OperationState::Executing ? TransitionOrigin::Coordinator : TransitionOrigin::Reconciler;
  LINVO_TRY(operation_transition(conn.sql(), conversation_id, operation_id, from, OperationState::Committed, origin,
                                 result_json));
  // Every receipt is filed under "termbases", whatever the library family: the readers of
  // receipts key on the operation and the library id.
  LINVO_ASSIGN_OR_RETURN(auto inserted,
                         base::sql::exec(conn.sql(),
                                         "INSERT INTO receipt (operation_id, kind, target_db_uuid, target_id, "
                                         "before_revision, after_revision, detail_json, created_at) VALUES "
                                         "(?1, 'summary', 'termbases', ?2, ?3, ?4, ?5, ?6)",
                                         operation_id, library_id, before_digest, after_digest, result_json,
                                         agent_now_unix_ms()));
  // Any count other than one row stops before the commit, which keeps the state change above from
  // taking effect alone.
  if (inserted != 1) return base::Error{"RECEIPT_INSERT_CONFLICT"};
  LINVO_TRY(store::commit_plan_transition(conn.sql(), conversation_id, plan_id, CommitPlanState::Consumed, origin));
  LINVO_TRY(commit_intent_resolve(conn.sql(), operation_id, "COMMITTED"));
  // Closes the work queued when execution began, so the reconciler does not take up an operation
  // that is already settled.
  LINVO_TRY(reconcile_work_finish(conn.sql(), operation_id));
  LINVO_ASSIGN_OR_RETURN(auto settled, cohort::settle_for_plan(conn.sql(), conversation_id, plan_id));
  // The draft is marked committed only when settle_for_plan reports that it settled nothing;
  // otherwise that step is left out.
  if (!settled) LINVO_TRY(draft::draft_mark_committed_by_plan(conn.sql(), plan_id));
  LINVO_TRY(tx.commit());
  return base::ok_result();
}

}  // namespace linvo::app::agent::coordinator
