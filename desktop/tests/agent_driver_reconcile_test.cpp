// Reconcile passes against the fake sidecar and a real agent.sqlite: the run status, the paged
// journal, the checkpoint history with its anchors and interrupts, and what a repeated pass does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>

#include "base/json.hpp"
#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/tests/agent_driver_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::driver::reconcile_run;
using agent::driver::ReconcileOutcome;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty run_id leaves additional_kwargs out altogether, which gives a human message that names
// no run; the anchor lookup has to pass over such a message rather than stop at it.
json human(const std::string& run_id) {
  json m = {{"type", "human"}, {"content", "hi"}};
  if (!run_id.empty()) m["additional_kwargs"] = {{"run_id", run_id}};
  return m;
}

// Each pair is a call's id and tool name, in that order. The id is copied even when empty, which
// is how the binding test gets a call without an id, and an empty list gives an assistant message
// with an empty tool_calls array.
json ai_calls(const std::vector<std::pair<std::string, std::string>>& calls) {
  json tc = json::array();
  for (const auto& [id, name] : calls) tc.push_back({{"id", id}, {"name", name}, {"args", json::object()}});
  return {{"type", "ai"}, {"content", ""}, {"tool_calls", tc}};
}

// Makes one action request per tool, in the order given and with repeats kept. The parser tests
// pass only the "value" member of the result, while the history rows carry the whole object.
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
  // Null leaves the member out of the row, which is not the same as an empty array: an empty list
  // means the checkpoint asks nothing, while a row without a list makes the walk fail when it
  // examines that row. Tests use null to prove that a row was not examined.
  if (!interrupts.is_null()) r["interrupts"] = std::move(interrupts);
  return r;
}

// A ledger with one turn already bound to a sidecar run, and the context a pass needs. The sidecar
// knows the run's status from the start, but journal and history are left for each test to fill
// before it calls pass().
struct DriverReconcileEnv : DriverEnv {
  agent::OpenedTurn t;
  agent::DriverContext ctx;
  explicit DriverReconcileEnv(const std::string& status, const std::string& run = "run-A") {
    // The turn comes first because the context is built from the attempt id that binding it
    // yields.
    t = bound_turn(run);
    ctx = context(t.run_attempt_id);
    sidecar.set_run_status(run, status);
  }
  // Three results must be told apart: an error, success with an empty optional when the sidecar
  // does not know the run, and success with the run's status and its number of batches.
  base::Result<std::optional<ReconcileOutcome>> pass() { return reconcile_run(*driver, store, ctx); }
  // Journal entries and the run's final status are both counted under RUN_STATUS, while interrupts
  // found in the history are counted under CHECKPOINT.
  std::int64_t events(const std::string& source) {
    return count("SELECT COUNT(*) FROM acl_event WHERE source = '" + source + "'");
  }
};

TEST(AgentDriverReconcile, UnknownRunIsNoneWithIdentityAndAnIdentityFailureWithout) {
  DriverReconcileEnv env("running");
  // The constructor has just registered the run, so it is taken out again to make the sidecar
  // answer that it does not know it.
  env.sidecar.forget_run("run-A");
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  // An unknown run must leave no trace: a cursor row here would record a recovery state for a run
  // the sidecar never had.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_event_cursor"), 0);

  // The status is 404 again, but this reply does not carry the sidecar's identity. It therefore
  // cannot count as word that the run is gone, and the pass has to fail instead of returning an
  // empty optional.
  env.sidecar.force_reply("status", {404, {}, "{}", /*identity=*/false});
  r = env.pass();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:404");
  // Unlike the unknown run, the identity failure is recorded, so the cursor shows that this run
  // still needs recovery.
  EXPECT_EQ(env.cursor("run-A"), "RECOVERY_REQUIRED|stream_protocol_error");
}

TEST(AgentDriverReconcile, JournalOfThreePagesThenCompletedAndARepeatIsSuccess) {
  DriverReconcileEnv env("success");
  std::vector<json> entries;
  // Sequence numbers run from 0 to 4499. With 2000 entries a page, that makes pages ending at
  // 1999, 3999 and 4499, the last holding only 500.
  for (int i = 0; i < 4500; ++i) {
    json e = {{"seq", i}, {"event_type", "metadata"}, {"data", {{"i", i}}}};
    // Entry 1999 is both left out of the ledger and the last of the first page. The next request
    // must still continue after 1999, so paging has to follow the entries read and not the entries
    // stored.
    if (i == 1999) e["metadata"] = {{"caller", "middleware:title"}};
    // An entry without a type is still stored, under the fallback type "run_event" that is checked
    // below.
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
  // The third page holds 500 entries, fewer than the limit, so it ends the journal without a
  // fourth request.
  EXPECT_EQ(pages, (std::vector<std::string>{"?limit=2000", "?limit=2000&after_seq=1999", "?limit=2000&after_seq=3999"}));
  EXPECT_EQ(env.events("RUN_STATUS"), 4499 + 1);  // the middleware entry is left out; the terminal status is in
  EXPECT_EQ(env.one("SELECT event_type FROM acl_event WHERE driver_event_id = 'journal:7'"), "run_event");
  EXPECT_EQ(env.chain(env.t), "COMPLETED|COMPLETED|COMPLETED");
  EXPECT_EQ(env.cursor("run-A"), "RECOVERED_CHECKPOINT|success");

  // Rows of every source are counted, so a second pass that stored a journal entry or the final
  // status again would show here.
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
  // The size drives the whole test. A checkpoint of turn t holds 2t messages, so five per turn
  // over 40 turns make 5 * 2 * 820 = 8200 messages of 10,000 characters, about 82 million bytes
  // against a cap of 67,108,864.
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
      // The reply goes into this checkpoint's copy only. The conversation itself gains one reply
      // per turn, after the five steps, so later checkpoints do not carry five replies for each
      // earlier turn.
      values["messages"].push_back(ai);
      char id[32];
      std::snprintf(id, sizeof id, "C%03d-%d", turn, step);
      // Only the very last checkpoint, C040-5, asks for permission; the others carry an empty
      // list, so the pass must report exactly one batch.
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
  // The sidecar lists a history newest first, so the rows built in time order are turned round
  // here.
  for (auto it = oldest_first.rbegin(); it != oldest_first.rend(); ++it) rows.push_back(std::move(*it));
  // Measured before the rows are moved into the sidecar; the bound on the bytes read at the end is
  // taken from this figure.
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

// A page of exactly 2000 entries looks the same as one with more behind it. The reader can only
// learn that the journal is over by asking again and getting an empty page, hence two requests.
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
  // The run is still going, so a pass that succeeds leaves conversation state as it was and
  // settles nothing.
  EXPECT_EQ(env.chain(env.t), "RUNNING|RUNNING|RUNNING");
}

// Each entry is stored as it is read, and a sequence number that is fractional or absent stops the
// pass. What came before stays in the ledger, and the cursor marks the run for recovery with its
// last known status.
TEST(AgentDriverReconcile, BadSeqFailsAfterStoringTheEntriesBefore) {
  for (json bad : {json(1.5), json(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    DriverReconcileEnv env("running");
    json e = {{"event_type", "x"}};
    // Null stands for an entry with no "seq" member at all, not for one whose value is null.
    if (!bad.is_null()) e["seq"] = bad;
    env.sidecar.set_run_events("run-A", {{{"seq", 1}, {"event_type", "x"}}, e});
    auto r = env.pass();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "DRIVER_RUN_EVENT_SEQ_MISSING");
    // The entry with sequence number 1 was stored before the bad one was met, and the failure does
    // not take it back.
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
    // Rows are listed newest first: C2 carries the interrupts, and the older C1 has an empty list,
    // which adds no batch.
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
    // The query sorts the ids and std::set iterates in sorted order, so joining both with commas
    // gives texts that can be compared directly, whichever batch was written first.
    EXPECT_EQ(env.one("SELECT group_concat(batch_id, ',') FROM (SELECT batch_id FROM permission_batch ORDER BY batch_id)"),
              [&] {
                std::string joined;
                for (const auto& id : want) joined += (joined.empty() ? "" : ",") + id;
                return joined;
              }());
    EXPECT_EQ(env.events("CHECKPOINT"), n);
    // A run that stops to ask for permission has not ended, so no run-status event is written for
    // it. The test without an interrupt expects exactly one such event for the same sidecar
    // status.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_event WHERE driver_event_id LIKE 'run-status:%'"), 0);
    auto again = env.pass();
    ASSERT_TRUE(again.ok()) << again.error();
    // The outcome counts the interrupts the run has, not the rows this pass added: the repeat
    // reports n again although the batch table does not grow.
    EXPECT_EQ(**again, (ReconcileOutcome{"interrupted", static_cast<std::uint64_t>(n)}));
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_batch"), n);
  }
}

// A paused run's interrupt is listed again under the checkpoint the sidecar writes after the run:
// one batch, bound to that newest checkpoint, and no conflicting second binding.
TEST(AgentDriverReconcile, AnInterruptCarriedOntoALaterCheckpointIsOneBatch) {
  // The sidecar says "success" here on purpose: an interrupt that is still listed must win over
  // that status, leaving the turn INTERRUPTED and not COMPLETED.
  DriverReconcileEnv env("success");
  const json ints = json::array({interrupt("int-1", {"bash"})});
  env.sidecar.set_history("thread-1", json::array({row("CM", "run-A", ints), row("C1", "run-A", ints),
                                                   row("C0", "run-A", json::array())}));
  // The second round repeats the pass on the same ledger, where the batch and its checkpoint
  // mapping already exist, and must find them unchanged.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto r = env.pass();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(**r, (ReconcileOutcome{"success", 1}));
    EXPECT_EQ(env.chain(env.t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_batch"), 1);
    EXPECT_EQ(env.one("SELECT checkpoint_id FROM permission_batch"), "CM");
    // group_concat would give "CM,C1" or similar if the older checkpoint that lists the same
    // interrupt had been mapped too.
    EXPECT_EQ(env.one("SELECT group_concat(driver_id) FROM acl_driver_mapping WHERE driver_kind = 'checkpoint'"), "CM");
  }
}

// With no interrupt in the history there is nothing a user could answer, so "interrupted" is taken
// as the end of the run and the turn is cancelled.
TEST(AgentDriverReconcile, InterruptedWithoutInterruptCancelsAndSucceedsWhenAlreadyCancelled) {
  DriverReconcileEnv env("interrupted");
  env.sidecar.set_history("thread-1", json::array({row("C1", "run-A", json::array())}));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(**r, (ReconcileOutcome{"interrupted", 0}));
  EXPECT_EQ(env.chain(env.t), "CANCELLED|CANCELLED|CANCELLED");
  // Here the status is final and gets its own event, under an id made from the status.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_event WHERE driver_event_id = 'run-status:interrupted'"), 1);
  // The turn is CANCELLED by now, so the repeat asks for a state it already has, which must count
  // as success.
  auto again = env.pass();
  EXPECT_TRUE(again.ok()) << again.error();
}

// Whether a history without a row of the run is acceptable depends on the run's status: a finished
// run completes without one, while a running one makes the pass fail.
TEST(AgentDriverReconcile, MissingAnchor) {
  {
    DriverReconcileEnv env("success");
    // The only row belongs to another run, so the walk finds no checkpoint of run-A and there are
    // no interrupts to record.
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

// Without a resume checkpoint the walk goes from the newest row down, passes over rows of later
// runs, examines the run's own rows and ends at the first older row of another run.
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
  // Setting these two fields makes the pass a resume. Its rows are then chosen by position, namely
  // those above C1, and not by anchor: C2 is examined although it names another run, and C1 is
  // not, although it names this one.
  env.ctx.checkpoint_id = "C1";
  env.ctx.resume_of = "earlier-attempt";
  env.sidecar.set_history("thread-1", json::array({row("C3", "run-A", json::array()), row("C2", "x", json::array()),
                                                   row("C1", "run-A", nullptr)}));
  auto r = env.pass();
  ASSERT_TRUE(r.ok()) << r.error();
  // C0 is in no row, so the walk reaches the end of the history without meeting its start. C1 is
  // now among the rows passed and has no interrupt list, yet the error reported is the missing
  // start.
  env.ctx.checkpoint_id = "C0";
  env.sidecar.set_run_status("run-A", "running");
  auto missing = env.pass();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "DRIVER_RESUME_CHECKPOINT_MISSING_FROM_HISTORY");
}

TEST(AgentDriverReconcile, AnchorIsTheNewestHumanMessageWithARunId) {
  using agent::driver::checkpoint_anchor_run_id;
  // Read from the end, the assistant message is not human and the next message names no run, so
  // the search goes on to the first message and answers "old".
  json r = {{"values", {{"messages", json::array({human("old"), human(""), ai_calls({})})}}}};
  auto a = checkpoint_anchor_run_id(r);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "old");
  // A row without messages is not an error: the call succeeds with an empty optional. Messages of
  // a wrong type, as in the next check, are refused.
  EXPECT_FALSE(*checkpoint_anchor_run_id(json{{"values", json::object()}}));
  auto bad = checkpoint_anchor_run_id(json{{"values", {{"messages", 3}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "DRIVER_CHECKPOINT_MESSAGES_INVALID");
}

// Action requests carry a tool name but no call id, so each has to be matched to a call of the
// checkpoint's messages. The human message after the assistant's shows that the calls need not be
// in the last message.
TEST(AgentDriverReconcile, ActionRequestsBindToToolCallsByName) {
  using agent::driver::permission_requests_parse;
  const json msgs_ok = json::array({human("r"), ai_calls({{"c1", "bash"}, {"c2", "read_file"}, {"c3", "glob"},
                                                          {"c4", "read_file"}}),
                                    human("")});
  const json r = {{"values", {{"messages", msgs_ok}}}};
  // Requests are read_file, read_file, bash, but items come out in the order of the calls: bash
  // takes c1, the two read_file requests take c2 and c4, and c3 (glob) is passed over since nobody
  // asked for it.
  auto items = permission_requests_parse(r, interrupt("i", {"read_file", "read_file", "bash"})["value"]);
  ASSERT_TRUE(items.ok()) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].tool_call_id, "c1");
  EXPECT_EQ((*items)[0].tool_name, "bash");
  EXPECT_EQ((*items)[1].tool_call_id, "c2");
  EXPECT_EQ((*items)[2].tool_call_id, "c4");
  // The index counts items and not calls: c4 is the fourth call but the third item, so its index
  // is 2.
  EXPECT_EQ((*items)[2].item_index, 2u);
  EXPECT_EQ((*items)[1].subject["description"], "d");

  struct Case {
    const char* name;
    json row;
    json value;
    const char* error;
  };
  // Each case breaks one thing. An empty name counts as a missing one. "unbound" asks for
  // write_file, which the row never calls. In "call without id" the name does match, so the error
  // is about the empty id and not about the binding.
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

// Full access settles a batch by itself only when the tool just reads: read_file goes straight to
// READY, while bash stays PENDING for the user even with the flag set.
TEST(AgentDriverReconcile, FullAccessApprovesReadOnlyBatchesOnly) {
  for (const char* tool : {"read_file", "bash"}) {
    SCOPED_TRACE(tool);
    DriverReconcileEnv env("interrupted");
    env.exec("UPDATE conversation SET full_access = 1 WHERE id = 'c1'");
    // The row's tool call uses the same name as the interrupt, since a request that matches no
    // call would fail the pass before any approval is decided.
    env.sidecar.set_history(
        "thread-1", json::array({row("C1", "run-A", json::array({interrupt("int-1", {tool})}), {{"tc1", tool}})}));
    auto r = env.pass();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(env.one("SELECT state FROM permission_batch"), std::string(tool) == "bash" ? "PENDING" : "READY");
  }
}


// ---- the history's pages read for the walk's members, against the road that parsed them ----

// A pass reads each page of the history for the few members the walk uses (a row's id, anchor and
// interrupt list) instead of parsing it into a tree; the former road stays callable. Both must
// come out the same for any body: the same requests, steps, rows and errors.
std::string page(const std::vector<std::string>& rows) {
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + rows[i];
  return out + "]";
}

// A row as row() makes it for run `run`, its interrupts the text `ints`; and a row whose messages are
// the text given.
std::string row_text(const std::string& id, const std::string& run, const std::string& ints = "[]") {
  // row() is given null so that it writes no "interrupts" member of its own; the text is then
  // inserted right after the opening brace. Inserting text instead of a parsed value lets a case
  // control the exact bytes.
  return row(id, run, nullptr).dump().insert(1, "\"interrupts\":" + ints + ",");
}
// Both texts are pasted in unchecked, so a case can supply malformed messages, or end the
// interrupt list early and add a second "interrupts" key behind it.
std::string raw_row(const std::string& id, const std::string& messages, const std::string& ints = "[]") {
  return R"({"checkpoint_id":")" + id + R"(","values":{"messages":)" + messages + R"(},"interrupts":)" + ints + "}";
}

// "exists:" or "absent:", then each step: "<id>/<interrupts>" for a row, the error text otherwise.
std::string summary(const agent::driver::TEST_HistoryWalk& w) {
  std::string out = w.exists ? "exists:" : "absent:";
  for (std::size_t i = 0; i < w.steps.size(); ++i) {
    const auto& s = w.steps[i];
    // A step with an error shows only the error text, so a row's id does not appear for it in the
    // expected strings.
    out += (i ? "," : "") + (s.error.empty() ? s.checkpoint_id + "/" + s.interrupts : s.error);
  }
  return out;
}

// Serves the given page texts to the history's requests in turn, whatever their cursor ("[]" past
// the last), so that a road asking for the wrong slice shows in the requests compared.
struct HistoryRoadsEnv : DriverReconcileEnv {
  std::vector<std::string> pages;
  // Number of history requests answered since road() last set it to 0, and so the index of the
  // next page to serve.
  std::atomic<std::size_t> next{0};
  HistoryRoadsEnv() : DriverReconcileEnv("running") {
    sidecar.set_override([this](const FakeSidecarRequest& q) -> std::optional<FakeSidecarReply> {
      // Only history requests are answered from the page texts; for other routes the handler
      // declines.
      if (FakeSidecar::route_of(q) != "history") return std::nullopt;
      const std::size_t n = next++;
      return FakeSidecarReply{200, {{"Content-Type", "application/json"}}, n < pages.size() ? pages[n] : "[]"};
    });
  }
  // What one reading of the history gave: the walk's result or error, and the history requests it
  // sent, in order.
  struct Road {
    base::Result<agent::driver::TEST_HistoryWalk> walk;
    std::vector<std::string> targets;
  };
  // Runs the walk once, by parsing whole pages when tree is true and by the member reader
  // otherwise. The page index starts again at 0, so that both roads are served the same texts.
  Road road(bool tree) {
    next = 0;
    // The sidecar's log keeps growing over all cases, so only requests past this mark belong to
    // this run of the walk.
    const std::size_t before = sidecar.requests().size();
    Road r{agent::driver::TEST_scan_history(*driver, store, ctx, tree), {}};
    const auto all = sidecar.requests();
    for (std::size_t i = before; i < all.size(); ++i)
      if (FakeSidecar::route_of(all[i]) == "history") r.targets.push_back(all[i].target);
    return r;
  }
};

TEST(AgentDriverReconcile, HistoryPageReadWalksAsTheParsedPagesDo) {
  const std::string A = "run-A";
  const std::string ask = json::array({interrupt("i1", {"bash"})}).dump();
  const std::string ha = human(A).dump(), hb = human("B").dump();
  auto msgs = [](const std::vector<std::string>& m) { return page(m); };
  // Levels 3 to 127 as a row's member (accepted); levels 2 to 128 as a row (refused).
  const std::string deep_ok = std::string(125, '[') + std::string(125, ']');
  // The parse stops at the last opening bracket. In a page after one row, a comma takes the place
  // of page()'s closing bracket, so the 127th bracket stands at that page's size plus 127, the
  // column the case expects.
  const std::string deep_bad = "[[" + deep_ok + "]]";
  // The deep value sits in a member the walk has no use for, between two that it needs, so the
  // reader has to get past it and still find the messages.
  const std::string deep_row = R"({"checkpoint_id":"CA1","deep":)" + deep_ok + R"(,"values":{"messages":[)" + ha +
                               R"(]},"interrupts":[]})";
  // A text refused inside a value the walk does not keep is refused as the parse refuses it.
  auto refused = [](const std::string& body) { return "DRIVER_CHECKPOINT_HISTORY_BODY:" + base::parse_json(body).error(); };
  const std::string in_content = page({raw_row("CA1", msgs({ha, R"({"type":"ai","content":"ok \udc00"})"}))});
  // The raw byte stands in the name of a member the walk would ignore, so the reader must check
  // the text of keys it skips too.
  const std::string in_key = page({R"({"checkpoint_id":"CA1","values":{"x)" "\xff" R"(":1,"messages":[]}})"});
  // The page and the row are levels 1 and 2, so the 127 arrays of this member reach level 129,
  // past the limit.
  const std::string in_member = page({R"({"checkpoint_id":"CA1","deep":[[)" + deep_ok + R"(]],"interrupts":[]})"});
  const std::string in_interrupts = page({raw_row("CA1", msgs({ha}), "[{\"id\":\"a\x01\"}]")});
  struct Case {
    const char* name;
    bool resume;  // from checkpoint "C1"
    std::vector<std::string> pages;
    std::string want;  // summary(), or the error of the walk
  };
  // Four rows make a full page, after which the walk asks for more, and two make a short one that
  // ends it. In the first case page one holds only B's rows and gives no steps, page two gives CA4
  // to CA1, and page three gives CA0 before CX ends the walk. After a row's error no more steps
  // are added, but reading may go on to learn whether the run or the starting checkpoint exists.
  const Case cases[] = {
      {"run mode across three pages",
       false,
       {page({row_text("CB4", "B"), row_text("CB3", "B"), row_text("CB2", "B"), row_text("CB1", "B")}),
        page({row_text("CA4", A), row_text("CA3", A, ask), row_text("CA2", A), row_text("CA1", A)}),
        page({row_text("CA0", A), row_text("CX", "X"), row_text("CY", "Y"), row_text("CZ", "Z")})},
       "exists:CA4/empty,CA3/listed,CA2/empty,CA1/empty,CA0/empty"},
      {"a short page ends the walk",
       false,
       {page({row_text("CA2", A), row_text("CA1", A)}), page({row_text("C?", A)})},
       "exists:CA2/empty,CA1/empty"},
      {"a full page whose last row has no id gives no cursor",
       false,
       {page({row_text("CA3", A), row_text("CA2", A), row_text("CA1", A), R"({"values":{}})"}),
        page({row_text("C?", A)})},
       "exists:CA3/empty,CA2/empty,CA1/empty,DRIVER_CHECKPOINT_ID_MISSING"},
      {"the cursor is escaped",
       false,
       {page({row_text("CB 4", "B"), row_text("CB3", "B"), row_text("CB2", "B"), row_text("CB/é&1", "B")}),
        page({row_text("CA1", A)})},
       "exists:CA1/empty"},
      {"a repeated key takes its last value",
       false,
       {page({// The first "values" names the run, the last has no messages: not the run's.
              R"({"checkpoint_id":"CD4","values":{"messages":[)" + ha + R"(]},"values":{"x":1},"interrupts":[]})",
              // The last "messages" of the values, the last "checkpoint_id", "interrupts", "type",
              // "additional_kwargs" and "run_id" of a message count.
              R"({"checkpoint_id":5,"checkpoint_id":"CD3","values":{"messages":[)" + hb + R"(],"messages":[)" + ha +
                  R"(]},"interrupts":)" + ask + R"(,"interrupts":[]})",
              raw_row("CD2", msgs({R"({"type":"ai","type":"human","additional_kwargs":{"run_id":"run-A"}})",
                                   R"({"type":"human","type":"ai","additional_kwargs":{"run_id":"B"}})"}),
                      "[],\"interrupts\":" + ask),
              raw_row("CD1", msgs({R"({"type":"human","additional_kwargs":{"run_id":"run-A","run_id":""}})",
                                   R"({"type":"human","additional_kwargs":{"run_id":"x"},"additional_kwargs":{}})",
                                   R"({"type":"human","additional_kwargs":{"run_id":"B","run_id":"run-A"}})"}))}),
        page({R"({"checkpoint_id":"CD0","checkpoint_id":"CD0b","values":{"messages":[)" + ha +
                  R"(],"messages":{}},"interrupts":[]})",
              row_text("CE", A), row_text("CF", A), row_text("CG", A)})},
       "exists:CD3/empty,CD2/listed,CD1/empty,DRIVER_CHECKPOINT_MESSAGES_INVALID"},
      {"members of other types",
       false,
       {page({R"({"checkpoint_id":"CW3","values":[{"messages":[)" + ha + R"(]}],"interrupts":[]})",
              raw_row("CW4", msgs({ha, R"("text")", "7", "null", "[]", R"({"type":1,"additional_kwargs":{"run_id":"B"}})",
                                   R"({"type":["human"],"additional_kwargs":{"run_id":"B"}})",
                                   R"({"type":"human","additional_kwargs":[{"run_id":"B"}]})",
                                   R"({"type":"human","additional_kwargs":{"run_id":7}})",
                                   R"({"type":"human","additional_kwargs":{"run_id":""}})",
                                   R"({"type":"human","additional_kwargs":"run_id"})"})),
              R"({"checkpoint_id":"CW2","values":{"messages":[)" + ha + R"(]},"interrupts":null})",
              R"({"checkpoint_id":"CW2b","values":{"messages":[)" + ha + R"(]},"interrupts":{"0":1}})"}),
        page({R"({"checkpoint_id":"CW1","values":{"messages":[)" + ha + R"(]},"interrupts":{"0":1}})",
              R"({"checkpoint_id":"CW0","values":{"messages":[)" + ha + R"(]},"interrupts":[ ]})",
              R"({"checkpoint_id":"CV","values":{"messages":[)" + ha + R"(]}})",
              R"({"checkpoint_id":"","values":{"messages":[)" + ha + R"(]},"interrupts":[]})",
              R"({"checkpoint_id":"CU","values":{"messages":[)" + ha + R"(]},"interrupts":"[]"})"})},
       "exists:CW4/empty,CW2/missing,CW2b/missing,CW1/missing,CW0/empty,CV/missing,DRIVER_CHECKPOINT_ID_MISSING"},
      {"rows that are not objects, the run's row found after the error",
       false,
       {page({"5", "null", R"(["checkpoint_id","CA9"])", row_text("CB0", "B")}),
        page({row_text("CB", "B"), row_text("CA2", A, ask), row_text("CA1", A), row_text("CX", "X")})},
       "exists:DRIVER_CHECKPOINT_ID_MISSING"},
      {"messages that are not an array",
       false,
       {page({row_text("CA3", A), R"({"checkpoint_id":"CM","values":{"messages":3},"interrupts":[]})",
              row_text("CA1", A), row_text("CX", "X")})},
       "exists:CA3/empty,DRIVER_CHECKPOINT_MESSAGES_INVALID"},
      {"escapes, white space and deep members",
       false,
       {" \n[ " + deep_row + " ,\r\n\t" +
            R"({ "checkpoint\u005fid" : "C\u00e9\ud83d\ude00" , "values" : { "mess\u0061ges" : [ { "type" : "hum\u0061n" ,)"
            R"( "additional_kwargs" : { "run\u005fid" : "run-\u0041" } , "content" : "a\"b\\c\/\n" } ] } ,)"
            R"( "interrupts" : [ {"id":"i\u0031","value":{"action_requests":[{"name":"bash"}]}} ] } ] )"},
       "exists:CA1/empty,Cé😀/listed"},
      {"resume mode to its starting checkpoint",
       true,
       {page({R"({"checkpoint_id":"C5","values":{"messages":3}})", row_text("C4", "B", ask),
              R"({"checkpoint_id":"C1","checkpoint_id":"C3","interrupts":[]})", row_text("C2", "B")}),
        page({R"({"checkpoint_id":"C9","checkpoint_id":"C1"})", row_text("C0", "B")})},
       "exists:C5/missing,C4/listed,C3/empty,C2/empty"},
      {"resume mode goes on past an error only to find its start",
       true,
       {page({row_text("C3", "B"), R"({"checkpoint_id":1})", row_text("C2", "B"), R"({"checkpoint_id":"C1 "})"}),
        page({"[]", R"({"checkpoint_id":"C1"})"})},
       "exists:C3/empty,DRIVER_CHECKPOINT_ID_MISSING"},
      {"resume mode without its start",
       true,
       {page({row_text("C4", "B"), row_text("C3", "B"), row_text("C2", "B"), row_text("C0", "B")}), "[]"},
       "absent:C4/empty,C3/empty,C2/empty,C0/empty"},
      {"run mode without the run", false, {page({row_text("CB", "B")})}, "absent:"},
      {"a depth within the limit", false, {page({deep_row})}, "exists:CA1/empty"},
      {"a depth past the limit",
       false,
       {page({row_text("CA1", A), deep_bad})},
       "DRIVER_CHECKPOINT_HISTORY_BODY:recursion limit exceeded at line 1 column " +
           std::to_string(page({row_text("CA1", A)}).size() + 127)},
      {"a body cut short", false, {R"([{"checkpoint_id":"CA1")"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:EOF while parsing an object at line 1 column 23"},
      {"a bad second page",
       false,
       {page({row_text("CA4", A), row_text("CA3", A), row_text("CA2", A), row_text("CA1", A)}), "[1,]"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:trailing comma at line 1 column 4"},
      {"trailing characters", false, {"[] x"}, "DRIVER_CHECKPOINT_HISTORY_BODY:trailing characters at line 1 column 4"},
      {"an empty body", false, {""}, "DRIVER_CHECKPOINT_HISTORY_BODY:EOF while parsing a value at line 1 column 0"},
      {"a bad escape", false, {R"([{"checkpoint_id":"C\x"}])"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:invalid escape at line 1 column 22"},
      {"a lone surrogate", false, {R"(["\udc00"])"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:lone leading surrogate in hex escape at line 1 column 8"},
      {"a control character", false, {"[{\"checkpoint_id\":\"C\n1\"}]"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"bytes that are not UTF-8", false, {"[{\"checkpoint_id\":\"C\xff\"}]"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:invalid unicode code point at line 1 column 22"},
      {"a lone surrogate in a message's content", false, {in_content}, refused(in_content)},
      {"bytes that are not UTF-8 in a key", false, {in_key}, refused(in_key)},
      {"a depth past the limit in a member", false, {in_member}, refused(in_member)},
      {"a control character in the interrupts", true, {in_interrupts}, refused(in_interrupts)},
      {"an object body", false, {R"({"checkpoint_id":"CA1"})"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:invalid type: expected a sequence"},
      {"a scalar body", false, {" 5 "}, "DRIVER_CHECKPOINT_HISTORY_BODY:invalid type: expected a sequence"},
      {"an object body that is not JSON either", false, {R"({"checkpoint_id":})"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:expected value at line 1 column 18"},
      {"a second page that is not an array",
       true,
       {page({row_text("C5", "B"), row_text("C4", "B"), row_text("C3", "B"), row_text("C2", "B")}), "null"},
       "DRIVER_CHECKPOINT_HISTORY_BODY:invalid type: expected a sequence"},
  };
  HistoryRoadsEnv env;
  // Kept aside because the resume cases change the context, and the environment is shared by all
  // cases; each case starts from this copy.
  const auto run_ctx = env.ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.ctx = run_ctx;
    if (c.resume) {
      env.ctx.checkpoint_id = "C1";
      env.ctx.resume_of = "earlier-attempt";
    }
    env.pages = c.pages;
    auto light = env.road(false);
    auto tree = env.road(true);
    // Comparing targets covers the cursor and its escaping: the served pages do not depend on the
    // cursor, so a wrong one would otherwise go unseen.
    EXPECT_EQ(light.targets, tree.targets);
    // If just one road fails, the message shown is that road's error.
    ASSERT_EQ(light.walk.ok(), tree.walk.ok()) << (light.walk.ok() ? tree.walk.error() : light.walk.error());
    if (!light.walk.ok()) {
      EXPECT_EQ(light.walk.error(), tree.walk.error());
      EXPECT_EQ(light.walk.error(), c.want);
      // The page read reports a bad page with the text the parse gives it.
      const auto& bad = c.pages[light.targets.size() - 1];
      // The last page requested is the one that failed. A body such as an object or a lone number
      // is valid JSON, so the parse succeeds and this check is skipped; the error text for it is
      // covered by c.want.
      if (auto parsed = base::parse_json(bad); !parsed.ok())
        EXPECT_EQ(light.walk.error(), "DRIVER_CHECKPOINT_HISTORY_BODY:" + parsed.error());
      continue;
    }
    EXPECT_EQ(summary(*light.walk), c.want);
    EXPECT_EQ(light.walk->exists, tree.walk->exists);
    // The loop below indexes both lists by the same number, so a difference in length has to end
    // the test here.
    ASSERT_EQ(light.walk->steps.size(), tree.walk->steps.size());
    for (std::size_t i = 0; i < light.walk->steps.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& l = light.walk->steps[i];
      const auto& t = tree.walk->steps[i];
      EXPECT_EQ(l.checkpoint_id, t.checkpoint_id);
      EXPECT_EQ(l.interrupts, t.interrupts);
      EXPECT_EQ(l.error, t.error);
      // The row itself is not part of summary(), so it is compared here; the dumps show where two
      // rows differ.
      EXPECT_EQ(l.row, t.row) << l.row.dump() << "\n" << t.row.dump();
    }
  }
}

// What a pass left in the ledger, without the ids its attempt was given.
std::vector<std::string> ledger_rows(DriverReconcileEnv& env) {
  std::vector<std::string> out;
  auto add = [&](const std::string& sql) {
    for (auto& r : env.rows(sql)) out.push_back(std::move(r));
  };
  // Events are listed in the order they were stored, so two roads that write the same events in a
  // different order do not compare equal.
  add("SELECT driver_event_id, subindex, event_type, source, payload_hash FROM acl_event ORDER BY ingest_order");
  // The batch id is left out because it is derived from the attempt id, which differs between two
  // environments; the interrupt's id identifies the batch instead.
  add("SELECT interrupt_instance_id, checkpoint_id, action_count, state FROM permission_batch "
      "ORDER BY created_at, interrupt_instance_id");
  add("SELECT b.interrupt_instance_id, i.item_index, i.tool_call_id, i.tool_name, i.subject_hash, i.subject_json "
      "FROM permission_item i JOIN permission_batch b USING (batch_id) ORDER BY b.interrupt_instance_id, i.item_index");
  add("SELECT acl_kind, driver_kind, driver_id FROM acl_driver_mapping ORDER BY acl_kind, driver_kind");
  // These last two entries, the turn's states and the run's cursor, are added whatever the tables
  // hold, so a result has at least two entries even for an empty ledger.
  out.push_back(env.chain(env.t));
  out.push_back(env.cursor("run-A"));
  return out;
}

TEST(AgentDriverReconcile, BothHistoryRoadsWriteTheSameLedger) {
  const std::string A = "run-A";
  // The list names i2 before i1, and i2 asks for two tools, so the comparison also covers the
  // order of batches and of the items in them.
  const std::string two =
      json::array({interrupt("i2", {"bash", "read_file"}), interrupt("i1", {"bash"})}).dump();
  const std::string one = json::array({interrupt("i1", {"bash"})}).dump();
  const std::string calls = page({human(A).dump(), ai_calls({{"tc1", "bash"}, {"tc2", "read_file"}}).dump()});
  struct Case {
    const char* name;
    std::string status;
    std::vector<std::string> pages;
    std::string want;  // the pass's outcome, "<status>/<batches>", or its error
  };
  // In the first case CA4 and CA3 list the same two interrupts, which makes two batches and not
  // four. In the second the last key counts: CA2 ends with two interrupts and CA1 with none. In
  // the third, i3 asks for glob, which CA1's messages never call, so the pass fails although CA2's
  // own interrupt can be bound.
  const Case cases[] = {
      {"two interrupts of a checkpoint, carried onto a later one, over two pages",
       "interrupted",
       {page({row_text("CB", "B"), raw_row("CA4", calls, two), raw_row("CA3", calls, two), row_text("CA2", A)}),
        page({row_text("CA1", A), row_text("CX", "X")})},
       "interrupted/2"},
      {"repeated keys in the rows that carry interrupts",
       "success",
       {page({R"({"interrupts":[],"checkpoint_id":"CA2","values":{"messages":[]},"values":{"messages":)" + calls +
                  R"(},"interrupts":)" + two + "}",
              R"({"checkpoint_id":"CA1","values":{"messages":)" + calls + R"(},"interrupts":)" + one +
                  R"(,"interrupts":[]})"})},
       "success/2"},
      {"a binding that fails after a batch",
       "interrupted",
       {page({row_text("CA2", A, one), raw_row("CA1", calls, json::array({interrupt("i3", {"glob"})}).dump())})},
       "PERMISSION_TOOL_CALL_BINDING_INCOMPLETE"},
      {"no row of the run", "success", {page({row_text("CB", "B")})}, "success/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got[2];
    std::string outcome[2];
    // Each road gets a new environment, and with it an empty ledger; on a shared one the second
    // pass would be a repeat and add nothing to compare.
    for (int tree = 0; tree < 2; ++tree) {
      // Declared before the environment so that it is destroyed after it, since the sidecar's
      // handler holds a reference to it.
      std::atomic<std::size_t> next{0};
      DriverReconcileEnv env(c.status);
      env.sidecar.set_override([&](const FakeSidecarRequest& q) -> std::optional<FakeSidecarReply> {
        if (FakeSidecar::route_of(q) != "history") return std::nullopt;
        const std::size_t n = next++;
        return FakeSidecarReply{200, {{"Content-Type", "application/json"}}, n < c.pages.size() ? c.pages[n] : "[]"};
      });
      // Index 0 is the ordinary pass and index 1 the one that parses whole pages; apart from
      // reading the history both do the same work.
      auto r = tree ? agent::driver::TEST_reconcile_run_tree(*env.driver, env.store, env.ctx) : env.pass();
      outcome[tree] = r.ok() ? (*r ? (*r)->status + "/" + std::to_string((*r)->batches) : "none") : r.error();
      // Read after a failed pass as well: both roads must leave the same rows behind when they
      // stop part way.
      got[tree] = ledger_rows(env);
    }
    EXPECT_EQ(outcome[0], c.want);
    EXPECT_EQ(outcome[1], c.want);
    EXPECT_EQ(got[0], got[1]);
    // The states and the cursor account for two entries, so more than two means that the tables
    // held something and the equality above did not just compare two empty ledgers.
    EXPECT_GT(got[0].size(), 2u);
  }
}

}  // namespace
}  // namespace linvo::app::testing
