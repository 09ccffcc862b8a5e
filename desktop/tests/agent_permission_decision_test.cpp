// The user's decision on a permission batch, its deadline on an injected clock, repeats, the
// resume outbox and the full-access allowlist, over a real agent.sqlite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/agent/permission/decision.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::permission::batch_decide;
using ::testing::ElementsAre;

// Drives batch_decide and the batch listings against a ledger that starts with one pending
// two-item batch, b1, and checks both the returned events and the rows left in SQLite. The fixture
// gives the batch a fixed deadline and passes a clock the test moves by hand, so expiry needs no
// waiting. Refusals are proved by comparing a snapshot string from before and after the call. An
// accepted decision takes the batch from PENDING at revision 0 to READY at revision 1, stores the
// decisions, appends an event and queues one outbox row. Later tests write rows with raw SQL to
// set up states directly.
constexpr std::int64_t kDeadline = 5'000'000;
const agent::records::PermissionDecision kApprove{agent::records::PermissionApprove{}};
const agent::records::PermissionDecision kNo{agent::records::PermissionReject{"no"}};

// Built on LedgerEnv, whose store is ready before the members below are initialised, so
// running_turn() can already write to it. The constructor then requests b1 with bash as item 0 and
// read_file as item 1.
struct DecideEnv : LedgerEnv {
  agent::OpenedTurn turn = running_turn();
  // Starts at 4,999,000, one second before the deadline, so a test that leaves the clock alone
  // decides in time.
  std::int64_t clock = kDeadline - 1000;
  // Reads clock through this at call time: assigning env.clock affects the next call at once. A
  // copied or moved DecideEnv would still read the clock of the original object.
  agent::permission::NowMs now = [this] { return clock; };

  DecideEnv() {
    auto req = batch_request(turn, "b1", {"bash", "read_file"});
    // Must be set before the request is written, because the stored row is what later calls
    // compare the clock with.
    req.expires_at = kDeadline;
    EXPECT_OK(agent::ledger_request_permission_batch(store, req));
  }
  // The defaults describe the front end's normal first call: revision 0, conversation c1, batch
  // b1. The epoch is read from the environment on each call, so a test of a wrong epoch has to
  // call batch_decide itself.
  base::Result<agent::permission::PermissionBatchEvent> decide(std::vector<agent::records::PermissionBatchDecisionInput> d,
                                                              std::int64_t revision = 0,
                                                              const std::string& conversation = "c1",
                                                              const std::string& batch = "b1") {
    return batch_decide(store, conversation, batch, revision, epoch(), d, now);
  }
  // What a refused decision must leave untouched.
  std::string snapshot() {
    // Joins state, revision, decided items, outbox rows and events into one string. It reads
    // PENDING|0|0|0|1 after the constructor, the 1 being the request event, and READY|1|2|1|2
    // after an accepted decision. Any new table that a decision writes has to be added here, or
    // the refusal tests will not notice a leftover row.
    return one("SELECT state || '|' || revision FROM permission_batch WHERE batch_id = 'b1'") + "|" +
           std::to_string(count("SELECT COUNT(*) FROM permission_item WHERE decision_json IS NOT NULL")) + "|" +
           std::to_string(count("SELECT COUNT(*) FROM permission_resume_outbox")) + "|" +
           std::to_string(count("SELECT COUNT(*) FROM agent_event"));
  }
};

// Item 0 gets a and item 1 gets b, in the order batch_decide demands. The defaults differ from
// each other, so swapped items would show in the results.
std::vector<agent::records::PermissionBatchDecisionInput> both(agent::records::PermissionDecision a = kApprove, agent::records::PermissionDecision b = kNo) {
  return {{0, std::move(a)}, {1, std::move(b)}};
}

// The cases share one environment, which works because a refusal must change nothing: a leak in
// one case also breaks the snapshot of the next. The fence check after the loop names the unknown
// batch nope on purpose: getting STALE_RUNTIME instead of PERMISSION_BATCH_NOT_FOUND shows which
// check runs first.
TEST(PermissionDecide, RefusalsLeaveTheBatchAsItWas) {
  struct Case {
    const char* name;
    std::vector<agent::records::PermissionBatchDecisionInput> decisions;
    std::string conversation;
    std::string batch;
    const char* error;
  } cases[] = {
      {"one decision for two items", {{0, kApprove}}, "c1", "b1",
       "PERMISSION_DECISION_VECTOR_LENGTH_MISMATCH:expected=2,actual=1"},
      {"no decisions", {}, "c1", "b1", "PERMISSION_DECISION_VECTOR_LENGTH_MISMATCH:expected=2,actual=0"},
      {"three decisions", {{0, kApprove}, {1, kApprove}, {2, kApprove}}, "c1", "b1",
       "PERMISSION_DECISION_VECTOR_LENGTH_MISMATCH:expected=2,actual=3"},
      {"items 1 and 0", {{1, kApprove}, {0, kApprove}}, "c1", "b1", "PERMISSION_DECISION_VECTOR_ORDER_INVALID"},
      {"item 0 twice", {{0, kApprove}, {0, kApprove}}, "c1", "b1", "PERMISSION_DECISION_VECTOR_ORDER_INVALID"},
      {"another conversation", both(), "c2", "b1", "PERMISSION_BATCH_CONVERSATION_MISMATCH"},
      {"unknown batch", both(), "c1", "nope", "PERMISSION_BATCH_NOT_FOUND"},
  };
  DecideEnv env;
  const std::string before = env.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(env.decide(c.decisions, 0, c.conversation, c.batch).error(), c.error);
    EXPECT_EQ(env.snapshot(), before);
  }
  // A front end of another runtime is stopped by the fence before the batch is read.
  EXPECT_EQ(batch_decide(env.store, "c1", "nope", 0, env.epoch() + 1, both(), env.now).error(),
            "STALE_RUNTIME:expected=KESTRUM2@" + std::to_string(env.epoch() + 1) + ",current=KESTRUM2@" +
                std::to_string(env.epoch()));
  // An execution owned by an earlier epoch than the one the front end names.
  env.exec("DROP TRIGGER acl_execution_identity_guard");
  // Puts the execution one epoch behind while env.epoch() stays as it was. The call therefore
  // passes the runtime fence and fails on the comparison with the execution's own owner.
  env.exec("UPDATE acl_execution SET owner_epoch = owner_epoch - 1");
  EXPECT_EQ(env.decide(both()).error(), "PERMISSION_RUNTIME_EPOCH_STALE:execution=" +
                                            std::to_string(env.epoch() - 1) + ",expected=" +
                                            std::to_string(env.epoch()));
  // The snapshot reads nothing from acl_execution, so the UPDATE above does not disturb it and the
  // comparison still speaks for the batch, items, outbox and events.
  EXPECT_EQ(env.snapshot(), before);
}

TEST(PermissionDecide, DecisionRecordsQueuesAndReturnsTheBatch) {
  DecideEnv env;
  auto b = env.decide(both());
  ASSERT_OK(b);
  // The id ends in the revision after the decision, 1, so the event differs from one for the same
  // batch while it was pending at 0.
  EXPECT_EQ(b->event_id, "permission-batch:b1:1");
  EXPECT_EQ(b->state, "READY");
  // The clock is still 1000 ms short of the deadline; 0 comes from the batch being READY, not from
  // time running out.
  EXPECT_EQ(b->remaining_ms, 0);
  ASSERT_EQ(b->items.size(), 2u);
  EXPECT_EQ(b->items[0].decision, kApprove);
  EXPECT_EQ(b->items[1].decision, kNo);
  // The payload lists the decisions in item order, and the row waits as PENDING.
  EXPECT_EQ(env.one("SELECT decisions_json || '|' || state FROM permission_resume_outbox"),
            R"([{"type":"approve"},{"type":"reject","message":"no"}]|PENDING)");
  // One distinct time across both items, equal to the injected clock: the batch is stamped as a
  // whole with 4999000, not item by item or from the system clock.
  EXPECT_EQ(env.one("SELECT COUNT(DISTINCT decided_at) || '|' || MIN(decided_at) FROM permission_item"),
            "1|" + std::to_string(env.clock));
  // IFNULL is needed because joining NULL with || gives NULL in SQL, which would lose the whole
  // text of the request event that has no earlier state. ElementsAre also fixes the total at two
  // events.
  EXPECT_THAT(env.rows("SELECT event_type || '|' || actor || '|' || IFNULL(from_state, 'NULL') || '|' || to_state "
                       "FROM agent_event ORDER BY seq"),
              ElementsAre("PERMISSION_BATCH_REQUESTED|system|NULL|PENDING",
                          "PERMISSION_BATCH_DECIDED|user_ui|PENDING|READY"));
}

// A front end that lost the first answer may send the same decisions again and gets the stored
// batch back, with no new event, outbox row or revision. Different decisions are refused.
TEST(PermissionDecide, RepeatsReturnTheBatchOtherDecisionsAreRefused) {
  DecideEnv env;
  ASSERT_OK(env.decide(both()));
  const std::string after = env.snapshot();
  // The same decisions again, with the revision the front end held or the new one.
  for (std::int64_t revision : {0, 1}) {
    SCOPED_TRACE(revision);
    auto again = env.decide(both(), revision);
    ASSERT_OK(again);
    EXPECT_EQ(again->revision, 1);
    EXPECT_EQ(again->state, "READY");
    EXPECT_EQ(env.snapshot(), after);
  }
  // Revision 1 is current, so the state check answers. With revision 0 on the next line the stale
  // revision is reported instead, which shows that the revision is compared before the state.
  EXPECT_EQ(env.decide(both(kNo, kNo), 1).error(), "PERMISSION_BATCH_NOT_PENDING:READY");
  EXPECT_EQ(env.decide(both(kNo, kNo), 0).error(), "PERMISSION_BATCH_STALE_REVISION:expected=0,current=1");
  EXPECT_EQ(env.snapshot(), after);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event WHERE event_type = 'PERMISSION_BATCH_DECIDED'"), 1);

  // A pending batch named with a revision it never had.
  DecideEnv fresh;
  // The batch is still pending, so the refusal can come from the revision alone.
  EXPECT_EQ(fresh.decide(both(), 5).error(), "PERMISSION_BATCH_STALE_REVISION:expected=5,current=0");
  EXPECT_EQ(fresh.one("SELECT state FROM permission_batch"), "PENDING");
}

// The deadline itself is already too late: 4,999,999 is accepted with 1 ms left, while 5,000,000
// and 5,000,001 are refused.
TEST(PermissionDecide, DeadlineOnTheInjectedClock) {
  {
    DecideEnv env;
    env.clock = kDeadline - 1;
    // Listing one millisecond before the deadline must not expire the batch, or the decide call
    // below would fail.
    auto listed = agent::permission::batches_for_conversation(env.store, "c1", env.now);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].remaining_ms, 1);
    EXPECT_OK(env.decide(both()));
  }
  for (std::int64_t late : {kDeadline, kDeadline + 1}) {
    SCOPED_TRACE(late);
    DecideEnv env;
    env.clock = late;
    EXPECT_EQ(env.decide(both()).error(), "PERMISSION_BATCH_EXPIRED");
    // The expiry was committed by the refused call itself.
    auto listed = agent::permission::batches_for_conversation(env.store, "c1", env.now);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    const auto& b = (*listed)[0];
    EXPECT_EQ(b.state, "READY");
    // One step from 0: the listing that follows the refused call does not expire the batch a
    // second time.
    EXPECT_EQ(b.revision, 1);
    EXPECT_EQ(b.remaining_ms, 0);
    // Item 0 was sent as an approval, yet it is stored as a rejection too. Nothing from a late
    // decision is kept.
    for (const auto& item : b.items) EXPECT_EQ(item.decision, (agent::records::PermissionDecision{agent::records::PermissionReject{"PERMISSION_EXPIRED"}}));
    EXPECT_EQ(env.one("SELECT event_type || '|' || actor FROM agent_event ORDER BY seq DESC LIMIT 1"),
              "PERMISSION_BATCH_EXPIRED|system");
    // Expiry queues a resume row just as a user's decision does, here carrying the rejections.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_resume_outbox WHERE state = 'PENDING'"), 1);
  }
}

// No decide call is made here: listing at the deadline is enough to turn the batch READY. An
// unknown execution is an error, whereas a conversation without batches gives an empty list.
TEST(PermissionDecide, ListingAnExecutionExpiresTheWholeConversation) {
  DecideEnv env;
  env.clock = kDeadline;
  auto mine = agent::permission::batches_for_execution(env.store, env.turn.execution_id, env.now);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].state, "READY");
  auto other = agent::permission::batches_for_execution(env.store, "no-such-execution", env.now);
  EXPECT_EQ(other.error(), base::sql::kMissingRowText);
  auto none = agent::permission::batches_for_conversation(env.store, "c-empty", env.now);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// The listing loads a conversation's batches and items in two statements; one by one is the
// road it must match, in content, order and the first failure met.
TEST(PermissionListing, TheConversationsBatchesLoadedTogetherAsOneByOne) {
  DecideEnv env;  // b1, two items, in c1
  // Puts a batch in a second conversation, so a listing that forgot to filter by conversation
  // would show it under c1.
  auto other = env.running_turn("c2");
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(other, "b-other", {"bash"})));
  const std::string decided = agent::records::permission_decision_serialize_text(kNo);
  // Inserts a batch and its items directly, which lets the test choose creation time and state.
  // The expiry of kDeadline + 7 lies ahead of the clock, so listing does not expire a-tie and both
  // roads read the same rows.
  auto batch = [&](const std::string& id, std::int64_t created, const std::string& state, int items) {
    env.exec("INSERT INTO permission_batch (batch_id, execution_id, run_attempt_id, interrupt_instance_id, checkpoint_id, "
             "action_count, state, revision, created_at, expires_at) VALUES ('" + id + "', '" + env.turn.execution_id +
             "', '" + env.turn.run_attempt_id + "', 'int-" + id + "', 'ck', " + std::to_string(items) + ", '" + state +
             "', 2, " + std::to_string(created) + ", " + std::to_string(kDeadline + 7) + ")");
    // Items written out of their order, the second one decided.
    for (int i = items - 1; i >= 0; --i)
      env.exec("INSERT INTO permission_item (batch_id, item_index, tool_call_id, tool_name, subject_hash, subject_json, "
               "decision_json) VALUES ('" + id + "', " + std::to_string(i) + ", '" + id + "-" + std::to_string(i) +
               "', 'write_file', 'h', '{\"path\":\"/mnt/user-data/outputs/" + id + ".txt\",\"content\":\"x\"}', " +
               (i == 1 ? "'" + decided + "'" : std::string("NULL")) + ")");
  };
  batch("b0", 1, "READY", 3);
  batch("a-tie", 1, "PENDING", 1);  // the same time as b0: the id orders them
  // The huge creation time sorts it after b1, although its id comes before b1 in the alphabet.
  batch("a9", 9'000'000'000'000, "CANCELLED", 2);
  batch("b-empty", 3, "CANCELLED", 1);
  env.exec("DROP TRIGGER permission_item_no_delete");
  env.exec("DELETE FROM permission_item WHERE batch_id = 'b-empty'");  // a batch whose items are gone
  // Turns a result into one string, whether batches or an error, so a single comparison covers
  // content, order and failure.
  auto json_of = [](const base::Result<std::vector<agent::permission::PermissionBatchEvent>>& r) {
    if (!r) return "error: " + r.error();
    std::string out;
    for (const auto& b : *r) out += agent::permission::batch_event_to_json(b) + "\n";
    return out;
  };
  for (const char* conversation : {"c1", "c2", "c-none"}) {
    SCOPED_TRACE(conversation);
    const std::string together = json_of(agent::permission::batches_for_conversation(env.store, conversation, env.now));
    EXPECT_EQ(together, json_of(agent::permission::TEST_batches_for_conversation_one_by_one(env.store, conversation, env.now)));
    if (std::string(conversation) == "c1") {
      EXPECT_THAT(together, ::testing::HasSubstr("\"batchId\":\"a-tie\""));
      EXPECT_LT(together.find("a-tie"), together.find("\"b0\""));
      EXPECT_LT(together.find("\"b1\""), together.find("\"a9\""));
      // A batch without items must still be listed, with its conversation filled in; taking
      // batches from the item rows alone would drop it.
      EXPECT_THAT(together, ::testing::HasSubstr("\"batchId\":\"b-empty\",\"conversationId\":\"c1\""));
    }
  }
  // Two items that cannot be read, in two batches: both roads stop at the older batch's.
  env.exec("INSERT INTO permission_item (batch_id, item_index, tool_call_id, tool_name, subject_hash, subject_json) "
           "VALUES ('a9', 5, 'a9-5', 'bash', 'h', 'not json'), ('b0', 7, 'b0-7', 'bash', 'h', '[1,')");
  // The a9 row was inserted before the b0 row, so following insertion order would meet the wrong
  // failure first. In batch order b0, created at 1, comes before a9.
  const std::string failed = json_of(agent::permission::batches_for_conversation(env.store, "c1", env.now));
  EXPECT_THAT(failed, ::testing::StartsWith("error: "));
  EXPECT_EQ(failed, json_of(agent::permission::TEST_batches_for_conversation_one_by_one(env.store, "c1", env.now)));
  // A batch row that cannot be read: after the older batch's bad item it changes nothing, before
  // it the row's error wins.
  for (const char* batch_id : {"a9", "a-tie"}) {
    SCOPED_TRACE(batch_id);
    // Puts text where the reader wants a number. The changes add up: a9 stays broken while a-tie
    // is tested.
    env.exec(std::string("UPDATE permission_batch SET revision = 'x' WHERE batch_id = '") + batch_id + "'");
    const std::string now_failed = json_of(agent::permission::batches_for_conversation(env.store, "c1", env.now));
    EXPECT_EQ(now_failed, json_of(agent::permission::TEST_batches_for_conversation_one_by_one(env.store, "c1", env.now)));
    // a9 is the last batch, so b0's bad item is still met first and the error is the same. a-tie
    // precedes b0, so its row now fails first.
    if (std::string(batch_id) == "a9") EXPECT_EQ(now_failed, failed);
    else EXPECT_NE(now_failed, failed);
  }
}

TEST(PermissionOutbox, PayloadConflictAndSilentRepeat) {
  DecideEnv env;
  // Queues without deciding, to test the outbox step apart from batch_decide.
  auto enqueue = [&] {
    return agent::ledger_write(env.store, [](base::SqliteConnection& c) {
      return agent::permission_resume_outbox_enqueue(c, "b1");
    });
  };
  // Neither item has a decision yet, so there is no full vector to queue.
  EXPECT_EQ(enqueue().error(), "PERMISSION_RESUME_VECTOR_INCOMPLETE");
  // A row queued earlier with other decisions: the decision is refused whole.
  env.exec(R"(INSERT INTO permission_resume_outbox VALUES ('b1', '[{"type":"approve"},{"type":"approve"}]', )"
           R"('CANCELLED', 0, NULL, NULL))");
  const std::string before = env.snapshot();
  // both() ends in a rejection while the queued row holds two approvals. The snapshot then shows
  // that the batch, its items and its events were left alone as well.
  EXPECT_EQ(env.decide(both()).error(), "PERMISSION_RESUME_PAYLOAD_CONFLICT");
  EXPECT_EQ(env.snapshot(), before);
  // The same decisions as the row: they go through, and a second enqueue changes nothing.
  ASSERT_OK(env.decide(both(kApprove, kApprove)));
  EXPECT_OK(enqueue());
  // The matching row is kept as it stands: neither the decision nor the repeat turns CANCELLED
  // back into PENDING.
  EXPECT_EQ(env.one("SELECT state FROM permission_resume_outbox"), "CANCELLED");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_resume_outbox"), 1);
}

TEST(PermissionFullAccess, OnlyListingAndReadingPassAndBashGrepAndSearchWait) {
  for (const char* tool : {"ls", "read_file", "glob"}) {
    SCOPED_TRACE(tool);
    EXPECT_TRUE(agent::full_access_auto_allowed_tool(tool));
  }
  // The last name shows that the match is exact: "ls " with a trailing space is not taken for ls.
  // The empty name is refused too.
  for (const char* tool : {"bash", "Bash", "grep", "web_search", "GREP", "write_file", "str_replace", "task", "", "ls "}) {
    SCOPED_TRACE(tool);
    EXPECT_FALSE(agent::full_access_auto_allowed_tool(tool));
  }
  LedgerEnv env;
  env.conversation("c1", 1);
  auto t = env.running_turn();
  ASSERT_OK(agent::ledger_request_permission_batch(env.store, env.batch_request(t, "b1", {"bash"})));
  // Requesting a bash batch decides nothing by itself: it stays at revision 0, with no decided
  // item and nothing queued.
  EXPECT_EQ(env.one("SELECT state || '|' || revision FROM permission_batch"), "PENDING|0");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_resume_outbox"), 0);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM permission_item WHERE decision_json IS NOT NULL"), 0);
}

}  // namespace
}  // namespace linvo::app::testing
