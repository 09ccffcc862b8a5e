// The permission resume task end to end: a decided batch is claimed, resumed in the fake
// sidecar and followed to its end, the conversation's batches are announced again and the
// outbox is swept, over a real agent.sqlite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/permission/decision.hpp"
#include "desktop/src/agent/runtime_service/resume.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/tests/agent_driver_test_util.hpp"

namespace linvo::app::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

json history_row(const std::string& checkpoint, const std::string& run) {
  return {{"checkpoint_id", checkpoint},
          {"values", {{"messages", json::array({{{"type", "human"}, {"additional_kwargs", {{"run_id", run}}}}})}}},
          {"interrupts", json::array()}};
}

struct ResumeEnv : DriverEnv {
  agent::runtime_service::PermissionResumeHost host;
  std::vector<std::string> emitted;  // "batch@revision:state"
  std::vector<std::string> resumed;
  agent::OpenedTurn turn;

  ResumeEnv() {
    host.emit_permission_batch = [this](const agent::permission::PermissionBatchEvent& b) -> base::Result<void> {
      emitted.push_back(b.batch_id + ":" + b.state);
      return {};
    };
    host.immediate_resume = [this](const std::string& id) { resumed.push_back(id); };
    // A turn that ran as "run-1" in "thread-1" and stopped at a permission interrupt.
    turn = bound_turn("run-1");
    auto g = agent::store::intake_grant_issue(conn(), store.path, std::nullopt, turn.execution_id);
    EXPECT_TRUE(g.ok()) << err(g);
    agent::driver::run_binding_put(*driver, turn.execution_id, "objective text");
  }

  // One more interrupt of the same checkpoint, each asking for a command of its own.
  void interrupt(const std::string& batch) {
    auto req = batch_request(turn, batch, {"bash"});
    req.checkpoint_id = "ckpt-1";
    req.actions[0].subject = json{{"command", "echo " + batch}};
    EXPECT_OK(agent::ledger_request_permission_batch(store, req));
  }
  void decide(const std::string& batch) {
    EXPECT_OK(agent::permission::batch_decide(store, "c1", batch, 0, epoch(),
                                                         {{0, agent::records::PermissionDecision{agent::records::PermissionApprove{}}}}));
  }
  std::string run_task(const std::string& batch) {
    ::testing::internal::CaptureStderr();
    agent::runtime_service::permission_resume_task(host, store, "c1", batch, *driver);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string resume_attempt_state() {
    return one("SELECT state FROM acl_run_attempt WHERE reason = 'PERMISSION_RESUME'");
  }
};

TEST(PermissionResumeTask, ResumesTheRunAndFollowsItToItsEnd) {
  ResumeEnv env;
  env.interrupt("b1");
  env.decide("b1");
  env.sidecar.script_run({"run-2", "success", FakeStream::frames({{"values", "1-1", {{"title", "t"}}}}), {}, {}, {}});
  env.sidecar.set_history("thread-1", json::array({history_row("C2", "run-2")}));
  const auto err = env.run_task("b1");
  EXPECT_THAT(err, Not(HasSubstr("permission resume failed"))) << err;
  EXPECT_EQ(env.state("permission_batch", "batch_id", "b1"), "RESUMED");
  EXPECT_EQ(env.state("permission_resume_outbox", "batch_id", "b1"), "SENT");
  EXPECT_EQ(env.resume_attempt_state(), "COMPLETED");
  EXPECT_THAT(env.emitted, ElementsAre("b1:RESUMED"));
  EXPECT_TRUE(env.resumed.empty());
  json body;
  for (const auto& r : env.sidecar.requests())
    if (FakeSidecar::route_of(r) == "create") {
      EXPECT_EQ(r.target, "/api/threads/thread-1/runs/stream");
      body = json::parse(r.body);
    }
  EXPECT_EQ(body["checkpoint_id"], "ckpt-1");
  EXPECT_EQ(body["command"]["resume"]["decisions"], json::parse(R"([{"type":"approve"}])"));
  EXPECT_EQ(body["on_disconnect"], "continue");

  // Nothing is left to claim: the task only announces and sweeps.
  env.emitted.clear();
  const auto creates = env.sidecar.count("create");
  const auto again = env.run_task("b1");
  EXPECT_THAT(again, Not(HasSubstr("failed"))) << again;
  EXPECT_EQ(env.sidecar.count("create"), creates);
  EXPECT_THAT(env.emitted, ElementsAre("b1:RESUMED"));
  EXPECT_THAT(ledger_invariant_violations(env.conn()), ElementsAre());
}

TEST(PermissionResumeTask, ALostStartIsFollowedToItsEnd) {
  ResumeEnv env;
  env.interrupt("b1");
  env.decide("b1");
  FakeStream dropped = FakeStream::frames({{"values", "1-1", {{"title", "t"}}}}, false);
  dropped.drop = true;
  env.sidecar.script_run({"run-2", "success", dropped, {}, {}, {}});
  env.sidecar.set_history("thread-1", json::array({history_row("C2", "run-2")}));
  const auto err = env.run_task("b1");
  EXPECT_THAT(err, Not(HasSubstr("permission resume failed"))) << err;
  EXPECT_EQ(env.state("permission_batch", "batch_id", "b1"), "RESUMED");
  EXPECT_EQ(env.resume_attempt_state(), "COMPLETED");
}

TEST(PermissionResumeTask, FailuresAreReportedAndGiveUpUnboundAttempts) {
  {
    // The sidecar refuses the resume run: the claimed batch and its attempt are given up.
    ResumeEnv env;
    env.interrupt("b1");
    env.decide("b1");
    env.sidecar.force_reply("create", {500, {}, "boom", true});
    const auto err = env.run_task("b1");
    EXPECT_THAT(err, HasSubstr("[kestrum] permission resume failed: DRIVER_CONTEXT_NOT_FOUND")) << err;
    EXPECT_EQ(env.state("permission_batch", "batch_id", "b1"), "CANCELLED");
    EXPECT_EQ(env.state("permission_resume_outbox", "batch_id", "b1"), "CANCELLED");
    EXPECT_EQ(env.resume_attempt_state(), "UNKNOWN");
    // The batches are announced before the attempts are given up.
    EXPECT_THAT(env.emitted, ElementsAre("b1:CLAIMED"));
  }
  {
    // The run was created, but the sidecar no longer knows it.
    ResumeEnv env;
    env.interrupt("b1");
    env.decide("b1");
    env.sidecar.script_run({"run-2", "success", FakeStream::frames({}), {}, {}, {}});
    env.sidecar.force_reply("status", {404, {}, "{\"detail\":\"not found\"}", true});
    const auto err = env.run_task("b1");
    EXPECT_THAT(err, HasSubstr("[kestrum] permission resume failed: DRIVER_RESUME_RUN_MISSING\n")) << err;
  }
}

TEST(PermissionResumeTask, OtherReadyBatchesGetTasksOfTheirOwn) {
  ResumeEnv env;
  for (const char* b : {"b1", "b2", "b3"}) env.interrupt(b);
  for (const char* b : {"b1", "b2", "b3"}) env.decide(b);
  env.sidecar.script_run({"run-2", "success", FakeStream::frames({}), {}, {}, {}});
  env.sidecar.set_history("thread-1", json::array({history_row("C2", "run-2")}));
  const auto err = env.run_task("b1");
  EXPECT_THAT(err, Not(HasSubstr("permission resume failed"))) << err;
  // b1 resumed; b2 and b3 wait in the outbox and are dispatched, one task each, in outbox order.
  EXPECT_THAT(env.resumed, ElementsAre("b2", "b3"));
  EXPECT_EQ(env.emitted.size(), 3u);
}

}  // namespace
}  // namespace linvo::app::testing
