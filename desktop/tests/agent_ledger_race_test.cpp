// Races and faults across two processes on one "agent.sqlite". The test binary runs itself a
// second time in a helper mode (AgentLedgerPeer.Serve with LINVO_LEDGER_PEER set): the helper
// reads one step per line on its standard input, runs it against the file it was pointed at and
// answers on its standard output with a line that begins "@@". Every scenario ends with the
// invariant checker.
//
// LINVO_LEDGER_RACE_ROUNDS sets how often each race is run (3 by default; the "long" label runs
// many more).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/src/agent/ledger/billing.hpp"
#include "desktop/src/agent/ledger/cancel.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/permission/decision.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/tests/peer_process.hpp"

namespace linvo::app::testing {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;

// The presence of this variable turns the Serve test into the helper loop. Its value isn't looked
// at there.
constexpr const char* kLedgerPeerEnv = "LINVO_LEDGER_PEER";

// Falls back to 3 when the variable is unset, zero, negative or not a number, since atoi gives 0
// for text without leading digits. A value of "50" gives 50 rounds.
int ledger_rounds() {
  const char* v = std::getenv("LINVO_LEDGER_RACE_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}

// Both processes describe their results in this one form, "ok" or "err" plus the error text, so a
// test can compare the two sides as plain strings.
std::string answer(const base::Result<void>& r) { return r.ok() ? "ok" : "err " + r.error(); }
// The value is built by the caller before the result is checked here, so callers test r.ok()
// before they read from the result.
template <class T>
std::string answer(const base::Result<T>& r, const std::string& value) {
  return r.ok() ? "ok " + value : "err " + r.error();
}

// Reports a usage of 1, 1, 1. The competing settlement in the race below uses 2, 2, 2, so the
// stored numbers show which of the two was written.
const agent::ModelAttemptFinish kCompleteWithUsage{agent::records::ModelUsage{1, 1, 1}, std::nullopt, std::nullopt, 10, true, true,
                                                   agent::ModelAttemptOutcome::ResponseComplete};

// ---- the helper process ----

std::string serve_step(agent::RuntimeStore& store, const std::string& line) {
  std::istringstream in(line);
  std::string op;
  in >> op;
  // Moves the helper to another ledger file. The races use a fresh file for each round but keep
  // one helper process, so this step has to come first in every round.
  if (op == "db") {
    std::string path;
    in >> path;
    store = agent::RuntimeStore{path};
    return "ok";
  }
  if (op == "finish") {
    std::string a;
    in >> a;
    return answer(agent::ledger_finish_run(store, a, true));
  }
  if (op == "cancel") {
    std::string e;
    in >> e;
    auto r = agent::ledger_cancel_execution(store, e, {});
    return answer(r, r.ok() ? std::to_string(*r) : "");
  }
  if (op == "bind") {
    std::string a, run;
    in >> a >> run;
    return answer(agent::ledger_bind_driver_run(store, a, run, "1.0.0", kDigest));
  }
  if (op == "claim") {
    std::string b;
    in >> b;
    auto r = agent::ledger_claim_permission_resume(store, b);
    // A claim that finds nothing to take is a success and answers "ok none"; the winner answers
    // with the id of the new attempt.
    return answer(r, r.ok() && *r ? (*r)->resume_run_attempt_id : "none");
  }
  if (op == "decide") {
    std::string b;
    in >> b;
    auto r = agent::permission::batch_decide(store, "c1", b, 0, 2, {{0, {agent::records::PermissionApprove{}}}});
    return r.ok() ? std::string("ok") : "err " + r.error();
  }
  // Reserves n calls in a row, with bodies that differ in i, and answers with their ordinals, such
  // as "ok 1,3,4". The first failure ends the step with an error, and the ordinals gathered so far
  // are dropped.
  if (op == "begins") {
    std::string e, a, tag;
    int n = 0;
    in >> e >> a >> n >> tag;
    std::string ordinals;
    for (int i = 0; i < n; ++i) {
      nlohmann::json body{{"tag", tag}, {"i", i}};
      auto r = agent::ledger_model_call_begin(store, e, a, body);
      if (!r) return "err " + r.error();
      ordinals += (ordinals.empty() ? "" : ",") + std::to_string(r->call_ordinal);
    }
    return "ok " + ordinals;
  }
  if (op == "callfinish") {
    std::string request;
    in >> request;
    auto r = agent::ledger_model_call_finish(store, request, 1, kCompleteWithUsage);
    return answer(r, r.ok() ? r->state : "");
  }
  // Both steps keep a write transaction open for the given time. "hold" makes other writers wait,
  // and "dirty" leaves unfinished work for a kill to interrupt.
  if (op == "hold" || op == "dirty") {
    int ms = 0;
    in >> ms;
    auto tx = agent::LedgerTx::begin(store);
    if (!tx) return "err " + tx.error();
    if (op == "dirty") {
      // Half of a conversation's work, never committed: the process dies inside the transaction.
      for (int i = 0; i < 20; ++i) {
        auto t = agent::ledger_open_turn(tx->sql(), "dirty", "dm" + std::to_string(i), test_driver(), 2);
        if (!t) return "err " + t.error();
      }
    } else {
      auto w = base::sql::exec(tx->sql(), "UPDATE conversation SET title = 'held'");
      if (!w) return "err " + w.error();
    }
    // Tells the test that the writes are done and the lock is held, before the sleep starts.
    // std::endl flushes the line; left in the buffer it wouldn't reach the test until after the
    // sleep.
    std::cout << "@@held" << std::endl;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "ok released";  // the transaction rolls back here
  }
  return "err unknown step " + op;
}

// In an ordinary run this test skips itself. As the helper it answers steps until it reads "quit"
// or its input closes, so it also ends when the parent goes away.
TEST(AgentLedgerPeer, Serve) {
  if (std::getenv(kLedgerPeerEnv) == nullptr) GTEST_SKIP() << "helper mode of the cross-process ledger tests";
  agent::RuntimeStore store;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    // A "hold" step therefore gives two answers, "held" and later "ok released", and the test has
    // to read both to stay in step with the helper.
    const std::string result = serve_step(store, line);  // may write a line of its own first
    std::cout << "@@" << result << std::endl;
  }
}

// ---- the test side ----

struct LedgerPeer : PeerProcess {
  LedgerPeer() : PeerProcess(kLedgerPeerEnv, "AgentLedgerPeer.Serve") {}
};

// One round of a race: the helper's step is sent, then the local step runs at once.
struct Outcome {
  // The answers of the two sides, in the form that answer() produces.
  std::string peer, local;
};
// Sending doesn't wait, so the helper's step and the local one overlap and either may reach the
// database first. The tests must accept both orders.
template <class Local>
Outcome race(LedgerPeer& peer, const std::string& step, Local&& local) {
  peer.send(step);
  // The local step has to finish before the reply is read. Waiting for the reply first would run
  // the two steps one after the other and leave no race.
  std::string mine = local();
  return {peer.reply(), mine};
}

// The checker returns a list of broken rules, so an empty list means the ledger is consistent.
void expect_sound(LedgerEnv& env) { EXPECT_THAT(ledger_invariant_violations(env.conn()), ElementsAre()); }

// Finish and cancel both need an attempt that hasn't ended, so the second one to arrive changes no
// row and gets a conflict. The three states must all come from the winner, with no mixture of
// COMPLETED and CANCELLED.
TEST(AgentLedgerRace, FinishAgainstCancelHasOneWinner) {
  LedgerPeer peer;
  for (int i = 0; i < ledger_rounds(); ++i) {
    LedgerEnv env;
    ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
    auto t = env.running_turn();
    // The "0" is a fixed text passed by the test, so "ok 0" on the local side says that the cancel
    // succeeded and nothing about its count.
    auto o = race(peer, "finish " + t.run_attempt_id,
                  [&] { return answer(agent::ledger_cancel_execution(env.store, t.execution_id, {}), "0"); });
    SCOPED_TRACE(o.peer + " / " + o.local);
    if (o.peer == "ok") {
      EXPECT_EQ(o.local, "err RUN_ATTEMPT_CANCEL_CONFLICT:affected_rows=0");
      EXPECT_EQ(env.chain(t), "COMPLETED|COMPLETED|COMPLETED");
    } else {
      EXPECT_EQ(o.peer, "err RUN_ATTEMPT_FINISH_CONFLICT:affected_rows=0");
      EXPECT_EQ(o.local, "ok 0");
      EXPECT_EQ(env.chain(t), "CANCELLED|CANCELLED|CANCELLED");
    }
    expect_sound(env);
  }
}

// These two steps don't exclude each other in both orders: a cancel can follow a bind, but a bind
// can't follow a cancel.
TEST(AgentLedgerRace, BindAgainstCancelEndsCancelled) {
  LedgerPeer peer;
  for (int i = 0; i < ledger_rounds(); ++i) {
    LedgerEnv env;
    ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
    auto t = env.open_turn();
    auto o = race(peer, "bind " + t.run_attempt_id + " run-x",
                  [&] { return answer(agent::ledger_cancel_execution(env.store, t.execution_id, {}), "0"); });
    SCOPED_TRACE(o.peer + " / " + o.local);
    // The cancel always lands; a bind that came second changes no row.
    EXPECT_EQ(o.local, "ok 0");
    EXPECT_EQ(env.chain(t), "CANCELLED|CANCELLED|CANCELLED");
    // The run id shows which order took place. A bind that came first leaves "run-x" on the
    // cancelled attempt; one that came second leaves the column null.
    const std::string bound = env.one("SELECT IFNULL(driver_run_id, 'NULL') FROM acl_run_attempt");
    if (o.peer == "ok") {
      EXPECT_EQ(bound, "run-x");
    } else {
      EXPECT_EQ(o.peer, "err RUN_ATTEMPT_BIND_CONFLICT:affected_rows=0");
      EXPECT_EQ(bound, "NULL");
    }
    expect_sound(env);
  }
}

// Both processes try to take the same decided batch. One gets the new attempt, and the other finds
// the outbox entry already taken, which is no error.
TEST(AgentLedgerRace, TwoClaimsOfOneBatchHaveOneWinner) {
  LedgerPeer peer;
  for (int i = 0; i < ledger_rounds(); ++i) {
    LedgerEnv env;
    ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
    auto t = env.running_turn();
    ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash"})));
    ASSERT_OK(agent::permission::batch_decide(env.store, "c1", "b1", 0, 2, {{0, {agent::records::PermissionApprove{}}}}));
    auto o = race(peer, "claim b1", [&] {
      auto r = agent::ledger_claim_permission_resume(env.store, std::string("b1"));
      return answer(r, r.ok() && *r ? (*r)->resume_run_attempt_id : "none");
    });
    SCOPED_TRACE(o.peer + " / " + o.local);
    // Adds two comparisons, each 0 or 1, so the sum is 1 when exactly one side came away empty.
    // The count of resume attempts below then confirms that the other side did create one.
    EXPECT_EQ((o.peer == "ok none") + (o.local == "ok none"), 1);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_run_attempt WHERE reason = 'PERMISSION_RESUME'"), 1);
    EXPECT_EQ(env.state("permission_batch", "batch_id", "b1"), "CLAIMED");
    expect_sound(env);
  }
}

TEST(AgentLedgerRace, DecisionAgainstExpiryHasOneWinner) {
  LedgerPeer peer;
  for (int i = 0; i < ledger_rounds(); ++i) {
    LedgerEnv env;
    ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
    auto t = env.running_turn();
    auto req = env.batch_request(t, "b1", {"bash"});
    // A deadline of 1 millisecond after the epoch has passed before the race begins, so the
    // decision is late in either order.
    req.expires_at = 1;
    ASSERT_OK(agent::ledger_request_permission_batch(env.store, req));
    auto o = race(peer, "decide b1", [&] {
      return answer(agent::ledger_write(env.store, [](base::SqliteConnection& c) {
        return agent::permission_batch_expire(c, "b1", agent::agent_now_unix_ms());
      }));
    });
    SCOPED_TRACE(o.peer + " / " + o.local);
    // The answer comes after the deadline: whoever runs first expires the batch, and the
    // decision never lands.
    if (o.local == "ok") {
      // The local expiry came first and raised the revision to 1, while the helper's decision
      // still expects 0.
      EXPECT_EQ(o.peer, "err PERMISSION_BATCH_STALE_REVISION:expected=0,current=1");
    } else {
      // The decision came first, found the deadline passed and expired the batch itself. That
      // change is kept although the call reports an error, so the local expiry no longer finds a
      // pending batch.
      EXPECT_EQ(o.peer, "err PERMISSION_BATCH_EXPIRED");
      EXPECT_EQ(o.local, "err PERMISSION_BATCH_EXPIRE_CONFLICT");
    }
    EXPECT_EQ(env.one("SELECT decision_json FROM permission_item"), R"({"type":"reject","message":"PERMISSION_EXPIRED"})");
    EXPECT_EQ(env.one("SELECT state, revision FROM permission_batch"), "READY|1");
    // Whichever side did the expiry, there is one entry to resume from, not one from each side.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_resume_outbox"), 1);
    expect_sound(env);
  }
}

// A call is recognised by its body: the second begin with the same body gets the call that the
// first one reserved. Both sides answer ordinal 1 and one row exists.
TEST(AgentLedgerRace, TwoBeginsWithOneBodyReserveOneCall) {
  LedgerPeer peer;
  for (int i = 0; i < ledger_rounds(); ++i) {
    LedgerEnv env;
    ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
    auto t = env.running_turn();
    auto o = race(peer, "begins " + t.execution_id + " " + t.run_attempt_id + " 1 same", [&] {
      // This body must equal the one the helper builds for tag "same" and i = 0; any difference
      // would reserve a second call.
      auto r = agent::ledger_model_call_begin(env.store, t.execution_id, t.run_attempt_id,
                                              nlohmann::json{{"tag", "same"}, {"i", 0}});
      return answer(r, r.ok() ? std::to_string(r->call_ordinal) : "");
    });
    SCOPED_TRACE(o.peer + " / " + o.local);
    EXPECT_EQ(o.peer, "ok 1");
    EXPECT_EQ(o.local, "ok 1");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM logical_model_call"), 1);
    expect_sound(env);
  }
}

// The tags "peer" and "local" make every body different, so each begin must reserve a call of its
// own. With 3 rounds each side makes 30 calls, and together they must receive the ordinals 1 to
// 60.
TEST(AgentLedgerRace, ManyBeginsFromBothSidesGetGapFreeOrdinals) {
  LedgerPeer peer;
  const int per_side = 10 * ledger_rounds();
  LedgerEnv env;
  ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
  auto t = env.running_turn();
  auto o = race(peer, "begins " + t.execution_id + " " + t.run_attempt_id + " " + std::to_string(per_side) + " peer",
                [&] {
                  std::string ordinals;
                  for (int i = 0; i < per_side; ++i) {
                    auto r = agent::ledger_model_call_begin(env.store, t.execution_id, t.run_attempt_id,
                                                            nlohmann::json{{"tag", "local"}, {"i", i}});
                    if (!r) return "err " + r.error();
                    ordinals += (ordinals.empty() ? "" : ",") + std::to_string(r->call_ordinal);
                  }
                  return "ok " + ordinals;
                });
  ASSERT_EQ(o.peer.rfind("ok ", 0), 0u) << o.peer;
  ASSERT_EQ(o.local.rfind("ok ", 0), 0u) << o.local;
  // Ordinals from both sides go into one set, where a failed insert reveals a duplicate. With 60
  // distinct values, a smallest of 1 and a largest of 60, there is no room for a gap.
  std::set<int> all;
  for (const auto* side : {&o.peer, &o.local}) {
    // Skips the three characters of "ok " so that the list of numbers remains.
    std::istringstream in(side->substr(3));
    std::string n;
    while (std::getline(in, n, ',')) EXPECT_TRUE(all.insert(std::stoi(n)).second) << "ordinal " << n << " twice";
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(2 * per_side));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 2 * per_side);
  expect_sound(env);
}

// The regular finish must succeed in both orders, and the late settlement must lose in both. It is
// meant for calls that are no longer in flight, so it can't replace a finish that is still on its
// way.
TEST(AgentLedgerRace, FinishAgainstLateSettlementSettlesOnce) {
  LedgerPeer peer;
  for (int i = 0; i < ledger_rounds(); ++i) {
    LedgerEnv env;
    ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
    auto t = env.running_turn();
    auto call = agent::ledger_model_call_begin(env.store, t.execution_id, t.run_attempt_id, parse("{}"));
    ASSERT_OK(call);
    // The call has to be dispatched before the race, as DISPATCHING is the state that blocks the
    // late settlement.
    ASSERT_OK(agent::ledger_model_call_dispatch(env.store, call->logical_call_id, parse("{}")));
    auto o = race(peer, "callfinish " + call->request_id, [&] {
      auto r = agent::ledger_late_settlement(env.store, call->request_id, {2, 2, 2}, std::nullopt);
      return answer(r, r.ok() ? r->state : "");
    });
    SCOPED_TRACE(o.peer + " / " + o.local);
    EXPECT_EQ(o.peer, "ok SETTLED");
    // The first error appears when the settlement runs before the finish. The second appears when
    // it runs after it, because its usage of 2, 2, 2 disagrees with the stored 1, 1, 1.
    EXPECT_THAT(o.local, AnyOf(Eq("err MODEL_CALL_LATE_SETTLEMENT_BLOCKED:" + call->request_id + ":DISPATCHING:DISPATCHING"),
                               Eq("err MODEL_CALL_USAGE_CONFLICT:" + call->request_id)));
    EXPECT_EQ(env.one("SELECT usage_json FROM logical_model_call"),
              R"({"uncached_input_tokens":1,"cached_input_tokens":1,"output_tokens":1})");
    expect_sound(env);
  }
}

// The helper writes 20 turns inside one transaction and is killed before it commits. SQLite drops
// the uncommitted work, so the turn opened beforehand is the only one left.
TEST(AgentLedgerFault, ProcessKilledInsideATransactionLeavesNothing) {
  LedgerEnv env;
  auto before = env.open_turn();
  {
    LedgerPeer peer;
    ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
    // The pause of 60000 ms is far longer than the test needs, so the kill arrives while the
    // transaction is still open.
    peer.send("dirty 60000");
    // Waiting for "held" makes sure that all 20 turns have been written before the process is
    // killed.
    ASSERT_EQ(peer.reply(), "held");
    peer.kill();
  }
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_turn"), 1);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_session WHERE conversation_id = 'dirty'"), 0);
  EXPECT_EQ(env.one("PRAGMA integrity_check"), "ok");
  // The lock died with the process: the next writer goes straight through.
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, before.run_attempt_id, "run-1", "1.0.0", kDigest));
  expect_sound(env);
}

// A writer that can't get the lock in time must fail with an error and change nothing. Once the
// lock is free, the very same call succeeds.
TEST(AgentLedgerFault, LockHeldPastTheBusyTimeOutFailsCleanly) {
  LedgerEnv env;
  env.conversation("c1");
  LedgerPeer peer;
  ASSERT_EQ(peer.ask("db " + env.db.path.string()), "ok");
  peer.send("hold 6000");  // past the 5000 ms busy time-out, with a margin for a loaded machine
  ASSERT_EQ(peer.reply(), "held");
  auto r = agent::ledger_set_admission(env.store, agent::RuntimeOwner::Kestrum2, 2, agent::RuntimeAdmission::Active,
                                       agent::RuntimeAdmission::Closed);
  ASSERT_FALSE(r.ok());
  // This is SQLite's own message for a busy database, passed on unchanged.
  EXPECT_EQ(r.error(), "database is locked");
  // Waits until the helper has rolled back. Without this the checks and the second attempt below
  // could run while the lock is still held.
  EXPECT_EQ(peer.reply(), "ok released");
  EXPECT_EQ(env.one("SELECT admission FROM agent_runtime_control"), "ACTIVE");
  // The title "held" was written in the helper's transaction and has gone with the rollback.
  EXPECT_EQ(env.one("SELECT title FROM conversation"), "t");
  ASSERT_OK(agent::ledger_set_admission(env.store, agent::RuntimeOwner::Kestrum2, 2, agent::RuntimeAdmission::Active,
                                        agent::RuntimeAdmission::Closed));
  expect_sound(env);
}

}  // namespace
}  // namespace linvo::app::testing
