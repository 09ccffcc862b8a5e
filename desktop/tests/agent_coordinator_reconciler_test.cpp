// The reconciler: operations left uncertain are committed from their library's ledger, fenced
// and aborted, deferred with backoff or escalated, each settled once and never written twice.
#include "desktop/src/agent/coordinator/reconciler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/coordinator/execution.hpp"
#include "desktop/src/agent/store/library_writes.hpp"
#include "desktop/tests/support/commit_operation_fixture.hpp"

namespace linvo::app::testing {
namespace {

namespace co = agent::coordinator;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

struct ReconcileEnv : CommitOperationFixture {
  ReconcileEnv() { EXPECT_TRUE(prepare_terms()); }

  const agent::store::CommitPlanSummary& plan() const { return plans.at(0); }

  // An operation of the plan in `state` ("PREPARED" stays as granted), with PENDING work that is
  // due now and `attempts` earlier deferrals; no work row for a PREPARED one unless asked.
  std::string op_in(const std::string& state, std::int64_t attempts = 0, bool with_work = true,
                    const std::string& plan_id = "") {
    const std::string op = plan_id.empty() ? grant_first() : grant(plan_id, "h");
    if (state != "PREPARED") exec("UPDATE operation SET state = '" + state + "' WHERE operation_id = '" + op + "'");
    if (with_work)
      exec("INSERT INTO reconcile_work (operation_id, due_at, created_at, attempts, state) VALUES ('" + op +
           "', 0, 0, " + std::to_string(attempts) + ", 'PENDING')");
    return op;
  }

  // The library write of `op` as the writer makes it, with the plan's hash unless given another.
  void land_write(const std::string& op, const std::string& plan_hash = "") {
    auto r = agent::termbase_apply_commit(dirs.termbases, library_id, op, "req-" + op,
                                          plan_hash.empty() ? plan().plan_hash : plan_hash, plan().expected_digest,
                                          {{"s-" + op, "t", ""}});
    ASSERT_TRUE(std::holds_alternative<agent::AssetApplied>(r));
  }

  co::ReconcileReport pass(std::optional<co::CrashPoint> crash = std::nullopt) {
    auto r = co::reconcile_pass(path(), dirs, crash);
    EXPECT_TRUE(r.ok()) << err(r);
    return r.ok() ? *r : co::ReconcileReport{};
  }
  static std::string counts(const co::ReconcileReport& r) {
    return std::to_string(r.committed) + "/" + std::to_string(r.aborted) + "/" + std::to_string(r.deferred) + "/" +
           std::to_string(r.escalated) + "/" + std::to_string(r.outbox_cancelled);
  }

  std::string proof(const std::string& op) {
    return one("SELECT COALESCE(proof_json, 'NULL') FROM operation WHERE operation_id = '" + op + "'");
  }
  // "actor|from|to" of the operation's events, in order.
  std::vector<std::string> events(const std::string& op) {
    return rows("SELECT actor || '|' || event_type || '|' || COALESCE(from_state, '-') || '|' || "
                "COALESCE(to_state, '-') FROM agent_event WHERE aggregate_id = '" + op + "' ORDER BY seq");
  }
  // The payload of the operation's MANUAL_INTERVENTION events, in order.
  std::vector<std::string> interventions(const std::string& op) {
    return rows("SELECT CAST(b.content AS TEXT) FROM agent_event e JOIN sensitive_blob b ON "
                "b.blob_ref = e.payload_blob_ref WHERE e.aggregate_id = '" + op +
                "' AND e.event_type = 'MANUAL_INTERVENTION' ORDER BY e.seq");
  }
  std::string library_text() { return read_text(termbase_path()); }
};

TEST(AgentCoordinatorReconciler, EmptyDatabasePassCountsNothing) {
  CommitOperationFixture env;
  auto r = co::reconcile_pass(env.path(), env.dirs);
  ASSERT_TRUE(r.ok()) << err(r);
  EXPECT_EQ(ReconcileEnv::counts(*r), "0/0/0/0/0");
  EXPECT_TRUE(r->resume_batch_ids.empty());
  EXPECT_TRUE(r->expired_batch_ids.empty());
}

TEST(AgentCoordinatorReconciler, AbsentFromTheLedgerIsFencedThenAborted) {
  ReconcileEnv env;
  const std::string op = env.op_in("EXECUTING");

  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/1/0/0/0");
  EXPECT_EQ(env.op_state(op), "ABORTED");
  EXPECT_EQ(env.proof(op), "asset ledger absent (fenced)");
  EXPECT_EQ(env.intent(op), "ABORTED");
  EXPECT_EQ(env.work(op), "DONE");
  EXPECT_THAT(env.events(op), ElementsAre("reconciler|OPERATION_STATE|EXECUTING|ABORTED"));
  const auto entry = agent::termbase_find_asset_operation(env.dirs.termbases, env.library_id, op);
  ASSERT_TRUE(entry.ok() && entry->has_value());
  EXPECT_TRUE((*entry)->fenced);

  // A late write of the same operation can never land any more.
  auto late = agent::termbase_apply_commit(env.dirs.termbases, env.library_id, op, "req", env.plan().plan_hash,
                                           env.plan().expected_digest, {{"late", "t", ""}});
  EXPECT_TRUE(std::holds_alternative<agent::AssetApplyFenced>(late));

  // A second pass finds nothing to do and writes nothing.
  const std::string library = env.library_text();
  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/0/0");
  EXPECT_EQ(env.library_text(), library);
  EXPECT_EQ(env.integrity(), "ok");
}

TEST(AgentCoordinatorReconciler, LandedWriteGetsItsReceiptWithoutASecondWrite) {
  for (const std::string state : {"EXECUTING", "UNKNOWN"}) {
    SCOPED_TRACE(state);
    ReconcileEnv env;
    const std::string op = env.op_in(state);
    env.land_write(op);
    const std::string library = env.library_text();

    EXPECT_EQ(ReconcileEnv::counts(env.pass()), "1/0/0/0/0");
    EXPECT_EQ(env.op_state(op), "COMMITTED");
    EXPECT_EQ(env.intent(op), "COMMITTED");
    EXPECT_EQ(env.work(op), "DONE");
    EXPECT_EQ(env.plan_state(env.plan().plan_id), "CONSUMED");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt WHERE operation_id = '" + op + "' AND kind = 'summary'"), 1);
    EXPECT_EQ(env.library_text(), library);
    EXPECT_EQ(env.ledger_entries(), 1);

    // The receipt check of later passes finds the entry and leaves the operation alone.
    EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/0/0");
    EXPECT_EQ(env.integrity(), "ok");
  }
}

// A rule-library plan is settled from the rule library's ledger, never from a termbase's.
TEST(AgentCoordinatorReconciler, RuleLibraryPlansAreSettledFromTheRuleLibraryLedger) {
  ReconcileEnv env;
  write_text(env.dirs.rulelibs / "rl1.json", R"({"revision": 3, "name": "R", "forbidden": [], "reviewOnlyRules": []})");
  agent::store::CommitPlanBody body;
  body.draft_id = env.d.id;
  body.draft_revision = 1;
  body.draft_snapshot_hash = "s";
  body.input_set_hash = "i";
  body.target_db_uuid = "rulelibs";
  std::vector<std::string> plan_ids, hashes;
  for (const std::string key : {"k1", "k2"}) {
    body.items = {{key, "h", "rl1", "forbidden", "3"}};
    auto tx = agent::LedgerTx::begin(env.store);
    ASSERT_TRUE(tx.ok()) << err(tx);
    auto plan = agent::store::commit_plan_create(tx->sql(), "c1", env.d.id, 1, "rl1", "3", body);
    ASSERT_TRUE(plan.ok()) << err(plan);
    ASSERT_TRUE(tx->commit().ok());
    plan_ids.push_back(plan->plan_id);
    hashes.push_back(plan->plan_hash);
  }
  const std::string landed = env.op_in("EXECUTING", 0, true, plan_ids[0]);
  const std::string absent = env.op_in("EXECUTING", 0, true, plan_ids[1]);
  auto write = agent::rulelib_apply_commit(env.dirs.rulelibs, "rl1", landed, "req", hashes[0], "3", {{{"Foo", "n"}}, {}});
  ASSERT_TRUE(std::holds_alternative<agent::AssetApplied>(write));
  const std::string termbase = env.library_text();

  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "1/1/0/0/0");
  EXPECT_EQ(env.op_state(landed), "COMMITTED");
  EXPECT_EQ(env.op_state(absent), "ABORTED");
  const auto fence = agent::rulelib_find_asset_operation(env.dirs.rulelibs, "rl1", absent);
  ASSERT_TRUE(fence.ok() && fence->has_value());
  EXPECT_TRUE((*fence)->fenced);
  EXPECT_EQ(env.library_text(), termbase);
  EXPECT_EQ(env.integrity(), "ok");
}

TEST(AgentCoordinatorReconciler, DeferralBackoffDoublesAndEscalatesAfterTenDeferrals) {
  const std::vector<std::int64_t> delays = {5000, 10000, 20000, 40000, 80000, 160000, 320000, 640000, 640000, 640000};
  for (std::int64_t a = 0; a < 10; ++a) EXPECT_EQ(co::reconcile_defer_delay_ms(a), delays[a]) << a;
  EXPECT_EQ(co::reconcile_defer_delay_ms(30), 640000);

  ReconcileEnv env;
  fs::remove(env.termbase_path());  // a missing library can neither be read nor fenced
  std::vector<std::string> ops;
  for (std::int64_t a = 0; a <= 10; ++a) ops.push_back(env.op_in(a == 0 ? "EXECUTING" : "UNKNOWN", a));

  const std::int64_t before = agent::agent_now_unix_ms();
  const auto report = env.pass();
  const std::int64_t after = agent::agent_now_unix_ms();
  // The exhausted one is counted as deferred, not among the escalations of contradictions.
  EXPECT_EQ(ReconcileEnv::counts(report), "0/0/11/0/0");
  for (std::int64_t a = 0; a < 10; ++a) {
    SCOPED_TRACE(a);
    const std::string& op = ops[a];
    EXPECT_EQ(env.work(op), "PENDING");
    EXPECT_EQ(env.count("SELECT attempts FROM reconcile_work WHERE operation_id = '" + op + "'"), a + 1);
    const std::int64_t due = env.count("SELECT due_at FROM reconcile_work WHERE operation_id = '" + op + "'");
    EXPECT_GE(due, before + delays[a]);
    EXPECT_LE(due, after + delays[a]);
    EXPECT_EQ(env.op_state(op), "UNKNOWN");
  }
  // The first deferral makes an EXECUTING operation UNKNOWN.
  EXPECT_EQ(env.proof(ops[0]), "still uncertain");
  EXPECT_THAT(env.events(ops[0]), ElementsAre("reconciler|OPERATION_STATE|EXECUTING|UNKNOWN"));

  // Ten deferrals are the end: the eleventh look escalates, and the operation keeps its state.
  const std::string& exhausted = ops[10];
  EXPECT_EQ(env.work(exhausted), "ESCALATED");
  EXPECT_EQ(env.count("SELECT attempts FROM reconcile_work WHERE operation_id = '" + exhausted + "'"), 10);
  EXPECT_EQ(env.op_state(exhausted), "UNKNOWN");
  EXPECT_THAT(env.interventions(exhausted), ElementsAre("reconcile attempts exhausted"));

  // Nothing is due again until the delays have passed; the escalated one is never picked up.
  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/0/0");
  EXPECT_EQ(env.integrity(), "ok");
}

TEST(AgentCoordinatorReconciler, UnreadableLedgerDefersWithoutTouchingTheLibrary) {
  ReconcileEnv env;
  write_text(env.termbase_path(), "{not json");
  const std::string op = env.op_in("EXECUTING");
  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/1/0/0");
  EXPECT_EQ(env.op_state(op), "UNKNOWN");
  EXPECT_EQ(env.library_text(), "{not json");
}

TEST(AgentCoordinatorReconciler, PreparedInsideItsWindowIsLeftToItsExecution) {
  ReconcileEnv env;
  const std::string open = env.grant_first(agent::agent_now_unix_ms() + 300000);
  const std::string closed = env.grant_first(agent::agent_now_unix_ms() - 1);

  // Only the operation whose window has closed is taken over (and, absent from the ledger,
  // fenced and aborted); the approved one gets no work row and stays PREPARED.
  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/1/0/0/0");
  EXPECT_EQ(env.op_state(closed), "ABORTED");
  EXPECT_EQ(env.op_state(open), "PREPARED");
  EXPECT_EQ(env.work(open), "<none>");

  // Its execution, after the pass, still commits.
  auto done = co::commit_operation_execute(env.path(), "c1", open, env.dirs);
  ASSERT_TRUE(done.ok()) << err(done);
  EXPECT_EQ(env.op_state(open), "COMMITTED");
  EXPECT_EQ(env.integrity(), "ok");
}

TEST(AgentCoordinatorReconciler, ContradictoryEvidenceIsEscalatedOnce) {
  struct Case {
    const char* name;
    std::function<std::string(ReconcileEnv&)> make;  // returns the operation
    const char* state_after;
    std::string reason_prefix;
  };
  const std::vector<Case> cases = {
      {"receipt whose ledger entry is gone",
       [](ReconcileEnv& env) {
         const std::string op = env.op_in("COMMITTED", 0, false);
         env.exec("INSERT INTO receipt (operation_id, kind, target_db_uuid, target_id, before_revision, "
                  "after_revision, detail_json, created_at) VALUES ('" + op + "', 'summary', 'termbases', 'tb1', "
                  "'a', 'b', '{}', 0)");
         return op;
       },
       "COMMITTED", std::string(co::kReasonReceiptDiverged)},
      {"entry of another plan hash",
       [](ReconcileEnv& env) {
         const std::string op = env.op_in("EXECUTING");
         env.land_write(op, "another-plan-hash");
         return op;
       },
       "EXECUTING", "asset op hash mismatch"},
      {"plan whose body was purged",
       [](ReconcileEnv& env) {
         const std::string op = env.op_in("UNKNOWN");
         env.exec("UPDATE sensitive_blob SET pinned = 0 WHERE blob_ref = (SELECT body_ref FROM commit_plan "
                  "WHERE plan_id = '" + env.plan().plan_id + "')");
         env.exec("UPDATE sensitive_blob SET content = NULL WHERE blob_ref = (SELECT body_ref FROM commit_plan "
                  "WHERE plan_id = '" + env.plan().plan_id + "')");
         return op;
       },
       "UNKNOWN", "plan unreadable: PLAN_BODY_PURGED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReconcileEnv env;
    const std::string op = c.make(env);
    const std::string library = env.library_text();

    EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/1/0");
    EXPECT_EQ(env.op_state(op), c.state_after);
    EXPECT_EQ(env.work(op), "ESCALATED");
    const auto reasons = env.interventions(op);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_THAT(reasons[0], StartsWith(c.reason_prefix));
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt WHERE operation_id = '" + op + "'"),
              std::string(c.state_after) == "COMMITTED" ? 1 : 0);

    // Later passes skip it: nothing is replayed, fenced or escalated again.
    EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/0/0");
    EXPECT_EQ(env.interventions(op).size(), 1u);
    EXPECT_EQ(env.library_text(), library);
  }
}

// An operation whose plan leads to no conversation cannot carry the escalation's event; it is
// escalated without one instead of failing every pass at the same row.
TEST(AgentCoordinatorReconciler, EscalationWithoutAConversationDoesNotBlockLaterPasses) {
  ReconcileEnv env;
  const std::string orphan = env.op_in("UNKNOWN", 0, true, "no-such-plan");
  const std::string other = env.op_in("EXECUTING");
  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/1/0/1/0");
  EXPECT_EQ(env.work(orphan), "ESCALATED");
  EXPECT_EQ(env.op_state(orphan), "UNKNOWN");
  EXPECT_TRUE(env.events(orphan).empty());
  EXPECT_EQ(env.op_state(other), "ABORTED");
  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/0/0");
}

TEST(AgentCoordinatorReconciler, WorkOfAFinishedOperationIsClosed) {
  ReconcileEnv env;
  const std::string op = env.op_in("ABORTED");
  EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/0/0");
  EXPECT_EQ(env.work(op), "DONE");
  EXPECT_EQ(env.ledger_entries(), 0);
}

TEST(AgentCoordinatorReconciler, PassStoppedInABranchIsFinishedByTheNextOne) {
  {
    SCOPED_TRACE("branch B: fenced, not yet aborted");
    ReconcileEnv env;
    const std::string op = env.op_in("EXECUTING");
    auto r = co::reconcile_pass(env.path(), env.dirs, co::CrashPoint::ReconcileBranchB);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "CRASH_INJECTED: reconcile branch B");
    EXPECT_EQ(env.op_state(op), "EXECUTING");
    EXPECT_EQ(env.work(op), "PENDING");
    const std::string fenced = env.library_text();
    EXPECT_EQ(env.ledger_entries(), 1);

    // The next pass meets its own fence and aborts; the library is not written again.
    EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/1/0/0/0");
    EXPECT_EQ(env.op_state(op), "ABORTED");
    EXPECT_EQ(env.library_text(), fenced);
    EXPECT_EQ(env.integrity(), "ok");
  }
  {
    SCOPED_TRACE("branch A: the receipt not yet recorded");
    ReconcileEnv env;
    const std::string op = env.op_in("UNKNOWN");
    env.land_write(op);
    const std::string library = env.library_text();
    auto r = co::reconcile_pass(env.path(), env.dirs, co::CrashPoint::ReconcileBranchA);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "CRASH_INJECTED: reconcile branch A");
    EXPECT_EQ(env.op_state(op), "UNKNOWN");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt"), 0);

    EXPECT_EQ(ReconcileEnv::counts(env.pass()), "1/0/0/0/0");
    EXPECT_EQ(env.op_state(op), "COMMITTED");
    EXPECT_EQ(env.library_text(), library);
    EXPECT_EQ(env.integrity(), "ok");
  }
}

// An execution killed at any crash point is settled by one pass, from the library's ledger, and
// the library gets no second write of the items.
TEST(AgentCoordinatorReconciler, ExecutionCrashIsSettledByOnePass) {
  struct Case {
    const char* point;
    const char* state_left;
    const char* counts;
    const char* state_after;
    bool fenced;
  };
  const Case cases[] = {
      {"AfterExecuting", "EXECUTING", "0/1/0/0/0", "ABORTED", true},
      {"InLibraryWrite", "UNKNOWN", "0/1/0/0/0", "ABORTED", true},
      {"AfterAssetCommit", "EXECUTING", "1/0/0/0/0", "COMMITTED", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    ReconcileEnv env;
    const std::string before = env.library_text();
    const std::string op = crashed_operation(env, c.point);  // the child is killed at the point
    EXPECT_EQ(env.op_state(op), c.state_left);
    EXPECT_EQ(env.work(op), "PENDING");
    // The work falls due 2 minutes after the start; let that time pass.
    env.exec("UPDATE reconcile_work SET due_at = 0 WHERE operation_id = '" + op + "'");
    const std::string written = env.library_text();

    EXPECT_EQ(ReconcileEnv::counts(env.pass()), c.counts);
    EXPECT_EQ(env.op_state(op), c.state_after);
    EXPECT_EQ(env.work(op), "DONE");
    EXPECT_EQ(env.ledger_entries(), 1);
    auto doc = nlohmann::json::parse(env.library_text());
    EXPECT_EQ(doc["assetOperations"][0].value("fenced", false), c.fenced);
    // Terms: as before the execution when it was fenced, as the one write left them otherwise.
    const auto sources = [](const nlohmann::json& d) {
      std::vector<std::string> out;
      for (const auto& t : d["terms"]) out.push_back(t.value("source", "") + "=" + t.value("target", ""));
      return out;
    };
    EXPECT_EQ(sources(doc), sources(nlohmann::json::parse(c.fenced ? before : written)));
    if (!c.fenced) {
      EXPECT_EQ(env.library_text(), written);
    }
    EXPECT_EQ(env.integrity(), "ok");

    EXPECT_EQ(ReconcileEnv::counts(env.pass()), "0/0/0/0/0");
  }
}

}  // namespace
}  // namespace linvo::app::testing
