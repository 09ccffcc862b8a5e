// The driver event journal with its cursor, and the recovery sweeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/src/agent/permission/decision.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {
namespace {

using ::testing::ElementsAre;

struct RunFixture {
  LedgerEnv env;
  // Members are initialized in the order of their declaration, so `env` has to stay above `t`,
  // which is built from it.
  agent::OpenedTurn t = env.running_turn("c1", "run-1");

  // Returns how many payloads were newly stored. The default payload is the same for each id, so
  // sending an id twice without a payload is a replay and not a conflict.
  base::Result<std::uint64_t> sse(const std::string& id, const nlohmann::json& payload = {{"k", 1}}) {
    return agent::ledger_append_driver_event(env.store, t.execution_id, t.run_attempt_id, "run-1",
                                             {id, "values", {payload}, 5}, "SSE");
  }
  // Takes several payloads under one id and lets the test choose the source, while the execution,
  // attempt and run stay those of the fixture.
  base::Result<std::uint64_t> record(const std::string& source, const std::string& id,
                                     std::vector<nlohmann::json> payloads) {
    return agent::ledger_append_driver_event(env.store, t.execution_id, t.run_attempt_id, "run-1",
                                             {id, "run_event", std::move(payloads), 5}, source);
  }
  std::string cursor() {
    // NULL is spelled out because in SQL joining a string with NULL makes the whole result NULL,
    // which would hide the other columns.
    return env.one("SELECT IFNULL(last_event_id, 'NULL') || '|' || IFNULL(last_seq, 'NULL') || '|' || gap_state || "
                   "'|' || IFNULL(run_status, 'NULL') FROM acl_event_cursor WHERE driver_run_id = 'run-1'");
  }
};

TEST(AgentLedgerEvents, StreamIdSequenceNumbers) {
  struct Case {
    const char* id;
    std::optional<std::int64_t> seq;
  } cases[] = {{"1712-7", 7},  {"a-b-12", 12}, {"x-+5", 5},           {"x-", std::nullopt},
               {"x-+", std::nullopt}, {"x12", std::nullopt}, {"x-1a", std::nullopt},
               {"x-99999999999999999999", std::nullopt}, {"x--3", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(agent::driver_event_sequence(c.id), c.seq);
  }
}

TEST(AgentLedgerEvents, RefusedBeforeTheDatabase) {
  RunFixture r;
  // The checks have an order, visible because the id `x` has no sequence number either: an unknown
  // source is reported first, then an empty payload list, and only then the id.
  EXPECT_EQ(r.record("SSEX", "x", {parse("1")}).error(), "INVALID_EVENT_SOURCE:SSEX");
  EXPECT_EQ(r.record("SSE", "x", {}).error(), "EMPTY_DRIVER_EVENT");
  EXPECT_EQ(r.sse("x12").error(), "INVALID_DRIVER_EVENT_ID");
  // This attempt exists but was never bound to `run-1`. The next call pairs the bound attempt with
  // the execution of another conversation. Execution, attempt and run must all belong together.
  auto other = r.env.open_turn("c2");
  auto unbound = agent::ledger_append_driver_event(r.env.store, other.execution_id, other.run_attempt_id, "run-1",
                                                   {"1-0", "values", {parse("1")}, 5}, "SSE");
  EXPECT_EQ(unbound.error(), "DRIVER_EVENT_BINDING_MISMATCH");
  auto wrong_execution = agent::ledger_append_driver_event(r.env.store, other.execution_id, r.t.run_attempt_id,
                                                           "run-1", {"1-0", "values", {parse("1")}, 5}, "SSE");
  EXPECT_EQ(wrong_execution.error(), "DRIVER_EVENT_BINDING_MISMATCH");
  // A refused event must not leave even a cursor row behind, since the cursor's gap state steers
  // recovery.
  EXPECT_EQ(r.env.count("SELECT COUNT(*) FROM acl_event"), 0);
  EXPECT_EQ(r.env.count("SELECT COUNT(*) FROM acl_event_cursor"), 0);
}

TEST(AgentLedgerEvents, CursorFollowsTheStream) {
  struct Case {
    std::vector<const char*> ids;
    const char* cursor;
    std::int64_t rows;
  } cases[] = {
      {{"t-0", "t-1", "t-2"}, "t-2|2|NONE|NULL", 3},
      {{"t-5"}, "t-5|5|GAP_DETECTED|NULL", 1},
      {{"t-0", "t-1", "t-3"}, "t-3|3|GAP_DETECTED|NULL", 3},
      {{"t-0", "t-1", "t-3", "t-2"}, "t-3|3|GAP_DETECTED|NULL", 4},
      {{"t-0", "t-1", "t-3", "t-2", "t-4", "t-5"}, "t-5|5|GAP_DETECTED|NULL", 6},
      {{"t-0", "t-0"}, "t-0|0|NONE|NULL", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor);
    // A new database for each case, because the cursor of `run-1` would otherwise carry its
    // position and gap into the next one.
    RunFixture r;
    for (const char* id : c.ids) ASSERT_OK(r.sse(id));
    EXPECT_EQ(r.cursor(), c.cursor);
    EXPECT_EQ(r.env.count("SELECT COUNT(*) FROM acl_event"), c.rows);
    // The ledger's invariants have to hold with an open gap as well as without one.
    EXPECT_THAT(ledger_invariant_violations(r.env.conn()), ElementsAre());
  }
}

TEST(AgentLedgerEvents, ReplaysStoreNothingAndConflictsKeepNothing) {
  RunFixture r;
  ASSERT_EQ(*r.sse("t-0"), 1u);
  // Sets a recognizable time, so that the check after the replay can tell an untouched cursor from
  // one rewritten with the same values.
  r.env.exec("UPDATE acl_event_cursor SET updated_at = 1");
  ASSERT_EQ(*r.sse("t-0"), 0u);
  EXPECT_EQ(r.env.one("SELECT updated_at FROM acl_event_cursor"), "1");
  // The same id with another payload is a conflict, where the same id with an equal payload is a
  // replay that returns 0.
  EXPECT_EQ(r.sse("t-0", {{"k", 2}}).error(), "DRIVER_EVENT_CONFLICT");
  // Key order does not make another payload.
  ASSERT_EQ(*r.record("RUN_STATUS", "journal:1", {parse(R"({"a":1,"b":2})")}), 1u);
  ASSERT_EQ(*r.record("RUN_STATUS", "journal:1", {parse(R"({"b":2,"a":1})")}), 0u);
  // The second payload conflicts: neither is kept.
  auto two = r.record("CHECKPOINT", "checkpoint:c:interrupt:i", {parse("1"), parse("2")});
  ASSERT_OK(two);
  auto other_interrupt = r.record("CHECKPOINT", "checkpoint:c:interrupt:j", {parse("1")});
  ASSERT_OK(other_interrupt);
  // Payloads are compared by their position under the id: the first equals the stored 1, while the
  // second is 3 where 2 is stored, so the whole call fails.
  auto mixed = r.record("CHECKPOINT", "checkpoint:c:interrupt:i", {parse("1"), parse("3")});
  EXPECT_EQ(mixed.error(), "DRIVER_EVENT_CONFLICT");
  auto half_new = r.record("CHECKPOINT", "checkpoint:c:interrupt:k", {parse("1")});
  ASSERT_OK(half_new);
  auto rolled = r.record("CHECKPOINT", "checkpoint:c:interrupt:k", {parse("1"), parse("5")});
  EXPECT_EQ(*rolled, 1u);  // the first payload is a replay, the second is new
  // One row each for `t-0` and `journal:1`, two for interrupt `i`, one for `j` and two for `k`
  // make seven. There are as many blobs, although the payload 1 was stored under three ids, so
  // equal payloads do not share a blob.
  EXPECT_EQ(r.env.count("SELECT COUNT(*) FROM acl_event"), 7);
  EXPECT_EQ(r.env.count("SELECT COUNT(*) FROM sensitive_blob"), 7);
  // Both statements go straight to the database, so the protection has to be in the schema and not
  // only in the ledger functions.
  EXPECT_EQ(r.env.conn().exec("UPDATE acl_event SET event_type = 'x'").error(), "acl_event is append-only");
  EXPECT_EQ(r.env.conn().exec("DELETE FROM acl_event_cursor").error(), "acl_event_cursor rows are permanent");
}

TEST(AgentLedgerEvents, RecoveryMarksAndCandidates) {
  RunFixture r;
  // A reconcile record before any stream event needs recovery and has no run status.
  ASSERT_OK(r.record("RUN_STATUS", "run-status:success", {parse(R"({"status":"success"})")}));
  EXPECT_EQ(r.cursor(), "NULL|NULL|RECOVERY_REQUIRED|NULL");
  // A stream event moves the position but leaves the recovery mark. Without that mark, `t-4` as
  // the first stream event would have shown `GAP_DETECTED`.
  ASSERT_OK(r.sse("t-4"));
  EXPECT_EQ(r.cursor(), "t-4|4|RECOVERY_REQUIRED|NULL");
  ASSERT_OK(agent::ledger_mark_recovery_required(r.env.store, r.t.run_attempt_id, "running"));
  EXPECT_EQ(r.cursor(), "t-4|4|RECOVERY_REQUIRED|running");
  ASSERT_OK(agent::ledger_complete_event_recovery(r.env.store, r.t.run_attempt_id, "success"));
  EXPECT_EQ(r.cursor(), "t-4|4|RECOVERED_CHECKPOINT|success");
  // Completing again after recovery is allowed and replaces the run status. Marking the cursor
  // recovered, in contrast, counts changed rows and finds none left to change.
  ASSERT_OK(agent::ledger_complete_event_recovery(r.env.store, r.t.run_attempt_id, "error"));
  EXPECT_EQ(r.cursor(), "t-4|4|RECOVERED_CHECKPOINT|error");
  EXPECT_EQ(*agent::ledger_mark_cursor_recovered(r.env.store, r.t.run_attempt_id), 0u);

  RunFixture fresh;
  ASSERT_OK(fresh.sse("t-0"));
  // A cursor without a gap has nothing to recover: completing is an error, while marking it
  // recovered merely reports 0 rows.
  EXPECT_EQ(agent::ledger_complete_event_recovery(fresh.env.store, fresh.t.run_attempt_id, "x").error(),
            "EVENT_RECOVERY_NOT_REQUIRED:affected_rows=0");
  EXPECT_EQ(*agent::ledger_mark_cursor_recovered(fresh.env.store, fresh.t.run_attempt_id), 0u);
  auto unbound = fresh.env.open_turn("c9");
  // An attempt that was never bound has no run under which a cursor could be kept, so the mark
  // fails with a missing row.
  EXPECT_EQ(agent::ledger_mark_recovery_required(fresh.env.store, unbound.run_attempt_id, "x").error(),
            base::sql::kMissingRowText);

  // Candidates: running attempts whatever their cursor, finished ones only with an open gap.
  auto done = fresh.env.running_turn("c2", "run-done");
  ASSERT_OK(agent::ledger_append_driver_event(fresh.env.store, done.execution_id, done.run_attempt_id, "run-done",
                                              {"t-0", "values", {parse("1")}, 1}, "SSE"));
  ASSERT_OK(agent::ledger_finish_run(fresh.env.store, done.run_attempt_id, true));
  ASSERT_OK(agent::ledger_mark_recovery_required(fresh.env.store, fresh.t.run_attempt_id, "x"));
  ASSERT_OK(agent::ledger_complete_event_recovery(fresh.env.store, fresh.t.run_attempt_id, "x"));
  auto cands = agent::ledger_recovery_candidates(fresh.env.store);
  ASSERT_OK(cands);
  // Three attempts are in the store. The running one is listed although its cursor is already
  // recovered, the finished one is left out because its stream had no gap, and the unbound one is
  // still only created.
  EXPECT_THAT(*cands, ElementsAre(fresh.t.run_attempt_id));
  auto st = agent::ledger_attempt_recovery_state(fresh.env.store, unbound.run_attempt_id);
  ASSERT_OK(st);
  EXPECT_EQ(st->state, agent::AttemptState::Created);
  // An attempt without a cursor reports no gap state, which differs from an unknown attempt, whose
  // lookup fails.
  EXPECT_EQ(st->gap_state, std::nullopt);
  EXPECT_EQ(agent::ledger_attempt_recovery_state(fresh.env.store, "nope").error(), base::sql::kMissingRowText);
}

TEST(AgentLedgerSweeps, ShutdownSweep) {
  LedgerEnv env;
  // On an empty ledger the sweep succeeds and reports 0.
  EXPECT_EQ(*agent::ledger_shutdown_sweep(env.store), 0u);
  auto streaming = env.running_turn("c1", "run-1");
  // Thirteen events carry the sequence past 9, where order as text and order as number part: `t-9`
  // sorts after `t-12`. The cursor must end at 12.
  for (int i = 0; i <= 12; ++i)
    ASSERT_OK(agent::ledger_append_driver_event(env.store, streaming.execution_id, streaming.run_attempt_id, "run-1",
                                                {"t-" + std::to_string(i), "values", {parse("1")}, 1}, "SSE"));
  // This run is bound but has sent nothing, so it has no cursor yet and the sweep has to create
  // one, with no event id and no sequence number.
  auto silent = env.running_turn("c2", "run-2");
  auto queued = env.open_turn("c3");
  EXPECT_EQ(*agent::ledger_shutdown_sweep(env.store), 3u);
  EXPECT_EQ(env.rows("SELECT driver_run_id, IFNULL(last_event_id, 'NULL'), IFNULL(last_seq, 'NULL'), gap_state, "
                     "run_status FROM acl_event_cursor ORDER BY driver_run_id"),
            (std::vector<std::string>{"run-1|t-12|12|RECOVERY_REQUIRED|app_shutdown",
                                      "run-2|NULL|NULL|RECOVERY_REQUIRED|app_shutdown"}));
  // Attempts with a run stay running, so recovery can still settle them from the cursor's mark.
  // The queued turn has no run to ask about, so it is closed at once and gives up its place in the
  // queue.
  EXPECT_EQ(env.chain(streaming), "RUNNING|RUNNING|RUNNING");
  EXPECT_EQ(env.chain(silent), "RUNNING|RUNNING|RUNNING");
  EXPECT_EQ(env.chain(queued), "UNKNOWN|UNKNOWN|FAILED");
  EXPECT_EQ(env.one("SELECT IFNULL(queue_order, 'NULL') FROM acl_execution WHERE execution_id = '" +
                    queued.execution_id + "'"), "NULL");
}

// An interrupted execution whose resume was claimed but never bound.
struct ClaimedResume {
  LedgerEnv env;
  agent::OpenedTurn t = env.running_turn();
  std::string resume_attempt;
  // Walks a running turn to a claimed resume: the permission batch interrupts it, approving the
  // only call settles the batch, and the claim creates the new attempt. GoogleTest's fatal
  // `ASSERT_` macros cannot be used in a constructor, so a failed step lets the test go on, with
  // `resume_attempt` empty.
  ClaimedResume() {
    EXPECT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash"})));
    EXPECT_OK(agent::permission::batch_decide(env.store, "c1", "b1", 0, 2, {{0, {agent::records::PermissionApprove{}}}}));
    auto claim = agent::ledger_claim_permission_resume(env.store, std::nullopt);
    EXPECT_OK(claim);
    if (claim.ok() && *claim) resume_attempt = (*claim)->resume_run_attempt_id;
  }
};

TEST(AgentLedgerSweeps, ShutdownLeavesAnInterruptedExecutionAndItsBatches) {
  ClaimedResume s;
  EXPECT_EQ(*agent::ledger_shutdown_sweep(s.env.store), 1u);
  // Only the claimed resume attempt becomes `UNKNOWN`. The rest of the chain stays interrupted and
  // the batch stays claimed, unlike in the next test, where the other sweep cancels them.
  EXPECT_EQ(s.env.chain(s.t, s.resume_attempt), "UNKNOWN|INTERRUPTED|INTERRUPTED");
  EXPECT_EQ(s.env.state("permission_batch", "batch_id", "b1"), "CLAIMED");
}

TEST(AgentLedgerSweeps, UnboundSweepCancelsTheClaimedResume) {
  ClaimedResume s;
  // With no execution given, the sweep covers the whole store. It closes the chain and cancels
  // both the batch and its outbox entry, but the original attempt keeps its `INTERRUPTED` state.
  EXPECT_EQ(*agent::ledger_reap_unbound_attempts(s.env.store, std::nullopt), 1u);
  EXPECT_EQ(s.env.chain(s.t, s.resume_attempt), "UNKNOWN|UNKNOWN|FAILED");
  EXPECT_EQ(s.env.state("permission_batch", "batch_id", "b1"), "CANCELLED");
  EXPECT_EQ(s.env.state("permission_resume_outbox", "batch_id", "b1"), "CANCELLED");
  EXPECT_EQ(s.env.state("acl_run_attempt", "run_attempt_id", s.t.run_attempt_id), "INTERRUPTED");
  auto other = s.env.running_turn("c2");
  // Naming an execution narrows the sweep to it, and a bound attempt is never reaped, so the count
  // is 0 and the chain goes on running.
  EXPECT_EQ(*agent::ledger_reap_unbound_attempts(s.env.store, other.execution_id), 0u);
  EXPECT_EQ(s.env.chain(other), "RUNNING|RUNNING|RUNNING");
}

TEST(AgentLedgerSweeps, RunMissingReleasesUnlessAModelCallIsOpen) {
  struct Case {
    const char* call_state;  // nullptr: no call
    bool released;
  } cases[] = {{nullptr, true}, {"DISPATCHING", false}, {"NEW", false}, {"RETRYABLE", false}, {"SETTLED", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_state ? c.call_state : "none");
    LedgerEnv env;
    auto t = env.running_turn("c1", "run-1");
    ASSERT_OK(agent::ledger_append_driver_event(env.store, t.execution_id, t.run_attempt_id, "run-1",
                                                {"t-0", "values", {parse("1")}, 1}, "SSE"));
    ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"grep"})));
    if (c.call_state) {
      // The permission batch has interrupted the chain, so all three states are set back to
      // running before a model call can begin.
      env.exec("UPDATE acl_run_attempt SET state = 'RUNNING' WHERE run_attempt_id = '" + t.run_attempt_id + "'");
      env.exec("UPDATE acl_execution SET state = 'RUNNING'");
      env.exec("UPDATE acl_turn SET state = 'RUNNING'");
      ASSERT_OK(agent::ledger_model_call_begin(env.store, t.execution_id, t.run_attempt_id, parse("{}")));
      // Keeps the hold in step with the forced call state. `RETRYABLE` has its hold already
      // released and still expects no release below, so the call's state decides and not the hold.
      const std::string hold = std::string(c.call_state) == "RETRYABLE" ? "RELEASED"
                               : std::string(c.call_state) == "SETTLED" ? "SETTLED" : "RESERVED";
      // The check constraints and the transition trigger would refuse a direct jump to some of
      // these states, so both are put out of action for this case's own database.
      env.exec("PRAGMA ignore_check_constraints = ON");
      env.exec("DROP TRIGGER logical_model_call_transition_guard");
      env.exec(std::string("UPDATE logical_model_call SET state = '") + c.call_state + "', hold_state = '" + hold + "'");
    }
    auto released = agent::ledger_abort_run_unknown(env.store, t.run_attempt_id, "DRIVER_RUN_NOT_FOUND");
    ASSERT_OK(released);
    // Only the admission release depends on the model call. The closed chain, the cancelled batch
    // and the cursor's `missing` status are the same in every case.
    EXPECT_EQ(*released, c.released);
    EXPECT_EQ(env.chain(t), "UNKNOWN|UNKNOWN|FAILED");
    EXPECT_EQ(env.state("permission_batch", "batch_id", "b1"), "CANCELLED");
    EXPECT_EQ(env.one("SELECT gap_state || '|' || run_status FROM acl_event_cursor"), "RECOVERED_CHECKPOINT|missing");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_admission_release WHERE reason = 'DRIVER_RUN_NOT_FOUND'"),
              c.released ? 1 : 0);
    // Either way the conversation is free again: the cursor says the run is missing.
    EXPECT_EQ(*agent::ledger_conversation_busy_execution(env.conn(), "c1"), std::nullopt);
  }
}

TEST(AgentLedgerSweeps, RunMissingOnFinishedChainAndUnknownAttempt) {
  LedgerEnv env;
  auto t = env.running_turn("c1", "run-1");
  ASSERT_OK(agent::ledger_append_driver_event(env.store, t.execution_id, t.run_attempt_id, "run-1",
                                              {"t-0", "values", {parse("1")}, 1}, "SSE"));
  ASSERT_OK(agent::ledger_finish_run(env.store, t.run_attempt_id, true));
  // A release already recorded must survive: the call below passes another reason, yet `FIRST` is
  // still the one stored.
  env.exec("INSERT INTO acl_admission_release VALUES ('" + t.execution_id + "', 'FIRST', 1)");
  // A finished chain keeps its completed states and the call still reports true. The cursor is
  // marked `missing` all the same, replacing the clean state left by `t-0`.
  EXPECT_TRUE(*agent::ledger_abort_run_unknown(env.store, t.run_attempt_id, "DRIVER_RUN_NOT_FOUND"));
  EXPECT_EQ(env.chain(t), "COMPLETED|COMPLETED|COMPLETED");
  EXPECT_EQ(env.one("SELECT gap_state || '|' || run_status FROM acl_event_cursor"), "RECOVERED_CHECKPOINT|missing");
  EXPECT_EQ(env.one("SELECT reason FROM acl_admission_release"), "FIRST");
  EXPECT_EQ(agent::ledger_abort_run_unknown(env.store, "nope", "X").error(), base::sql::kMissingRowText);
}

}  // namespace
}  // namespace linvo::app::testing
