// The timeline read from a real agent database: attempts, tool steps, permission batches,
// terminal items, history repeated by snapshots, redaction on the way to the page and the run
// log, and one golden timeline of a scripted run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "desktop/src/agent/db/purge_count.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "desktop/src/agent/permission/decision.hpp"
#include "desktop/src/agent/store/events.hpp"
#include "desktop/src/agent/store/messages.hpp"
#include "desktop/src/agent/store/purges.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/agent/timeline/event_id.hpp"
#include "desktop/src/agent/timeline/human_input.hpp"
#include "desktop/src/agent/timeline/page.hpp"
#include "desktop/src/agent/timeline/reader.hpp"
#include "desktop/src/agent/timeline/saturating.hpp"
#include "desktop/src/agent/timeline/snapshot.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/src/agent/timeline/tests/json_value.hpp"

namespace linvo::app::agent::timeline {
namespace {

namespace fs = std::filesystem;

using linvo::app::testing::err;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// A ledger with turns whose events are appended in order; each run numbers its stream events.
struct Journal {
  linvo::app::testing::LedgerEnv env;
  std::map<std::string, int> stream_seq;
  std::int64_t clock = 1000;

  agent::OpenedTurn turn(const std::string& conv = "c1") { return env.running_turn(conv); }

  void event(const agent::OpenedTurn& t, const std::string& type, const nlohmann::json& payload,
             const std::string& attempt = "", const std::string& source = "SSE") {
    const std::string a = attempt.empty() ? t.run_attempt_id : attempt;
    const std::string run = "run-" + a;
    const std::string id = "1-" + std::to_string(++stream_seq[run]);
    auto r = agent::ledger_append_driver_event(env.store, t.execution_id, a, run, {id, type, {payload}, ++clock}, source);
    ASSERT_TRUE(r.ok()) << err(r);
  }
  void states(const agent::OpenedTurn& t, const std::string& attempt_state, const std::string& execution_state) {
    env.exec("UPDATE acl_run_attempt SET state = '" + attempt_state + "' WHERE run_attempt_id = '" + t.run_attempt_id + "'");
    env.exec("UPDATE acl_execution SET state = '" + execution_state + "' WHERE execution_id = '" + t.execution_id + "'");
  }
  std::vector<TimelineItem> read(const std::string& conv = "c1") {
    auto r = conversation_timeline_read(env.db.path, conv);
    EXPECT_TRUE(r.ok()) << err(r);
    return r.ok() ? *r : std::vector<TimelineItem>{};
  }
};

std::string kind_line(const TimelineItem& item) {
  std::string s(timeline_body_kind(item.body));
  if (auto* b = std::get_if<AttemptBoundaryBody>(&item.body)) s += ":" + b->phase + ":" + b->state;
  if (auto* b = std::get_if<TerminalBody>(&item.body)) s += ":" + b->state + ":" + b->error_code.value_or("-");
  if (auto* b = std::get_if<RecoveryBody>(&item.body)) s += ":" + b->gap_state + ":" + b->source;
  if (auto* b = std::get_if<ToolActivityBody>(&item.body)) s += ":" + b->activity.phase;
  if (auto* b = std::get_if<AssistantDeltaBody>(&item.body)) s += ":" + b->delta;
  if (auto* b = std::get_if<PermissionInterruptBody>(&item.body)) s += ":" + b->batch.state;
  return s + "@" + std::to_string(item.attemptNo);
}

std::string kinds(const std::vector<TimelineItem>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ; ") + kind_line(i);
  return out;
}

const nlohmann::json kCall = J(R"({"messages":[{"type":"ai","id":"m1","content":"","tool_calls":[{"id":"c1","name":"ls"}]}]})");
const nlohmann::json kCallStream = J(R"([{"type":"ai","id":"m1","content":"","tool_calls":[{"id":"c1","name":"ls"}]},{}])");
const nlohmann::json kResult = J(R"({"messages":[{"type":"ai","id":"m1","content":"","tool_calls":[{"id":"c1","name":"ls"}]},
                                                 {"type":"tool","tool_call_id":"c1","name":"ls","content":"a.txt"}]})");
const nlohmann::json kDenied = J(R"({"messages":[{"type":"tool","tool_call_id":"c1","name":"ls","status":"error"}]})");

TEST(TimelineReader, ToolStepFromStartedToItsEnd) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    const char* attempt_state;
    const char* execution_state;
    const char* phase;
    bool ok;
    std::int64_t revision;
  } cases[] = {
      {"finished", {{"values", kCall}, {"values", kResult}}, "RUNNING", "RUNNING", "finished", true, 5},
      {"denied is never started again", {{"values", kDenied}, {"messages", kCallStream}}, "RUNNING", "RUNNING",
       "denied", false, 3},
      {"still running", {{"values", kCall}}, "RUNNING", "RUNNING", "started", true, 2},
      {"waiting on a permission", {{"values", kCall}}, "INTERRUPTED", "INTERRUPTED", "started", true, 2},
      {"attempt lost", {{"values", kCall}}, "UNKNOWN", "RUNNING", "interrupted", false, 3},
      {"run completed without a result", {{"values", kCall}}, "COMPLETED", "COMPLETED", "interrupted", false, 3},
      {"run failed", {{"values", kCall}}, "FAILED", "FAILED", "interrupted", false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    const auto t = j.turn();
    for (const auto& [type, payload] : c.events) j.event(t, type, payload);
    j.states(t, c.attempt_state, c.execution_state);
    const auto items = j.read();
    std::vector<const TimelineItem*> tools;
    for (const auto& i : items)
      if (std::holds_alternative<ToolActivityBody>(i.body)) tools.push_back(&i);
    ASSERT_EQ(tools.size(), 1u) << kinds(items);
    const auto& a = std::get<ToolActivityBody>(tools[0]->body).activity;
    EXPECT_EQ(a.phase, c.phase);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(tools[0]->revision, c.revision);
    EXPECT_EQ(tools[0]->sortKey, 11);  // first sighting at ingest order 1
    EXPECT_EQ(tools[0]->subOrder, 11);
    EXPECT_EQ(tools[0]->occurredAt, 1001);
    EXPECT_EQ(tools[0]->eventId, timeline_event_id("tool-activity", t.execution_id + ":c1"));
    EXPECT_EQ(tools[0]->provenance.toolCallId, "c1");
  }
}

TEST(TimelineReader, AttemptAndExecutionEnds) {
  struct Case {
    const char* attempt_state;
    const char* execution_state;
    const char* want;
  } cases[] = {
      {"CREATED", "QUEUED", "attempt_boundary:started:RUNNING@1"},
      {"RUNNING", "RUNNING", "attempt_boundary:started:RUNNING@1"},
      {"INTERRUPTED", "INTERRUPTED",
       "attempt_boundary:started:RUNNING@1 ; attempt_boundary:interrupted:INTERRUPTED@1"},
      {"UNKNOWN", "UNKNOWN", "attempt_boundary:started:RUNNING@1 ; attempt_boundary:finished:UNKNOWN@1"},
      {"COMPLETED", "COMPLETED",
       "attempt_boundary:started:RUNNING@1 ; attempt_boundary:finished:COMPLETED@1 ; terminal:COMPLETED:-@1"},
      {"FAILED", "FAILED",
       "attempt_boundary:started:RUNNING@1 ; attempt_boundary:finished:FAILED@1 ; terminal:FAILED:EXECUTION_FAILED@1"},
      {"CANCELLED", "CANCELLED",
       "attempt_boundary:started:RUNNING@1 ; attempt_boundary:finished:CANCELLED@1 ; terminal:CANCELLED:-@1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attempt_state) + "/" + c.execution_state);
    Journal j;
    const auto t = j.turn();
    j.states(t, c.attempt_state, c.execution_state);
    EXPECT_EQ(kinds(j.read()), c.want);
  }
}

TEST(TimelineReader, RecoveriesAndTheTerminalItemOfTheLastAttempt) {
  Journal j;
  const auto t = j.turn();
  j.states(t, "INTERRUPTED", "RUNNING");
  const std::string e = t.execution_id;
  j.env.exec("INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, state, started_at) "
             "VALUES ('a2', '" + e + "', 2, 'RECOVERY', 'FAILED', 5), ('a3', '" + e + "', 3, 'RECOVERY', 'COMPLETED', 6)");
  j.env.exec("INSERT INTO acl_event_cursor (driver_run_id, execution_id, run_attempt_id, gap_state, run_status, updated_at) "
             "VALUES ('r2', '" + e + "', 'a2', 'RECOVERY_REQUIRED', NULL, 7), ('r3', '" + e + "', 'a3', 'GAP_DETECTED', 'error', 8)");
  j.env.exec("UPDATE acl_execution SET state = 'FAILED' WHERE execution_id = '" + e + "'");
  const auto items = j.read();
  EXPECT_EQ(kinds(items),
            "attempt_boundary:started:RUNNING@1 ; attempt_boundary:interrupted:INTERRUPTED@1 ; "
            "attempt_boundary:started:RUNNING@2 ; recovery:RECOVERY_REQUIRED:run_status@2 ; "
            "attempt_boundary:finished:FAILED@2 ; "
            "attempt_boundary:started:RUNNING@3 ; recovery:GAP_DETECTED:sse_gap@3 ; "
            "attempt_boundary:finished:COMPLETED@3 ; terminal:FAILED:error@3");
  EXPECT_EQ(items[3].provenance.recoverySource, "run_status");
  EXPECT_EQ(items[3].occurredAt, 7);
  EXPECT_EQ(items.back().sortKey, kI64Max - 1000 + 3);

  auto again = conversation_timeline_read(j.env.db.path, "c1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, items);  // identifiers and all
}

TEST(TimelineReader, PermissionBatchesJoinTheirAttempt) {
  Journal j;
  const auto t = j.turn();
  ASSERT_OK(agent::ledger_request_permission_batch(j.env.store, j.env.batch_request(t, "b1", {"bash", "read_file"})));
  const auto items = j.read();
  EXPECT_EQ(kinds(items),
            "attempt_boundary:started:RUNNING@1 ; permission_interrupt:PENDING@1 ; "
            "attempt_boundary:interrupted:INTERRUPTED@1");
  const auto& p = items[1];
  EXPECT_EQ(p.eventId, timeline_event_id("permission", "b1"));
  EXPECT_EQ(p.subOrder, kI64Max - 300);
  EXPECT_EQ(p.sortKey, 1700);
  const auto& batch = std::get<PermissionInterruptBody>(p.body).batch;
  ASSERT_EQ(batch.items.size(), 2u);
  EXPECT_EQ(batch.items[0].risk, "R2");
  EXPECT_EQ(batch.items[0].scope, "bash 0");
  ASSERT_EQ(p.provenance.permissionDecisions.size(), 2u);
  EXPECT_EQ(p.provenance.permissionDecisions[1],
            (runlog::AgentPermissionDecision{"b1", 1, "read_file", "pending"}));
  // Every item of the execution carries the decisions.
  EXPECT_EQ(items[0].provenance.permissionDecisions, p.provenance.permissionDecisions);
}

TEST(TimelineReader, ErrorsAndHiddenTurns) {
  Journal j;
  const auto t = j.turn();
  auto missing = conversation_timeline_read(j.env.db.path, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "CONVERSATION_NOT_FOUND");

  // An event whose attempt belongs to another execution.
  const auto other = j.turn();
  j.env.exec("INSERT INTO acl_event (execution_id, run_attempt_id, driver_run_id, driver_event_id, subindex, "
             "event_type, source, occurred_at, payload_hash) VALUES ('" + other.execution_id + "', '" +
             t.run_attempt_id + "', 'x', 'x', 0, 'values', 'SSE', 0, 'h')");
  auto mismatch = conversation_timeline_read(j.env.db.path, "c1");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error(), "ACL_TIMELINE_BINDING_MISMATCH");

  j.env.exec("UPDATE conversation SET visible_from_seq = 1000 WHERE id = 'c1'");
  EXPECT_TRUE(j.read().empty());
}

TEST(TimelineReader, SnapshotsRepeatingHistoryAddOnlyWhatIsNew) {
  Journal j;
  const auto t1 = j.turn();
  const auto first = J(R"({"messages":[{"type":"human","id":"u1","content":"list"},
      {"type":"ai","id":"m1","content":"","tool_calls":[{"id":"c1","name":"ls"}]},
      {"type":"tool","tool_call_id":"c1","name":"ls","content":"a.txt"},
      {"type":"ai","id":"m2","content":"one file"}]})");
  j.event(t1, "values", first);
  j.states(t1, "COMPLETED", "COMPLETED");
  const auto t2 = j.turn();
  auto second = first;
  second["messages"].push_back(J(R"({"type":"human","id":"u2","content":"again"})"));
  second["messages"].push_back(J(R"({"type":"ai","content":"still one"})"));
  j.event(t2, "values", second);
  auto third = second;
  third["messages"].back()["content"] = "still one file";
  j.event(t2, "values", third);
  const auto items = j.read();
  std::vector<std::string> tools, texts;
  for (const auto& i : items) {
    if (std::holds_alternative<ToolActivityBody>(i.body)) tools.push_back(i.executionId);
    if (auto* d = std::get_if<AssistantDeltaBody>(&i.body)) texts.push_back(d->delta + "@" + std::to_string(i.turnOrdinal));
  }
  EXPECT_EQ(tools, std::vector<std::string>{t1.execution_id});
  EXPECT_EQ(texts, (std::vector<std::string>{"one file@1", "still one file@2"}));
}

// A cleared conversation goes on in the same thread, so the next turn's snapshots still hold the
// cleared turn's messages: they are not the new turn's, on either road over the snapshots, read
// in one go or going on from a read made between the clear and the new turn; the same message
// written again with other members is known by its id. A second turn after the clear shows only
// its own messages too.
TEST(TimelineReader, AClearedTurnsMessagesDoNotComeBackWithTheNextTurn) {
  const auto cleared = J(R"({"messages":[{"type":"human","id":"u1","content":"list"},
      {"type":"ai","id":"m1","content":"","tool_calls":[{"id":"c1","name":"ls"}]},
      {"type":"tool","tool_call_id":"c1","name":"ls","content":"a.txt"},
      {"type":"ai","id":"m2","content":"one file"}]})");
  struct Case {
    const char* name;
    bool read_between;  // a read after the clear, before the next turn's events
    bool rewritten;     // the next snapshot writes the cleared answer again with more members
  };
  for (const Case c : {Case{"read in one go", false, false}, Case{"going on from a read after the clear", true, false},
                       Case{"the cleared answer written again", false, true}}) {
    SCOPED_TRACE(c.name);
    TEST_snapshot_memo_clear();
    TEST_timeline_fold_memo_clear();
    Journal j;
    const auto t1 = j.turn();
    j.event(t1, "values", cleared);
    j.states(t1, "COMPLETED", "COMPLETED");
    ASSERT_THAT(kinds(j.read()), HasSubstr("assistant_delta:one file"));
    ASSERT_OK(agent::store::conversation_clear(j.env.db.path, "c1"));
    // (this ledger numbers its turns' messages apart from the conversation's events: the clear's
    // mark is set between the first turn's message and the next)
    j.env.exec("UPDATE conversation SET visible_from_seq = 15 WHERE id = 'c1'");
    if (c.read_between) {
      EXPECT_TRUE(j.read().empty());
    }

    const auto t2 = j.turn();
    auto next = cleared;
    if (c.rewritten) next["messages"][3]["response_metadata"] = J(R"({"finish_reason":"stop"})");
    next["messages"].push_back(J(R"({"type":"human","id":"u2","content":"again"})"));
    next["messages"].push_back(J(R"({"type":"ai","id":"m3","content":"","tool_calls":[{"id":"c2","name":"cat"}]})"));
    j.event(t2, "values", next);
    next["messages"].push_back(J(R"({"type":"tool","tool_call_id":"c2","name":"cat","content":"b"})"));
    next["messages"].push_back(J(R"({"type":"ai","id":"m4","content":"b it is"})"));
    j.event(t2, "values", next);
    j.states(t2, "COMPLETED", "COMPLETED");
    const auto t3 = j.turn();
    next["messages"].push_back(J(R"({"type":"human","id":"u3","content":"thanks"})"));
    next["messages"].push_back(J(R"({"type":"ai","id":"m5","content":"you are welcome"})"));
    j.event(t3, "values", next);
    j.states(t3, "COMPLETED", "COMPLETED");

    auto fast = conversation_timeline_read(j.env.db.path, "c1");
    auto every = TEST_conversation_timeline_read_every_snapshot(j.env.db.path, "c1");
    ASSERT_TRUE(fast.ok()) << err(fast);
    ASSERT_TRUE(every.ok()) << err(every);
    EXPECT_EQ(timeline_items_json(*fast), timeline_items_json(*every));
    std::vector<std::string> shown;
    for (const auto& i : *fast) {
      if (auto* d = std::get_if<AssistantDeltaBody>(&i.body)) shown.push_back(d->delta + "@" + std::to_string(i.turnOrdinal));
      if (auto* b = std::get_if<ToolActivityBody>(&i.body)) shown.push_back(b->activity.tool + "@" + std::to_string(i.turnOrdinal));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"cat@2", "b it is@2", "you are welcome@3"}));
  }
}

// Most steps of a run publish the state they were handed unchanged: a snapshot whose payload was
// read before in the same pass is not read again, and the timeline is the one that reading every
// snapshot gives, repeats within and across turns, out of order, and a snapshot holding a message
// outside its "messages" (read again each time) among them.
TEST(TimelineReader, RepeatedSnapshotsAreNotReadAgainAndChangeNothing) {
  Journal j;
  const auto a = J(R"({"messages":[{"type":"human","id":"u1","content":"list"},
      {"type":"ai","id":"m1","content":"","tool_calls":[{"id":"c1","name":"ls"}]}],"title":"t"})");
  auto b = a;
  b["messages"].push_back(J(R"({"type":"tool","tool_call_id":"c1","name":"ls","content":"a.txt"})"));
  auto d = b;
  d["side"] = J(R"({"type":"ai","id":"s1","content":"aside"})");
  auto c = b;
  c["messages"].push_back(J(R"({"type":"ai","id":"m2","content":"one file"})"));
  auto e = c;  // a state that is itself a message object
  e["type"] = "ai";
  e["content"] = "itself";
  const auto t1 = j.turn();
  using Snapshots = std::initializer_list<const nlohmann::json*>;
  for (const auto* p : Snapshots{&a, &a, &b, &a, &d, &d, &b, &e}) j.event(t1, "values", *p);
  j.states(t1, "COMPLETED", "COMPLETED");
  const auto t2 = j.turn();
  for (const auto* p : Snapshots{&b, &c, &e, &c, &d, &e}) j.event(t2, "values", *p);

  auto fast = conversation_timeline_read(j.env.db.path, "c1");
  auto every = TEST_conversation_timeline_read_every_snapshot(j.env.db.path, "c1");
  ASSERT_TRUE(fast.ok()) << err(fast);
  ASSERT_TRUE(every.ok()) << err(every);
  EXPECT_EQ(timeline_items_json(*fast), timeline_items_json(*every));
  EXPECT_THAT(kinds(*fast), HasSubstr("assistant_delta:one file"));
  EXPECT_THAT(kinds(*fast), HasSubstr("assistant_delta:aside"));

  // The proof that a repeat is not read: its stored payload spoiled, only the road reading every
  // snapshot meets it. The impure snapshot's repeat is still read.
  auto spoil = [&](int nth, const char* hash_of) {
    j.env.exec(std::string("UPDATE sensitive_blob SET content = 'not json' WHERE blob_ref = (SELECT payload_ref FROM acl_event "
               "WHERE event_type = 'values' AND payload_hash = (SELECT payload_hash FROM acl_event WHERE event_type = 'values' "
               "ORDER BY ingest_order LIMIT 1 OFFSET ") + hash_of + ") ORDER BY ingest_order LIMIT 1 OFFSET " +
               std::to_string(nth) + ")");
  };
  // (The reads of this process are remembered by the stored contents' hashes, which a spoiled
  // payload keeps, and the fold of the events read, which a spoiled payload does not undo: both
  // memos are emptied before each read of a spoiled store.)
  j.env.exec("DROP TRIGGER sensitive_blob_guard");
  spoil(1, "0");  // the second snapshot of a
  TEST_snapshot_memo_clear();
  TEST_timeline_fold_memo_clear();
  EXPECT_TRUE(conversation_timeline_read(j.env.db.path, "c1").ok());
  EXPECT_FALSE(TEST_conversation_timeline_read_every_snapshot(j.env.db.path, "c1").ok());
  spoil(1, "4");  // the second snapshot of d
  TEST_snapshot_memo_clear();
  TEST_timeline_fold_memo_clear();
  EXPECT_FALSE(conversation_timeline_read(j.env.db.path, "c1").ok());
  // (a snapshot that is itself a message object is read again each time too: the comparison above
  // covers it, its repeat in the second turn adding an item there)
}

// The timeline is read again after every turn: the reads of snapshots this process made before
// are taken from its memo, without their texts, and give the timeline that reading every snapshot
// gives, with a turn added after a read (its first snapshot read against a previous one whose
// text the memo left in the store), a purged snapshot, and the same snapshots in a second
// conversation.
TEST(TimelineReader, SnapshotsReadBeforeAreTakenFromTheMemoAndChangeNothing) {
  TEST_snapshot_memo_clear();
  Journal j;
  nlohmann::json state = J(R"({"messages":[],"title":"t"})");
  auto add_turn = [&](int n, const std::string& conv) {
    const auto t = j.turn(conv);
    state["messages"].push_back({{"type", "human"}, {"id", "u" + std::to_string(n)}, {"content", "turn " + std::to_string(n)}});
    j.event(t, "values", state);
    state["messages"].push_back(J(R"({"type":"ai","id":"","content":"","tool_calls":[{"id":"","name":"ls"}]})"));
    state["messages"].back()["id"] = "m" + std::to_string(n);
    state["messages"].back()["tool_calls"][0]["id"] = "k" + std::to_string(n);
    j.event(t, "values", state);
    j.event(t, "values", state);
    state["messages"].push_back({{"type", "tool"}, {"tool_call_id", "k" + std::to_string(n)}, {"name", "ls"}, {"content", "a.txt"}});
    state["messages"].push_back({{"type", "ai"}, {"id", "r" + std::to_string(n)}, {"content", "answer " + std::to_string(n)}});
    j.event(t, "values", state);
    j.states(t, "COMPLETED", "COMPLETED");
  };
  auto same_as_every = [&](const std::string& conv) {
    auto fast = conversation_timeline_read(j.env.db.path, conv);
    auto every = TEST_conversation_timeline_read_every_snapshot(j.env.db.path, conv);
    ASSERT_TRUE(fast.ok()) << err(fast);
    ASSERT_TRUE(every.ok()) << err(every);
    EXPECT_EQ(timeline_items_json(*fast), timeline_items_json(*every));
  };
  for (int n = 1; n <= 3; ++n) add_turn(n, "c1");
  same_as_every("c1");
  same_as_every("c1");  // every snapshot from the memo
  add_turn(4, "c1");
  same_as_every("c1");
  EXPECT_THAT(kinds(conversation_timeline_read(j.env.db.path, "c1").value()), HasSubstr("assistant_delta:answer 4"));

  // Served without the text: a stored snapshot spoiled under its hash still reads from the memo,
  // and fails once the memo (and the fold of the events read before) is emptied.
  j.env.exec("DROP TRIGGER sensitive_blob_guard");
  j.env.exec("UPDATE sensitive_blob SET content = 'not json' WHERE blob_ref = (SELECT payload_ref FROM acl_event "
             "WHERE event_type = 'values' ORDER BY ingest_order LIMIT 1 OFFSET 4)");
  EXPECT_TRUE(conversation_timeline_read(j.env.db.path, "c1").ok());
  TEST_snapshot_memo_clear();
  TEST_timeline_fold_memo_clear();
  EXPECT_FALSE(conversation_timeline_read(j.env.db.path, "c1").ok());
  j.env.exec("UPDATE sensitive_blob SET content = NULL WHERE blob_ref = (SELECT payload_ref FROM acl_event "
             "WHERE event_type = 'values' ORDER BY ingest_order LIMIT 1 OFFSET 4)");

  // A purged snapshot is passed over as before; a second conversation repeating the first one's
  // states reads them from the memo.
  same_as_every("c1");
  same_as_every("c1");
  state = J(R"({"messages":[],"title":"t"})");
  for (int n = 1; n <= 2; ++n) add_turn(n, "c2");
  same_as_every("c2");
}

// The read as the page makes it hands the memo's trees out shared and takes the messages it
// walks from them in place; the road that reads and parses every snapshot, changes its own copy
// and walks it whole must give the same items, in the same order, byte for byte. Turns with
// snapshots published several times, a state member sorted before "messages" that changes at
// some steps (the snapshot then shares no message bytes with the previous one and is read
// whole), tool steps started in a stream and ended in a snapshot, a denied call, reasoning, a
// message outside the list and a state that is itself a message, permission batches; read with
// the memo cold, warm, after a turn is added, and bounded so that it fills and is emptied
// during the read.
TEST(TimelineReader, TheMemoRoadGivesTheItemsOfReadingEverySnapshot) {
  TEST_snapshot_memo_clear();
  Journal j;
  nlohmann::json state = J(R"({"artifacts":[],"messages":[],"todos":[]})");
  nlohmann::json side, itself;
  int batches = 0;
  auto add_turn = [&](int n) {
    const std::string k = std::to_string(n);
    const auto t = j.turn();
    state["messages"].push_back({{"type", "human"}, {"id", "u" + k}, {"content", "turn " + k}});
    j.event(t, "values", state);
    j.event(t, "values", state);
    j.event(t, "messages/delta", {{"delta", "look"}});
    j.event(t, "messages/delta", {{"delta", "ing " + k}});
    nlohmann::json call = {{"type", "ai"}, {"id", "m" + k}, {"content", "looking " + k},
                           {"additional_kwargs", {{"reasoning_content", "think " + k}}},
                           {"tool_calls", nlohmann::json::array({{{"id", "k" + k}, {"name", "read_file"}}})}};
    if (n % 3 == 0) call["tool_calls"].push_back({{"id", "x" + k}, {"name", "bash"}});
    j.event(t, "messages", nlohmann::json::array({call, nlohmann::json::object()}));
    state["messages"].push_back(call);
    if (n % 2 == 0) state["artifacts"].push_back("/mnt/user-data/f" + k);
    j.event(t, "values", state);
    if (n % 3 == 0) {
      ASSERT_OK(agent::ledger_request_permission_batch(j.env.store, j.env.batch_request(t, "b" + k, {"bash"})));
      ++batches;
      state["messages"].push_back({{"type", "tool"}, {"tool_call_id", "x" + k}, {"name", "bash"}, {"status", "error"}});
    }
    state["messages"].push_back({{"type", "tool"}, {"tool_call_id", "k" + k}, {"name", "read_file"},
                                 {"content", "{\"draft_id\":\"d" + k + "\",\"operationId\":\"op" + k + "\",\"run_id\":\"r\"}"}});
    j.event(t, "values", state);
    j.event(t, "values", state);
    // A message outside the list, and a state that is itself a message, are read at every
    // sighting: both again in a later turn, where their id-less messages add items.
    if (n == 2) {
      side = state;
      side["side"] = {{"type", "ai"}, {"content", "aside " + k}};
      j.event(t, "values", side);
      j.event(t, "values", side);
    }
    if (n == 4) {
      itself = state;
      itself["type"] = "ai";
      itself["content"] = "itself " + k;
      j.event(t, "values", itself);
      j.event(t, "values", itself);
    }
    if (n == 6) {
      j.event(t, "values", side);
      j.event(t, "values", itself);
    }
    state["messages"].push_back({{"type", "ai"}, {"id", "r" + k}, {"content", "answer " + k}});
    state["todos"] = nlohmann::json::array({"step " + k});
    for (int i = 0; i < 3; ++i) j.event(t, "values", state);
    j.event(t, "updates", {{"agent", {{"messages", nlohmann::json::array({state["messages"].back()})}}}});
    j.event(t, "custom", {{"type", "progress"}, {"step", n}});
    j.states(t, "COMPLETED", "COMPLETED");
  };
  auto same_as_every = [&](const char* when) {
    SCOPED_TRACE(when);
    auto fast = conversation_timeline_read(j.env.db.path, "c1");
    auto every = TEST_conversation_timeline_read_every_snapshot(j.env.db.path, "c1");
    ASSERT_TRUE(fast.ok()) << err(fast);
    ASSERT_TRUE(every.ok()) << err(every);
    // A pending batch tells the time left at the moment of its read.
    const std::regex remaining("\"remainingMs\":[0-9]+");
    EXPECT_EQ(std::regex_replace(timeline_items_json(*fast), remaining, "\"remainingMs\":0"),
              std::regex_replace(timeline_items_json(*every), remaining, "\"remainingMs\":0"));
  };
  for (int n = 1; n <= 6; ++n) add_turn(n);
  same_as_every("cold");
  const std::size_t held = TEST_snapshot_memo_size();
  EXPECT_GT(held, 0u);
  same_as_every("warm");
  EXPECT_EQ(TEST_snapshot_memo_size(), held);
  add_turn(7);
  same_as_every("a turn added");
  // A few reads' worth: the memo is emptied again and again within one read.
  TEST_snapshot_memo_clear(16 << 10);
  same_as_every("bounded, cold");
  same_as_every("bounded, again");
  EXPECT_LT(TEST_snapshot_memo_size(), held);
  TEST_snapshot_memo_clear();

  // What the items hold, so that the comparison above compares something.
  const auto items = j.read();
  const std::string all = kinds(items);
  for (const char* want : {"tool_activity:finished", "tool_activity:denied", "reasoning", "assistant_delta:answer 7",
                           "permission_interrupt:PENDING"})
    EXPECT_THAT(all, HasSubstr(want));
  std::vector<std::string> repeated;
  for (const auto& i : items)
    if (auto* d = std::get_if<AssistantDeltaBody>(&i.body); d && (d->delta == "aside 2" || d->delta == "itself 4"))
      repeated.push_back(d->delta + "@" + std::to_string(i.turnOrdinal));
  EXPECT_EQ(repeated, (std::vector<std::string>{"aside 2@2", "itself 4@4", "aside 2@6", "itself 4@6"}));
  EXPECT_EQ(batches, 2);
}

// How a read went: without a kept fold, going on from it, or with the kept fold refused.
enum Road { kNoMemo, kTaken, kRefused };

// The read as the page makes it gives the items, their provenance included, of the read over
// every event, by the road named.
void read_same_as_full(Journal& j, const std::string& step, Road road, const std::string& conv = "c1") {
  SCOPED_TRACE(step + " (" + conv + ")");
  const auto before = TEST_timeline_fold_memo_stats();
  auto memo = conversation_timeline_read(j.env.db.path, conv);
  const auto after = TEST_timeline_fold_memo_stats();
  auto full = TEST_conversation_timeline_read_in_full(j.env.db.path, conv);
  ASSERT_TRUE(memo.ok()) << err(memo);
  ASSERT_TRUE(full.ok()) << err(full);
  EXPECT_EQ(after.taken - before.taken, road == kTaken ? 1u : 0u);
  EXPECT_EQ(after.refused - before.refused, road == kRefused ? 1u : 0u);
  // The bytes counted as the folds grew are what a walk over them measures.
  EXPECT_EQ(after.bytes, TEST_timeline_fold_memo_walked_bytes());
  // A pending batch tells the time left at the moment of its read.
  const std::regex remaining("\"remainingMs\":[0-9]+");
  EXPECT_EQ(std::regex_replace(timeline_items_json(*memo), remaining, "\"remainingMs\":0"),
            std::regex_replace(timeline_items_json(*full), remaining, "\"remainingMs\":0"));
  // The provenance goes to the run log only: compared item by item.
  ASSERT_EQ(memo->size(), full->size());
  for (std::size_t i = 0; i < memo->size(); ++i)
    EXPECT_EQ((*memo)[i].provenance, (*full)[i].provenance) << (*memo)[i].eventId;
}

// A read goes on from the fold of the conversation's events that the read before it kept, when
// nothing it depends on has changed, and reads every event otherwise. A conversation is built
// step by step through the store and, after every step, the read as the page makes it must give
// the items, their provenance included, of the read over every event: a new turn, a turn read
// at each of its events (the page's polls while a tool runs), attempts and executions changing
// state, a permission decided after the read, a resumed attempt, a payload purged, turns hidden
// and shown again, a second conversation, a memo left idle, and the database file replaced by
// one that differs only in a payload's text. Each step also says which road it must take, so
// that a memo refused where it fits, or taken where it no longer does, shows.
TEST(TimelineReader, TheReadGoingOnFromTheLastFoldGivesTheFullRead) {
  TEST_timeline_fold_memo_clear();
  Journal j;
  auto same_as_full = [&](const std::string& step, Road road, const std::string& conv = "c1") {
    read_same_as_full(j, step, road, conv);
  };
  nlohmann::json state = J(R"({"messages":[],"title":"t"})");
  // A turn's events one by one, `between` called after each.
  auto play_turn = [&](const agent::OpenedTurn& t, int n, const std::function<void()>& between,
                       const std::string& attempt = "") {
    const std::string k = std::to_string(n);
    state["messages"].push_back({{"type", "human"}, {"id", "u" + k}, {"content", "turn " + k}});
    j.event(t, "values", state, attempt);
    between();
    j.event(t, "messages/delta", {{"delta", "look"}}, attempt);
    between();
    j.event(t, "messages/delta", {{"delta", "ing " + k}}, attempt);
    between();
    nlohmann::json call = {{"type", "ai"}, {"id", "m" + k}, {"content", "looking " + k},
                           {"additional_kwargs", {{"reasoning_content", "think " + k}}},
                           {"tool_calls", nlohmann::json::array({{{"id", "k" + k}, {"name", "read_file"}}})}};
    j.event(t, "messages", nlohmann::json::array({call, nlohmann::json::object()}), attempt);
    between();  // the tool runs
    state["messages"].push_back(call);
    j.event(t, "values", state, attempt);
    between();
    j.event(t, "values", state, attempt);  // published again unchanged
    between();
    state["messages"].push_back({{"type", "tool"}, {"tool_call_id", "k" + k}, {"name", "read_file"},
                                 {"content", "{\"draft_id\":\"d" + k + "\",\"operationId\":\"op" + k + "\"}"}});
    j.event(t, "values", state, attempt);
    between();
    state["messages"].push_back({{"type", "ai"}, {"id", "r" + k}, {"content", "answer " + k}});
    j.event(t, "values", state, attempt);
    between();
    j.event(t, "updates", {{"agent", {{"messages", nlohmann::json::array({state["messages"].back()})}}}}, attempt);
  };
  const auto nothing = [] {};

  const auto t1 = j.turn();
  play_turn(t1, 1, nothing);
  j.states(t1, "COMPLETED", "COMPLETED");
  same_as_full("the first read", kNoMemo);
  same_as_full("read again", kTaken);

  const auto t2 = j.turn();
  same_as_full("a new turn before its events", kTaken);
  // Every item of an execution, the event pass's included, carries its model calls and
  // decisions as they stand at the read.
  auto each_item_of = [&](const std::string& execution, const std::function<void(const TimelineItem&)>& check) {
    bool tool_step = false;
    for (const auto& i : j.read()) {
      if (i.executionId != execution) continue;
      check(i);
      tool_step = tool_step || std::holds_alternative<ToolActivityBody>(i.body);
    }
    EXPECT_TRUE(tool_step) << execution;
  };
  int poll = 0;
  std::string call_id;
  play_turn(t2, 2, [&] {
    same_as_full("turn 2, poll " + std::to_string(++poll), kTaken);
    if (poll != 3) return;
    auto call = agent::ledger_model_call_begin(j.env.store, t2.execution_id, t2.run_attempt_id, {{"model", "m"}});
    ASSERT_OK(call);
    call_id = call->logical_call_id;
  });
  same_as_full("turn 2 streamed", kTaken);
  each_item_of(t2.execution_id, [&](const TimelineItem& i) {
    EXPECT_EQ(i.provenance.logicalModelCallIds, std::vector<std::string>{call_id}) << i.eventId;
  });
  j.states(t2, "COMPLETED", "COMPLETED");
  same_as_full("turn 2 completed", kTaken);

  // A run that ends while its tool has not answered: the tool shows interrupted, the kept fold
  // still holds it started.
  const auto t3 = j.turn();
  j.event(t3, "messages", nlohmann::json::array({J(R"({"type":"ai","id":"m3","content":"","tool_calls":[{"id":"k3","name":"bash"}]})"),
                                                 nlohmann::json::object()}));
  same_as_full("turn 3, the tool started", kTaken);
  j.states(t3, "FAILED", "FAILED");
  same_as_full("turn 3 failed", kTaken);
  EXPECT_THAT(kinds(j.read()), HasSubstr("tool_activity:interrupted@1"));

  // A permission asked, read, then decided; the run resumed in a second attempt of its own.
  const auto t4 = j.turn();
  j.event(t4, "values", state);
  ASSERT_OK(agent::ledger_request_permission_batch(j.env.store, j.env.batch_request(t4, "b4", {"bash"})));
  same_as_full("turn 4 asks", kTaken);
  ASSERT_OK(agent::permission::batch_decide(j.env.store, "c1", "b4", 0, j.env.epoch(),
                                            {{0, {agent::records::PermissionApprove{}}}}));
  same_as_full("turn 4's permission decided", kTaken);
  auto claim = agent::ledger_claim_permission_resume(j.env.store, std::nullopt);
  ASSERT_OK(claim);
  ASSERT_TRUE(claim->has_value());
  const std::string resumed = (*claim)->resume_run_attempt_id;
  ASSERT_OK(agent::ledger_bind_driver_run(j.env.store, resumed, "run-" + resumed, "1.0.0",
                                          linvo::app::testing::kDigest));
  same_as_full("turn 4 resumed", kTaken);
  play_turn(t4, 4, nothing, resumed);
  same_as_full("turn 4's second attempt streamed", kTaken);
  each_item_of(t4.execution_id, [&](const TimelineItem& i) {
    EXPECT_EQ(i.provenance.permissionDecisions,
              (std::vector<runlog::AgentPermissionDecision>{{"b4", 0, "bash", "approve"}})) << i.eventId;
  });
  j.env.exec("UPDATE acl_run_attempt SET state = 'COMPLETED' WHERE run_attempt_id = '" + resumed + "'");
  j.env.exec("UPDATE acl_execution SET state = 'COMPLETED' WHERE execution_id = '" + t4.execution_id + "'");
  same_as_full("turn 4 completed", kTaken);
  EXPECT_THAT(kinds(j.read()), HasSubstr("assistant_delta:answer 4@2"));

  // A payload the fold read is purged: the tool step it alone told of is gone.
  const std::string call_ref = j.env.one("SELECT payload_ref FROM acl_event WHERE execution_id = '" + t3.execution_id + "'");
  ASSERT_OK(agent::store::sensitive_blob_purge_refs(j.env.conn(), call_ref));
  same_as_full("turn 3's tool call purged", kRefused);
  EXPECT_THAT(kinds(j.read()), Not(HasSubstr("tool_activity:interrupted")));
  same_as_full("read after the purge", kTaken);

  // Turns hidden and shown again (their events were passed over while hidden).
  j.env.exec("UPDATE conversation SET visible_from_seq = 25 WHERE id = 'c1'");
  same_as_full("turns 1 and 2 hidden", kRefused);
  same_as_full("read while hidden", kTaken);
  const auto t5 = j.turn();
  play_turn(t5, 5, nothing);
  same_as_full("a turn while the first are hidden", kTaken);
  j.env.exec("UPDATE conversation SET visible_from_seq = 0 WHERE id = 'c1'");
  same_as_full("shown again", kRefused);
  same_as_full("read after", kTaken);

  // What the database refuses to change, changed behind its back: a field the event items copy
  // (a turn's ordinal), and an event written before the fold's last one.
  j.env.exec("DROP TRIGGER acl_turn_identity_guard");
  same_as_full("the schema changed", kRefused);
  j.env.exec("UPDATE acl_turn SET turn_ordinal = 50 WHERE turn_id = '" + t2.turn_id + "'");
  same_as_full("a turn's ordinal changed", kRefused);
  same_as_full("read after the ordinal changed", kTaken);
  j.env.exec("INSERT INTO acl_event (ingest_order, execution_id, run_attempt_id, driver_run_id, driver_event_id, "
             "subindex, event_type, source, occurred_at, payload_hash, payload_ref) SELECT -5, execution_id, "
             "run_attempt_id, driver_run_id, 'early', 0, event_type, source, occurred_at, payload_hash, payload_ref "
             "FROM acl_event WHERE execution_id = '" + t1.execution_id + "' AND event_type = 'messages'");
  same_as_full("an event before the fold's first", kRefused);
  same_as_full("read after the early event", kTaken);

  // A second conversation beside the first, each going on from its own fold.
  const auto u1 = j.turn("c2");
  same_as_full("c2's first read", kNoMemo, "c2");
  play_turn(u1, 1, nothing);
  same_as_full("c2's turn", kTaken, "c2");
  same_as_full("c1 beside c2", kTaken);
  EXPECT_EQ(TEST_timeline_fold_memo_stats().held, 2u);
  // A few conversations' folds are kept, the least recently read dropped first.
  for (const char* other : {"c3", "c4", "c5"}) {
    play_turn(j.turn(other), 1, nothing);
    same_as_full("another conversation", kNoMemo, other);
  }
  EXPECT_EQ(TEST_timeline_fold_memo_stats().held, 4u);
  same_as_full("c1 after three others", kTaken);
  same_as_full("c2 after three others, dropped", kNoMemo, "c2");

  // A memo unread for a minute is dropped.
  EXPECT_EQ(TEST_timeline_fold_memo_drop_idle(std::chrono::steady_clock::now()), 4u);
  EXPECT_EQ(TEST_timeline_fold_memo_drop_idle(std::chrono::steady_clock::now() + std::chrono::seconds(61)), 0u);
  same_as_full("after the memos were dropped", kNoMemo);

  // Another file put in the database's place, the same as the first but for one delta's text:
  // everything the memo checks matches, but it is another file.
  j.event(t5, "messages/delta", {{"delta", "tail"}});
  EXPECT_THAT(kinds(j.read()), HasSubstr("tail"));
  // A copy of the database whose last event's delta says `text`, the test's connection closed.
  auto copy_with_last_delta = [&](const std::string& name, const std::string& text) {
    const fs::path copy = j.env.db.path.parent_path() / name;
    j.env.exec("VACUUM INTO '" + copy.string() + "'");
    auto raw = base::SqliteConnection::open(copy.string());
    EXPECT_TRUE(raw.ok()) << err(raw);
    if (!raw.ok()) return copy;
    linvo::app::testing::exec_ok(*raw, "DROP TRIGGER IF EXISTS sensitive_blob_guard");
    linvo::app::testing::exec_ok(*raw,
        "UPDATE sensitive_blob SET content = CAST('{\"delta\":\"" + text + "\"}' AS BLOB) WHERE blob_ref = "
        "(SELECT payload_ref FROM acl_event ORDER BY ingest_order DESC LIMIT 1)");
    j.env.close_conn();
    return copy;
  };
  const fs::path copy = copy_with_last_delta("copy.sqlite", "TAIL");
  fs::rename(copy, j.env.db.path);
  same_as_full("the file replaced", kNoMemo);
  EXPECT_THAT(kinds(j.read()), AllOf(HasSubstr("TAIL"), Not(HasSubstr("tail"))));
  same_as_full("the new file read again", kTaken);

  // The file replaced while a read runs, once its connection is made: that read is of the file
  // it opened, so its fold is not kept under the file now at the path, whose next read is whole.
  // (The memos are emptied first: a file made now may get the inode number of one gone before.)
  TEST_timeline_fold_memo_clear();
  EXPECT_THAT(kinds(j.read()), HasSubstr("TAIL"));
  const fs::path back = copy_with_last_delta("back.sqlite", "Tail");
  bool swapped = false;
  TEST_timeline_after_connect([&] {
    if (swapped) return;
    swapped = true;
    fs::rename(back, j.env.db.path);
  });
  auto during = conversation_timeline_read(j.env.db.path, "c1");
  TEST_timeline_after_connect({});
  ASSERT_OK(during);
  EXPECT_THAT(timeline_items_json(*during), AllOf(HasSubstr("TAIL"), Not(HasSubstr("Tail"))));
  same_as_full("the file replaced during a read", kNoMemo);
  EXPECT_THAT(kinds(j.read()), AllOf(HasSubstr("Tail"), Not(HasSubstr("TAIL"))));
}

// One turn that reads a file, with a text delta between the call and its result, read once over
// every event (no kept fold yet).
void turn_reading_a_file(Journal& j) {
  const auto t = j.turn();
  j.event(t, "values", kCall);
  j.event(t, "messages/delta", {{"delta", "reading"}});
  j.event(t, "values", kResult);
  j.states(t, "COMPLETED", "COMPLETED");
  read_same_as_full(j, "the first read", kNoMemo);
}

// Whatever road empties a payload the kept fold read, the next read refuses the fold and reads
// every event; a payload it never read, purged, leaves it as it was. Each read gives the items of
// the read over every event.
TEST(TimelineReader, EveryRoadThatPurgesAPayloadTheFoldReadRefusesIt) {
  struct Case {
    const char* name;
    std::function<void(Journal&, const std::string& ref)> purge;
  };
  const Case cases[] = {
      {"one reference, as clearing a conversation purges",
       [](Journal& j, const std::string& ref) { ASSERT_OK(agent::store::sensitive_blob_purge_refs(j.env.conn(), ref)); }},
      {"by age",
       [](Journal& j, const std::string&) {
         // With no retention the purge takes the bodies stamped before its own reading of the
         // clock: it runs once the clock has passed the newest stamp, so every body is older.
         const std::int64_t newest = j.env.count("SELECT MAX(created_at) FROM sensitive_blob");
         while (agent::agent_now_unix_ms() <= newest) std::this_thread::sleep_for(std::chrono::microseconds(100));
         auto n = agent::store::sensitive_blob_purge_expired(j.env.db.path, 0);
         ASSERT_OK(n);
         EXPECT_GT(*n, 0u);
       }},
      {"a statement of its own",
       [](Journal& j, const std::string& ref) {
         j.env.exec("UPDATE sensitive_blob SET content = NULL WHERE blob_ref = '" + ref + "'");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEST_timeline_fold_memo_clear();
    Journal j;
    turn_reading_a_file(j);
    read_same_as_full(j, "read again", kTaken);
    auto unread = agent::store::sensitive_blob_insert(j.env.conn(), "a body no event points to");
    ASSERT_OK(unread);
    ASSERT_OK(agent::store::sensitive_blob_purge_refs(j.env.conn(), *unread));
    read_same_as_full(j, "a body the fold never read purged", kTaken);
    const std::string delta = j.env.one("SELECT payload_ref FROM acl_event WHERE event_type = 'messages/delta'");
    c.purge(j, delta);
    read_same_as_full(j, "the delta's payload purged", kRefused);
    EXPECT_THAT(kinds(j.read()), Not(HasSubstr("reading")));
    read_same_as_full(j, "read after the purge", kTaken);
  }
}

// A file as the builds before the count of purged bodies left it: the read opens it, the count is
// added, and the read is the same; from then on a purge refuses the fold as in any file.
TEST(TimelineReader, AFileWithoutThePurgeCountGetsItAndReadsTheSame) {
  TEST_timeline_fold_memo_clear();
  Journal j;
  turn_reading_a_file(j);
  const std::string before = timeline_items_json(j.read());
  j.env.exec("DROP TRIGGER sensitive_blob_purge_counted; DROP TRIGGER sensitive_blob_purge_count_no_delete; "
             "DROP TRIGGER sensitive_blob_purge_count_only_up; DROP TABLE sensitive_blob_purge_count");
  {
    auto none = agent::agent_purge_count(j.env.conn());
    ASSERT_OK(none);
    EXPECT_FALSE(none->has_value());
  }
  // The schema changed: the fold kept before is refused.
  read_same_as_full(j, "the file without the count", kRefused);
  EXPECT_EQ(timeline_items_json(j.read()), before);
  {
    auto count = agent::agent_purge_count(j.env.conn());
    ASSERT_OK(count);
    EXPECT_EQ(*count, std::optional<std::int64_t>(0));
  }
  read_same_as_full(j, "read again", kTaken);
  ASSERT_OK(agent::store::sensitive_blob_purge_refs(
      j.env.conn(), j.env.one("SELECT payload_ref FROM acl_event WHERE event_type = 'messages/delta'")));
  read_same_as_full(j, "the delta's payload purged", kRefused);
  EXPECT_THAT(kinds(j.read()), Not(HasSubstr("reading")));
  read_same_as_full(j, "read after the purge", kTaken);
}

// The kept folds are bounded in bytes as well as in count: past the bound the least recently
// read is dropped, and a fold larger than the bound alone is not kept (nor does it drop the
// others). Every read gives the items of the read over every event, whichever road it takes.
TEST(TimelineReader, TheKeptFoldsAreBoundedInBytes) {
  TEST_timeline_fold_memo_clear();
  Journal j;
  // A turn whose tool answers with `size` bytes of text, which its kept fold holds.
  auto add_turn = [&](const std::string& conv, std::size_t size) {
    const auto t = j.turn(conv);
    const nlohmann::json call = {{"type", "ai"}, {"id", "m-" + conv}, {"content", "reading"},
                                 {"tool_calls", nlohmann::json::array({{{"id", "k-" + conv}, {"name", "read_file"}}})}};
    j.event(t, "values", {{"messages", nlohmann::json::array({call})}});
    j.event(t, "values", {{"messages", nlohmann::json::array({call, {{"type", "tool"}, {"tool_call_id", "k-" + conv},
                                                                     {"name", "read_file"},
                                                                     {"content", std::string(size, 'x')}}})}});
    j.event(t, "messages/delta", {{"delta", "done " + conv}});
    j.states(t, "COMPLETED", "COMPLETED");
  };
  // Whether the read went on from a kept fold.
  auto read = [&](const std::string& conv) {
    SCOPED_TRACE(conv);
    const auto before = TEST_timeline_fold_memo_stats();
    auto memo = conversation_timeline_read(j.env.db.path, conv);
    const auto after = TEST_timeline_fold_memo_stats();
    EXPECT_EQ(after.bytes, TEST_timeline_fold_memo_walked_bytes());
    auto full = TEST_conversation_timeline_read_in_full(j.env.db.path, conv);
    EXPECT_TRUE(memo.ok()) << err(memo);
    EXPECT_TRUE(full.ok()) << err(full);
    if (memo.ok() && full.ok()) {
      EXPECT_EQ(timeline_items_json(*memo), timeline_items_json(*full));
    }
    return after.taken != before.taken;
  };
  for (const char* conv : {"c1", "c2", "c3"}) add_turn(conv, 2000);
  add_turn("big", 40000);
  // Each fold's bytes, kept alone; the measure counts what the fold's items hold.
  std::map<std::string, std::size_t> bytes;
  for (const char* conv : {"c1", "c2", "c3", "big"}) {
    TEST_timeline_fold_memo_clear();
    EXPECT_FALSE(read(conv));
    bytes[conv] = TEST_timeline_fold_memo_stats().bytes;
  }
  EXPECT_GT(bytes["c1"], 2000u);
  EXPECT_GT(bytes["big"], bytes["c1"] + 38000);

  // Room for two of the small ones.
  TEST_timeline_fold_memo_clear(bytes["c1"] + bytes["c2"] + bytes["c3"] - 1);
  EXPECT_FALSE(read("c1"));
  EXPECT_FALSE(read("c2"));
  EXPECT_TRUE(read("c1"));
  EXPECT_FALSE(read("c3"));  // drops c2, read before c1
  EXPECT_EQ(TEST_timeline_fold_memo_stats().held, 2u);
  EXPECT_EQ(TEST_timeline_fold_memo_stats().bytes, bytes["c1"] + bytes["c3"]);
  EXPECT_FALSE(read("c2"));  // drops c1
  EXPECT_TRUE(read("c3"));
  EXPECT_FALSE(read("c1"));  // drops c2
  // Larger than the bound alone: not kept, and the two kept before stay.
  EXPECT_FALSE(read("big"));
  EXPECT_FALSE(read("big"));
  EXPECT_EQ(TEST_timeline_fold_memo_stats().bytes, bytes["c3"] + bytes["c1"]);
  EXPECT_TRUE(read("c3"));
  EXPECT_TRUE(read("c1"));
  // The folds dropped when idle give their bytes back.
  EXPECT_EQ(TEST_timeline_fold_memo_drop_idle(std::chrono::steady_clock::now() + std::chrono::seconds(61)), 0u);
  EXPECT_EQ(TEST_timeline_fold_memo_stats().bytes, 0u);
  EXPECT_FALSE(read("c2"));
  EXPECT_FALSE(read("c3"));
  EXPECT_TRUE(read("c2"));
  TEST_timeline_fold_memo_clear();
}

// A file made in the place of the database once it is removed can be given the freed inode
// number, and a copy of the same history passes every check the kept fold makes: the fold of
// the file removed must not be taken for it. Skipped where the file system tells no birth time,
// or gives the new file another inode number in every try.
TEST(TimelineReader, AFileBornInThePlaceOfTheDatabaseIsAnotherFile) {
  TEST_timeline_fold_memo_clear();
  // A connection kept open on the removed file would keep its inode, and its number, taken.
  agent::TEST_agent_db_keep_connections(false);
  struct KeepAgain {
    ~KeepAgain() { agent::TEST_agent_db_keep_connections(true); }
  } keep_again;
  Journal j;
  const fs::path db = j.env.db.path;
  // By path: no descriptor of the test's own on a database file.
  auto file_of = [](const fs::path& p) {
    struct statx x {};
    EXPECT_EQ(::statx(AT_FDCWD, p.c_str(), 0, STATX_INO | STATX_BTIME, &x), 0) << p;
    return x;
  };
  if (!(file_of(db).stx_mask & STATX_BTIME)) GTEST_SKIP() << "the file system tells no birth time";
  const auto t = j.turn();
  j.event(t, "messages/delta", {{"delta", "tail"}});
  j.states(t, "COMPLETED", "COMPLETED");
  EXPECT_THAT(kinds(j.read()), HasSubstr("tail"));
  const std::int64_t schema = j.env.count("PRAGMA schema_version");
  // The copy: the same rows, but for the text of the last delta, whose hash stays.
  const fs::path copy = db.parent_path() / "copy.sqlite";
  j.env.exec("VACUUM INTO '" + copy.string() + "'");
  j.env.close_conn();
  const auto removed = file_of(db);
  bool reused = false;
  {
    auto raw = base::SqliteConnection::open(copy.string());
    ASSERT_OK(raw);
    const auto guard = linvo::app::testing::query_rows(
        *raw, "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'sensitive_blob_guard'");
    ASSERT_EQ(guard.size(), 1u);
    linvo::app::testing::exec_ok(*raw, "DROP TRIGGER sensitive_blob_guard");
    linvo::app::testing::exec_ok(*raw,
        "UPDATE sensitive_blob SET content = CAST('{\"delta\":\"TAIL\"}' AS BLOB) WHERE blob_ref = "
        "(SELECT payload_ref FROM acl_event ORDER BY ingest_order DESC LIMIT 1)");
    linvo::app::testing::exec_ok(*raw, guard.front());
    for (const char* side : {"-wal", "-shm", "-journal"}) fs::remove(db.string() + side);
    fs::remove(db);
    // Empty files take the numbers given out before the freed one (other programs free numbers
    // too) and are kept, until one gets it: it is removed, and the copy made at once takes the
    // number in its turn, or is put aside as well.
    std::vector<fs::path> aside;
    for (int i = 0; i < 4000 && !reused; ++i) {
      aside.push_back(db.parent_path() / ("aside-" + std::to_string(i)));
      std::ofstream{aside.back()}.close();
      if (file_of(aside.back()).stx_ino != removed.stx_ino) continue;
      fs::remove(aside.back());
      linvo::app::testing::exec_ok(*raw, "VACUUM INTO '" + db.string() + "'");
      reused = file_of(db).stx_ino == removed.stx_ino;
      if (!reused) fs::rename(db, aside.back());
    }
    for (const auto& p : aside) fs::remove(p);
  }
  if (!reused) GTEST_SKIP() << "no new file got the freed inode number";
  const auto born = file_of(db);
  if (born.stx_btime.tv_sec == removed.stx_btime.tv_sec && born.stx_btime.tv_nsec == removed.stx_btime.tv_nsec)
    GTEST_SKIP() << "the file system tells birth times too coarse to tell the two files apart";
  {
    // The schema is the same again, but its count went up with each change and copy.
    auto raw = base::SqliteConnection::open(db.string());
    ASSERT_OK(raw);
    linvo::app::testing::exec_ok(*raw, "PRAGMA schema_version = " + std::to_string(schema));
  }
  const auto before = TEST_timeline_fold_memo_stats();
  auto read = conversation_timeline_read(db, "c1");
  ASSERT_OK(read);
  EXPECT_EQ(TEST_timeline_fold_memo_stats().taken, before.taken);
  EXPECT_THAT(kinds(*read), AllOf(HasSubstr("TAIL"), Not(HasSubstr("tail"))));
  const auto again = TEST_timeline_fold_memo_stats();
  EXPECT_THAT(kinds(j.read()), HasSubstr("TAIL"));
  EXPECT_EQ(TEST_timeline_fold_memo_stats().taken, again.taken + 1);
}

TEST(TimelineReader, SecretsInToolResultsReachNeitherPageNorRunLog) {
  Journal j;
  const auto t = j.turn();
  j.event(t, "values", J(R"({"messages":[{"type":"tool","tool_call_id":"c1","name":"bash","content":
      "{\"plan_id\":\"p-1\",\"api_key\":\"sk-live-0123456789abcdef\",\"log\":\"Authorization: Bearer tok0123456789abcdefghij\"}"}]})"));
  linvo::app::testing::TempDir dir{"timeline-runlog"};
  shell::App app{shell::AppConfig{}, 2, 1};
  runlog::RunLogStore store = runlog::RunLogStore::start(dir.path() / "run-logs.jsonl", app.runtime());
  TimelineMirror mirror;
  auto page = timeline_page_json(j.env.db.path, "c1", store, mirror);
  ASSERT_TRUE(page.ok()) << err(page);
  runlog::runlog_current_generation_wait(store);  // every append before it is handled
  auto log = base::read_file(dir.path() / "run-logs.jsonl");
  ASSERT_TRUE(log.ok()) << err(log);
  for (const std::string* text : {&*page, &*log}) {
    EXPECT_THAT(*text, Not(HasSubstr("sk-live-0123456789abcdef")));
    EXPECT_THAT(*text, Not(HasSubstr("tok0123456789abcdefghij")));
  }
  EXPECT_THAT(*page, HasSubstr(R"(\"plan_id\":\"p-1\")"));
  EXPECT_THAT(*log, HasSubstr(R"("mcpToolResultHandles":{"plan_id":"p-1"})"));

  // A second listing sends nothing new; a new generation sends everything once more.
  auto items = conversation_timeline_read(j.env.db.path, "c1");
  ASSERT_TRUE(items.ok());
  const std::uint64_t gen = runlog::runlog_current_generation_wait(store);
  EXPECT_EQ(mirror.mirror(store, gen, "c1", *items), 0u);
  EXPECT_EQ(mirror.mirror(store, gen + 1, "c1", *items), items->size());
  store.close();
}

TEST(TimelineMirror, RemembersABoundedSetOfConversations) {
  linvo::app::testing::TempDir dir{"timeline-mirror"};
  shell::App app{shell::AppConfig{}, 2, 1};
  runlog::RunLogStore store = runlog::RunLogStore::start(dir.path() / "run-logs.jsonl", app.runtime());
  TimelineMirror mirror;
  TimelineItem item;
  item.eventId = "acl-x";
  item.body = TerminalBody{"COMPLETED", std::nullopt};
  std::vector<TimelineItem> items{item};
  for (std::size_t i = 0; i <= TimelineMirror::kConversations; ++i) mirror.mirror(store, 1, "c" + std::to_string(i), items);
  EXPECT_EQ(mirror.TEST_remembered("c0"), 0u);
  EXPECT_EQ(mirror.TEST_remembered("c1"), 1u);
  // A newer revision replaces the remembered ids rather than adding to them.
  items[0].revision = 1;
  EXPECT_EQ(mirror.mirror(store, 1, "c1", items), 1u);
  EXPECT_EQ(mirror.TEST_remembered("c1"), 1u);
  store.close();
}

TEST(TimelineHumanInput, TheLastUnansweredRequestOfTheNewestSnapshot) {
  const auto request = [](const std::string& id, const std::string& extra = "") {
    return R"({"type":"tool","artifact":{"human_input":{"kind":"human_input_request","request_id":")" + id +
           R"(","question":"Which?","source":"ask_clarification")" + extra + "}}}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> snapshots;  // oldest first
    const char* want;
  } cases[] = {
      {"no snapshot", {}, "null"},
      {"the later of two", {R"({"messages":[)" + request("r1") + "," + request("r2") + "]}"},
       R"({"requestId":"r2","source":"ask_clarification","question":"Which?","inputMode":"free_text","options":[]})"},
      {"answered before or after", {R"({"messages":[{"additional_kwargs":{"human_input_response":{"request_id":"r2"}}},)" +
                                    request("r1") + "," + request("r2") +
                                    R"(,{"additional_kwargs":{"human_input_response":{"request_id":"r1"}}}]})"},
       "null"},
      {"only the newest snapshot counts", {R"({"messages":[)" + request("r1") + "]}", R"({"messages":[]})"}, "null"},
      {"kind in other letters", {R"({"messages":[{"artifact":{"human_input":{"kind":"Human_Input_Request","request_id":"r"}}}]})"},
       "null"},
      {"options filtered", {R"({"messages":[)" +
                            request("r", R"(,"input_mode":"choice_with_other","options":[{"id":"a","label":"A"},{"label":"no id"},{"id":"b","value":"v"}])") +
                            "]}"},
       R"({"requestId":"r","source":"ask_clarification","question":"Which?","inputMode":"choice_with_other","options":[{"id":"a","label":"A","value":""},{"id":"b","label":"","value":"v"}]})"},
      {"messages as an object", {R"({"messages":{"a":1}})"}, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    const auto t = j.turn();
    for (const auto& s : c.snapshots) j.event(t, "values", J(s));
    auto r = timeline_human_input_requests(j.env.db.path, "c1");
    ASSERT_TRUE(r.ok()) << err(r);
    EXPECT_EQ(human_input_request_json(*r), c.want);
  }
  // A purged snapshot body holds nothing.
  Journal j;
  const auto t = j.turn();
  j.event(t, "values", J(R"({"messages":[)" + request("r1") + "]}"));
  j.env.exec("UPDATE sensitive_blob SET content = NULL");
  auto purged = timeline_human_input_requests(j.env.db.path, "c1");
  ASSERT_TRUE(purged.ok()) << err(purged);
  EXPECT_FALSE(purged->has_value());
}

// A clear hides the questions asked before it, as the timeline hides their turns: the thread
// goes on past the clear, so a later snapshot still holds a cleared question unanswered, and only
// a question asked after the clear is waiting then.
TEST(TimelineHumanInput, AClearedQuestionIsNoLongerWaiting) {
  const auto request = [](const std::string& id) {
    return R"({"type":"tool","artifact":{"human_input":{"kind":"human_input_request","request_id":")" + id +
           R"(","question":"Which?","source":"ask_clarification"}}})";
  };
  const auto waiting = [](const std::string& id) {
    return R"({"requestId":")" + id + R"(","source":"ask_clarification","question":"Which?","inputMode":"free_text","options":[]})";
  };
  const std::string before = R"({"type":"human","id":"u1","content":"x"},)" + request("r1");
  struct Case {
    const char* name;
    std::vector<std::string> after;  // the snapshots of the turn after the clear, oldest first
    std::string want;
  } cases[] = {
      {"no turn since the clear", {}, "null"},
      {"the next turn holds the cleared question", {R"({"messages":[)" + before + R"(,{"type":"ai","id":"a2","content":"ok"}]})"},
       "null"},
      {"a question asked after the clear",
       {R"({"messages":[)" + before + "," + request("r2") + "]}"}, waiting("r2")},
      {"a question asked after the clear and answered",
       {R"({"messages":[)" + before + "," + request("r2") +
        R"(,{"type":"human","additional_kwargs":{"human_input_response":{"request_id":"r2"}}}]})"},
       "null"},
      {"the cleared question placed last: the one asked after the clear waits",
       {R"({"messages":[)" + request("r2") + "," + before + "]}"}, waiting("r2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    const auto t1 = j.turn();
    j.event(t1, "values", J(R"({"messages":[)" + before + "]}"));
    j.states(t1, "COMPLETED", "COMPLETED");
    auto pending = timeline_human_input_requests(j.env.db.path, "c1");
    ASSERT_TRUE(pending.ok()) << err(pending);
    EXPECT_EQ(human_input_request_json(*pending), waiting("r1"));
    ASSERT_OK(agent::store::conversation_clear(j.env.db.path, "c1"));
    // (this ledger numbers its turns' messages apart from the conversation's events: the clear's
    // mark is set between the first turn's message and the next)
    j.env.exec("UPDATE conversation SET visible_from_seq = 15 WHERE id = 'c1'");
    if (!c.after.empty()) {
      const auto t2 = j.turn();
      for (const auto& s : c.after) j.event(t2, "values", J(s));
    }
    auto r = timeline_human_input_requests(j.env.db.path, "c1");
    ASSERT_TRUE(r.ok()) << err(r);
    EXPECT_EQ(human_input_request_json(*r), c.want);
  }
}

// ---- the golden timeline ----

// Replaces the run's random ids and the clock's readings, so that the timeline of a scripted
// run can be compared with a stored text.
std::string normalized(std::string json_text, const std::vector<std::pair<std::string, std::string>>& ids) {
  for (const auto& [from, to] : ids) {
    for (std::size_t at = 0; (at = json_text.find(from, at)) != std::string::npos; at += to.size())
      json_text.replace(at, from.size(), to);
  }
  auto v = base::parse_json_ordered(json_text);
  EXPECT_TRUE(v.ok()) << json_text;
  std::map<std::string, std::string> event_ids;
  for (auto& item : *v) {
    auto& id = item["eventId"];
    const std::string name = "E" + std::to_string(event_ids.size() + 1);
    id = event_ids.try_emplace(id.get<std::string>(), name).first->second;
    item["occurredAt"] = 0;
    if (item.contains("batch"))
      for (const char* k : {"createdAt", "expiresAt", "remainingMs"}) item["batch"][k] = 0;
  }
  return base::to_json_text(*v, base::JsonStyle::pretty) + "\n";
}

TEST(TimelineGolden, ScriptedRunThroughTheLedgerAndStores) {
  linvo::app::testing::LedgerEnv env;
  namespace store = agent::store;
  auto conv = store::conversation_create(env.db.path, "golden");
  ASSERT_TRUE(conv.ok()) << err(conv);
  const std::string c = conv->id;

  // Turn 1: a model call, a streamed answer cut by a tool call, the tool's result, a snapshot.
  auto t1 = store::conversation_submit_user_message(env.db.path, c, "list the files", "chat",
                                                    linvo::app::testing::test_driver());
  ASSERT_TRUE(t1.ok()) << err(t1);
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, t1->run_attempt_id, "run-1", "1.0.0", linvo::app::testing::kDigest));
  auto call = agent::ledger_model_call_begin(env.store, t1->execution_id, t1->run_attempt_id, {{"model", "m"}});
  ASSERT_TRUE(call.ok()) << err(call);
  int seq = 0;
  const auto append = [&](const std::string& exec, const std::string& attempt, const std::string& run,
                          const std::string& type, const nlohmann::json& payload) {
    auto r = agent::ledger_append_driver_event(env.store, exec, attempt, run,
                                               {"1-" + std::to_string(++seq), type, {payload}, 1000 + seq}, "SSE");
    ASSERT_TRUE(r.ok()) << err(r);
  };
  append(t1->execution_id, t1->run_attempt_id, "run-1", "messages/delta", J(R"({"delta":"Let me "})"));
  append(t1->execution_id, t1->run_attempt_id, "run-1", "messages/delta", J(R"({"delta":"look."})"));
  append(t1->execution_id, t1->run_attempt_id, "run-1", "values", J(R"({"messages":[
      {"type":"human","id":"u1","content":"list the files"},
      {"type":"ai","id":"run-ai-1","content":"Let me look.","reasoning_content":"The user wants a listing.",
       "tool_calls":[{"id":"call-1","name":"ls","args":{"path":"/mnt/user-data"}}]}]})"));
  append(t1->execution_id, t1->run_attempt_id, "run-1", "values", J(R"({"messages":[
      {"type":"human","id":"u1","content":"list the files"},
      {"type":"ai","id":"run-ai-1","content":"Let me look.","reasoning_content":"The user wants a listing.",
       "tool_calls":[{"id":"call-1","name":"ls","args":{"path":"/mnt/user-data"}}]},
      {"type":"tool","tool_call_id":"call-1","name":"ls","content":"{\"files\":[\"a.txt\"],\"draft_id\":\"d-1\",\"run_id\":\"r-9\",\"token\":\"t-secret-1234567890\"}"},
      {"type":"ai","id":"run-ai-2","content":"There is one file: a.txt."}]})"));
  ASSERT_OK(agent::ledger_finish_run(env.store, t1->run_attempt_id, true));

  // Turn 2: a shell command that waits for the user's permission.
  auto t2 = store::conversation_submit_user_message(env.db.path, c, "delete it", "chat",
                                                    linvo::app::testing::test_driver());
  ASSERT_TRUE(t2.ok()) << err(t2);
  ASSERT_OK(agent::ledger_bind_driver_run(env.store, t2->run_attempt_id, "run-2", "1.0.0", linvo::app::testing::kDigest));
  append(t2->execution_id, t2->run_attempt_id, "run-2", "values", J(R"({"messages":[
      {"type":"ai","id":"run-ai-3","content":"","tool_calls":[{"id":"call-2","name":"bash","args":{"command":"rm a.txt"}}]}]})"));
  agent::OpenedTurn opened{t2->session_id, t2->turn_id, t2->execution_id, t2->run_attempt_id, 1, t2->owner_epoch};
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(opened, "batch-1", {"bash"})));

  auto items = conversation_timeline_read(env.db.path, c);
  ASSERT_TRUE(items.ok()) << err(items);
  const std::string got = normalized(timeline_items_json(*items),
                                     {{c, "CONV"}, {t1->execution_id, "EXEC1"}, {t2->execution_id, "EXEC2"},
                                      {call->logical_call_id, "CALL1"}});
  const std::filesystem::path golden = std::filesystem::path(LINVO_FIXTURES_DIR) / "golden_timeline.json";
  if (std::getenv("LINVO_UPDATE_GOLDEN")) {
    std::ofstream(golden) << got;
  }
  auto want = base::read_file(golden);
  ASSERT_TRUE(want.ok()) << "missing " << golden << " (LINVO_UPDATE_GOLDEN=1 writes it)";
  EXPECT_EQ(got, *want);
  EXPECT_THAT(got, Not(HasSubstr("t-secret-1234567890")));
  EXPECT_THAT(got, Not(HasSubstr("r-9")));
}

}  // namespace
}  // namespace linvo::app::agent::timeline
