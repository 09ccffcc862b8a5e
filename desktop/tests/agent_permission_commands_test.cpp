// The permission prompt's two commands over a real agent.sqlite, with the gate, the runtime start
// and the resume hand-over as recording stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "desktop/src/agent/commands/permission_commands.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/support/headless_shell.hpp"

namespace linvo::app::testing {
namespace {

using ::testing::HasSubstr;

// Records the events the commands emit, into the same journal as the resume hand-overs, so that
// their order shows.
class JournalShell final : public HeadlessShell {
 public:
  // Keeps references only, so the mutex and the journal must outlive the shell. CommandEnv
  // declares them ahead of it for that reason.
  explicit JournalShell(std::mutex& mu, std::vector<std::string>& journal) : mu_(mu), journal_(journal) {}
  void emit(std::string name, std::string payload) override {
    std::lock_guard lk(mu_);
    // An entry reads like "pet-permission-batch READY". `at` throws when the payload has no batch
    // or no state, so a badly shaped event does not slip into the journal.
    journal_.push_back(name + " " + shell::Json::parse(payload).at("batch").at("state").get<std::string>());
  }

 private:
  std::mutex& mu_;
  std::vector<std::string>& journal_;
};

// Two-item batch "b1" of conversation "c1", ready to be decided, with the commands registered over
// hooks that record. The hooks read `start_error` and `spawn_error` when they are called, so a
// test can set them after construction.
struct CommandEnv : LedgerEnv {
  shell::App app{shell::AppConfig{}, 2, 2};
  shell::CommandTable table;
  std::mutex mu;
  int starts = 0;
  std::optional<std::string> start_error;
  std::optional<std::string> spawn_error;
  std::vector<std::string> spawned;  // "conversation/batch"
  std::vector<std::string> journal;  // events and hand-overs in the order they happened
  JournalShell shell{mu, journal};

  CommandEnv() {
    app.attach_shell(&shell);
    agent::commands::PermissionCommandHooks hooks;
    hooks.acquire = [this](shell::App&) -> base::Result<std::filesystem::path> { return db.path; };
    // Counts the attempt before it can fail, so `starts` includes failed ones.
    hooks.ensure_started = [this](shell::App&) -> base::Result<void> {
      std::lock_guard lk(mu);
      ++starts;
      if (start_error) return base::Error(*start_error);
      return {};
    };
    hooks.spawn_resume = [this](shell::App&, const agent::RuntimeStore& s, const std::string& c,
                                const std::string& b) -> base::Result<void> {
      std::lock_guard lk(mu);
      EXPECT_EQ(s.path, db.path);
      spawned.push_back(c + "/" + b);
      // Reads the state from the database at the moment of the hand-over, so "resume READY" proves
      // that the decision was already stored by then. The entry is written even when `spawn_error`
      // makes the hook fail afterwards.
      journal.push_back("resume " + one("SELECT state FROM permission_batch WHERE batch_id = '" + b + "'"));
      if (spawn_error) return base::Error(*spawn_error);
      return {};
    };
    agent::commands::register_permission_commands(table, std::move(hooks));
    EXPECT_TRUE(table.failures().empty());
    auto t = running_turn();
    EXPECT_OK(agent::ledger_request_permission_batch(store, batch_request(t, "b1", {"bash", "ls"})));
  }
  // `shell` is declared after `app` and so is destroyed before it; detaching first keeps `app`
  // from holding a pointer to a shell that is gone.
  ~CommandEnv() { app.attach_shell(nullptr); }

  // A fresh batch is at revision 0, hence the default. The owner epoch is read from the ledger on
  // each call, so the payload matches the current owner.
  shell::Json decide_payload(shell::Json decisions, std::int64_t revision = 0) {
    return {{"conversationId", "c1"}, {"batchId", "b1"}, {"expectedRevision", revision},
            {"expectedOwnerEpoch", epoch()}, {"decisions", std::move(decisions)}};
  }
};

// One decision for each of the two items, in index order, an approval and a rejection with a
// message.
const shell::Json kBoth = shell::Json::parse(R"([{"itemIndex":0,"decision":{"type":"approve"}},
                                   {"itemIndex":1,"decision":{"type":"reject","message":"不要"}}])");

TEST(PermissionCommands, ListThenDecideThenHandOverTheResume) {
  CommandEnv env;
  const shell::Json listed = call_ok(env.app, env.table, "pet_list_permission_batches", {{"conversationId", "c1"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["state"], "PENDING");
  EXPECT_EQ(listed[0]["items"][0]["risk"], "R2");
  // An unknown conversation gives an empty list, not an error.
  EXPECT_EQ(call_ok(env.app, env.table, "pet_list_permission_batches", {{"conversationId", "nobody"}}), shell::Json::array());

  const shell::Json decided = call_ok(env.app, env.table, "pet_decide_permission_batch", env.decide_payload(kBoth));
  // The event id ends in the new revision: the decision moved the batch from 0 to 1.
  EXPECT_EQ(decided["eventId"], "permission-batch:b1:1");
  EXPECT_EQ(decided["state"], "READY");
  EXPECT_EQ(decided["items"][1]["decision"], shell::Json::parse(R"({"type":"reject","message":"不要"})"));
  EXPECT_EQ(env.starts, 1);
  EXPECT_THAT(env.spawned, ::testing::ElementsAre("c1/b1"));
  // The decision is on record before the page hears of it, and the page hears before the resume.
  EXPECT_THAT(env.journal, ::testing::ElementsAre("pet-permission-batch READY", "resume READY"));
  // A repeat gets the stored batch back and hands the resume over again.
  EXPECT_EQ(call_ok(env.app, env.table, "pet_decide_permission_batch", env.decide_payload(kBoth))["revision"], 1);
  // The repeat still sends `expectedRevision` 0 although the batch is at 1. The same decisions are
  // taken as a repeat and not as a conflict, so the revision stays at 1 while the hand-over count
  // grows to 2.
  EXPECT_EQ(env.spawned.size(), 2u);
}

TEST(PermissionCommands, FailuresStopAtTheirStep) {
  {
    CommandEnv env;
    env.start_error = "KESTRUM_SIDECAR_SPAWN_FAILED: x";
    EXPECT_EQ(call_rejected(env.app, env.table, "pet_decide_permission_batch", env.decide_payload(kBoth)),
              "KESTRUM_SIDECAR_SPAWN_FAILED: x");
    // The runtime is started before the decision is written, so a failed start leaves the batch
    // open to be decided later.
    EXPECT_EQ(env.one("SELECT state FROM permission_batch"), "PENDING");
    EXPECT_TRUE(env.spawned.empty());
    EXPECT_TRUE(env.journal.empty()) << "no start, no decision, no event";
  }
  {
    CommandEnv env;
    EXPECT_EQ(call_rejected(env.app, env.table, "pet_decide_permission_batch", env.decide_payload(shell::Json::array())),
              "PERMISSION_DECISION_VECTOR_LENGTH_MISMATCH:expected=2,actual=0");
    EXPECT_TRUE(env.spawned.empty());
    EXPECT_TRUE(env.journal.empty()) << "a refused decision emits nothing";
    // The number of decisions is checked only after the runtime start, so this refusal has already
    // cost one start.
    EXPECT_EQ(env.starts, 1);
    // Arguments are taken before any step runs.
    auto fraction = env.decide_payload(kBoth);
    // A revision must be a whole number; 0.5 is refused and not rounded.
    fraction["expectedRevision"] = 0.5;
    EXPECT_THAT(call_rejected(env.app, env.table, "pet_decide_permission_batch", fraction),
                HasSubstr("invalid args `expectedRevision` for command `pet_decide_permission_batch`"));
    // Decision types are matched by exact case. Both items are covered, so the length check cannot
    // be what refuses this payload.
    auto capitalised = env.decide_payload(shell::Json::parse(R"([{"itemIndex":0,"decision":{"type":"Approve"}},
                                                          {"itemIndex":1,"decision":{"type":"approve"}}])"));
    EXPECT_THAT(call_rejected(env.app, env.table, "pet_decide_permission_batch", capitalised),
                HasSubstr("invalid args `decisions`"));
    EXPECT_EQ(env.starts, 1);  // refused arguments never reach the runtime start
  }
  {
    // The resume cannot be handed over: the decision stays recorded and queued.
    CommandEnv env;
    env.spawn_error = "KESTRUM_RUNTIME_NOT_READY";
    EXPECT_EQ(call_rejected(env.app, env.table, "pet_decide_permission_batch", env.decide_payload(kBoth)),
              "KESTRUM_RUNTIME_NOT_READY");
    // The command reports the error, yet nothing is rolled back: the batch stays READY and its
    // resume waits in the outbox as PENDING.
    EXPECT_EQ(env.one("SELECT state FROM permission_batch"), "READY");
    EXPECT_EQ(env.one("SELECT state FROM permission_resume_outbox"), "PENDING");
  }
}

}  // namespace
}  // namespace linvo::app::testing
