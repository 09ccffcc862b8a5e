/*
 * Checks how cancelling a conversation settles its live turn at the sidecar, at the cloud and in
 * the ledger. CancelEnv builds the turn through the store and ledger calls and points the driver
 * at a fake sidecar. The tests that use it replace the cloud request, run on a clock they control,
 * and compare the reply, the requests sent and the stored states. A separate table covers the
 * reading of cloud replies on its own.
 */
#include "desktop/src/agent/commands/cancel.hpp"

#include "desktop/src/agent/commands/conversations.hpp"
#include "desktop/src/agent/commands/tests/commands_test_env.hpp"
#include "desktop/src/agent/commands/turns.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/agent/store/messages.hpp"
#include "desktop/tests/fake_sidecar/fake_sidecar.hpp"

namespace linvo::app::testing {
namespace {

namespace cmd = agent::commands;
namespace rs = agent::runtime_service;
using ::testing::HasSubstr;

// Has the full length of a SHA-256 text, 64 hex digits. The fake sidecar, the submitted turn, both
// bindings and the driver share it so that they agree.
const std::string kCancelDigest = "sha256:" + std::string(64, 'b');

// Returns the first column of the result rows as text, in the order the query gives them. It opens
// its own connection, so it sees what the command has committed.
std::vector<std::string> column(const std::filesystem::path& db, const std::string& sql) {
  auto conn = agent::agent_db_connect(db);
  std::vector<std::string> out;
  auto st = conn->sql().prepare(sql);
  while (*st->step()) out.push_back(st->column_text(0));
  return out;
}

// A conversation whose turn runs as sidecar run "run-1" with two model calls in flight, the
// running driver over the fake sidecar, and a clock the test moves.
struct CancelEnv : CommandsEnv {
  FakeSidecar sidecar{{"boot-nonce-1", "1.0.0", kCancelDigest, "internal-token"}};
  std::string conversation;
  agent::store::SubmitReceipt receipt;
  // Starts an hour after the clock's zero point and moves only when a test adds to it, so a time
  // budget can be used up without sleeping.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> posted;
  std::vector<std::string> warnings;
  cmd::CancelWorld world;

  CancelEnv() {
    auto ctx = cmd::pet_agent_acquire(app, pet());
    EXPECT_TRUE(ctx.ok()) << error_of(ctx);
    auto ledger = *agent::runtime_store_open(db_path());
    auto control = *agent::ledger_read_runtime_control(ledger);
    // The turn below is submitted with admission Active. The change passes the owner, epoch and
    // admission just read, and is skipped when the ledger is already in that state.
    if (control.admission != agent::RuntimeAdmission::Active) {
      EXPECT_TRUE(agent::ledger_set_admission(ledger, control.owner, control.epoch, control.admission,
                                              agent::RuntimeAdmission::Active)
                      .ok());
    }
    auto conv = cmd::pet_create_conversation(app, pet(), std::nullopt);
    conversation = nlohmann::json::parse(*conv).at("id");
    receipt = *agent::store::conversation_submit_user_message(db_path(), conversation, "hi", "chat",
                                                              agent::DriverIdentity{"kestrum2", "1.0.0", kCancelDigest});
    // The names bound here, run-1 and thread-1, return in the path of the sidecar's cancel
    // request, which the first test checks.
    EXPECT_TRUE(agent::ledger_bind_driver_run(ledger, receipt.run_attempt_id, "run-1", "1.0.0", kCancelDigest).ok());
    EXPECT_TRUE(agent::ledger_bind_session_thread(ledger, receipt.session_id, "thread-1", "1.0.0", kCancelDigest).ok());
    // Begun and dispatched but never finished, these two calls are what the reply later counts as
    // billed calls in flight.
    for (int i = 0; i < 2; ++i) {
      auto c = agent::ledger_model_call_begin(ledger, receipt.execution_id, receipt.run_attempt_id, nlohmann::json{{"call", i}});
      EXPECT_TRUE(c.ok()) << error_of(c);
      EXPECT_TRUE(agent::ledger_model_call_dispatch(ledger, c->logical_call_id, nlohmann::json{{"call", i}}).ok());
    }
    auto d = agent::driver::create({sidecar.base_url(), "internal-token", "boot-nonce-1", "1.0.0", kCancelDigest});
    EXPECT_TRUE(rs::runtime_state_set_driver(runtime(), std::make_shared<cmd::KestrumRunDriver>(*d, ledger)).ok());
    rs::runtime_set_cloud_access(runtime(), "cloud-token", 1);
    // The cloud address only has to show up in the posted URLs; the tests that use this
    // environment supply cloud_post themselves.
    runtime().server_url_override->value = "http://127.0.0.1:9/";
    // Both callbacks capture this, so the environment must stay where it was built and not be
    // copied.
    world.now = [this] { return clock; };
    world.warn = [this](const std::string& w) { warnings.push_back(w); };
  }
  // The runtime belongs to the base, which is destroyed after this struct's own members. Without
  // this step the runtime would still hold the driver when the fake sidecar behind it is gone.
  ~CancelEnv() { (void)rs::runtime_state_set_driver(runtime(), nullptr); }

  // Joins the state of the attempt and that of the execution, as in CANCELLED|CANCELLED, so one
  // comparison covers both. at(0) throws when a row is missing.
  std::string chain() {
    return column(db_path(), "SELECT state FROM acl_run_attempt WHERE run_attempt_id = '" + receipt.run_attempt_id + "'")
               .at(0) +
           "|" + column(db_path(), "SELECT state FROM acl_execution WHERE execution_id = '" + receipt.execution_id + "'").at(0);
  }
};

TEST(CancelCommand, TheSharedBudgetEndsWithTheFirstSlowReceiptAndASidecar404StillCancelsLocally) {
  CancelEnv env;
  env.world.cloud_post = [&](const std::string& url, const std::string& token, std::chrono::milliseconds timeout,
                             bool& timed_out) -> base::Result<cmd::CloudReply> {
    env.posted.push_back(url);
    EXPECT_EQ(token, "cloud-token");
    // The first request is offered the full budget. Moving the clock by these 3000 ms leaves 0 ms
    // for the second call, which is why only one URL is recorded.
    EXPECT_EQ(timeout, std::chrono::milliseconds(3000));
    env.clock += timeout;  // the cloud kept the whole budget
    timed_out = true;
    return base::Error{"timed out"};
  };
  env.sidecar.set_override([](const FakeSidecarRequest& r) -> std::optional<FakeSidecarReply> {
    // Only the cancel request gets the scripted 404; the override declines the others.
    if (r.target.find("/cancel?") == std::string::npos) return std::nullopt;
    EXPECT_EQ(r.target, "/api/threads/thread-1/runs/run-1/cancel?wait=false&action=interrupt");
    return FakeSidecarReply{404, {}, "no such run", true};
  });

  auto r = cmd::pet_cancel(env.app, env.pet(), env.runtime(), env.conversation, env.world);
  ASSERT_TRUE(r.ok()) << error_of(r);
  // Both calls count as billed although the cloud was asked about only one, and the sidecar's 404
  // does not turn cancelled into false.
  EXPECT_EQ(cmd::cancel_reply_json(*r), R"({"cancelled":true,"billedCallsInFlight":2})");
  ASSERT_EQ(env.posted.size(), 1u) << "the second receipt is not even asked for";
  EXPECT_THAT(env.posted[0], ::testing::StartsWith("http://127.0.0.1:9/v1/linvo/agent/"));
  EXPECT_THAT(env.posted[0], ::testing::EndsWith("/cancel"));
  ASSERT_EQ(env.warnings.size(), 1u);
  EXPECT_THAT(env.warnings[0], HasSubstr("[kestrum] cancel remote rejected (continuing local cancel): "
                                         "DRIVER_CANCEL_REJECTED:404:no such run"));
  EXPECT_EQ(env.chain(), "CANCELLED|CANCELLED");
  auto details = column(env.db_path(), "SELECT detail FROM receipt_event WHERE kind = 'MODEL_CALL_CANCELLED_BILLED'");
  // Each of the two calls gets its own event naming the 3 s budget, including the one that was
  // never posted.
  ASSERT_EQ(details.size(), 2u);
  for (const auto& d : details) EXPECT_THAT(d, HasSubstr("取消回执等待超过 3s 预算"));
}

TEST(CancelCommand, CloudAnswersBecomeReceipts) {
  struct Case {
    cmd::CloudReply reply;
    std::string outcome;  // empty: a failure text
    std::optional<std::int64_t> cost;
    std::string failure;
  };
  // A missing outcome reads as unknown. A cost of 1.5 is dropped because it is not a whole number,
  // while the outcome beside it survives. A 500 is a failure whose text carries the status but not
  // the body.
  const std::vector<Case> cases = {
      {{200, R"({"outcome":"refunded","cost_points":12})"}, "refunded", 12, ""},
      {{200, "{}"}, "unknown", std::nullopt, ""},
      {{200, R"({"outcome":"x","cost_points":1.5})"}, "x", std::nullopt, ""},
      {{500, "oops"}, "", std::nullopt, "取消端点返回 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    auto o = cmd::cloud_cancel_outcome_from_reply(c.reply);
    if (c.outcome.empty()) {
      ASSERT_TRUE(std::holds_alternative<agent::CloudCancelUnreachable>(o));
      EXPECT_EQ(std::get<agent::CloudCancelUnreachable>(o).detail, c.failure);
    } else {
      ASSERT_TRUE(std::holds_alternative<agent::CloudCancelAnswer>(o));
      EXPECT_EQ(std::get<agent::CloudCancelAnswer>(o).outcome, c.outcome);
      EXPECT_EQ(std::get<agent::CloudCancelAnswer>(o).cost_points, c.cost);
    }
  }
  // Kept out of the table because only the start of this text is fixed. A 200 with an unreadable
  // body counts as unreachable, not as an unknown outcome.
  auto bad = cmd::cloud_cancel_outcome_from_reply({200, "not json"});
  ASSERT_TRUE(std::holds_alternative<agent::CloudCancelUnreachable>(bad));
  EXPECT_THAT(std::get<agent::CloudCancelUnreachable>(bad).detail, ::testing::StartsWith("取消回执体读不动:"));
}

TEST(CancelCommand, NothingLiveSendsNothing) {
  CancelEnv env;
  env.world.cloud_post = [&](const std::string& url, const std::string&, std::chrono::milliseconds,
                             bool&) -> base::Result<cmd::CloudReply> {
    env.posted.push_back(url);
    return cmd::CloudReply{200, "{}"};
  };
  // The first cancel ends the turn, so that the second finds nothing live.
  auto first = cmd::pet_cancel(env.app, env.pet(), env.runtime(), env.conversation, env.world);
  ASSERT_TRUE(first.ok()) << error_of(first);
  env.posted.clear();
  // Counted after the first cancel, so only requests made by the second one could change the
  // number.
  const auto before = env.sidecar.requests().size();
  auto again = cmd::pet_cancel(env.app, env.pet(), env.runtime(), env.conversation, env.world);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(cmd::cancel_reply_json(*again), R"({"cancelled":false,"billedCallsInFlight":0})");
  EXPECT_TRUE(env.posted.empty());
  EXPECT_EQ(env.sidecar.requests().size(), before);
}

}  // namespace
}  // namespace linvo::app::testing
