/*
 * Turns a user's confirmation of a commit plan into one operation ready to execute, in two steps.
 * The request checks that nothing uncertain is pending and that plan, draft and library still
 * match, then stores an AWAITING attempt with a random challenge and an expiry. The grant takes
 * that challenge and the plan hash back and, in one transaction, marks the attempt GRANTED and
 * writes the decision, the PREPARED operation, its commit intent and an event. State passes
 * between the two steps only through the database. A plan found out of date is superseded and an
 * overdue attempt expired, and both changes are kept although the call fails.
 */
#include "desktop/src/agent/approval/approval.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/record.hpp"
#include "base/record_ordered.hpp"
#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/db/transitions.hpp"
#include "desktop/src/agent/draft_ops/review.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/store/events.hpp"

namespace linvo::app::agent::approval {
namespace {

namespace fs = std::filesystem;
namespace sql = base::sql;

// The validation keeps the member order `draft_validate` wrote it in.
struct RequestReply {
  std::string attemptId;
  std::string challenge;
  std::string planId;
  std::string planHash;
  std::int64_t expiresAt = 0;
  std::uint64_t items = 0;
  std::string libraryId;
  nlohmann::ordered_json validation;
};
// The pointer parameter is unnamed and never read; its type alone selects this overload. The table
// is built once, on first use, and shared by later calls.
const base::RecordMembers<RequestReply>& record_members(const RequestReply*) {
  using R = RequestReply;
  static const auto members = base::RecordMembers<R>("RequestReply")
                                  .required("attemptId", &R::attemptId)
                                  .required("challenge", &R::challenge)
                                  .required("planId", &R::planId)
                                  .required("planHash", &R::planHash)
                                  .required("expiresAt", &R::expiresAt)
                                  .required("items", &R::items)
                                  .required("libraryId", &R::libraryId)
                                  .required("validation", &R::validation)
                                  .build();
  return members;
}

constexpr std::string_view kRequestReconcilePending =
    "RECONCILE_PENDING: 有待对账的写入操作,完成对账前不能发起新审批";
constexpr std::string_view kGrantReconcilePending = "RECONCILE_PENDING: 对账完成前 approve_commit fail-closed";
constexpr std::string_view kPlanDenied = "CAPABILITY_DENIED: 未知 plan";
constexpr std::string_view kOperationPending = "OPERATION_PENDING: 该计划已有执行中/待对账的 operation";
constexpr std::string_view kDraftMovedOn = "PLAN_SUPERSEDED: 草稿已修改,请重建计划(一键重建=重新发起写入)";
constexpr std::string_view kLibraryMovedOn = "PLAN_SUPERSEDED: 目标库内容已变化,请重建计划后再审批";
constexpr std::string_view kWindowOver = "ATTEMPT_EXPIRED: 执行窗已过,请重新发起写入";

// An empty clock falls back to the agent's wall clock in Unix milliseconds. Each call reads the
// time anew, so code that needs two equal stamps must keep the value.
std::int64_t now_of(const NowMs& now) { return now ? now() : agent_now_unix_ms(); }

// An UNKNOWN operation blocks every approval until the reconciler has either settled it or given
// up on it; once escalated it blocks only its own library (given as ?2 family, ?3 id). Its library
// is read from the targets its attempt recorded (target_id is "<library>:<item>"); an operation
// without recorded targets blocks every library. PREPARED and EXECUTING count while their
// reconcile work is PENDING and due at ?1.
constexpr std::string_view kUncertainSql = R"(
SELECT COUNT(*) FROM operation o WHERE
  (o.state = 'UNKNOWN' AND (
     NOT EXISTS (SELECT 1 FROM reconcile_work w WHERE w.operation_id = o.operation_id AND w.state = 'ESCALATED')
     OR (?2 IS NOT NULL AND (
       NOT EXISTS (SELECT 1 FROM approval_target t WHERE t.attempt_id = o.attempt_id)
       OR EXISTS (SELECT 1 FROM approval_target t WHERE t.attempt_id = o.attempt_id AND t.target_db_uuid = ?2
                  AND substr(t.target_id, 1, length(?3) + 1) = ?3 || ':')))))
  OR (o.state IN ('PREPARED', 'EXECUTING') AND EXISTS (
     SELECT 1 FROM reconcile_work w WHERE w.operation_id = o.operation_id AND w.state = 'PENDING'
       AND w.due_at <= ?1)))";

// The library that an attempt's targets name, none when it recorded none.
base::Result<std::optional<PlanLibrary>> attempt_library(const fs::path& db_path, std::string_view attempt_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  std::optional<PlanLibrary> out;
  // One row is enough, because the items of a plan are taken to share one library. The id is cut
  // at the first colon, so "lib1:a:b" yields "lib1": an item key may contain colons, a library id
  // must not.
  LINVO_TRY(sql::first(conn.sql(),
                       "SELECT target_db_uuid, target_id FROM approval_target WHERE attempt_id = ?1 "
                       "ORDER BY target_id LIMIT 1",
                       [&](base::SqliteStatement& st) -> base::Result<void> {
                         LINVO_ASSIGN_OR_RETURN(auto family, st.get_text(0));
                         LINVO_ASSIGN_OR_RETURN(auto target, st.get_text(1));
                         const auto colon = target.find(':');
                         out = PlanLibrary{std::move(family), target.substr(0, colon)};
                         return base::ok_result();
                       },
                       attempt_id));
  return out;
}

// Any family other than "rulelibs" is looked up among the termbases. An empty optional inside a
// successful result is reported by request as LIBRARY_MISSING, while a failed load is passed on as
// its own error.
base::Result<std::optional<std::string>> library_revision(const PlanLibrary& lib, const AssetLibraryDirs& dirs) {
  if (lib.target_db_uuid == "rulelibs") return rulelib_file_load(dirs.rulelibs, lib.library_id);
  return termbase_file_load(dirs.termbases, lib.library_id);
}

store::AgentEventRecord event(std::string_view conversation_id, std::string_view type, std::string_view aggregate,
                              std::string_view id, std::string_view to) {
  store::AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = "user_ui";
  ev.event_type = std::string(type);
  ev.aggregate_type = std::string(aggregate);
  ev.aggregate_id = std::string(id);
  ev.to_state = std::string(to);
  return ev;
}

// Guards the writes of a grant: a count of 0 means that the row was no longer in the expected
// state. The caller returns the error before its commit, so the writes made so far in that
// transaction are undone.
base::Result<void> require_one(std::uint64_t changed, std::string_view conflict) {
  if (changed != 1) return base::Error{std::string(conflict)};
  return base::ok_result();
}

// The request's writes: the attempt, its targets and its event, all or nothing.
base::Result<ApprovalRequestResult> record_attempt(const fs::path& db_path, std::string_view conversation_id,
                                                   const store::LoadedCommitPlan& plan, std::string attempt_id,
                                                   std::string challenge, const NowMs& clock) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  // The clock is read once here, so that the stored expiry lies exactly kApprovalWindowMs after
  // created_at, and the caller is given the same expiry as the row.
  const std::int64_t now = now_of(clock);
  const std::int64_t expires_at = now + kApprovalWindowMs;
  LINVO_TRY(sql::exec(conn.sql(),
                      "INSERT INTO approval_attempt (id, plan_id, state, challenge_id, created_at, expires_at) "
                      "VALUES (?1, ?2, 'AWAITING', ?3, ?4, ?5)",
                      attempt_id, plan.plan_id, challenge, now, expires_at));
  // These rows are what later ties the attempt, and the operation made from it, to a library:
  // attempt_library and kUncertainSql both read them. The "<library>:<item>" form must stay the
  // same in all three places.
  for (const auto& item : plan.body.items) {
    LINVO_TRY(sql::exec(conn.sql(),
                        "INSERT INTO approval_target (attempt_id, target_db_uuid, target_id, expected_revision) "
                        "VALUES (?1, ?2, ?3, ?4)",
                        attempt_id, plan.body.target_db_uuid, item.target_library_id + ":" + item.item_key,
                        item.expected_revision));
  }
  LINVO_TRY(store::agent_event_append(
      conn.sql(), event(conversation_id, "APPROVAL_REQUESTED", "approval_attempt", attempt_id, "AWAITING")));
  LINVO_TRY(tx.commit());
  ApprovalRequestResult r;
  // The ids are moved out only now, after the inserts and the event have read them.
  r.attempt_id = std::move(attempt_id);
  r.challenge = std::move(challenge);
  r.plan_id = plan.plan_id;
  r.plan_hash = plan.plan_hash;
  r.expires_at = expires_at;
  r.items = plan.body.items.size();
  // Needs at least one item, since front() on an empty vector is undefined. The request returns
  // EMPTY_PLAN before it gets here.
  r.library_id = plan.body.items.front().target_library_id;
  return r;
}

struct AttemptRow {
  std::string plan_id, state, challenge_id;
  std::int64_t expires_at = 0;
};

// A missing attempt is an empty optional and not an error, which lets the grant answer with its
// own ATTEMPT_NOT_FOUND.
base::Result<std::optional<AttemptRow>> attempt_read(base::SqliteConnection& conn, std::string_view attempt_id) {
  std::optional<AttemptRow> out;
  LINVO_TRY(sql::first(conn,
                       "SELECT plan_id, state, challenge_id, expires_at FROM approval_attempt WHERE id = ?1",
                       [&](base::SqliteStatement& st) -> base::Result<void> {
                         AttemptRow a;
                         LINVO_ASSIGN_OR_RETURN(a.plan_id, st.get_text(0));
                         LINVO_ASSIGN_OR_RETURN(a.state, st.get_text(1));
                         LINVO_ASSIGN_OR_RETURN(a.challenge_id, st.get_text(2));
                         LINVO_ASSIGN_OR_RETURN(a.expires_at, st.get_int64(3));
                         out = std::move(a);
                         return base::ok_result();
                       },
                       attempt_id));
  return out;
}

// An attempt found AWAITING after its window: it becomes EXPIRED for good, and the grant fails.
base::Result<std::string> expire_attempt(base::SqliteConnection& conn, base::SqliteTransaction& tx,
                                         std::string_view attempt_id, std::int64_t now) {
  LINVO_TRY(approval_attempt_event_states(ApprovalAttemptState::Awaiting, ApprovalAttemptState::Expired,
                                          TransitionOrigin::System));
  LINVO_ASSIGN_OR_RETURN(auto changed, sql::exec(conn,
                                                 "UPDATE approval_attempt SET state = 'EXPIRED', decided_at = ?2 "
                                                 "WHERE id = ?1 AND state = 'AWAITING'",
                                                 attempt_id, now));
  LINVO_TRY(require_one(changed, "APPROVAL_ATTEMPT_EXPIRE_CONFLICT"));
  // The commit has to come before the error is returned. Otherwise the transaction would roll back
  // as on other failed grants, and the attempt would be AWAITING again.
  LINVO_TRY(tx.commit());
  return base::Error{std::string(kWindowOver)};
}

// The AWAITING branch of the grant, inside its transaction: decision, operation, intent, event.
base::Result<std::string> grant_awaiting(base::SqliteConnection& conn, base::SqliteTransaction& tx,
                                         std::string_view conversation_id, std::string_view attempt_id,
                                         std::string_view challenge, const AttemptRow& attempt,
                                         const PlanStateAndHash& plan, const NowMs& clock) {
  // This reading decides the window alone; the stamps below read the clock again. With expires_at
  // 1000, a grant at 1000 goes on and one at 1001 expires the attempt. The test comes before the
  // plan's state, so an overdue attempt is expired even if its plan has ended meanwhile.
  const std::int64_t now = now_of(clock);
  // The window includes its last millisecond.
  if (now > attempt.expires_at) return expire_attempt(conn, tx, attempt_id, now);
  if (plan.state != "ACTIVE") return base::Error{"PLAN_" + plan.state + ": 计划已终态"};
  // A plan can have several AWAITING attempts, because a request does not look for earlier ones.
  // Once one of them is granted, its PREPARED operation makes the grant of the next stop here.
  // Counting on the transaction's own connection keeps the check and the insert below together.
  LINVO_ASSIGN_OR_RETURN(const bool open, plan_open_operations_count(conn, attempt.plan_id));
  if (open) return base::Error{"OPERATION_PENDING"};
  LINVO_TRY(approval_attempt_event_states(ApprovalAttemptState::Awaiting, ApprovalAttemptState::Granted,
                                          TransitionOrigin::Ui));
  // The WHERE clause repeats the state that was read earlier, so the row changes only if it is
  // still AWAITING; otherwise the count is 0 and require_one ends the grant.
  LINVO_ASSIGN_OR_RETURN(auto granted, sql::exec(conn,
                                                 "UPDATE approval_attempt SET state = 'GRANTED', decided_at = ?2 "
                                                 "WHERE id = ?1 AND state = 'AWAITING'",
                                                 attempt_id, now_of(clock)));
  LINVO_TRY(require_one(granted, "APPROVAL_ATTEMPT_GRANT_CONFLICT"));
  LINVO_ASSIGN_OR_RETURN(auto decided, sql::exec(conn,
                                                 "INSERT INTO approval_decision (id, attempt_id, challenge_id, "
                                                 "decision, actor, decided_at) VALUES (?1, ?2, ?3, 'GRANTED', "
                                                 "'user_ui', ?4)",
                                                 base::random_hex_id(), attempt_id, challenge, now_of(clock)));
  LINVO_TRY(require_one(decided, "APPROVAL_DECISION_INSERT_CONFLICT"));

  const std::string operation_id = base::random_hex_id();
  const std::int64_t created = now_of(clock);
  // The result is kept rather than passed to LINVO_TRY, because a failed insert may still lead to
  // a valid answer. The operation's authorized_until is the attempt's own expiry: with an expiry
  // of 1000, a grant at 900 leaves 100 ms and does not open a new window.
  auto inserted = sql::exec(conn,
                            "INSERT INTO operation (operation_id, plan_id, attempt_id, challenge_id, state, "
                            "created_at, updated_at, authorized_until) VALUES (?1, ?2, ?3, ?4, 'PREPARED', ?5, ?5, ?6)",
                            operation_id, attempt.plan_id, attempt_id, attempt.challenge_id, created,
                            attempt.expires_at);
  if (!inserted.ok()) {
    // The attempt's one operation exists already (UNIQUE attempt_id): keep the grant and hand
    // back that operation rather than fail a confirmation the user has given.
    LINVO_ASSIGN_OR_RETURN(auto existing, operation_for_attempt(conn, attempt_id));
    // If the insert failed for some other reason, no operation is found and this returns an error.
    // The transaction is then not committed, so the GRANTED state and the decision are undone as
    // well.
    LINVO_ASSIGN_OR_RETURN(auto id, sql::required(std::move(existing)));
    LINVO_TRY(tx.commit());
    return id;
  }
  LINVO_TRY(require_one(*inserted, "OPERATION_INSERT_CONFLICT"));
  // The intent stores the plan hash that the grant has already compared with the one the caller
  // sent, so the operation is bound to exactly the contents that were confirmed.
  LINVO_ASSIGN_OR_RETURN(auto intent, sql::exec(conn,
                                                "INSERT INTO commit_intent (operation_id, plan_hash, created_at) "
                                                "VALUES (?1, ?2, ?3)",
                                                operation_id, plan.plan_hash, now_of(clock)));
  LINVO_TRY(require_one(intent, "COMMIT_INTENT_INSERT_CONFLICT"));
  LINVO_TRY(store::agent_event_append(
      conn, event(conversation_id, "OPERATION_PREPARED", "operation", operation_id, "PREPARED")));
  // Attempt, decision, operation, intent and event become visible together here. An operation id
  // is returned only after this commit has succeeded.
  LINVO_TRY(tx.commit());
  return operation_id;
}

}  // namespace

nlohmann::ordered_json request_serialize(const ApprovalRequestResult& r) {
  // The values are matched to the members of RequestReply by position. Several neighbours are
  // strings, so a swapped pair would still compile and send wrong fields. An empty validation_json
  // becomes null; any other text must be valid JSON, since parse throws if it is not.
  return base::to_ordered_value(RequestReply{
      r.attempt_id, r.challenge, r.plan_id, r.plan_hash, r.expires_at, r.items, r.library_id,
      nlohmann::ordered_json::parse(r.validation_json.empty() ? "null" : r.validation_json)});
}

// Answers yes or no, despite its name. Without a library, family and id are bound as NULL and
// escalated operations are left out. With library "lib1", the first five characters of a target
// are compared with "lib1:", so "lib1:k" matches and "lib12:k" does not.
base::Result<bool> uncertain_operations_count(const fs::path& db_path, const std::optional<PlanLibrary>& library,
                                              const NowMs& now) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  std::optional<std::string> family, id;
  if (library) {
    family = library->target_db_uuid;
    id = library->library_id;
  }
  LINVO_ASSIGN_OR_RETURN(auto n, sql::integer(conn.sql(), kUncertainSql, now_of(now), family, id));
  return n.value_or(0) > 0;
}

// These three states are the ones in which an operation is still unsettled; an operation in
// another state does not hold its plan back. The caller's connection is used so that a grant can
// count inside its open transaction.
base::Result<bool> plan_open_operations_count(base::SqliteConnection& conn, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto n, sql::integer(conn,
                                              "SELECT COUNT(*) FROM operation WHERE plan_id = ?1 AND state IN "
                                              "('PREPARED', 'EXECUTING', 'UNKNOWN')",
                                              plan_id));
  return n.value_or(0) > 0;
}

// For callers without a transaction, such as request: it opens a connection for this one count.
base::Result<bool> plan_open_operations_count(const fs::path& db_path, std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  return plan_open_operations_count(conn.sql(), plan_id);
}

// Runs in a transaction of its own, which is committed before request returns its PLAN_SUPERSEDED
// error. The plan thus stays superseded, and a failure here is reported in place of that error.
base::Result<void> commit_plan_supersede(const fs::path& db_path, std::string_view conversation_id,
                                         std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_TRY(cohort::supersede_plan(conn.sql(), conversation_id, plan_id, TransitionOrigin::System));
  return tx.commit();
}

base::Result<std::optional<std::string>> operation_for_attempt(base::SqliteConnection& conn,
                                                               std::string_view attempt_id) {
  return sql::text(conn, "SELECT operation_id FROM operation WHERE attempt_id = ?1", attempt_id);
}

// A plan that does not exist is an error here, unlike a missing attempt in attempt_read: the id
// comes from an attempt row, so the plan is expected to be there.
base::Result<PlanStateAndHash> commit_plan_state_and_hash(base::SqliteConnection& conn, std::string_view plan_id) {
  std::optional<PlanStateAndHash> out;
  LINVO_TRY(sql::first(conn, "SELECT state, plan_hash FROM commit_plan WHERE plan_id = ?1",
                       [&](base::SqliteStatement& st) -> base::Result<void> {
                         PlanStateAndHash p;
                         LINVO_ASSIGN_OR_RETURN(p.state, st.get_text(0));
                         LINVO_ASSIGN_OR_RETURN(p.plan_hash, st.get_text(1));
                         out = std::move(p);
                         return base::ok_result();
                       },
                       plan_id));
  return sql::required(std::move(out));
}

// The steps run from the broadest block to the most specific check, and the attempt is written
// last, so a refused request leaves no attempt behind. The checks use separate connections and no
// common transaction, which is why the grant looks at the plan's state and its open operations
// again.
base::Result<ApprovalRequestResult> request(const fs::path& db_path, std::string_view conversation_id,
                                                     std::string_view plan_id, const AssetLibraryDirs& dirs,
                                                     const NowMs& now) {
  LINVO_ASSIGN_OR_RETURN(const bool uncertain, uncertain_operations_count(db_path, std::nullopt, now));
  if (uncertain) return base::Error{std::string(kRequestReconcilePending)};
  LINVO_ASSIGN_OR_RETURN(const auto plan, store::commit_plan_load(db_path, plan_id));
  // The plan's library is known only now: an escalated operation on it holds this plan back.
  if (!plan.body.items.empty()) {
    // The first item stands for the library of the whole plan. An escalated operation on that
    // library passed the first check, made without a library, and is caught by this one.
    const PlanLibrary lib{plan.body.target_db_uuid, plan.body.items.front().target_library_id};
    LINVO_ASSIGN_OR_RETURN(const bool held, uncertain_operations_count(db_path, lib, now));
    if (held) return base::Error{std::string(kRequestReconcilePending)};
  }
  LINVO_ASSIGN_OR_RETURN(const auto owner, store::commit_plan_conversation(db_path, plan_id));
  // A plan of another conversation is reported as unknown, before the messages below could reveal
  // its state.
  if (owner != conversation_id) return base::Error{std::string(kPlanDenied)};
  if (plan.state != "ACTIVE")
    return base::Error{"PLAN_" + plan.state + ": 计划已终态(防语义重放:CONSUMED 永久禁止再审批)"};
  LINVO_ASSIGN_OR_RETURN(const bool open, plan_open_operations_count(db_path, plan_id));
  if (open) return base::Error{std::string(kOperationPending)};
  LINVO_ASSIGN_OR_RETURN(const auto draft, draft::draft_load_for_conversation(db_path, conversation_id, plan.draft_id));
  // A plan built from revision 3 of a draft that is now at revision 4 would write old content, so
  // it is retired and the user has to build a new one.
  if (draft.current_revision != plan.draft_revision) {
    LINVO_TRY(commit_plan_supersede(db_path, conversation_id, plan_id));
    return base::Error{std::string(kDraftMovedOn)};
  }
  if (plan.body.items.empty()) return base::Error{"EMPTY_PLAN"};
  const auto& first = plan.body.items.front();
  LINVO_ASSIGN_OR_RETURN(const auto revision,
                         library_revision({plan.body.target_db_uuid, first.target_library_id}, dirs));
  if (!revision) return base::Error{"LIBRARY_MISSING"};
  // The library no longer has the revision the plan was built against. As with a changed draft,
  // the plan is superseded first and the error returned afterwards.
  if (*revision != first.expected_revision) {
    LINVO_TRY(commit_plan_supersede(db_path, conversation_id, plan_id));
    return base::Error{std::string(kLibraryMovedOn)};
  }
  // Runs before the attempt is recorded, so a validation that cannot be carried out leaves nothing
  // AWAITING. Its findings are not judged here; they travel with the reply for display and are not
  // stored with the attempt.
  LINVO_ASSIGN_OR_RETURN(const auto validation, draft::draft_validate(db_path, conversation_id, plan.draft_id));
  std::string attempt_id = base::random_hex_id();
  std::string challenge = base::random_hex_id();
  LINVO_ASSIGN_OR_RETURN(auto result,
                         record_attempt(db_path, conversation_id, plan, std::move(attempt_id), std::move(challenge), now));
  result.validation_json = validation.dump();
  return result;
}

// Can be repeated: while the same arguments pass the checks, a second call finds the attempt
// GRANTED and returns the same operation id instead of making another one.
base::Result<std::string> grant(const fs::path& db_path, std::string_view conversation_id,
                                         std::string_view attempt_id, std::string_view challenge,
                                         std::string_view plan_hash, const NowMs& now) {
  // An unknown attempt has no targets and therefore no library. The uncertainty check then runs in
  // its general form, and the missing row is reported further down.
  LINVO_ASSIGN_OR_RETURN(const auto library, attempt_library(db_path, attempt_id));
  LINVO_ASSIGN_OR_RETURN(const bool uncertain, uncertain_operations_count(db_path, library, now));
  if (uncertain) return base::Error{std::string(kGrantReconcilePending)};

  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  // Every return below that leaves the transaction open rolls it back.
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_ASSIGN_OR_RETURN(const auto attempt, attempt_read(conn.sql(), attempt_id));
  if (!attempt) return base::Error{"ATTEMPT_NOT_FOUND"};
  // Exact bytes, and before the state: a wrong challenge learns nothing about the attempt.
  if (challenge != attempt->challenge_id) return base::Error{"CHALLENGE_MISMATCH: 一次性挑战不匹配"};
  // Hash and owner are checked for every state of the attempt, so a repeated call must also match
  // the plan and its conversation before it is given the operation id.
  LINVO_ASSIGN_OR_RETURN(const auto plan, commit_plan_state_and_hash(conn.sql(), attempt->plan_id));
  if (plan_hash != plan.plan_hash) return base::Error{"PLAN_HASH_MISMATCH: 载荷与计划不符"};
  LINVO_ASSIGN_OR_RETURN(const auto owner, store::commit_plan_conversation(db_path, attempt->plan_id));
  if (owner != conversation_id) return base::Error{std::string(kPlanDenied)};

  if (attempt->state == "AWAITING")
    return grant_awaiting(conn.sql(), tx, conversation_id, attempt_id, challenge, *attempt, plan, now);
  // The window is not tested here, so a repeated confirmation still gets its operation id after
  // the expiry. Nothing is written, and the open transaction simply rolls back.
  if (attempt->state == "GRANTED") {
    LINVO_ASSIGN_OR_RETURN(auto existing, operation_for_attempt(conn.sql(), attempt_id));
    if (!existing) return base::Error{"ATTEMPT_GRANTED_NO_OPERATION: 绑定不完整,请对账"};
    return std::move(*existing);
  }
  // The remaining states are final for a grant. An attempt that expire_attempt has closed, for
  // example, answers with ATTEMPT_EXPIRED from now on, and only a new request yields a usable
  // challenge.
  return base::Error{"ATTEMPT_" + attempt->state + ": 旧 challenge 永不复活,请重新发起写入"};
}

}  // namespace linvo::app::agent::approval
