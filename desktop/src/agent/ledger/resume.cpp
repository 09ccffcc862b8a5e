/*
 * Carries a decided batch into a new run attempt, or ends the chain when it makes no progress. A
 * claim takes the oldest queued outbox row whose batch is "READY", checks its decisions and the
 * interrupted attempt, then creates the resume attempt and moves row and batch to "CLAIMED". Once
 * the resume is sent, the mark step takes them on to "SENT" and "RESUMED", and it accepts only
 * claimed ones. The sweep goes over the rows still queued, names those that can be claimed and
 * cancels the rest. The state changes are updates that name the state they expect, so a step done
 * twice finds no row to change.
 */
#include "desktop/src/agent/ledger/resume.hpp"
#include "base/random.hpp"

#include "base/json.hpp"
#include "desktop/src/agent/ledger/chain.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/chain_state.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/src/agent/ledger/execution_input.hpp"

namespace linvo::app::agent {

namespace {

// One queued outbox row joined with its batch. `run_attempt_id` is the interrupted attempt that
// asked, not the one that will resume it.
struct QueuedResume {
  std::string batch_id;
  std::string decisions_json;
  std::string execution_id;
  std::string run_attempt_id;
  std::string checkpoint_id;
  std::int64_t action_count = 0;
};

// For each subject in the queued batch, counts the batches of this execution that hold the same
// subject, and returns the highest count. The queued batch counts itself, so a new subject gives
// 1. If subject A was also in two earlier batches and B in none, A gives 3, B gives 1 and the
// result is 3. DISTINCT keeps a subject listed twice within one batch from counting twice.
base::Result<std::int64_t> repeat_count(base::SqliteConnection& conn, const QueuedResume& q) {
  LINVO_ASSIGN_OR_RETURN(auto n, base::sql::integer(conn,
      "SELECT COALESCE(MAX(cnt), 0) FROM (SELECT COUNT(DISTINCT b.batch_id) AS cnt FROM permission_item i "
      "JOIN permission_item o ON o.subject_hash = i.subject_hash "
      "JOIN permission_batch b ON b.batch_id = o.batch_id AND b.execution_id = ?1 "
      "WHERE i.batch_id = ?2 GROUP BY i.subject_hash)", q.execution_id, q.batch_id));
  return n.value_or(0);
}

// Counts the execution's attempts started after its last progress, which is an ingested artifact
// or a created draft. Receipts belong to the conversation, so those from before the execution was
// created are left out. The comparison is strict: with a receipt at 5000, an attempt started at
// 5000 is not counted and one at 5001 is. Without a receipt the bound is one below the creation
// time, so an attempt started in that same millisecond still counts.
base::Result<std::int64_t> attempts_since_progress(base::SqliteConnection& conn, std::string_view execution_id) {
  LINVO_ASSIGN_OR_RETURN(auto n, base::sql::integer(conn,
      "SELECT COUNT(*) FROM acl_run_attempt a JOIN acl_execution e ON e.execution_id = a.execution_id "
      "WHERE a.execution_id = ?1 AND a.started_at > COALESCE(("
      "  SELECT MAX(r.occurred_at) FROM receipt_event r JOIN acl_turn t ON t.turn_id = e.turn_id "
      "  JOIN acl_session s ON s.session_id = t.session_id WHERE r.conversation_id = s.conversation_id "
      "  AND r.kind IN ('ARTIFACT_INGESTED', 'DRAFT_CREATED') AND r.occurred_at >= e.created_at), "
      "e.created_at - 1)", execution_id));
  return n.value_or(0);
}

}  // namespace

// Fails the attempt, execution and turn, cancels the execution's open batches and leaves a receipt
// with the reason. It works on the caller's connection and does not commit. All three chain rows
// must be "INTERRUPTED", else it returns a conflict error and the caller must not commit.
base::Result<void> ledger_progress_guard_stop(base::SqliteConnection& conn, std::string_view execution_id,
                                              std::string_view run_attempt_id, std::string_view reason) {
  LINVO_ASSIGN_OR_RETURN(auto chain, ledger_execution_chain(conn, execution_id));
  const auto& [turn_id, conversation_id] = chain;
  // Read before the updates below, which overwrite the states that the events need as their
  // from-state.
  LINVO_ASSIGN_OR_RETURN(auto open, ledger_open_batches(conn, execution_id));
  // The outbox goes first: its subquery finds the batches by "PENDING" or "READY", and after the
  // next update none of them would match.
  LINVO_TRY(base::sql::exec(conn,
      "UPDATE permission_resume_outbox SET state = 'CANCELLED' WHERE state = 'PENDING' AND batch_id IN ("
      "SELECT batch_id FROM permission_batch WHERE execution_id = ?1 AND state IN ('PENDING', 'READY'))",
      execution_id));
  LINVO_TRY(base::sql::exec(conn,
      "UPDATE permission_batch SET state = 'CANCELLED', revision = revision + 1 "
      "WHERE execution_id = ?1 AND state IN ('PENDING', 'READY')", execution_id));
  for (const auto& [id, state] : open)
    LINVO_TRY(permission_event_append(conn, {id, "system", "PERMISSION_BATCH_PROGRESS_GUARD", state, "CANCELLED",
                                             std::nullopt, std::nullopt}));
  const std::int64_t now = agent_now_unix_ms();
  LINVO_ASSIGN_OR_RETURN(auto a, base::sql::exec(conn,
      "UPDATE acl_run_attempt SET state = 'FAILED', finished_at = ?1 WHERE run_attempt_id = ?2 "
      "AND state = 'INTERRUPTED'", now, run_attempt_id));
  LINVO_TRY(ledger_expect_single_row("PROGRESS_GUARD_ATTEMPT_CONFLICT", a));
  // Clearing `queue_order` and `claimed_by` leaves the failed execution with neither a queue place
  // nor an owner.
  LINVO_ASSIGN_OR_RETURN(auto e, base::sql::exec(conn,
      "UPDATE acl_execution SET state = 'FAILED', queue_order = NULL, claimed_by = NULL, revision = revision + 1, "
      "updated_at = ?1 WHERE execution_id = ?2 AND state = 'INTERRUPTED'", now, execution_id));
  LINVO_TRY(ledger_expect_single_row("PROGRESS_GUARD_EXECUTION_CONFLICT", e));
  LINVO_ASSIGN_OR_RETURN(auto t, base::sql::exec(conn,
      "UPDATE acl_turn SET state = 'FAILED', updated_at = ?1 WHERE turn_id = ?2 AND state = 'INTERRUPTED'",
      now, turn_id));
  LINVO_TRY(ledger_expect_single_row("PROGRESS_GUARD_TURN_CONFLICT", t));
  const std::int64_t anchor = execution_input_seq(conn, execution_id);
  base::JsonWriter w;
  w.begin_object();
  w.key("code");
  w.string("AGENT_PROGRESS_GUARD");
  w.key("executionId");
  w.string(execution_id);
  w.key("message");
  w.string(kProgressGuardMessage);
  w.key("reason");
  w.string(reason);
  w.end_object();
  // This receipt's kind is not one that `attempts_since_progress` looks for, so the stop itself
  // never counts as progress.
  LINVO_TRY(base::sql::exec(conn,
      "INSERT INTO receipt_event (conversation_id, kind, ref_id, anchor_seq, detail, occurred_at) "
      "VALUES (?1, 'AGENT_PROGRESS_GUARD', ?2, ?3, ?4, ?5)", conversation_id, execution_id, anchor, w.str(), now));
  return base::ok_result();
}

// Claims one queued resume, the given batch's or, without an id, the oldest. The result is empty
// when nothing is claimable, which is no error. An error can also mean that the guard has stopped
// the execution, and that change is kept.
base::Result<std::optional<PermissionResumeClaim>> ledger_claim_permission_resume(
    const RuntimeStore& store, const std::optional<std::string>& batch_id) {
  LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(store));
  auto& conn = tx.sql();
  QueuedResume q;
  // A null ?1 switches the batch filter off. Both states are tested, so a queued row whose batch
  // has been cancelled is passed over.
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      "SELECT o.batch_id, o.decisions_json, b.execution_id, b.run_attempt_id, b.checkpoint_id, b.action_count "
      "FROM permission_resume_outbox o JOIN permission_batch b ON b.batch_id = o.batch_id "
      "WHERE o.state = 'PENDING' AND b.state = 'READY' AND (?1 IS NULL OR o.batch_id = ?1) "
      "ORDER BY o.rowid LIMIT 1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(q.batch_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(q.decisions_json, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(q.execution_id, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(q.run_attempt_id, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(q.checkpoint_id, st.get_text(4));
        LINVO_ASSIGN_OR_RETURN(q.action_count, st.get_int64(5));
        return base::ok_result();
      }, batch_id));
  if (!found) {
    LINVO_TRY(tx.commit());
    return std::optional<PermissionResumeClaim>{};
  }
  LINVO_ASSIGN_OR_RETURN(auto decisions, records::permission_decisions_deserialize(q.decisions_json));
  // There must be one decision per recorded action: two decisions for three actions are refused
  // here, before anything is written.
  if (static_cast<std::int64_t>(decisions.size()) != q.action_count)
    return base::Error{"PERMISSION_RESUME_VECTOR_LENGTH_MISMATCH"};
  LINVO_ASSIGN_OR_RETURN(auto source_text, base::sql::text(conn,
      "SELECT state FROM acl_run_attempt WHERE run_attempt_id = ?1", q.run_attempt_id));
  if (!source_text) return base::Error{std::string(base::sql::kMissingRowText)};
  LINVO_ASSIGN_OR_RETURN(auto source_state, attempt_state_parse(*source_text));
  // Only an interrupted attempt can be resumed; the error text carries the state that was found
  // instead.
  if (source_state != AttemptState::Interrupted)
    return base::Error{"PERMISSION_RESUME_SOURCE_NOT_INTERRUPTED:" + std::string(attempt_state_text(source_state))};
  // Numbers go on from the highest in the execution: after attempts 1 and 2 the resume is 3.
  LINVO_ASSIGN_OR_RETURN(auto next_no, base::sql::integer(conn,
      "SELECT COALESCE(MAX(attempt_no), 0) + 1 FROM acl_run_attempt WHERE execution_id = ?1", q.execution_id));
  // Both counts are taken before the new attempt is inserted, so the limits are compared with what
  // has already happened.
  LINVO_ASSIGN_OR_RETURN(auto since, attempts_since_progress(conn, q.execution_id));
  LINVO_ASSIGN_OR_RETURN(auto repeats, repeat_count(conn, q));
  std::string_view reason;
  // Tested first, so when both limits are reached the reason given is the repeated subject.
  if (repeats >= kProgressGuardRepeatLimit)
    reason = "REPEATED_PERMISSION_SUBJECT";
  else if (since >= kProgressGuardAttemptLimit)
    reason = "PERMISSION_RESUME_LIMIT";
  if (!reason.empty()) {
    LINVO_TRY(ledger_progress_guard_stop(conn, q.execution_id, q.run_attempt_id, reason));
    // The commit has to come before the error return, or the stop just written would not be kept.
    // The caller gets an error although the ledger has changed.
    LINVO_TRY(tx.commit());
    return base::Error{"AGENT_PROGRESS_GUARD:" + std::string(reason)};
  }
  PermissionResumeClaim claim;
  claim.batch_id = q.batch_id;
  claim.execution_id = q.execution_id;
  claim.source_run_attempt_id = q.run_attempt_id;
  claim.resume_run_attempt_id = base::random_hex(16);
  claim.checkpoint_id = q.checkpoint_id;
  claim.decisions = std::move(decisions);
  claim.attempt_no = next_no.value_or(1);
  const std::int64_t now = agent_now_unix_ms();
  // The new attempt starts from the same checkpoint and points back through `resume_of`. The
  // source attempt stays "INTERRUPTED", and the execution and turn are not moved here.
  LINVO_TRY(base::sql::exec(conn,
      "INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, checkpoint_id, state, "
      "started_at, resume_of) VALUES (?1, ?2, ?3, 'PERMISSION_RESUME', ?4, 'CREATED', ?5, ?6)",
      claim.resume_run_attempt_id, claim.execution_id, claim.attempt_no, claim.checkpoint_id, now,
      claim.source_run_attempt_id));
  LINVO_ASSIGN_OR_RETURN(auto o, base::sql::exec(conn,
      "UPDATE permission_resume_outbox SET state = 'CLAIMED', claimed_at = ?1 WHERE batch_id = ?2 "
      "AND state = 'PENDING'", now, claim.batch_id));
  // A miss returns before the commit, so the attempt inserted above does not stay behind without
  // its claim.
  LINVO_TRY(ledger_expect_single_row("PERMISSION_RESUME_CLAIM_LOST", o));
  LINVO_ASSIGN_OR_RETURN(auto b, base::sql::exec(conn,
      "UPDATE permission_batch SET state = 'CLAIMED', revision = revision + 1 WHERE batch_id = ?1 "
      "AND state = 'READY'", claim.batch_id));
  LINVO_TRY(ledger_expect_single_row("PERMISSION_BATCH_CLAIM_LOST", b));
  LINVO_TRY(permission_event_append(conn, {claim.batch_id, "system", "PERMISSION_BATCH_CLAIMED", "READY", "CLAIMED",
                                           std::nullopt, std::nullopt}));
  // The claim is handed out only after the commit, so the caller never sends a resume that the
  // ledger does not hold.
  LINVO_TRY(tx.commit());
  return std::optional<PermissionResumeClaim>{std::move(claim)};
}

// Closes a claim once its resume has gone out. Outbox row and batch must both be "CLAIMED"; a
// second call for the same batch fails with "PERMISSION_RESUME_NOT_CLAIMED".
base::Result<void> ledger_mark_resume_sent(const RuntimeStore& store, std::string_view batch_id) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    const std::int64_t now = agent_now_unix_ms();
    LINVO_ASSIGN_OR_RETURN(auto o, base::sql::exec(conn,
        "UPDATE permission_resume_outbox SET state = 'SENT', sent_at = ?1 WHERE batch_id = ?2 AND state = 'CLAIMED'",
        now, batch_id));
    LINVO_TRY(ledger_expect_single_row("PERMISSION_RESUME_NOT_CLAIMED", o));
    LINVO_ASSIGN_OR_RETURN(auto b, base::sql::exec(conn,
        "UPDATE permission_batch SET state = 'RESUMED', revision = revision + 1 WHERE batch_id = ?1 "
        "AND state = 'CLAIMED'", batch_id));
    LINVO_TRY(ledger_expect_single_row("PERMISSION_BATCH_NOT_CLAIMED", b));
    LINVO_TRY(permission_event_append(conn, {batch_id, "system", "PERMISSION_BATCH_RESUMED", "CLAIMED", "RESUMED",
                                             std::nullopt, std::nullopt}));
    return base::ok_result();
  });
}

// Sorts the queued resumes into those that can still be claimed and those that cannot. The first
// are only listed and stay "PENDING" for a later claim; the others are cancelled here.
base::Result<PendingResumeSweep> ledger_reconcile_pending_resumes(const RuntimeStore& store) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<PendingResumeSweep> {
    const std::int64_t now = agent_now_unix_ms();
    struct Row {
      std::string batch_id, batch_state, decisions_json;
      std::optional<AttemptState> source_state;  // none: the batch's attempt is gone
      std::int64_t expires_at = 0;
    };
    // The rows are collected first and changed afterwards, so the query is not still reading the
    // tables while they are updated.
    std::vector<Row> rows;
    // The left join keeps rows whose attempt no longer exists; an inner join would drop them, and
    // they would stay queued without ever being cancelled.
    LINVO_TRY(base::sql::each(conn,
        "SELECT o.batch_id, b.state, b.expires_at, a.state, o.decisions_json "
        "FROM permission_resume_outbox o JOIN permission_batch b ON b.batch_id = o.batch_id "
        "LEFT JOIN acl_run_attempt a ON a.run_attempt_id = b.run_attempt_id "
        "WHERE o.state = 'PENDING' ORDER BY o.rowid",
        [&](base::SqliteStatement& st) -> base::Result<void> {
          Row r;
          LINVO_ASSIGN_OR_RETURN(r.batch_id, st.get_text(0));
          LINVO_ASSIGN_OR_RETURN(r.batch_state, st.get_text(1));
          LINVO_ASSIGN_OR_RETURN(r.expires_at, st.get_int64(2));
          LINVO_ASSIGN_OR_RETURN(auto source, st.get_optional_text(3));
          if (source) {
            LINVO_ASSIGN_OR_RETURN(r.source_state, attempt_state_parse(*source));
          }
          LINVO_ASSIGN_OR_RETURN(r.decisions_json, st.get_text(4));
          rows.push_back(std::move(r));
          return base::ok_result();
        }));
    PendingResumeSweep out;
    for (const auto& r : rows) {
      // A vector that cannot be read does not stop the sweep; it just does not count as all
      // rejections.
      auto decisions = records::permission_decisions_deserialize(r.decisions_json);
      // An empty vector is not a set of rejections either. With an expiry of 1000, at 999 any
      // vector passes the time test; at 1000 two rejections still pass, while a rejection with an
      // approval does not.
      bool all_rejections = decisions.ok() && !decisions->empty();
      if (decisions.ok())
        for (const auto& d : *decisions) all_rejections = all_rejections && !d.approved();
      // Rejections alone may still be sent after the expiry time; an approval may not.
      const bool resumable = r.batch_state == "READY" && r.source_state == AttemptState::Interrupted &&
                             (now < r.expires_at || all_rejections);
      if (resumable) {
        out.resumable.push_back(r.batch_id);
        continue;
      }
      LINVO_TRY(base::sql::exec(conn,
          "UPDATE permission_resume_outbox SET state = 'CANCELLED' WHERE batch_id = ?1 AND state = 'PENDING'",
          r.batch_id));
      LINVO_ASSIGN_OR_RETURN(auto b, base::sql::exec(conn,
          "UPDATE permission_batch SET state = 'CANCELLED', revision = revision + 1 WHERE batch_id = ?1 "
          "AND state = 'READY'", r.batch_id));
      // The batch may have been in a state other than "READY", in which case it keeps that state
      // and gets no event. Its outbox row is cancelled all the same, and its id is listed below.
      if (b == 1)
        LINVO_TRY(permission_event_append(conn, {r.batch_id, "reconciler", "PERMISSION_BATCH_CANCELLED", "READY",
                                                 "CANCELLED", std::nullopt, std::nullopt}));
      out.cancelled.push_back(r.batch_id);
    }
    return out;
  });
}

}  // namespace linvo::app::agent
