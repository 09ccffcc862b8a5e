// The operation store: state changes with their events, the one-time intent resolution, the work
// order's finish, reschedule and escalation, each a compare-and-set whose lost race is a bare code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "desktop/src/agent/coordinator/operations.hpp"
#include "desktop/tests/support/commit_operation_fixture.hpp"

namespace linvo::app::testing {
namespace {

namespace co = agent::coordinator;
using agent::OperationState;
using agent::TransitionOrigin;

// Each OpsEnv grants one operation of its own, with plan plan-x and authorization up to 1000. It
// starts PREPARED, so a test can move it, give it a work row or resolve its intent without setting
// anything else up.
struct OpsEnv : CommitOperationFixture {
  std::string op = grant("plan-x", "hash-x", 1000);

  // Runs one transition in its own transaction and commits only if the store accepted it; a
  // refusal is handed back with its error and no commit. An empty id stands for the fixture's
  // operation, so only a case about another id has to name one. The conversation is always c1,
  // where the transition's event goes.
  base::Result<void> move(OperationState from, OperationState to, TransitionOrigin origin,
                          std::optional<std::string_view> proof = std::nullopt, const std::string& id = "") {
    auto tx = base::SqliteTransaction::begin(conn());
    EXPECT_TRUE(tx.ok()) << err(tx);
    auto r = co::operation_transition(conn(), "c1", id.empty() ? op : id, from, to, origin, proof);
    if (r.ok()) {
      auto c = tx->commit();
      EXPECT_TRUE(c.ok()) << err(c);
    }
    return r;
  }
  // The same commit-on-success wrapper for store calls that take a connection and so take part in
  // their caller's transaction, such as the intent resolution and the work finish. Reschedule and
  // escalation take the database path instead and are called without it.
  template <class F>
  base::Result<void> in_tx(F&& f) {
    auto tx = base::SqliteTransaction::begin(conn());
    EXPECT_TRUE(tx.ok()) << err(tx);
    auto r = f(conn());
    if (r.ok()) {
      auto c = tx->commit();
      EXPECT_TRUE(c.ok()) << err(c);
    }
    return r;
  }
  // Inserts the work order directly, so a test can start from any state, including ones the store
  // would only reach through other calls. The small default due time of 5 is easy to recognise
  // later when a test checks that it was left alone.
  void work_row(const std::string& state, std::int64_t due = 5) {
    exec("INSERT INTO reconcile_work (operation_id, due_at, created_at, state) VALUES ('" + op + "', " +
         std::to_string(due) + ", 1, '" + state + "')");
  }
  // Counts only events whose aggregate is this operation, so other events in the same database
  // don't disturb the number.
  std::int64_t op_events(const std::string& type) {
    return count("SELECT COUNT(*) FROM agent_event WHERE aggregate_type='operation' AND aggregate_id='" + op +
                 "' AND event_type='" + type + "'");
  }
};

TEST(AgentCoordinatorOperations, LoadReadsTheRowAndMissingIsNoRows) {
  OpsEnv env;
  auto l = co::operation_load(env.path(), env.op);
  ASSERT_OK(l);
  EXPECT_EQ(l->plan_id, "plan-x");
  EXPECT_EQ(l->state, "PREPARED");
  EXPECT_EQ(l->attempt_id, "at-" + env.op);
  EXPECT_EQ(l->authorized_until, 1000);
  // A missing operation is an error carrying the SQL layer's missing-row text, not an empty
  // record.
  EXPECT_EQ(err(co::operation_load(env.path(), "nope")), std::string(base::sql::kMissingRowText));
}

TEST(AgentCoordinatorOperations, TransitionRaisesRevisionKeepsProofAndAppendsItsEvent) {
  OpsEnv env;
  // The first move stores the proof p1 and the second passes none. The row then reads
  // UNKNOWN|2|p1: one revision per move, and an absent proof keeps the stored one instead of
  // clearing it.
  ASSERT_OK(env.move(OperationState::Prepared, OperationState::Executing, TransitionOrigin::Coordinator, "p1"));
  ASSERT_OK(env.move(OperationState::Executing, OperationState::Unknown, TransitionOrigin::Reconciler));
  EXPECT_EQ(env.one("SELECT state, revision, proof_json FROM operation WHERE operation_id='" + env.op + "'"),
            "UNKNOWN|2|p1");
  // The IS NULL columns come back as 1 when unset. These events name their operation through
  // aggregate_id alone, their operation_id column stays null, and the actor text follows the
  // origin passed to the move.
  EXPECT_THAT(env.rows("SELECT actor, from_state, to_state, payload_hash IS NULL, segment_id IS NULL, "
                       "operation_id IS NULL FROM agent_event WHERE event_type='OPERATION_STATE' AND "
                       "aggregate_type='operation' AND aggregate_id='" + env.op + "' ORDER BY seq"),
              ::testing::ElementsAre("coordinator|PREPARED|EXECUTING|1|1|1", "reconciler|EXECUTING|UNKNOWN|1|1|1"));
  // A proof that is passed replaces the earlier one, so p1 is gone after this move.
  ASSERT_OK(env.move(OperationState::Unknown, OperationState::Committed, TransitionOrigin::Reconciler, "{\"a\":1}"));
  EXPECT_EQ(env.one("SELECT proof_json FROM operation WHERE operation_id='" + env.op + "'"), "{\"a\":1}");
}

// Every lost compare-and-set of the store, with its bare code, and nothing written by the loser.
TEST(AgentCoordinatorOperations, CompareAndSetConflicts) {
  // arrange brings the database to the state in which the call must lose, act makes that call, and
  // expected is the whole error text, compared exactly.
  struct Case {
    const char* name;
    std::function<void(OpsEnv&)> arrange;
    std::function<base::Result<void>(OpsEnv&)> act;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"transition of a committed operation",
       [](OpsEnv& e) { e.exec("UPDATE operation SET state='COMMITTED' WHERE operation_id='" + e.op + "'"); },
       [](OpsEnv& e) {
         // The move claims EXECUTING while the row says COMMITTED. The error names both, so a
         // caller can see which state won.
         return e.move(OperationState::Executing, OperationState::Committed, TransitionOrigin::Coordinator);
       },
       "OPERATION_STATE_CONFLICT:expected=EXECUTING,current=COMMITTED"},
      {"transition of an unknown operation", [](OpsEnv&) {},
       [](OpsEnv& e) {
         // No row has this id, so the compare-and-set matches nothing and the current state is
         // reported as MISSING rather than as a missing-row error.
         return e.move(OperationState::Executing, OperationState::Unknown, TransitionOrigin::Coordinator,
                       std::nullopt, "nope");
       },
       "OPERATION_STATE_CONFLICT:expected=EXECUTING,current=MISSING"},
      {"second intent resolution",
       [](OpsEnv& e) { ASSERT_OK(e.in_tx([&](auto& c) { return co::commit_intent_resolve(c, e.op, "ABORTED"); })); },
       [](OpsEnv& e) { return e.in_tx([&](auto& c) { return co::commit_intent_resolve(c, e.op, "COMMITTED"); }); },
       "COMMIT_INTENT_RESOLUTION_CONFLICT"},
      {"finish of done work", [](OpsEnv& e) { e.work_row("DONE"); },
       [](OpsEnv& e) { return e.in_tx([&](auto& c) { return co::reconcile_work_finish(c, e.op); }); },
       "RECONCILE_WORK_FINISH_CONFLICT"},
      {"finish without work", [](OpsEnv&) {},
       [](OpsEnv& e) { return e.in_tx([&](auto& c) { return co::reconcile_work_finish(c, e.op); }); },
       "RECONCILE_WORK_FINISH_CONFLICT"},
      {"reschedule of done work", [](OpsEnv& e) { e.work_row("DONE"); },
       [](OpsEnv& e) { return co::reconcile_work_reschedule(e.path(), e.op); }, "RECONCILE_WORK_DUE_CONFLICT"},
      {"reschedule of escalated work", [](OpsEnv& e) { e.work_row("ESCALATED"); },
       [](OpsEnv& e) { return co::reconcile_work_reschedule(e.path(), e.op); }, "RECONCILE_WORK_DUE_CONFLICT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsEnv env;
    c.arrange(env);
    // The snapshots are taken after arrange, because arrange may itself commit a change, as the
    // first intent resolution does. Only what the losing call writes can then make a difference.
    const auto before = env.count("SELECT COUNT(*) FROM agent_event");
    // The revision is compared along with the state, so a loser that raised only the revision
    // would be noticed too.
    const auto op_row = env.one("SELECT state, revision FROM operation WHERE operation_id='" + env.op + "'");
    const auto work_row = env.one("SELECT state, due_at FROM reconcile_work WHERE operation_id='" + env.op + "'");
    EXPECT_EQ(err(c.act(env)), c.expected);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event"), before);
    EXPECT_EQ(env.one("SELECT state, revision FROM operation WHERE operation_id='" + env.op + "'"), op_row);
    EXPECT_EQ(env.one("SELECT state, due_at FROM reconcile_work WHERE operation_id='" + env.op + "'"), work_row);
  }
}

TEST(AgentCoordinatorOperations, RefusedMoveWritesNothing) {
  OpsEnv env;
  // The row really is PREPARED, so the compare would match; the refusal comes from the transition
  // rules, which don't allow PREPARED to UNKNOWN directly. Its text therefore differs from the
  // state conflict.
  EXPECT_EQ(err(env.move(OperationState::Prepared, OperationState::Unknown, TransitionOrigin::Coordinator)),
            "illegal transition PREPARED->UNKNOWN");
  EXPECT_EQ(env.op_state(env.op), "PREPARED");
  EXPECT_EQ(env.op_events("OPERATION_STATE"), 0);
}

TEST(AgentCoordinatorOperations, IntentResolvesOnceAndWorkFinishesAndFallsDue) {
  OpsEnv env;
  ASSERT_OK(env.in_tx([&](auto& c) { return co::commit_intent_resolve(c, env.op, "FAILED"); }));
  EXPECT_EQ(env.intent(env.op), "FAILED");
  EXPECT_NE(env.one("SELECT resolved_at IS NOT NULL FROM commit_intent WHERE operation_id='" + env.op + "'"), "0");

  // The work starts due at the largest possible time, so the checks below can pass only if the
  // reschedule really pulled it forward.
  env.work_row("PENDING", std::numeric_limits<std::int64_t>::max());
  const auto before = agent::agent_now_unix_ms();
  ASSERT_OK(co::reconcile_work_reschedule(env.path(), env.op));
  // The store reads the clock itself, so the new due time is bracketed between a reading before
  // the call and one after it instead of being compared with a fixed value.
  EXPECT_GE(env.count("SELECT due_at FROM reconcile_work WHERE operation_id='" + env.op + "'"), before);
  EXPECT_LE(env.count("SELECT due_at FROM reconcile_work WHERE operation_id='" + env.op + "'"),
            agent::agent_now_unix_ms());
  // The finish has to come after the reschedule: once the work is DONE, a reschedule loses with
  // RECONCILE_WORK_DUE_CONFLICT.
  ASSERT_OK(env.in_tx([&](auto& c) { return co::reconcile_work_finish(c, env.op); }));
  EXPECT_EQ(env.one("SELECT state, completed_at IS NOT NULL FROM reconcile_work WHERE operation_id='" + env.op + "'"),
            "DONE|1");
}

TEST(AgentCoordinatorOperations, EscalationCreatesOrMovesTheWorkOnceWithItsEvent) {
  {
    SCOPED_TRACE("no work row");
    OpsEnv env;
    // Without a work order the escalation creates one that is already ESCALATED, with the same
    // time as its due, creation and completion time.
    ASSERT_OK(co::reconcile_escalate(env.path(), "c1", env.op, "why"));
    EXPECT_EQ(env.one("SELECT state, due_at = created_at AND created_at = completed_at FROM reconcile_work "
                      "WHERE operation_id='" + env.op + "'"),
              "ESCALATED|1");
    // The reason is not in the event row itself: the event holds a reference to a sensitive_blob
    // row, hence the join. Both state columns are null because the event records no transition of
    // the operation.
    EXPECT_EQ(env.one("SELECT e.actor, e.from_state IS NULL, e.to_state IS NULL, b.content FROM agent_event e "
                      "JOIN sensitive_blob b ON b.blob_ref = e.payload_blob_ref WHERE e.event_type="
                      "'MANUAL_INTERVENTION' AND e.aggregate_id='" + env.op + "'"),
              "reconciler|1|1|why");
    EXPECT_EQ(env.op_state(env.op), "PREPARED");  // the operation's own state is left alone
    SCOPED_TRACE("already escalated");
    // Repeating the escalation succeeds instead of reporting a conflict, but appends no second
    // event, so the count stays at 1 and a caller may safely retry.
    ASSERT_OK(co::reconcile_escalate(env.path(), "c1", env.op, "again"));
    EXPECT_EQ(env.op_events("MANUAL_INTERVENTION"), 1);
  }
  {
    SCOPED_TRACE("pending work");
    OpsEnv env;
    env.work_row("PENDING");
    ASSERT_OK(co::reconcile_escalate(env.path(), "c1", env.op, "why"));
    // An existing order is moved rather than replaced: it gains a completion time and keeps its
    // due time of 5 from work_row.
    EXPECT_EQ(env.one("SELECT state, completed_at IS NOT NULL, due_at FROM reconcile_work WHERE operation_id='" +
                      env.op + "'"),
              "ESCALATED|1|5");
    EXPECT_EQ(env.op_events("MANUAL_INTERVENTION"), 1);
  }
  {
    SCOPED_TRACE("a failing event rolls the escalation back");
    OpsEnv env;
    env.work_row("PENDING");
    // The unknown conversation makes the event append fail. The state change and its event share
    // one fate, so the work must still be PENDING afterwards; otherwise an order could be
    // ESCALATED with no event telling anyone why.
    EXPECT_THAT(err(co::reconcile_escalate(env.path(), "no-such-conversation", env.op, "why")),
                ::testing::StartsWith("EVENT_CONVERSATION_UNKNOWN"));
    EXPECT_EQ(env.work(env.op), "PENDING");
  }
}

TEST(AgentCoordinatorOperations, CrashPointTextsAndNames) {
  EXPECT_EQ(co::crash_point_text(co::CrashPoint::AfterExecuting), "CRASH_INJECTED: after EXECUTING");
  EXPECT_EQ(co::crash_point_text(co::CrashPoint::AfterAssetCommit), "CRASH_INJECTED: after asset commit");
  EXPECT_EQ(co::crash_point_text(co::CrashPoint::ReconcileBranchA), "CRASH_INJECTED: reconcile branch A");
  EXPECT_EQ(co::crash_point_text(co::CrashPoint::ReconcileBranchB), "CRASH_INJECTED: reconcile branch B");
  // This loop also covers InLibraryWrite, whose full text isn't compared above. What it fixes for
  // all five points is the common prefix.
  for (auto p : {co::CrashPoint::AfterExecuting, co::CrashPoint::InLibraryWrite, co::CrashPoint::AfterAssetCommit,
                 co::CrashPoint::ReconcileBranchA, co::CrashPoint::ReconcileBranchB}) {
    EXPECT_TRUE(co::crash_point_text(p).starts_with("CRASH_INJECTED: "));
  }
  // Parsing takes the enumerator's spelling, not the message text, and an unknown name gives
  // nullopt rather than a default point.
  EXPECT_EQ(co::crash_point_parse("AfterAssetCommit"), co::CrashPoint::AfterAssetCommit);
  EXPECT_EQ(co::crash_point_parse("after"), std::nullopt);
}

}  // namespace
}  // namespace linvo::app::testing
