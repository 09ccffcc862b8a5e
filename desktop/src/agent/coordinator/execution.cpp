/*
 * Runs one approved commit operation from its stored plan to a recorded outcome. The plan's items
 * are checked against the draft and turned into library items, a short transaction claims the
 * operation, the library is written, and the variant that comes back picks which record is made.
 * Nothing is carried in memory between runs: the operation row, its commit intent and its
 * reconcile work hold the progress. The claim must be committed before the library is touched,
 * since otherwise a crash could leave a changed library with no trace in the database.
 */
#include "desktop/src/agent/coordinator/execution.hpp"

#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "base/record_ordered.hpp"
#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/db/transitions.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "base/overloaded.hpp"

namespace linvo::app::agent::coordinator {

namespace {

// Two minutes for an execution to record its own outcome before its reconcile work falls due. An
// uncertain write does not wait this long, because record_uncertain makes the work due at once.
constexpr std::int64_t kReconcileGraceMs = 120000;

// A committed operation; the library's result keeps the order it was stored in, and a stored result
// that does not parse is null.
struct ExecutionReply {
  // Stays true in this code: failures travel as the error side of the Result, not as a reply with
  // ok = false.
  bool ok = true;
  std::string operationId;
  std::string libraryId;
  nlohmann::ordered_json result;
  std::string beforeDigest;
  std::string afterDigest;
};
// The pointer argument only selects the overload and is not read. The table is built on the first
// call and shared afterwards.
const base::RecordMembers<ExecutionReply>& record_members(const ExecutionReply*) {
  using R = ExecutionReply;
  static const auto members = base::RecordMembers<R>("ExecutionReply")
                                  .required("ok", &R::ok)
                                  .required("operationId", &R::operationId)
                                  .required("libraryId", &R::libraryId)
                                  .required("result", &R::result)
                                  .required("beforeDigest", &R::beforeDigest)
                                  .required("afterDigest", &R::afterDigest)
                                  .build();
  return members;
}

// Marks field boundaries in the hashed text. Without it, source "ab" with target "c" would hash
// the same as source "a" with target "bc".
constexpr std::string_view kUnitSep = "\x1f";

// A linear search in which the first match wins. The pointer leads into `items`, so the vector
// must outlive it and must not be changed meanwhile.
const records::DraftItem* find_item(const std::vector<records::DraftItem>& items, std::string_view key) {
  for (const auto& it : items) {
    if (it.itemKey == key) return &it;
  }
  return nullptr;
}

// Compared with the content_hash stored in the plan, so the field order and the separator are part
// of a stored format: changing either would make existing plans fail with PLAN_CONTENT_MISMATCH.
std::string snapshot_hash(const records::DraftItem& it) {
  std::string joined;
  joined.reserve(it.source.size() + it.target.size() + it.note.size() + 2);
  joined.append(it.source).append(kUnitSep).append(it.target).append(kUnitSep).append(it.note);
  return base::sha256_hex(joined);
}

// Saturates instead of overflowing, which would be undefined for a signed type. With a = max - 5
// and b = 120000, a exceeds max - b and the result is max. `b` must not be negative, or the
// subtraction itself would overflow.
std::int64_t add_capped(std::int64_t a, std::int64_t b) {
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max() : a + b;
}

// PREPARED -> ABORTED for a plan this executor cannot run, with the plan superseded.
base::Result<void> abort_for_versions(const std::filesystem::path& db_path, std::string_view conversation_id,
                                      std::string_view operation_id, std::string_view plan_id) {
  // Runs before T1, so no reconcile work has been queued by this execution and there is none to
  // finish. Both changes share one commit, so an aborted operation is not left with a plan that
  // still looks usable.
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_TRY(operation_transition(conn.sql(), conversation_id, operation_id, OperationState::Prepared,
                                 OperationState::Aborted, TransitionOrigin::Reconciler, "version mismatch"));
  LINVO_TRY(cohort::supersede_plan(conn.sql(), conversation_id, plan_id, TransitionOrigin::System));
  LINVO_TRY(tx.commit());
  return base::ok_result();
}

// T2 of a certain failure: the operation FAILED, its intent resolved, its work done, and (for a
// changed library) the plan superseded.
base::Result<void> record_failure(const std::filesystem::path& db_path, std::string_view conversation_id,
                                  std::string_view operation_id, std::string_view plan_id, std::string_view proof,
                                  bool supersede_plan) {
  // All steps share one transaction, so the operation cannot end as FAILED while its work is still
  // pending for the reconciler.
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_TRY(operation_transition(conn.sql(), conversation_id, operation_id, OperationState::Executing,
                                 OperationState::Failed, TransitionOrigin::Coordinator, proof));
  LINVO_TRY(commit_intent_resolve(conn.sql(), operation_id, "FAILED"));
  LINVO_TRY(reconcile_work_finish(conn.sql(), operation_id));
  // A changed library makes the revision the plan was approved against useless, so that plan goes.
  // A missing library passes false and the plan stays open.
  if (supersede_plan) LINVO_TRY(cohort::supersede_plan(conn.sql(), conversation_id, plan_id, TransitionOrigin::Coordinator));
  LINVO_TRY(tx.commit());
  return base::ok_result();
}

// T2 of an uncertain write: UNKNOWN, and the work falls due at once.
base::Result<void> record_uncertain(const std::filesystem::path& db_path, std::string_view conversation_id,
                                    std::string_view operation_id, std::string_view error_text) {
  // Unlike a certain failure, this leaves the commit intent unresolved and the work unfinished,
  // because the library may or may not hold the write.
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_TRY(operation_transition(conn.sql(), conversation_id, operation_id, OperationState::Executing,
                                 OperationState::Unknown, TransitionOrigin::Coordinator, error_text));
  LINVO_TRY(reconcile_work_due_now(conn.sql(), operation_id));
  LINVO_TRY(tx.commit());
  return base::ok_result();
}

}  // namespace

base::Result<CommitItems> commit_plan_items_resolve(const store::CommitPlanBody& body,
                                                    const std::vector<records::DraftItem>& items) {
  // Only "rulelibs" selects rule items; any other target is handled as a termbase. The alternative
  // chosen here later decides which writer runs.
  if (body.target_db_uuid != "rulelibs") {
    TermCommitItems terms;
    terms.reserve(body.items.size());
    for (const auto& pi : body.items) {
      const records::DraftItem* it = find_item(items, pi.item_key);
      // One missing key fails the whole plan, so a shortened list never reaches the library.
      if (it == nullptr) return base::Error{"PLAN_ITEM_MISSING"};
      terms.push_back({it->source, it->target, it->note});
    }
    return CommitItems{std::move(terms)};
  }
  RuleCommitItems rules;
  for (const auto& pi : body.items) {
    const records::DraftItem* it = find_item(items, pi.item_key);
    if (it == nullptr) return base::Error{"PLAN_ITEM_MISSING"};
    // The sample translation is the forbidden text when there is one. Sample "foo" with target
    // "bar" gives ("foo", "客户改为「bar」"); with an empty target the note takes the second place.
    // Without a sample the pair is source and note.
    if (pi.asset_kind == "forbidden") {
      if (!it->sampleTgt.empty()) {
        rules.forbidden.emplace_back(it->sampleTgt,
                                     it->target.empty() ? it->note : "客户改为「" + it->target + "」");
      } else {
        rules.forbidden.emplace_back(it->source, it->note);
      }
    } else if (pi.asset_kind == "review_only") {
      // Sample "foo", target "bar" and note "n" give the fixed label "客户改法" with the text
      // "『foo』→『bar』(n)"; an empty note drops the brackets. Without a sample the pair is source
      // and target, and the note is not used.
      if (!it->sampleTgt.empty()) {
        std::string text = "『" + it->sampleTgt + "』→『" + it->target + "』";
        if (!it->note.empty()) text += "(" + it->note + ")";
        rules.review_only.emplace_back("客户改法", std::move(text));
      } else {
        rules.review_only.emplace_back(it->source, it->target);
      }
    } else {
      // An unknown kind is an error rather than a skipped item, since skipping would commit less
      // than was approved.
      return base::Error{"bad rule asset_kind " + pi.asset_kind};
    }
  }
  return CommitItems{std::move(rules)};
}

base::Result<bool> operation_begin_execution(base::SqliteConnection& conn, std::string_view conversation_id,
                                             std::string_view operation_id, std::int64_t now) {
  // Comes before the UPDATE, so an error here leaves the row untouched.
  LINVO_TRY(operation_event_states(OperationState::Prepared, OperationState::Executing, TransitionOrigin::Coordinator));
  // State and authorisation are tested in the same statement that changes the row, so of two
  // executors racing for one operation only one sees a changed row. Zero rows does not say why;
  // the code after this block finds out.
  LINVO_ASSIGN_OR_RETURN(auto started,
                         base::sql::exec(conn,
                                         "UPDATE operation SET state = 'EXECUTING', revision = revision + 1, "
                                         "updated_at = ?1 WHERE operation_id = ?2 AND state = 'PREPARED' AND "
                                         "authorized_until >= ?1",
                                         now, operation_id));
  if (started == 1) {
    LINVO_TRY(operation_state_event_append(conn, conversation_id, operation_id, OperationState::Prepared,
                                           OperationState::Executing, TransitionOrigin::Coordinator));
    // Queued in the same transaction as the state change, so EXECUTING is not committed without
    // work for the reconciler. At now = 1000 the work is due at 121000.
    LINVO_ASSIGN_OR_RETURN(auto queued,
                           base::sql::exec(conn,
                                           "INSERT OR IGNORE INTO reconcile_work (operation_id, due_at, created_at, "
                                           "state) VALUES (?1, ?2, ?3, 'PENDING')",
                                           operation_id, add_capped(now, kReconcileGraceMs), now));
    // OR IGNORE turns an existing row into a count of 0, reported here as an error. The caller
    // then returns without committing.
    if (queued != 1) return base::Error{"RECONCILE_WORK_INSERT_CONFLICT"};
    return false;
  }

  // The claim changed nothing, so the row is read again to tell a missing operation, another state
  // and an expired authorisation apart.
  std::optional<std::pair<std::string, std::int64_t>> row;
  LINVO_TRY(base::sql::first(
      conn, "SELECT state, authorized_until FROM operation WHERE operation_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto state, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto until, st.get_int64(1));
        row.emplace(std::move(state), until);
        return base::ok_result();
      },
      operation_id));
  if (!row) return base::Error{"OPERATION_EXECUTION_CONFLICT:expected=PREPARED,current=MISSING"};
  // Only a PREPARED row with authorized_until below `now` goes on to be aborted. With a limit of
  // 5000, now = 5000 was claimed above and now = 5001 gets past this test.
  if (row->first != "PREPARED" || row->second >= now) {
    return base::Error{"OPERATION_EXECUTION_CONFLICT:expected=PREPARED,current=" + row->first};
  }
  LINVO_TRY(operation_event_states(OperationState::Prepared, OperationState::Aborted, TransitionOrigin::System));
  // Repeats both conditions so that the abort applies only to the row as it was just read; any
  // other count is a conflict.
  LINVO_ASSIGN_OR_RETURN(auto aborted,
                         base::sql::exec(conn,
                                         "UPDATE operation SET state = 'ABORTED', revision = revision + 1, "
                                         "updated_at = ?1, proof_json = 'AUTHORIZATION_EXPIRED' WHERE "
                                         "operation_id = ?2 AND state = 'PREPARED' AND authorized_until < ?1",
                                         now, operation_id));
  if (aborted != 1) return base::Error{"OPERATION_AUTHORIZATION_EXPIRE_CONFLICT"};
  LINVO_TRY(operation_state_event_append(conn, conversation_id, operation_id, OperationState::Prepared,
                                         OperationState::Aborted, TransitionOrigin::System,
                                         std::string_view("AUTHORIZATION_EXPIRED")));
  LINVO_TRY(commit_intent_resolve(conn, operation_id, "ABORTED"));
  // Expiry is reported as a value, not an error, because an error would make the caller leave
  // before committing the abort.
  return true;
}

base::Result<nlohmann::ordered_json> commit_operation_execute(const std::filesystem::path& db_path,
                                                              std::string_view conversation_id,
                                                              std::string_view operation_id,
                                                              const AssetLibraryRoots& roots,
                                                              std::optional<CrashPoint> crash) {
  LINVO_ASSIGN_OR_RETURN(auto op, operation_load(db_path, operation_id));
  const auto state = operation_state_parse(op.state);
  if (!state) return base::Error{"bad op state"};
  // An early exit that saves the loading below. The deciding test is the conditional UPDATE in T1,
  // since the state can change in between.
  if (*state != OperationState::Prepared) {
    return base::Error{"OPERATION_EXECUTION_CONFLICT:expected=PREPARED,current=" + op.state};
  }
  LINVO_ASSIGN_OR_RETURN(auto plan, store::commit_plan_load(db_path, op.plan_id));
  // The caller's conversation must own the plan's draft before anything is written in its name:
  // the version abort below would otherwise let one conversation abort another's operation.
  LINVO_TRY(draft::draft_load_for_conversation(db_path, conversation_id, plan.draft_id));
  if (plan.body.executor_version != "1" || plan.body.tool_schema_version != "1" || plan.body.canon_version != 1) {
    LINVO_TRY(abort_for_versions(db_path, conversation_id, operation_id, plan.plan_id));
    return base::Error{"PLAN_SUPERSEDED: 版本已升级,请从草稿一键重建新计划(不做按旧版本执行)"};
  }
  // Asks for the items at the revision named in the plan, not simply for the draft's latest ones.
  LINVO_ASSIGN_OR_RETURN(auto draft_items,
                         draft::draft_load_item_blobs(db_path, conversation_id, plan.draft_id, plan.draft_revision));
  for (const auto& pi : plan.body.items) {
    const records::DraftItem* it = find_item(draft_items.items, pi.item_key);
    if (it == nullptr) return base::Error{"PLAN_ITEM_MISSING"};
    // Leaves before T1, so the operation is still PREPARED and neither the database nor the
    // library has changed.
    if (snapshot_hash(*it) != pi.content_hash) return base::Error{"PLAN_CONTENT_MISMATCH: 批准快照与草稿修订不一致"};
  }
  LINVO_ASSIGN_OR_RETURN(auto items, commit_plan_items_resolve(plan.body, draft_items.items));
  // Must stand before the front() calls, which are undefined on an empty vector.
  if (plan.body.items.empty()) return base::Error{"EMPTY_PLAN"};
  // The first item's library and revision are used for the single write that covers all items.
  const std::string library_id = plan.body.items.front().target_library_id;
  const std::string expected_revision = plan.body.items.front().expected_revision;

  {  // T1
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
    LINVO_ASSIGN_OR_RETURN(bool expired,
                           operation_begin_execution(conn.sql(), conversation_id, operation_id, agent_now_unix_ms()));
    // The commit comes before the test of `expired`; the other way round, the abort made inside T1
    // would be lost.
    LINVO_TRY(tx.commit());
    if (expired) return base::Error{"AUTHORIZATION_EXPIRED"};
  }
  // Simulates a stop right after T1: the operation remains EXECUTING with its work pending, for
  // the reconciler to pick up.
  if (crash == CrashPoint::AfterExecuting) return base::Error{std::string(crash_point_text(*crash))};

  // An InLibraryWrite crash is passed on as a flag and comes back as CommitUncertain, so it takes
  // the same path as a real unclear write.
  auto outcome = commit_apply_to_library(roots, operation_id, plan.plan_hash, library_id, expected_revision, items,
                                         crash == CrashPoint::InLibraryWrite);

  // Each branch records its outcome first and answers second. If the recording fails, that error
  // is returned in place of the branch's own text.
  return std::visit(
      base::Overloaded{
          [&](LibraryCommitResult& r) -> base::Result<nlohmann::ordered_json> {
            // The library already holds the write here but no receipt exists, which leaves the
            // operation EXECUTING.
            if (crash == CrashPoint::AfterAssetCommit) return base::Error{std::string(crash_point_text(*crash))};
            // The receipt stores the raw result text and commits before that text is parsed, so an
            // unparsable result cannot undo or hide a finished commit.
            LINVO_TRY(commit_receipt_record(db_path, conversation_id, operation_id, plan.plan_id, library_id,
                                            r.result_json, r.before_digest, r.after_digest,
                                            OperationState::Executing));
            auto result = nlohmann::ordered_json::parse(r.result_json, nullptr, false);
            if (result.is_discarded()) result = nullptr;
            return base::to_ordered_value(ExecutionReply{true, std::string(operation_id), library_id,
                                                         std::move(result), r.before_digest, r.after_digest});
          },
          [&](CommitUncertain& u) -> base::Result<nlohmann::ordered_json> {
            LINVO_TRY(record_uncertain(db_path, conversation_id, operation_id, u.text));
            return base::Error{"COMMIT_UNKNOWN: 提交结果不明,已交对账(" + u.text + ")"};
          },
          [&](CommitCasConflict& c) -> base::Result<nlohmann::ordered_json> {
            LINVO_TRY(record_failure(db_path, conversation_id, operation_id, plan.plan_id,
                                     "CAS mismatch, current=" + c.current_revision, true));
            return base::Error{"CAS_CONFLICT: 目标库已被修改;计划已作废,请重建后重新审批"};
          },
          [&](CommitLibraryMissing&) -> base::Result<nlohmann::ordered_json> {
            LINVO_TRY(record_failure(db_path, conversation_id, operation_id, plan.plan_id, "library missing", false));
            return base::Error{"LIBRARY_MISSING: 目标库不存在(计划保持待处理,可重建)"};
          },
          [&](CommitTakenOver&) -> base::Result<nlohmann::ordered_json> {
            // No operation state is written here, because the reconciler now owns the outcome;
            // only its work is rescheduled.
            LINVO_TRY(reconcile_work_reschedule(db_path, operation_id));
            return base::Error{"TAKEN_OVER: 该操作已被对账接管,请稍候查看对账结果"};
          },
          [&](CommitOperationIdConflict&) -> base::Result<nlohmann::ordered_json> {
            LINVO_TRY(reconcile_escalate(db_path, conversation_id, operation_id, "OPERATION_ID_CONFLICT"));
            return base::Error{"OPERATION_ID_CONFLICT: 同 operation 不同载荷,已转人工故障态"};
          },
      },
      outcome);
}

}  // namespace linvo::app::agent::coordinator
