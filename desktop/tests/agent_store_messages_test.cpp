// Submission against the ledger's admission and busy rules, paging, the conversation list with
// its summaries, and clearing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/store/messages.hpp"
#include "desktop/src/agent/store/recovery.hpp"
#include "base/record.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;
using ::testing::ElementsAre;

// A failed read gives an empty vector, just as a page without rows does; a test that has to tell
// them apart checks the result itself, as PagingBounds does before it reads a body.
std::vector<std::int64_t> seqs(const base::Result<std::vector<store::MessageRecord>>& page) {
  std::vector<std::int64_t> out;
  if (page.ok())
    for (const auto& m : *page) out.push_back(m.event_seq);
  return out;
}

TEST(AgentStoreMessages, SubmitOpensOneTurnAndRefusesWhileBusy) {
  StoreEnv env;
  const auto id = env.create();
  auto first = store::conversation_submit_user_message(env.path(), id, "hello", "distill", test_driver());
  ASSERT_OK(first);
  EXPECT_EQ(first->attempt_no, 1);
  EXPECT_EQ(first->owner_epoch, 2);
  // Creating the conversation took sequence 1, so the first message gets 2.
  EXPECT_EQ(env.one("SELECT role || '|' || event_seq FROM message WHERE id = '" + first->message_id + "'"), "user|2");
  EXPECT_EQ(env.one("SELECT input_message_id FROM acl_turn"), first->message_id);
  // The entry is looked up by the execution id that the submission returned, so it must be in
  // place by the time the call returns.
  EXPECT_EQ(agent::driver_run_options_of(first->execution_id), (agent::RunOptionsEntry{true, true}));
  auto second = store::conversation_submit_user_message(env.path(), id, "again", "chat", test_driver());
  // The refusal names the execution that holds the conversation, not a new one, and the counts
  // below show that the second text was not stored.
  EXPECT_EQ(err(second), "CONVERSATION_BUSY: 上一条还在回复中:" + first->execution_id);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM message"), 1);
  EXPECT_THAT(ledger_invariant_violations(env.conn()), ::testing::IsEmpty());
  EXPECT_OK(store::conversation_projections_reconcile(env.conn()));
}

TEST(AgentStoreMessages, SubmitRefusalsLeaveNothing) {
  struct Case {
    // The setup is SQL run on the control row just before the submission; an empty one leaves the
    // row as StoreEnv made it.
    std::string name, setup;
    bool archived = false;
    bool driver = true;
    std::string conversation;  // empty: the created one
    std::string want;
  };
  // The refusals quote the row as owner@epoch. Draining also raises the epoch to 3 and closing
  // leaves it at 2, so the two texts prove that the number is read from the row at submission.
  const std::vector<Case> cases = {
      {"draining", "UPDATE agent_runtime_control SET admission = 'DRAINING', epoch = 3", false, true, "",
       "AGENT_RUNTIME_RETRY:DRAINING:KESTRUM2@3"},
      {"closed", "UPDATE agent_runtime_control SET admission = 'CLOSED'", false, true, "",
       "AGENT_RUNTIME_RETRY:CLOSED:KESTRUM2@2"},
      {"legacy owner", "UPDATE agent_runtime_control SET owner = 'LEGACY'", false, true, "",
       "RUNTIME_OWNER_INVARIANT_BROKEN:LEGACY@2"},
      {"archived", "", true, true, "", "CONVERSATION_NOT_FOUND_OR_ARCHIVED"},
      {"missing", "", false, true, "nope", "CONVERSATION_NOT_FOUND_OR_ARCHIVED"},
      {"no driver", "", false, false, "", "DRIVER_IDENTITY_REQUIRED"},
      {"bad admission", "UPDATE agent_runtime_control SET admission = 'active'", false, true, "",
       "UNKNOWN_RUNTIME_ADMISSION:active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    const auto id = env.create();
    if (c.archived) ASSERT_OK(store::conversation_archive(env.path(), id));
    if (!c.setup.empty()) {
      // The trigger guards the control row, so it is dropped to let the setup write states that
      // normal use would not reach.
      env.exec("DROP TRIGGER IF EXISTS agent_runtime_control_guard");
      auto r = env.conn().exec(c.setup);
      // Only the "bad admission" case may be refused by the schema; any other setup that fails to
      // run fails the test instead of being skipped unnoticed.
      if (!r.ok()) {  // the schema refuses this state: nothing to submit against
        EXPECT_THAT(c.name, "bad admission") << r.error();
        continue;
      }
    }
    // The count is taken after the create, the archive and the setup, so that events from those
    // steps are not blamed on the refused submission.
    const auto events = env.count("SELECT COUNT(*) FROM agent_event");
    auto r = store::conversation_submit_user_message(env.path(), c.conversation.empty() ? id : c.conversation, "x",
                                                     "chat", c.driver ? std::optional(test_driver()) : std::nullopt);
    EXPECT_EQ(err(r), c.want);
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event"), events);
    // Neither count can be negative, so a sum of zero means that both tables are empty.
    EXPECT_EQ(env.count("SELECT COUNT(*) FROM message") + env.count("SELECT COUNT(*) FROM acl_turn"), 0);
  }
}

TEST(AgentStoreMessages, PagingBounds) {
  StoreEnv env;
  const auto id = env.create();  // seq 1
  // Messages land on sequences 2, 4 and 6 with draft events on 3 and 5, so a page that counted
  // events instead of messages would show up as a wrong list.
  for (int i = 2; i <= 6; ++i) {
    if (i % 2 == 0)
      env.message(id, "m" + std::to_string(i));
    else
      env.append(env.event(id, "DRAFT_CREATED"));
  }
  // The limit picks the newest messages, but the page itself runs from old to new: 4, then 6.
  EXPECT_THAT(seqs(store::conversation_list_messages(env.path(), id, std::nullopt, 2)), ElementsAre(4, 6));
  // The bound is exclusive. Before 4 only message 2 is left, so the page is shorter than its limit
  // of 2.
  EXPECT_THAT(seqs(store::conversation_list_messages(env.path(), id, 4, 2)), ElementsAre(2));
  EXPECT_THAT(seqs(store::conversation_list_messages(env.path(), id, std::nullopt, 0)), ElementsAre());
  EXPECT_THAT(seqs(store::conversation_list_messages(env.path(), "nope", std::nullopt, 10)), ElementsAre());
  env.exec("UPDATE conversation SET visible_from_seq = 4");
  // The visible bound is inclusive: message 4 is shown and message 2 is hidden, while the bound of
  // 6 leaves out the last one.
  EXPECT_THAT(seqs(store::conversation_list_messages(env.path(), id, 6, 10)), ElementsAre(4));
  // Only the content goes; the message row and its reference stay, so the message must still be
  // listed.
  env.exec("UPDATE sensitive_blob SET content = NULL WHERE blob_ref = (SELECT body_ref FROM message WHERE event_seq = 4)");
  auto page = store::conversation_list_messages(env.path(), id, std::nullopt, 10);
  ASSERT_OK(page);
  // A purged body is written as null and not left out, and the content hash of "m4" outlives the
  // text it was made from. The comparison of whole strings also fixes the order of the members.
  EXPECT_EQ(base::to_ordered_value(page->front()).dump(),
            "{\"id\":\"" + page->front().id + "\",\"conversationId\":\"" + id + "\",\"eventSeq\":4,\"role\":\"user\","
            "\"createdAt\":" + std::to_string(page->front().created_at) + ",\"body\":null,\"contentHash\":\"" +
                base::sha256_hex("m4") + "\"}");
  EXPECT_EQ(page->back().body, "m6");
}

TEST(AgentStoreMessages, Summaries) {
  // Thirty characters of three UTF-8 bytes each make 90 bytes, so the uncut case proves that the
  // limit counts characters. With one more, the 31st character gives way to an ellipsis.
  const std::string thirty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
  struct Case {
    std::optional<std::string> in, want;
  };
  // Ends are trimmed, and each inner tab or line break becomes one space without runs being
  // merged: two spaces and a tab between "a" and "b" come out as three spaces. Text that is blank
  // throughout gives no summary, not an empty one.
  const Case cases[] = {
      {"  hello\tworld\n", "hello world"},
      {thirty, thirty},
      {thirty + "x", thirty + "\u2026"},
      {" \n\r\t ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"a  \tb", "a   b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(store::conversation_first_user_summary(c.in), c.want);
  }
}

TEST(AgentStoreMessages, ListOrderAndSummaries) {
  StoreEnv env;
  const auto a = env.create("a");
  const auto b = env.create("b");
  const auto gone = env.create("gone");
  ASSERT_OK(store::conversation_archive(env.path(), gone));
  // This message comes first but has the role "model", so it must not supply the summary.
  env.message(a, "first to a", "model");
  env.message(a, "  \n");
  env.message(a, "later");
  // Fixed times make the order certain, with b at 20 ahead of a at 10. If the retitle below
  // stamped the current time, a would move to the front and the test would fail.
  env.exec("UPDATE conversation SET updated_at = 10 WHERE id = '" + a + "'");
  env.exec("UPDATE conversation SET updated_at = 20 WHERE id = '" + b + "'");
  ASSERT_OK(store::conversation_retitle(env.path(), a, "renamed", "user_ui"));  // does not move a up
  auto list = store::conversation_list(env.path());
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b);
  EXPECT_EQ((*list)[1].id, a);
  // The blank message has no summary of its own, but it is the first user message still shown.
  EXPECT_FALSE((*list)[1].first_user_summary);
  // A missing summary is left out of the JSON altogether, unlike a purged message body, which is
  // written as null.
  EXPECT_FALSE(base::to_ordered_value((*list)[1]).contains("firstUserSummary"));
  // The cast is needed because SQLite never finds a TEXT value equal to a BLOB. With its content
  // gone the blank message no longer counts as shown, and the summary passes to the next user
  // message.
  env.exec("UPDATE sensitive_blob SET content = NULL WHERE content = CAST('  \n' AS BLOB)");
  list = store::conversation_list(env.path());
  EXPECT_EQ((*list)[1].first_user_summary, "later");
}

TEST(AgentStoreMessages, ClearPurgesBodiesAndHidesHistory) {
  StoreEnv env;
  const auto id = env.create("title");
  env.message(id, "one");
  env.message(id, "two");
  auto n = store::conversation_clear(env.path(), id);
  ASSERT_OK(n);
  // Four is two message events plus two attached message bodies, the same reckoning as for the
  // second clear below.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(env.one("SELECT CAST(b.content AS TEXT) FROM agent_event e JOIN sensitive_blob b "
                    "ON b.blob_ref = e.payload_blob_ref WHERE e.event_type = 'CONVERSATION_CLEARED'"),
            "{\"purgedBlobs\":4}");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM message WHERE body_ref IS NOT NULL"), 0);
  // Nothing of the conversation's journal stays readable: titles and message bodies alike.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event e JOIN sensitive_blob b ON b.blob_ref = e.payload_blob_ref "
                      "WHERE e.event_type <> 'CONVERSATION_CLEARED' AND b.content IS NOT NULL"),
            0);
  // The create took sequence 1, the messages 2 and 3 and the clear event 4, so history starts at
  // 5, the number that the message "three" then gets.
  EXPECT_EQ(env.count("SELECT visible_from_seq FROM conversation"), 5);
  // The title in the conversation row stays, although the copy in the journal is purged.
  EXPECT_EQ(env.one("SELECT title FROM conversation"), "title");
  // The log file holds no frame any more: the purged bodies are gone from the write-ahead log too.
  const std::filesystem::path wal = env.path().string() + "-wal";
  // SQLite may remove the log when the last connection closes or keep it at zero length, so both
  // are accepted.
  EXPECT_TRUE(!std::filesystem::exists(wal) || std::filesystem::file_size(wal) == 0);
  env.message(id, "three");
  auto list = store::conversation_list(env.path());
  EXPECT_EQ(list->front().first_user_summary, "three");
  EXPECT_THAT(seqs(store::conversation_list_messages(env.path(), id, std::nullopt, 50)), ElementsAre(5));
  // The events keep their payload references: the three message events count again, with the one
  // message body still attached.
  auto again = store::conversation_clear(env.path(), id);
  EXPECT_EQ(*again, 4u);
  EXPECT_OK(store::conversation_projections_reconcile(env.conn()));
}

TEST(AgentStoreMessages, ClearRefusalsAndTruncationReport) {
  StoreEnv env;
  const auto id = env.create();
  env.message(id, "one");
  env.exec("INSERT INTO provider_chain_state (chain_id, conversation_id, provider, model, state, created_at, "
           "updated_at) VALUES ('ch', '" + id + "', 'p', 'm', 'RUNNING', 0, 0)");
  // One RUNNING provider chain is enough to block the clear, and the count after it shows that the
  // refusal comes before any body is detached.
  EXPECT_EQ(err(store::conversation_clear(env.path(), id)), "CONVERSATION_BUSY: 运行中任务不能清空");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM message WHERE body_ref IS NOT NULL"), 1);
  env.exec("UPDATE provider_chain_state SET state = 'DONE'");
  // A reader holding a snapshot keeps the checkpoint from truncating the log: reported, not hidden.
  auto reader = agent::agent_db_connect(env.path());
  ASSERT_OK(reader);
  exec_ok(reader->sql(), "BEGIN");
  // A plain BEGIN in SQLite takes no snapshot until the first read, so this query is what makes
  // the reader hold one. Without it the checkpoint could truncate the log and the clear would
  // succeed.
  ASSERT_EQ(query_int(reader->sql(), "SELECT COUNT(*) FROM message"), 1);
  auto r = store::conversation_clear(env.path(), id);
  // This error comes after the commit: a caller that gets it must not conclude that the history is
  // still there.
  EXPECT_THAT(err(r), ::testing::StartsWith("CONVERSATION_CLEAR_WAL_TRUNCATE_FAILED:busy"));
  exec_ok(reader->sql(), "COMMIT");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM message WHERE body_ref IS NOT NULL"), 0);  // committed all the same
}

}  // namespace
}  // namespace linvo::app::testing
