// What a new runtime does with the runs an earlier one left behind after a crash, against a real
// agent.sqlite and a fake sidecar on loopback: the sidecar's answers (a run it no longer knows, a
// run that ended while another party finished the attempt first), the ledger's owner, and the
// lines the resume dispatch writes when a decided batch cannot be handed over.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/permissions.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/runtime_service/assembly.hpp"
#include "desktop/src/agent/runtime_service/launch.hpp"
#include "desktop/src/agent/runtime_service/resume.hpp"
#include "desktop/tests/agent_driver_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace rs = agent::runtime_service;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A checkpoint row of `run` without interrupts: the history a finished run leaves.
json anchored(const std::string& run) {
  json human = {{"type", "human"}, {"content", "hi"}, {"additional_kwargs", {{"run_id", run}}}};
  return {{"checkpoint_id", "C-" + run},
          {"values", {{"messages", json::array({human, {{"type", "ai"}, {"content", "done"}}})}}},
          {"tasks", json::array()},
          {"interrupts", json::array()}};
}

// The ledger as a crashed runtime left it, the new sidecar's fake and its real run driver, and the
// runtime service whose failure list the pass fills.
struct RecoverEnv : DriverEnv {
  shell::RuntimeService service = shell::runtime_service_new();
  rs::KestrumRunDriver run_driver{driver, store};

  // As the launch does before it recovers: a KESTRUM2 admission is closed.
  void close_admission() {
    auto c = agent::ledger_read_runtime_control(store);
    ASSERT_TRUE(c.ok()) << err(c);
    if (c->owner == agent::RuntimeOwner::Kestrum2 && c->admission == agent::RuntimeAdmission::Active) {
      ASSERT_TRUE(agent::ledger_set_admission(store, agent::RuntimeOwner::Kestrum2, c->epoch,
                                              agent::RuntimeAdmission::Active, agent::RuntimeAdmission::Closed)
                      .ok());
    }
  }
  // A bound attempt whose run the sidecar reports with `status`, on a thread of its own.
  agent::OpenedTurn running(const std::string& run, const std::string& status, const std::string& conversation) {
    auto t = bound_turn(run, "thread-" + run, conversation);
    sidecar.set_run_status(run, status);
    sidecar.set_history("thread-" + run, json::array({anchored(run)}));
    return t;
  }
  base::Result<void> recover() {
    close_admission();
    return rs::runtime_recover_runs(store, run_driver, service);
  }
  std::vector<shell::RecoveryFailure> failures() {
    auto f = rs::runtime_state_last_error(service);
    EXPECT_TRUE(f.ok()) << err(f);
    return f.ok() ? *f : std::vector<shell::RecoveryFailure>{};
  }
  agent::RuntimeAdmission admission() { return agent::ledger_read_runtime_control(store)->admission; }
  std::string attempt_state(const std::string& id) { return state("acl_run_attempt", "run_attempt_id", id); }
  std::string cursor_of(const agent::OpenedTurn& t) {
    return one("SELECT gap_state FROM acl_event_cursor WHERE run_attempt_id = '" + t.run_attempt_id + "'");
  }
  // While the sidecar answers the run's history, another party ends the attempt by `finish`.
  void finish_meanwhile(const std::string& run, std::function<void()> finish) {
    auto once = std::make_shared<std::once_flag>();
    sidecar.set_override([run, once, finish](const FakeSidecarRequest& r) -> std::optional<FakeSidecarReply> {
      if (FakeSidecar::route_of(r) == "history") std::call_once(*once, finish);
      return std::nullopt;
    });
  }
};

TEST(RuntimeRecoverRuns, EmptyLedgerReopensTheAdmissionAndClearsTheOldFailures) {
  RecoverEnv env;
  ASSERT_TRUE(rs::runtime_state_set_entries(env.service, {{"old", "STALE"}}).ok());
  ASSERT_OK(env.recover());
  EXPECT_THAT(env.failures(), IsEmpty());
  EXPECT_EQ(env.admission(), agent::RuntimeAdmission::Active);
  EXPECT_EQ(env.sidecar.count("status"), 0u);
}

TEST(RuntimeRecoverRuns, LegacyOwnerTouchesNothing) {
  RecoverEnv env;
  auto t = env.running("run-L", "success", "c1");
  auto unbound = env.open_turn("c2");
  env.exec("UPDATE agent_runtime_control SET owner = 'LEGACY'");
  const auto before = env.admission();
  ASSERT_OK(env.recover());
  EXPECT_EQ(env.chain(t), "RUNNING|RUNNING|RUNNING");
  EXPECT_EQ(env.attempt_state(unbound.run_attempt_id), "CREATED");
  EXPECT_EQ(env.admission(), before);
  EXPECT_EQ(env.sidecar.requests().size(), 0u);
}

// Each candidate goes its own way; none of them stops the pass, and the failures keep candidate order.
TEST(RuntimeRecoverRuns, EveryBranchAfterACrash) {
  RecoverEnv env;
  // Created but never bound: given up without asking the sidecar.
  auto unbound = env.open_turn("c-unbound");
  // The sidecar ran it to the end: the ledger follows.
  auto done = env.running("run-done", "success", "c-done");
  // The sidecar no longer knows the run (404): given up as UNKNOWN, which is no failure.
  auto gone = env.running("run-gone", "running", "c-gone");
  env.sidecar.forget_run("run-gone");
  // No thread for its session: its driver context cannot be loaded; recorded, the next one goes on.
  auto lost = env.open_turn("c-lost");
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, lost.run_attempt_id, "run-lost", "1.0.0", kDigest));
  // Already ended earlier, with its cursor still asking for recovery: only the cursor is closed.
  auto ended = env.running("run-ended", "success", "c-ended");
  ASSERT_OK(agent::ledger_mark_recovery_required(env.store, ended.run_attempt_id, "running"));
  ASSERT_OK(agent::ledger_finish_run(env.store, ended.run_attempt_id, false));
  // And one more run the sidecar ran to the end, after the failure above.
  auto last = env.running("run-last", "error", "c-last");

  ASSERT_OK(env.recover());
  EXPECT_EQ(env.chain(unbound), "UNKNOWN|UNKNOWN|FAILED");
  EXPECT_EQ(env.chain(done), "COMPLETED|COMPLETED|COMPLETED");
  EXPECT_EQ(env.cursor_of(done), "RECOVERED_CHECKPOINT");
  EXPECT_EQ(env.chain(gone), "UNKNOWN|UNKNOWN|FAILED");
  EXPECT_EQ(env.chain(lost), "RUNNING|RUNNING|RUNNING");
  EXPECT_EQ(env.chain(ended), "FAILED|FAILED|FAILED");
  EXPECT_EQ(env.cursor_of(ended), "RECOVERED_CHECKPOINT");
  EXPECT_EQ(env.chain(last), "FAILED|FAILED|FAILED");
  const auto failures = env.failures();
  ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures[0].first, lost.run_attempt_id);
  EXPECT_FALSE(failures[0].second.empty());
  EXPECT_EQ(env.admission(), agent::RuntimeAdmission::Active);
  // The run of the attempt that had ended was not asked about.
  for (const auto& r : env.sidecar.requests()) EXPECT_THAT(r.target, ::testing::Not(HasSubstr("run-ended")));
  EXPECT_THAT(ledger_invariant_violations(env.conn()), IsEmpty());
}

// The sidecar reports the run ended while another party finished the attempt first: a finish
// conflict, re-checked against the ledger. FAILED, COMPLETED and CANCELLED count as ended there;
// UNKNOWN does not, and neither does a state the attempt has not left.
TEST(RuntimeRecoverRuns, FinishConflictIsReCheckedAgainstTheLedger) {
  struct Case {
    const char* name;
    const char* sidecar_status;
    std::function<void(RecoverEnv&, const agent::OpenedTurn&)> meanwhile;
    bool recorded;
  } cases[] = {
      {"failed meanwhile", "success",
       [](RecoverEnv& e, const agent::OpenedTurn& t) { EXPECT_TRUE(agent::ledger_finish_run(e.store, t.run_attempt_id, false).ok()); },
       false},
      {"completed meanwhile", "error",
       [](RecoverEnv& e, const agent::OpenedTurn& t) { EXPECT_TRUE(agent::ledger_finish_run(e.store, t.run_attempt_id, true).ok()); },
       false},
      {"given up meanwhile", "success",
       [](RecoverEnv& e, const agent::OpenedTurn& t) {
         EXPECT_TRUE(agent::ledger_abort_run_unknown(e.store, t.run_attempt_id, "ELSEWHERE").ok());
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecoverEnv env;
    auto t = env.running("run-C", c.sidecar_status, "c1");
    auto next = env.running("run-N", "success", "c2");
    env.finish_meanwhile("run-C", [&env, &c, t] { c.meanwhile(env, t); });
    ASSERT_OK(env.recover());
    const auto failures = env.failures();
    if (c.recorded) {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].first, t.run_attempt_id);
      EXPECT_THAT(failures[0].second, HasSubstr("RUN_ATTEMPT_FINISH_CONFLICT"));
    } else {
      EXPECT_THAT(failures, IsEmpty()) << ::testing::PrintToString(failures);
      EXPECT_EQ(env.cursor_of(t), "RECOVERED_CHECKPOINT");
    }
    EXPECT_EQ(env.chain(next), "COMPLETED|COMPLETED|COMPLETED");
    EXPECT_EQ(env.admission(), agent::RuntimeAdmission::Active);
  }
}

// ---- resume dispatch lines ----

struct ResumeLinesEnv : LedgerEnv {
  shell::RuntimeService service = shell::runtime_service_new();
  int spawned = 0;
  int made = 0;
  rs::Spawner spawn = [this](std::function<void()>) { ++spawned; };
  rs::ResumeTaskMaker make = [this](agent::RuntimeStore, std::string, std::string) -> rs::DriverTask {
    ++made;
    return [](std::shared_ptr<rs::RunDriver>) {};
  };
  std::string batch() {
    auto t = running_turn("c1");
    EXPECT_TRUE(agent::ledger_request_permission_batch(store, batch_request(t, "b1", {"bash"})).ok());
    return "b1";
  }
};

TEST(RuntimeResumeDispatch, EachFailureIsOneLineAndSpawnsNothing) {
  ResumeLinesEnv env;
  const std::string batch = env.batch();
  TempDir blocked("resume-blocked");
  write_text(blocked.path() / "file", "x");
  const std::filesystem::path unopenable = blocked.path() / "file" / "agent.sqlite";
  struct Case {
    const char* label;
    bool leftover;
    std::filesystem::path db;
    std::string batch;
    std::string line;  // the expected line up to the error text
    std::string error;  // the error text, when it is known
  } cases[] = {
      {"leftover, no runtime", true, env.db.path, batch, "[kestrum] leftover resume dispatch skipped: ",
       "KESTRUM_RUNTIME_NOT_READY"},
      {"immediate, no runtime", false, env.db.path, batch, "[kestrum] immediate resume dispatch skipped: ",
       "KESTRUM_RUNTIME_NOT_READY"},
      {"leftover, unknown batch", true, env.db.path, "nope", "[kestrum] leftover resume conversation lookup failed: ", ""},
      {"immediate, unknown batch", false, env.db.path, "nope", "[kestrum] immediate resume conversation lookup failed: ",
       ""},
      {"leftover, store", true, unopenable, batch, "[kestrum] leftover resume store open failed: ", ""},
      {"immediate, store", false, unopenable, batch, "[kestrum] immediate resume store open failed: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::testing::internal::CaptureStderr();
    if (c.leftover)
      rs::kestrum_leftover_resume(env.service, env.spawn, c.db, c.batch, env.make);
    else
      rs::kestrum_immediate_resume(env.service, env.spawn, c.db, c.batch, env.make);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, StartsWith(c.line + c.error));
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line, ended by a line feed
    EXPECT_GT(out.size(), c.line.size() + 1) << "the line carries the error";
  }
  EXPECT_EQ(env.spawned, 0);
}

}  // namespace
}  // namespace linvo::app::testing
