// Turns, executions and run attempts; driver mappings and lookups.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/ledger/cancel.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Epoch 2 is the current one in this environment, so a bad driver identity is the only thing that
// can refuse these turns.
TEST(AgentLedgerTurns, DriverIdentityIsCheckedBeforeAnythingIsWritten) {
  // Each row gives an identity and the exact error it must produce. The first row also has an
  // empty version, which shows that the kind is checked first. A version made of blanks counts as
  // empty, and U+3000, the ideographic space, is a blank here too. The digest rows miss the
  // accepted form by one property each: upper case, 63 characters, 65 characters, and another
  // algorithm prefix.
  struct Case {
    agent::DriverIdentity d;
    const char* error;
  } cases[] = {
      {{"kestrum1", "", kDigest}, "DRIVER_KIND_UNSUPPORTED"},
      {{"kestrum2", " \u3000\t", kDigest}, "DRIVER_VERSION_EMPTY"},
      {{"kestrum2", "1", "sha256:" + std::string(64, 'A')}, "DRIVER_DIGEST_INVALID"},
      {{"kestrum2", "1", "sha256:" + std::string(63, 'a')}, "DRIVER_DIGEST_INVALID"},
      {{"kestrum2", "1", "sha256:" + std::string(65, 'a')}, "DRIVER_DIGEST_INVALID"},
      {{"kestrum2", "1", "sha1:" + std::string(64, 'a')}, "DRIVER_DIGEST_INVALID"},
  };
  LedgerEnv env;
  env.conversation("c1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto tx = agent::LedgerTx::begin(env.store);
    ASSERT_OK(tx);
    auto t = agent::ledger_open_turn(tx->sql(), "c1", "m1", c.d, 2);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.error);
  }
  // The session is created on a conversation's first turn, so a row here would mean that a refused
  // identity had still left something behind.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_session"), 0);
}

// Two counters are told apart here: turn_ordinal counts within a session, while queue_order counts
// across all waiting executions. Two turns in c1 and one in c2 are enough to make them differ.
TEST(AgentLedgerTurns, SessionsOrdinalsAndQueueOrder) {
  LedgerEnv env;
  auto a = env.open_turn("c1");
  auto b = env.open_turn("c1");
  auto other = env.open_turn("c2");
  // The second turn of a conversation reuses its session, and another conversation gets its own.
  // Three turns therefore leave two session rows.
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_NE(a.session_id, other.session_id);
  EXPECT_EQ(a.attempt_no, 1);
  EXPECT_EQ(a.owner_epoch, 2);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_session"), 2);
  EXPECT_THAT(env.rows("SELECT turn_ordinal FROM acl_turn WHERE session_id = '" + a.session_id +
                       "' ORDER BY turn_ordinal"),
              ElementsAre("1", "2"));
  // The c2 turn gets 3 and not 1, because the queue is shared between conversations.
  EXPECT_THAT(env.rows("SELECT queue_order FROM acl_execution ORDER BY queue_order"), ElementsAre("1", "2", "3"));
  EXPECT_EQ(env.one("SELECT reason || '|' || state FROM acl_run_attempt WHERE run_attempt_id = '" +
                    a.run_attempt_id + "'"), "INITIAL|CREATED");
  // Once nothing waits, numbering starts at 1 again.
  for (const auto& t : {a, b, other})
    ASSERT_OK(agent::ledger_bind_driver_run(env.store, t.run_attempt_id, "r" + t.run_attempt_id, "1", kDigest));
  // Binding a run clears the execution's queue_order to NULL, so after the three binds no number
  // is in use and the next turn gets 1 again. A queue_order is therefore a position among the
  // waiting executions, not a lasting identifier.
  auto d = env.open_turn("c3");
  EXPECT_EQ(env.one("SELECT queue_order FROM acl_execution WHERE execution_id = '" + d.execution_id + "'"), "1");
}

TEST(AgentLedgerTurns, OpenTurnUnderAStaleEpochCreatesNothing) {
  LedgerEnv env;
  env.conversation("c1");
  auto tx = agent::LedgerTx::begin(env.store);
  ASSERT_OK(tx);
  // Epoch 1 is one behind the current epoch 2. The error text carries both values, so a caller can
  // see which side is old.
  auto t = agent::ledger_open_turn(tx->sql(), "c1", "m1", test_driver(), 1);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "STALE_RUNTIME:expected=KESTRUM2@1,current=KESTRUM2@2");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_session"), 0);
}

// A bind moves the attempt, its execution and its turn to RUNNING together. Repeating it with the
// same run id succeeds without writing, and the other attempts to bind are refused with an error
// that tells the reason.
TEST(AgentLedgerTurns, BindIsIdempotentAndRefusesEverythingElse) {
  LedgerEnv env;
  auto t = env.open_turn();
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, t.run_attempt_id, "run-1", "1", kDigest));
  // The chain reads attempt, execution, turn. A freshly opened turn reads CREATED|QUEUED|CREATED,
  // so the middle field is the execution.
  EXPECT_EQ(env.chain(t), "RUNNING|RUNNING|RUNNING");
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, t.run_attempt_id, "run-1", "1", kDigest));
  // The revision is still 1 and there is one mapping row after two identical binds, so the repeat
  // left both tables as they were.
  EXPECT_EQ(env.one("SELECT revision FROM acl_execution"), "1");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_driver_mapping WHERE driver_kind = 'run'"), 1);
  EXPECT_EQ(env.one("SELECT queue_order FROM acl_execution"), "NULL");

  // These three turns supply the states for the table below: one still waiting, one written off as
  // unbound, and one cancelled.
  auto other = env.open_turn();
  auto unknown = env.open_turn();
  // Passing an execution id limits the reaping to that execution. The turn in other is just as
  // unbound, and it must stay queued for the last row of the table.
  ASSERT_OK(agent::ledger_reap_unbound_attempts(env.store, unknown.execution_id));
  auto cancelled = env.open_turn();
  ASSERT_OK(agent::ledger_cancel_execution(env.store, cancelled.execution_id, {}));
  // The first row is an attempt that already has a different run. The next three fail alike,
  // because the update finds no attempt in a bindable state, whether the id is unknown, written
  // off or cancelled. In the last row the attempt could be bound, but run-1 belongs to t, so the
  // UNIQUE constraint on driver_run_id refuses it and the database's own text comes back.
  struct Case {
    std::string attempt, run, error;
  } cases[] = {
      {t.run_attempt_id, "run-2", "DRIVER_RUN_ALREADY_BOUND"},
      {"no-such-attempt", "run-3", "RUN_ATTEMPT_BIND_CONFLICT:affected_rows=0"},
      {unknown.run_attempt_id, "run-4", "RUN_ATTEMPT_BIND_CONFLICT:affected_rows=0"},
      {cancelled.run_attempt_id, "run-5", "RUN_ATTEMPT_BIND_CONFLICT:affected_rows=0"},
      {other.run_attempt_id, "run-1", "UNIQUE constraint failed: acl_run_attempt.driver_run_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = agent::ledger_bind_driver_run(env.store, c.attempt, c.run, "1", kDigest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The refused bind to run-1 must not take the turn out of the queue, so that it can still be
  // bound to another run.
  EXPECT_EQ(env.chain(other), "CREATED|QUEUED|CREATED");
  EXPECT_EQ(env.chain(cancelled), "CANCELLED|CANCELLED|CANCELLED");
}

// A bind changes several rows, and a refusal at the execution must also undo what was done to the
// attempt.
TEST(AgentLedgerTurns, BindOfAnExecutionThatLeftTheQueueRollsBackWhole) {
  LedgerEnv env;
  auto t = env.open_turn();
  // An execution failed while its attempt stayed unbound (written directly: no operation leaves this).
  env.exec("UPDATE acl_execution SET state = 'FAILED'");
  // The attempt is still CREATED and would accept the run, so the refusal can only come from the
  // execution, which is no longer QUEUED. That is why the error names the execution start and not
  // the attempt bind.
  auto r = agent::ledger_bind_driver_run(env.store, t.run_attempt_id, "run-1", "1", kDigest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "EXECUTION_START_CONFLICT:affected_rows=0");
  // If the attempt kept run-1 here, it would be tied to a run whose execution never started.
  EXPECT_EQ(env.one("SELECT state || '|' || IFNULL(driver_run_id, 'NULL') FROM acl_run_attempt"), "CREATED|NULL");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_driver_mapping"), 0);
}

// Both results take the same path: the flag only selects COMPLETED or FAILED as the final state
// for all three rows.
TEST(AgentLedgerTurns, FinishMovesTheChainOnceOnly) {
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    LedgerEnv env;
    auto t = env.running_turn();
    ASSERT_OK(agent::ledger_finish_run(env.store, t.run_attempt_id, ok));
    const std::string s = ok ? "COMPLETED" : "FAILED";
    EXPECT_EQ(env.chain(t), s + "|" + s + "|" + s);
    // The finish applies only to an attempt that has not ended yet, so a repeat matches no row.
    // Unlike a repeated bind, it is reported as a conflict even when the result is the same.
    auto again = agent::ledger_finish_run(env.store, t.run_attempt_id, ok);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "RUN_ATTEMPT_FINISH_CONFLICT:affected_rows=0");
    // An unknown attempt gives the missing-row text instead of the conflict, so callers can tell a
    // wrong id from a finish that came too late.
    EXPECT_EQ(agent::ledger_finish_run(env.store, "nope", ok).error(), base::sql::kMissingRowText);
    // The refused calls must also leave the ledger consistent, so the invariants are checked after
    // them.
    EXPECT_THAT(ledger_invariant_violations(env.conn()), ElementsAre());
  }
}

// Blocking fails a turn whose input has not reached the model. The boolean tells whether this call
// did it; false means that the turn was left as it was, which is not an error.
TEST(AgentLedgerTurns, BlockBeforeDispatch) {
  LedgerEnv env;
  auto t = env.open_turn();
  auto blocked = agent::ledger_block_turn_before_dispatch(env.store, t.execution_id, "STAGING_FAILED", "盘满");
  ASSERT_OK(blocked);
  EXPECT_TRUE(*blocked);
  EXPECT_EQ(env.chain(t), "FAILED|FAILED|FAILED");
  // The comparison with ref_id yields 1 when the receipt points at the execution. The anchor 10
  // comes from the turn's input message, which is why the orphan turn at the end, having no such
  // message, gets 0.
  EXPECT_EQ(env.one("SELECT kind, ref_id = '" + t.execution_id + "', anchor_seq, detail FROM receipt_event"),
            "TURN_BLOCKED_BEFORE_DISPATCH|1|10|{\"code\":\"STAGING_FAILED\",\"executionId\":\"" + t.execution_id +
                "\",\"message\":\"盘满\"}");
  // The execution has already failed, so the second call returns false and adds no second receipt.
  // Callers may repeat the block without checking first.
  auto again = agent::ledger_block_turn_before_dispatch(env.store, t.execution_id, "X", "y");
  ASSERT_OK(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt_event"), 1);

  // A call that went out keeps the turn; one that never left does not; a bound attempt is left alone.
  auto running = env.running_turn("c2");
  auto call = agent::ledger_model_call_begin(env.store, running.execution_id, running.run_attempt_id, parse("{}"));
  ASSERT_OK(call);
  ASSERT_OK(agent::ledger_model_call_dispatch(env.store, call->logical_call_id, parse("{}")));
  // DefinitelyNotSent settles that the request never reached the model, even though the call had
  // been dispatched. The turn may therefore still be blocked.
  ASSERT_OK(agent::ledger_model_call_finish(env.store, call->request_id, 1,
                                            {std::nullopt, std::nullopt, std::nullopt, 0, false, false,
                                             agent::ModelAttemptOutcome::DefinitelyNotSent}));
  auto with_retryable = agent::ledger_block_turn_before_dispatch(env.store, running.execution_id, "X", "y");
  ASSERT_OK(with_retryable);
  EXPECT_TRUE(*with_retryable);
  // The execution and the turn fail while the attempt stays RUNNING, because it is bound to a
  // driver run that has its own end.
  EXPECT_EQ(env.chain(running), "RUNNING|FAILED|FAILED");

  auto sent = env.running_turn("c3");
  // This call is only begun, with no dispatch and no outcome. That already keeps the turn: as long
  // as a call is open, the block returns false and changes nothing.
  ASSERT_OK(agent::ledger_model_call_begin(env.store, sent.execution_id, sent.run_attempt_id, parse("{}")));
  auto with_new = agent::ledger_block_turn_before_dispatch(env.store, sent.execution_id, "X", "y");
  ASSERT_OK(with_new);
  EXPECT_FALSE(*with_new);
  EXPECT_EQ(env.chain(sent), "RUNNING|RUNNING|RUNNING");

  // Without the input message the receipt is anchored at 0.
  env.exec("INSERT INTO acl_session VALUES ('s-orphan', 'c-orphan', 'ACTIVE', 0, 0)");
  // The input message id names no row, which cannot be reached through env.open_turn, so the rows
  // are inserted by hand. Their states match those of a freshly opened turn, so the block accepts
  // it.
  env.exec("INSERT INTO acl_turn VALUES ('t-orphan', 's-orphan', 1, 'missing-message', 'CREATED', 0, 0)");
  env.exec("INSERT INTO acl_execution (execution_id, turn_id, driver_kind, driver_version, driver_digest, owner_epoch, "
           "state, created_at, updated_at) VALUES ('e-orphan', 't-orphan', 'kestrum2', '1', '" + kDigest +
           "', 2, 'QUEUED', 0, 0)");
  env.exec("INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, state, started_at) "
           "VALUES ('a-orphan', 'e-orphan', 1, 'INITIAL', 'CREATED', 0)");
  ASSERT_OK(agent::ledger_block_turn_before_dispatch(env.store, "e-orphan", "X", "y"));
  EXPECT_EQ(env.one("SELECT anchor_seq FROM receipt_event WHERE ref_id = 'e-orphan'"), "0");
}

// The busy check decides whether a conversation is held by an execution. It can also write: a lost
// execution is released during the check itself.
TEST(AgentLedgerTurns, BusyCheckReleasesLostUnknownExecutionsOnly) {
  LedgerEnv env;
  // Written off before dispatch: released lazily at the first busy check, but still cancellable.
  auto unbound = env.open_turn("c1");
  // With no execution id the reaping is not limited to one execution.
  ASSERT_OK(agent::ledger_reap_unbound_attempts(env.store, std::nullopt));
  auto busy = agent::ledger_conversation_busy_execution(env.conn(), "c1");
  ASSERT_OK(busy);
  EXPECT_EQ(*busy, std::nullopt);
  // The release row is written by the busy check above, and its reason records that this happened
  // lazily.
  EXPECT_EQ(env.one("SELECT reason FROM acl_admission_release"), "DRIVER_RUN_NOT_FOUND_LAZY");
  // The release only frees the conversation. The execution still counts as live here, so a later
  // cancel can find it.
  auto latest = agent::ledger_latest_live_execution(env.store, "c1");
  ASSERT_OK(latest);
  EXPECT_EQ(*latest, unbound.execution_id);

  // Bound and "UNKNOWN" without a cursor that says missing: stays busy.
  auto bound = env.running_turn("c2");
  env.exec("UPDATE acl_run_attempt SET state = 'UNKNOWN' WHERE run_attempt_id = '" + bound.run_attempt_id + "'");
  env.exec("UPDATE acl_execution SET state = 'UNKNOWN' WHERE execution_id = '" + bound.execution_id + "'");
  // This attempt has a driver run that may still be working, so the UNKNOWN state alone is not
  // enough to free the conversation.
  auto still = agent::ledger_conversation_busy_execution(env.conn(), "c2");
  ASSERT_OK(still);
  EXPECT_EQ(*still, bound.execution_id);
  // A queued turn keeps its conversation busy.
  auto queued = env.open_turn("c3");
  EXPECT_EQ(*agent::ledger_conversation_busy_execution(env.conn(), "c3"), queued.execution_id);
  EXPECT_EQ(*agent::ledger_conversation_busy_execution(env.conn(), "nobody"), std::nullopt);
}

// A session keeps one thread, with the version it was bound under, and a thread belongs to one
// session.
TEST(AgentLedgerMappings, ThreadAndCheckpointBindings) {
  LedgerEnv env;
  auto t = env.open_turn("c1");
  auto u = env.open_turn("c2");
  ASSERT_OK(agent::ledger_bind_session_thread(env.store, t.session_id, "th1", "1", kDigest));
  ASSERT_OK(agent::ledger_bind_session_thread(env.store, t.session_id, "th1", "1", kDigest));
  // In the first two rows the session already has a mapping, and a different thread or version
  // conflicts with it. In the third row u has no mapping, so the insert is tried and the unique
  // pair of kind and id refuses th1, which t holds.
  struct Case {
    std::string session, thread, version, error;
  } cases[] = {
      {t.session_id, "th2", "1", "DRIVER_MAPPING_CONFLICT"},
      {t.session_id, "th1", "2", "DRIVER_MAPPING_CONFLICT"},
      {u.session_id, "th1", "1",
       "DRIVER_MAPPING_INSERT_FAILED:UNIQUE constraint failed: acl_driver_mapping.driver_kind, acl_driver_mapping.driver_id"},
      {"no-session", "th9", "1", "ACL_SESSION_NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = agent::ledger_bind_session_thread(env.store, c.session, c.thread, c.version, kDigest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_driver_mapping"), 1);
  EXPECT_EQ(agent::ledger_bind_attempt_checkpoint(env.store, "nope", "ck", "1", kDigest).error(),
            "ACL_RUN_ATTEMPT_NOT_FOUND");
  ASSERT_OK(agent::ledger_bind_attempt_checkpoint(env.store, t.run_attempt_id, "ck", "1", kDigest));

  EXPECT_EQ(*agent::ledger_session_thread_id(env.store, t.session_id), "th1");
  // Having no thread yet, or no session yet, is a normal state and gives an empty value. An
  // unknown attempt or execution id, further down, is an error with the missing-row text.
  EXPECT_EQ(*agent::ledger_session_thread_id(env.store, u.session_id), std::nullopt);
  EXPECT_EQ(*agent::ledger_session_of_conversation(env.store, "c2"), u.session_id);
  EXPECT_EQ(*agent::ledger_session_of_conversation(env.store, "none"), std::nullopt);
  auto ac = agent::ledger_attempt_conversation(env.store, t.run_attempt_id);
  ASSERT_OK(ac);
  EXPECT_EQ(ac->first, "c1");
  EXPECT_EQ(ac->second, 1);
  EXPECT_EQ(agent::ledger_attempt_conversation(env.store, "nope").error(), base::sql::kMissingRowText);
  EXPECT_EQ(*agent::ledger_execution_conversation(env.store, u.execution_id), "c2");
  EXPECT_EQ(agent::ledger_execution_conversation(env.store, "nope").error(), base::sql::kMissingRowText);
}

TEST(AgentLedgerMappings, DriverContextFindsBoundAttemptsOnly) {
  LedgerEnv env;
  auto t = env.open_turn();
  ASSERT_OK(agent::ledger_bind_session_thread(env.store, t.session_id, "th1", "1", kDigest));
  // The session has its thread, but the attempt has no driver run yet. A context needs both, so
  // the lookup fails even with the right attempt id.
  auto by_attempt = agent::ledger_driver_context_find(env.conn(), agent::DriverContextSelector::ByRunAttempt,
                                                      t.run_attempt_id);
  ASSERT_FALSE(by_attempt.ok());
  EXPECT_EQ(by_attempt.error(), "DRIVER_CONTEXT_NOT_FOUND:" + std::string(base::sql::kMissingRowText));
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, t.run_attempt_id, "run-1", "1", kDigest));
  // A newer attempt that is not bound yet is skipped by the latest-bound selector.
  env.exec("INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, state, started_at, resume_of) "
           "VALUES ('a2', '" + t.execution_id + "', 2, 'PERMISSION_RESUME', 'CREATED', 1, '" + t.run_attempt_id + "')");
  // The execution now has attempt 1, bound to run-1, and attempt 2, with no run. Picking simply
  // the highest number would return a2.
  auto latest = agent::ledger_driver_context_find(env.conn(), agent::DriverContextSelector::LatestBoundOfExecution,
                                                  t.execution_id);
  ASSERT_OK(latest);
  EXPECT_EQ(latest->run_attempt_id, t.run_attempt_id);
  EXPECT_EQ(latest->thread_id, "th1");
  EXPECT_EQ(latest->driver_run_id, "run-1");
  EXPECT_EQ(latest->session_id, t.session_id);
  EXPECT_EQ(latest->state, agent::AttemptState::Running);
  // The inserted attempt a2 has resume_of set, so an empty value confirms that the fields come
  // from the first attempt.
  EXPECT_EQ(latest->resume_of, std::nullopt);
}

}  // namespace
}  // namespace linvo::app::testing
