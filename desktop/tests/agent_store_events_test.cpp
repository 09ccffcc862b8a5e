// The event log's numbering, bodies and projections, and the projection check and replay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "desktop/src/agent/store/recovery.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::store::AgentEventRecord;

TEST(AgentStoreEvents, SequenceBodiesAndHighWaterMark) {
  StoreEnv env;
  auto created = env.event("c1", "CONVERSATION_CREATED");
  // A payload that is present but empty differs from no payload: it still gets a blob row, which
  // the query below joins on.
  created.payload = std::string();
  EXPECT_EQ(env.append(created), 1);
  // An empty payload is a zero-length blob, never NULL, and titles the conversation with "".
  EXPECT_EQ(env.one("SELECT c.title || '|' || b.size || '|' || typeof(b.content) || '|' || (e.payload_hash = '" +
                    base::sha256_hex("") +
                    "') FROM agent_event e JOIN sensitive_blob b ON b.blob_ref = e.payload_blob_ref "
                    "JOIN conversation c ON c.id = e.conversation_id"),
            "|0|blob|1");
  // These take numbers 2 to 7, so the pair in the transaction below must get 8 and 9.
  for (int i = 0; i < 6; ++i) env.append(env.event("c1", "DRAFT_CREATED"));
  // Two appends in one transaction get consecutive numbers.
  auto tx = agent::LedgerTx::begin(env.store);
  ASSERT_OK(tx);
  // Both appends go through the same open transaction, so the second has to see the first one's
  // number before anything is committed.
  auto a = agent::store::agent_event_append(tx->sql(), env.event("c1", "PLAN_CREATED"));
  auto b = agent::store::agent_event_append(tx->sql(), env.event("c1", "OPERATION_STATE"));
  ASSERT_OK(tx->commit());
  EXPECT_EQ(*a, 8);
  EXPECT_EQ(*b, 9);
  EXPECT_EQ(env.count("SELECT event_hwm FROM conversation WHERE id = 'c1'"), 9);
  // Of the 9 events only the creation carried a payload; the other 8 keep NULL rather than
  // pointing to an empty blob.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM agent_event WHERE payload_blob_ref IS NULL"), 8);
}

TEST(AgentStoreEvents, Projections) {
  StoreEnv env;
  auto created = env.event("c1", "CONVERSATION_CREATED");
  // The length is given so that all three bytes go in; 0xFF can never occur in valid UTF-8.
  created.payload = std::string("ab\xff", 3);
  env.append(created);
  // Invalid UTF-8 becomes U+FFFD in the title; the blob keeps the bytes.
  EXPECT_EQ(env.one("SELECT title FROM conversation"), "ab\xEF\xBF\xBD");
  // The replacement is confined to the title, so the logged bytes can still be hashed and replayed
  // exactly.
  EXPECT_EQ(env.one("SELECT hex(content) FROM sensitive_blob"), "6162FF");
  // A marker value: events that must not touch updated_at leave the 5, and the message at the end
  // has to change it.
  env.exec("UPDATE conversation SET updated_at = 5");

  struct Case {
    std::string type, actor;
    std::optional<std::string> to_state;
    std::string column, want;
  };
  // The cases run in order on one row. Only the exact text "ON" turns access on; "on" and a
  // missing state both turn it off. The second "ON" restores 1 so that the case after it has
  // something to change. For titles, the actor decides between AUTO and MANUAL.
  const Case cases[] = {
      {"CONVERSATION_RETITLED", "system", std::nullopt, "title_source", "AUTO"},
      {"CONVERSATION_RETITLED", "user_ui", std::nullopt, "title_source", "MANUAL"},
      {"CONVERSATION_FULL_ACCESS_SET", "user_ui", "ON", "full_access", "1"},
      {"CONVERSATION_FULL_ACCESS_SET", "user_ui", "on", "full_access", "0"},
      {"CONVERSATION_FULL_ACCESS_SET", "user_ui", "ON", "full_access", "1"},
      {"CONVERSATION_FULL_ACCESS_SET", "user_ui", std::nullopt, "full_access", "0"},
      {"CONVERSATION_ARCHIVED", "user_ui", std::nullopt, "archived_at IS NOT NULL", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.actor + " " + c.to_state.value_or("-"));
    auto ev = env.event("c1", c.type, c.actor);
    ev.to_state = c.to_state;
    if (c.type == "CONVERSATION_RETITLED") ev.payload = "new";
    env.append(ev);
    // The column is pasted into the query as SQL, which lets the archive case test an expression
    // instead of a clock value.
    EXPECT_EQ(env.one("SELECT " + c.column + " FROM conversation"), c.want);
    EXPECT_EQ(env.one("SELECT updated_at FROM conversation"), "5");  // none of these touch it
  }
  struct Msg {
    std::string actor, role;
  };
  // The conversation is archived by now and the log still accepts messages, so this layer does not
  // enforce the archive rule. The role depends on the actor: model becomes assistant, while system
  // counts as user. An empty body still has a hash and a zero-length blob.
  for (const auto& m : {Msg{"model", "assistant"}, Msg{"user_ui", "user"}, Msg{"system", "user"}}) {
    SCOPED_TRACE(m.actor);
    const auto id = env.message("c1", "", m.actor);
    EXPECT_EQ(env.one("SELECT role || '|' || (content_hash = '" + base::sha256_hex("") +
                      "') || '|' || (SELECT size FROM sensitive_blob WHERE blob_ref = body_ref) FROM message "
                      "WHERE id = '" + id + "'"),
              m.role + "|1|0");
  }
  const auto id = env.message("c1", "hello", "model");
  // The message points to the same blob as its event instead of holding a second copy, and
  // event_seq is the number of that event, the latest in the log.
  EXPECT_EQ(env.one("SELECT role || '|' || (content_hash = '" + base::sha256_hex("hello") +
                    "') || '|' || (body_ref = (SELECT payload_blob_ref FROM agent_event WHERE aggregate_id = '" + id +
                    "')) || '|' || event_seq FROM message WHERE id = '" + id + "'"),
            "assistant|1|1|" + env.one("SELECT MAX(seq) FROM agent_event"));
  EXPECT_NE(env.one("SELECT updated_at FROM conversation"), "5");  // a message touches it
  // The check replays the log and compares it with the stored rows, so it covers everything the
  // cases above changed.
  EXPECT_OK(agent::store::conversation_projections_reconcile(env.conn()));
}

TEST(AgentStoreEvents, StrayEventIsRefusedAndDuplicatesFail) {
  StoreEnv env;
  auto tx = agent::LedgerTx::begin(env.store);
  ASSERT_OK(tx);
  // No conversation row exists for "ghost", so the event is refused by name. The transaction stays
  // usable, as the append after it shows.
  auto r = agent::store::agent_event_append(tx->sql(), env.event("ghost", "EGRESS_UNKNOWN", "system"));
  EXPECT_EQ(err(r), "EVENT_CONVERSATION_UNKNOWN:ghost");
  // A creation event is the exception to that rule: it makes the conversation row itself, which is
  // also why a second one fails on the row's key.
  auto c = env.event("c1", "CONVERSATION_CREATED");
  ASSERT_OK(agent::store::agent_event_append(tx->sql(), c));
  auto again = agent::store::agent_event_append(tx->sql(), c);
  EXPECT_THAT(err(again), ::testing::HasSubstr("UNIQUE constraint failed: conversation.id"));
}

// Scripted histories: what the check says about the stored projection afterwards.
TEST(AgentStoreEvents, ProjectionCheckAndReplay) {
  struct Case {
    std::string name;
    std::function<void(StoreEnv&)> script;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {"empty log", [](StoreEnv&) {}, ""},
      {"messages without log",
       [](StoreEnv& e) {
         // The rows bypass the log, so replaying finds no messages against the 3 stored.
         for (int i = 0; i < 3; ++i)
           e.exec("INSERT INTO message (id, conversation_id, event_seq, role, created_at, content_hash) VALUES ('m" +
                  std::to_string(i) + "', 'x', 1, 'user', 0, 'h')");
       },
       "REPLAY: message count 3 != replayed 0"},
      {"full history",
       [](StoreEnv& e) {
         const auto c = e.create("one");
         EXPECT_OK(agent::store::conversation_retitle(e.path(), c, "two", "user_ui"));
         EXPECT_OK(agent::store::conversation_set_full_access(e.path(), c, true));
         e.message(c, "hi");
         e.message(c, "there", "model");
         const auto d = e.create("other");
         EXPECT_OK(agent::store::conversation_archive(e.path(), d));
         // A row without events is no mismatch as long as its mark also says that nothing was
         // logged.
         e.exec("INSERT INTO conversation (id, title, created_at, updated_at) VALUES ('no-events', '', 0, 0)");
       },
       ""},
      {"seq hole",
       [](StoreEnv& e) {
         // The mark of 4 agrees with the highest number, so only comparing the count, 3, with the
         // maximum, 4, brings out the missing event.
         e.exec("INSERT INTO conversation (id, title, created_at, updated_at, event_hwm) VALUES ('h', '', 0, 0, 4)");
         for (int s : {1, 2, 4})
           e.exec("INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, event_type) VALUES ('h', " +
                  std::to_string(s) + ", 0, 'system', 'X')");
       },
       "INTEGRITY: conversation h has seq holes (3 events, max 4)"},
      {"log without row",
       [](StoreEnv& e) {
         // The reverse of a row without events: the log knows a conversation that the table does
         // not, reported with None as its mark.
         e.exec("INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, event_type) "
                "VALUES ('g', 1, 0, 'system', 'X')");
       },
       "INTEGRITY: conversation g hwm None != events end 1"},
      {"mark behind",
       [](StoreEnv& e) {
         // Creation plus five events end at 6, and the mark is then set back to 5.
         const auto c = e.create();
         for (int i = 0; i < 5; ++i) e.append(e.event(c, "X"));
         e.exec("UPDATE conversation SET event_hwm = 5");
       },
       "hwm Some(5) != events end 6"},
      {"archive lost",
       [](StoreEnv& e) {
         const auto c = e.create();
         EXPECT_OK(agent::store::conversation_archive(e.path(), c));
         // Only the row is changed. The archive event remains in the log, so the replay still says
         // archived.
         e.exec("UPDATE conversation SET archived_at = NULL");
       },
       "archived false != replayed true"},
      {"source wrong",
       [](StoreEnv& e) {
         const auto c = e.create();
         // The system actor yields AUTO on replay, so a stored MANUAL contradicts the log.
         EXPECT_OK(agent::store::conversation_retitle(e.path(), c, "x", "system"));
         e.exec("UPDATE conversation SET title_source = 'MANUAL'");
       },
       "title_source MANUAL != replayed AUTO"},
      {"purged title is not compared",
       [](StoreEnv& e) {
         e.create("secret");
         // With the bytes purged there is nothing to replay the title from, so the check passes
         // over it instead of failing a conversation whose content was erased.
         e.exec("UPDATE sensitive_blob SET content = NULL");
         e.exec("UPDATE conversation SET title = 'anything'");
       },
       ""},
      {"stored title differs",
       [](StoreEnv& e) {
         // The same edit with the blob still in place, so the replay can rebuild the title and the
         // difference is found.
         e.create("secret");
         e.exec("UPDATE conversation SET title = 'anything'");
       },
       "title mismatch"},
      {"body kept before clear",
       [](StoreEnv& e) {
         // The message is event 2 and the clearing event 3. With visibility starting at 4, the
         // message lies in the cleared part and its body should no longer be present.
         const auto c = e.create();
         e.message(c, "a");
         e.append(e.event(c, "CONVERSATION_CLEARED"));
         e.exec("UPDATE conversation SET visible_from_seq = 4");
       },
       "body presence mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, because the check covers the whole database and earlier damage
    // would show up in later results.
    StoreEnv env;
    c.script(env);
    auto r = agent::store::conversation_projections_reconcile(env.conn());
    // An empty want needs its own branch: every string contains the empty one, so the substring
    // match could never fail.
    if (c.want.empty())
      EXPECT_OK(r);
    else
      EXPECT_THAT(err(r), ::testing::HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace linvo::app::testing
