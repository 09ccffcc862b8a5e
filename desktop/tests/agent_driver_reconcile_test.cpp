// Reconcile passes against the fake sidecar and a real agent.sqlite: the run status, the paged
// journal, the checkpoint history with its anchors and interrupts, and what a repeated pass does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/tests/agent_driver_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::driver::reconcile_run;
using agent::driver::ReconcileOutcome;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

json human(const std::string& run_id) {
  json m = {{"type", "human"}, {"content", "hi"}};
  if (!run_id.empty()) m["additional_kwargs"] = {{"run_id", run_id}};
  return m;
}

json ai_calls(const std::vector<std::pair<std::string, std::string>>& calls) {
  json tc = json::array();
  for (const auto& [id, name] : calls) tc.push_back({{"id", id}, {"name", name}, {"args", json::object()}});
  return {{"type", "ai"}, {"content", ""}, {"tool_calls", tc}};
}

json interrupt(const std::string& id, const std::vector<std::string>& tools) {
  json reqs = json::array();
  for (const auto& t : tools) reqs.push_back({{"name", t}, {"args", {{"path", "/x"}}}, {"description", "d"}});
  return {{"id", id}, {"value", {{"action_requests", reqs}}}};
}

// A checkpoint row anchored to `run` whose last message calls the given tools.
json row(const std::string& checkpoint, const std::string& run, json interrupts,
         const std::vector<std::pair<std::string, std::string>>& calls = {{"tc1", "bash"}}) {
  json r = {{"checkpoint_id", checkpoint},
            {"values", {{"messages", json::array({human(run), ai_calls(calls)})}}},
            {"tasks", json::array()}};
  if (!interrupts.is_null()) r["interrupts"] = std::move(interrupts);
  return r;
}

struct DriverReconcileEnv : DriverEnv {
  agent::OpenedTurn t;
  agent::DriverContext ctx;
  explicit DriverReconcileEnv(const std::string& status, const std::string& run = "run-A") {
    t = bound_turn(run);
    ctx = context(t.run_attempt_id);
    sidecar.set_run_status(run, status);
  }
  base::Result<std::optional<ReconcileOutcome>> pass() { return reconcile_run(*driver, store, ctx); }
  std::int64_t events(const std::string& source) {
    return count("SELECT COUNT(*) FROM acl_event WHERE source = '" + source + "'");
  }
};

TEST(AgentDriverReconcile, UnknownRunIsNoneWithIdentityAndAnIdentityFailureWithout) {
  DriverReconcileEnv env("running");
  env.sidecar.forget_run("run-A");
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_event_cursor"), 0);

  env.sidecar.force_reply("status", {404, {}, "{}", /*identity=*/false});
  r = env.pass();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:404");
  EXPECT_EQ(env.cursor("run-A"), "RECOVERY_REQUIRED|stream_protocol_error");
}

TEST(AgentDriverReconcile, JournalOfThreePagesThenCompletedAndARepeatIsSuccess) {
  DriverReconcileEnv env("success");
  std::vector<json> entries;
  for (int i = 0; i < 4500; ++i) {
    json e = {{"seq", i}, {"event_type", "metadata"}, {"data", {{"i", i}}}};
    if (i == 1999) e["metadata"] = {{"caller", "middleware:title"}};
    if (i == 7) e.erase("event_type");
    entries.push_back(std::move(e));
  }
  env.sidecar.set_run_events("run-A", entries);
  env.sidecar.set_history("thread-1", json::array({row("C1", "run-A", json::array())}));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, (ReconcileOutcome{"success", 0}));
  std::vector<std::string> pages;
  for (const auto& q : env.sidecar.requests())
    if (FakeSidecar::route_of(q) == "events") pages.push_back(q.target.substr(q.target.find('?')));
  EXPECT_EQ(pages, (std::vector<std::string>{"?limit=2000", "?limit=2000&after_seq=1999", "?limit=2000&after_seq=3999"}));
  EXPECT_EQ(env.events("RUN_STATUS"), 4499 + 1);  // the middleware entry is left out; the terminal status is in
  EXPECT_EQ(env.one("SELECT event_type FROM acl_event WHERE driver_event_id = 'journal:7'"), "run_event");
  EXPECT_EQ(env.chain(env.t), "COMPLETED|COMPLETED|COMPLETED");
  EXPECT_EQ(env.cursor("run-A"), "RECOVERED_CHECKPOINT|success");

  const auto rows = env.count("SELECT COUNT(*) FROM acl_event");
  auto again = env.pass();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(**again, (ReconcileOutcome{"success", 0}));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_event"), rows);
  EXPECT_THAT(ledger_invariant_violations(env.conn()), ::testing::IsEmpty());
}

// Each checkpoint carries the whole conversation, so a thread's whole history grows with the
// square of its turns: 40 turns of 10,000-character messages, five checkpoints a turn, pass the
// reply cap. A pass reads only the newest slices, as far as the run's own checkpoints go.
TEST(AgentDriverReconcile, LongConversationReadsOnlyTheRunsCheckpoints) {
  DriverReconcileEnv env("interrupted", "run-40");
  const std::string words(10'000, 'w');
  json rows = json::array();
  json messages = json::array();
  std::vector<json> oldest_first;
  for (int turn = 1; turn <= 40; ++turn) {
    const std::string run = "run-" + std::to_string(turn);
    json h = human(run);
    h["content"] = words;
    messages.push_back(h);
    for (int step = 1; step <= 5; ++step) {
      json ai = ai_calls({{"tc-" + run, "bash"}});
      ai["content"] = words;
      json values = {{"messages", messages}};
      values["messages"].push_back(ai);
      char id[32];
      std::snprintf(id, sizeof id, "C%03d-%d", turn, step);
      const bool asks = turn == 40 && step == 5;
      oldest_first.push_back({{"checkpoint_id", id},
                              {"values", std::move(values)},
                              {"tasks", json::array()},
                              {"interrupts", asks ? json::array({interrupt("i40", {"bash"})}) : json::array()}});
    }
    json ai = ai_calls({{"tc-" + run, "bash"}});
    ai["content"] = words;
    messages.push_back(std::move(ai));
  }
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) rows.push_back(std::move(*it));
  const std::size_t whole = rows.dump().size();
  ASSERT_GT(whole, std::size_t{64} << 20) << "the whole history must exceed the reply cap";
  env.sidecar.set_history("thread-1", std::move(rows));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, (ReconcileOutcome{"interrupted", 1}));
  EXPECT_EQ(env.chain(env.t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
  // The run's five checkpoints and the one that ends them, in slices: a bounded read whatever
  // the length of the conversation before the run.
  EXPECT_LE(env.sidecar.history_bytes(), whole / 8);
}

TEST(AgentDriverReconcile, ExactlyOnePageNeedsAnEmptySecond) {
  DriverReconcileEnv env("running");
  std::vector<json> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back({{"seq", i}});
  env.sidecar.set_run_events("run-A", entries);
  env.sidecar.set_history("thread-1", json::array({row("C1", "run-A", json::array())}));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, (ReconcileOutcome{"running", 0}));
  EXPECT_EQ(env.sidecar.count("events"), 2u);
  EXPECT_EQ(env.chain(env.t), "RUNNING|RUNNING|RUNNING");
}

TEST(AgentDriverReconcile, BadSeqFailsAfterStoringTheEntriesBefore) {
  for (json bad : {json(1.5), json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    DriverReconcileEnv env("running");
    json e = {{"event_type", "x"}};
    if (!bad.is_null()) e["seq"] = bad;
    env.sidecar.set_run_events("run-A", {{{"seq", 1}, {"event_type", "x"}}, e});
    auto r = env.pass();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "DRIVER_RUN_EVENT_SEQ_MISSING");
    EXPECT_EQ(env.events("RUN_STATUS"), 1);
    EXPECT_EQ(env.cursor("run-A"), "RECOVERY_REQUIRED|running");
  }
}

TEST(AgentDriverReconcile, InterruptsBecomeBatchesOncePerAttemptAndInterrupt) {
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    DriverReconcileEnv env("interrupted");
    json ints = json::array({interrupt("int-1", {"bash"})});
    if (n == 2) ints.push_back(interrupt("int-2", {"bash"}));
    env.sidecar.set_history("thread-1", json::array({row("C2", "run-A", ints), row("C1", "run-A", json::array())}));
    auto r = env.pass();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(**r, (ReconcileOutcome{"interrupted", static_cast<std::uint64_t>(n)}));
    EXPECT_EQ(env.chain(env.t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_batch"), n);
    // One batch per interrupt, its id derived from the attempt and the interrupt (the two may be
    // written in different milliseconds, so their ids are compared as a set).
    std::set<std::string> want = {agent::driver::permission_batch_id(env.t.run_attempt_id, "int-1")};
    if (n == 2) want.insert(agent::driver::permission_batch_id(env.t.run_attempt_id, "int-2"));
    EXPECT_EQ(env.one("SELECT group_concat(batch_id, ',') FROM (SELECT batch_id FROM permission_batch ORDER BY batch_id)"),
              [&] {
                std::string joined;
                for (const auto& id : want) joined += (joined.empty() ? "" : ",") + id;
                return joined;
              }());
    EXPECT_EQ(env.events("CHECKPOINT"), n);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_event WHERE driver_event_id LIKE 'run-status:%'"), 0);
    auto again = env.pass();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(**again, (ReconcileOutcome{"interrupted", static_cast<std::uint64_t>(n)}));
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_batch"), n);
  }
}

// A paused run's interrupt is listed again under the checkpoint the sidecar writes after the run:
// one batch, bound to that newest checkpoint, and no conflicting second binding.
TEST(AgentDriverReconcile, AnInterruptCarriedOntoALaterCheckpointIsOneBatch) {
  DriverReconcileEnv env("success");
  const json ints = json::array({interrupt("int-1", {"bash"})});
  env.sidecar.set_history("thread-1", json::array({row("CM", "run-A", ints), row("C1", "run-A", ints),
                                                   row("C0", "run-A", json::array())}));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto r = env.pass();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(**r, (ReconcileOutcome{"success", 1}));
    EXPECT_EQ(env.chain(env.t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_batch"), 1);
    EXPECT_EQ(env.one("SELECT checkpoint_id FROM permission_batch"), "CM");
    EXPECT_EQ(env.one("SELECT group_concat(driver_id) FROM acl_driver_mapping WHERE driver_kind = 'checkpoint'"), "CM");
  }
}

TEST(AgentDriverReconcile, InterruptedWithoutInterruptCancelsAndSucceedsWhenAlreadyCancelled) {
  DriverReconcileEnv env("interrupted");
  env.sidecar.set_history("thread-1", json::array({row("C1", "run-A", json::array())}));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, (ReconcileOutcome{"interrupted", 0}));
  EXPECT_EQ(env.chain(env.t), "CANCELLED|CANCELLED|CANCELLED");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_event WHERE driver_event_id = 'run-status:interrupted'"), 1);
  auto again = env.pass();
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST(AgentDriverReconcile, MissingAnchor) {
  {
    DriverReconcileEnv env("success");
    env.sidecar.set_history("thread-1", json::array({row("C1", "run-other", json::array())}));
    auto r = env.pass();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(env.chain(env.t), "COMPLETED|COMPLETED|COMPLETED");
  }
  {
    DriverReconcileEnv env("running");
    env.sidecar.set_history("thread-1", json::array());
    auto r = env.pass();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "DRIVER_RUN_CHECKPOINT_MISSING_FROM_HISTORY");
  }
}

TEST(AgentDriverReconcile, RunModeExaminesOnlyTheRunsOwnRows) {
  DriverReconcileEnv env("success", "A");
  // Rows of B (newer) and X (older) would fail if examined: they have no interrupt list.
  env.sidecar.set_history("thread-1", json::array({row("CB", "B", nullptr), row("CA2", "A", json::array()),
                                                   row("CA1", "A", json::array()), row("CX", "X", nullptr)}));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(env.chain(env.t), "COMPLETED|COMPLETED|COMPLETED");
}

TEST(AgentDriverReconcile, ResumeModeExaminesOnlyRowsNewerThanItsStart) {
  DriverReconcileEnv env("success");
  env.ctx.checkpoint_id = "C1";
  env.ctx.resume_of = "earlier-attempt";
  env.sidecar.set_history("thread-1", json::array({row("C3", "run-A", json::array()), row("C2", "x", json::array()),
                                                   row("C1", "run-A", nullptr)}));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  env.ctx.checkpoint_id = "C0";
  env.sidecar.set_run_status("run-A", "running");
  auto missing = env.pass();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "DRIVER_RESUME_CHECKPOINT_MISSING_FROM_HISTORY");
}

TEST(AgentDriverReconcile, AnchorIsTheNewestHumanMessageWithARunId) {
  using agent::driver::checkpoint_anchor_run_id;
  json r = {{"values", {{"messages", json::array({human("old"), human(""), ai_calls({})})}}}};
  auto a = checkpoint_anchor_run_id(r);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "old");
  EXPECT_FALSE(*checkpoint_anchor_run_id(json{{"values", json::object()}}));
  auto bad = checkpoint_anchor_run_id(json{{"values", {{"messages", 3}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "DRIVER_CHECKPOINT_MESSAGES_INVALID");
}

TEST(AgentDriverReconcile, ActionRequestsBindToToolCallsByName) {
  using agent::driver::permission_requests_parse;
  const json msgs_ok = json::array({human("r"), ai_calls({{"c1", "bash"}, {"c2", "read_file"}, {"c3", "glob"},
                                                          {"c4", "read_file"}}),
                                    human("")});
  const json r = {{"values", {{"messages", msgs_ok}}}};
  auto items = permission_requests_parse(r, interrupt("i", {"read_file", "read_file", "bash"})["value"]);
  ASSERT_TRUE(items.ok()) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].tool_call_id, "c1");
  EXPECT_EQ((*items)[0].tool_name, "bash");
  EXPECT_EQ((*items)[1].tool_call_id, "c2");
  EXPECT_EQ((*items)[2].tool_call_id, "c4");
  EXPECT_EQ((*items)[2].item_index, 2u);
  EXPECT_EQ((*items)[1].subject["description"], "d");

  struct Case {
    const char* name;
    json row;
    json value;
    const char* error;
  };
  const Case cases[] = {
      {"missing", r, json::object(), "PERMISSION_ACTION_REQUESTS_MISSING"},
      {"empty", r, {{"action_requests", json::array()}}, "PERMISSION_ACTION_REQUESTS_EMPTY"},
      {"nameless", r, {{"action_requests", json::array({{{"name", ""}}})}}, "PERMISSION_ACTION_NAME_MISSING"},
      {"no messages", json::object(), interrupt("i", {"bash"})["value"], "PERMISSION_CHECKPOINT_MESSAGES_MISSING"},
      {"no tool calls", {{"values", {{"messages", json::array({human("r")})}}}}, interrupt("i", {"bash"})["value"],
       "PERMISSION_TOOL_CALLS_MISSING"},
      {"unbound", r, interrupt("i", {"write_file"})["value"], "PERMISSION_TOOL_CALL_BINDING_INCOMPLETE"},
      {"call without id", {{"values", {{"messages", json::array({ai_calls({{"", "bash"}})})}}}},
       interrupt("i", {"bash"})["value"], "PERMISSION_TOOL_CALL_ID_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = permission_requests_parse(c.row, c.value);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(AgentDriverReconcile, FullAccessApprovesReadOnlyBatchesOnly) {
  for (const char* tool : {"read_file", "bash"}) {
    SCOPED_TRACE(tool);
    DriverReconcileEnv env("interrupted");
    env.exec("UPDATE conversation SET full_access = 1 WHERE id = 'c1'");
    env.sidecar.set_history(
        "thread-1", json::array({row("C1", "run-A", json::array({interrupt("int-1", {tool})}), {{"tc1", tool}})}));
    auto r = env.pass();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(env.one("SELECT state FROM permission_batch"), std::string(tool) == "bash" ? "PENDING" : "READY");
  }
}

}  // namespace
}  // namespace linvo::app::testing
