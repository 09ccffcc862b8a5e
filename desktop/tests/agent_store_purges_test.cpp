// The age purges of blob bodies and artifact files, and the count of bodies purged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "desktop/src/agent/db/purge_count.hpp"
#include "desktop/src/agent/store/messages.hpp"
#include "desktop/src/agent/store/purges.hpp"
#include "desktop/tests/agent_store_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace store = agent::store;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kRetention = 30 * kDay;

TEST(AgentStorePurges, BlobAgeAndProtection) {
  StoreEnv env;
  const auto c = env.create("title");
  env.message(c, "kept by its message");
  auto retitle = env.event(c, "CONVERSATION_RETITLED");
  retitle.payload = "old title";
  env.append(retitle);
  const std::int64_t now = agent::agent_now_unix_ms();
  struct Blob {
    std::string ref;
    std::int64_t age;
    int pinned;
    std::string protector;  // SQL that makes a reference to it, or ""
    bool purged;
  };
  // The cutoff is read inside the call, a little after `now`: one minute of slack on each side.
  const std::vector<Blob> blobs = {
      {"young", kRetention - 60'000, 0, "", false},
      {"old", kRetention + 60'000, 0, "", true},
      {"pinned", kRetention + kDay, 1, "", false},
      {"plan", kRetention + kDay, 0,
       "INSERT INTO commit_plan (plan_id, plan_hash, hash_version, draft_id, draft_revision, body_hash, body_ref, "
       "state, created_at, terminal_at) VALUES ('p', 'h', 1, 'd', 1, 'h', 'plan', 'CONSUMED', 0, 1)",
       false},
      {"open-item", kRetention + kDay, 0,
       "INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash, content_ref) "
       "VALUES ('open', 1, 0, 'k', 'h', 'open-item')",
       false},
      {"closed-item", kRetention + kDay, 0,
       "INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash, content_ref) "
       "VALUES ('closed', 1, 0, 'k', 'h', 'closed-item')",
       true},
  };
  env.exec("INSERT INTO draft (id, conversation_id, kind, state, created_at) VALUES ('open', 'c', 'terms', 'OPEN', 0)");
  env.exec("INSERT INTO draft (id, conversation_id, kind, state, created_at) VALUES ('closed', 'c', 'terms', "
           "'COMMITTED', 0)");
  for (const auto& b : blobs) {
    env.exec("INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, pinned, created_at) VALUES ('" +
             b.ref + "', 'h', 1, X'00', " + std::to_string(b.pinned) + ", " + std::to_string(now - b.age) + ")");
    if (!b.protector.empty()) env.exec(b.protector);
  }
  env.exec("DROP TRIGGER sensitive_blob_guard");  // to age the event bodies
  env.exec("UPDATE sensitive_blob SET created_at = 0 WHERE blob_ref IN (SELECT payload_blob_ref FROM agent_event)");
  auto n = store::sensitive_blob_purge_expired(env.path(), kRetention);
  ASSERT_OK(n);
  for (const auto& b : blobs) {
    SCOPED_TRACE(b.ref);
    EXPECT_EQ(env.count("SELECT content IS NULL AND (purged_at IS NOT NULL) FROM sensitive_blob WHERE blob_ref = '" +
                        b.ref + "'"),
              b.purged ? 1 : 0);
  }
  // The creation and retitle payloads go; the message's body stays; the title stays in the row.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM message m JOIN sensitive_blob b ON b.blob_ref = m.body_ref "
                      "WHERE b.content IS NOT NULL"),
            1);
  EXPECT_EQ(env.one("SELECT title FROM conversation"), "old title");
  EXPECT_EQ(*store::sensitive_blob_purge_expired(env.path(), kRetention), 0u);
  // Purging one reference leaves pinned and missing blobs alone, without an error.
  for (const char* ref : {"pinned", "missing", "old"}) EXPECT_OK(store::sensitive_blob_purge_refs(env.conn(), ref));
  EXPECT_EQ(env.count("SELECT content IS NOT NULL FROM sensitive_blob WHERE blob_ref = 'pinned'"), 1);
}

// Every body whose content goes to NULL raises the count by one, in the purge's own transaction,
// whichever road empties it; a body left alone (pinned, already purged, missing) and a purge
// rolled back leave it as it was.
TEST(AgentStorePurges, EveryBodyEmptiedIsCounted) {
  struct Case {
    const char* name;
    std::function<void(StoreEnv&)> purge;
    std::int64_t counted;
  };
  const auto blob = [](StoreEnv& env, const std::string& ref, int pinned = 0, std::int64_t created_at = 0) {
    env.exec("INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, pinned, created_at) VALUES ('" +
             ref + "', 'h', 1, X'00', " + std::to_string(pinned) + ", " + std::to_string(created_at) + ")");
  };
  const Case cases[] = {
      {"one reference", [&](StoreEnv& env) {
         blob(env, "a");
         EXPECT_OK(store::sensitive_blob_purge_refs(env.conn(), "a"));
       }, 1},
      {"pinned, missing or purged already", [&](StoreEnv& env) {
         blob(env, "pinned", 1);
         blob(env, "gone");
         EXPECT_OK(store::sensitive_blob_purge_refs(env.conn(), "gone"));
         for (const char* ref : {"pinned", "missing", "gone"})
           EXPECT_OK(store::sensitive_blob_purge_refs(env.conn(), ref));
       }, 1},
      {"by age, in one statement", [&](StoreEnv& env) {
         for (const char* ref : {"old1", "old2", "old3"}) blob(env, ref);
         blob(env, "young", 0, agent::agent_now_unix_ms());
         // The conversation's creation payload is as young.
         ASSERT_OK(store::sensitive_blob_purge_expired(env.path(), kRetention));
       }, 3},
      {"clearing a conversation", [&](StoreEnv& env) {
         const auto c = env.create("title");
         env.message(c, "one");
         env.message(c, "two");
         // Each message's body is purged through its message and again through its event, but
         // emptied once; the title's body goes too, uncounted in the clear's own count.
         auto n = store::conversation_clear(env.path(), c);
         ASSERT_OK(n);
         EXPECT_EQ(*n, 4u);
       }, 3},
      {"a statement of its own", [&](StoreEnv& env) {
         for (const char* ref : {"x1", "x2"}) blob(env, ref);
         env.exec("UPDATE sensitive_blob SET content = NULL WHERE blob_ref IN ('x1', 'x2')");
       }, 2},
      {"rolled back", [&](StoreEnv& env) {
         blob(env, "r");
         env.exec("BEGIN IMMEDIATE");
         EXPECT_OK(store::sensitive_blob_purge_refs(env.conn(), "r"));
         env.exec("ROLLBACK");
       }, 0},
      {"another column changed", [&](StoreEnv& env) {
         blob(env, "p");
         env.exec("UPDATE sensitive_blob SET pinned = 1, refcount = 2 WHERE blob_ref = 'p'");
       }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    auto before = agent::agent_purge_count(env.conn());
    ASSERT_OK(before);
    ASSERT_TRUE(before->has_value());
    c.purge(env);
    auto after = agent::agent_purge_count(env.conn());
    ASSERT_OK(after);
    EXPECT_EQ(after->value_or(-1) - **before, c.counted);
  }
}

// The count can neither be removed nor go back, and nothing but the counting moves it.
TEST(AgentStorePurges, ThePurgeCountOnlyGoesUp) {
  StoreEnv env;
  env.exec("UPDATE sensitive_blob_purge_count SET purges = purges + 5");
  EXPECT_EQ(env.count("SELECT purges FROM sensitive_blob_purge_count"), 5);
  for (const char* sql : {"DELETE FROM sensitive_blob_purge_count", "UPDATE sensitive_blob_purge_count SET purges = 4",
                          "UPDATE sensitive_blob_purge_count SET purges = 5", "UPDATE sensitive_blob_purge_count SET id = 2",
                          "INSERT INTO sensitive_blob_purge_count (id, purges) VALUES (2, 0)"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(env.conn().exec(sql).ok());
  }
  EXPECT_EQ(env.rows("SELECT id, purges FROM sensitive_blob_purge_count"), std::vector<std::string>{"1|5"});
}

TEST(AgentStorePurges, ArtifactsKeptByLineageAndSharedFiles) {
  StoreEnv env;
  TempDir files{"artifacts"};
  const std::int64_t old = agent::agent_now_unix_ms() - 40 * kDay;
  auto file = [&](const std::string& name) {
    write_text(files.path() / name, name);
    return (files.path() / name).string();
  };
  // root <- mid <- source-of-draft (kept at any depth); shared1/shared2 share one file;
  // input <- consumer (consumer is young, so input waits); lone (missing file) is stamped.
  env.artifact_row("deep", "c", file("deep"), old);
  env.artifact_row("mid", "c", file("mid"), old);
  env.artifact_row("source", "c", file("source"), old);
  env.exec("INSERT INTO artifact_input VALUES ('mid', 'deep'), ('source', 'mid')");
  env.exec("INSERT INTO draft (id, conversation_id, kind, state, created_at, source_artifact_id) "
           "VALUES ('d', 'c', 'terms', 'COMMITTED', 0, 'source')");
  const auto shared = file("shared");
  env.artifact_row("shared1", "c", shared, old);
  env.artifact_row("shared2", "c", shared, old);
  env.artifact_row("input", "c", file("input"), old);
  env.artifact_row("consumer", "c", file("consumer"), agent::agent_now_unix_ms());
  env.exec("INSERT INTO artifact_input VALUES ('consumer', 'input')");
  env.artifact_row("lone", "c", (files.path() / "never-written").string(), old);
  env.artifact_row("ckpt", "c", file("ckpt"), old);
  env.exec("INSERT INTO checkpoint (id, segment_id, stage, checkpoint_key, input_hash, params_hash, artifact_id, "
           "complete, created_at) VALUES ('k', 's', 'x', 'key', 'h', 'p', 'ckpt', 1, 0)");

  auto n = store::artifact_purge_expired(env.path(), kRetention);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_THAT(env.rows("SELECT id FROM artifact WHERE purged_at IS NOT NULL ORDER BY id"),
              ::testing::ElementsAre("lone", "shared1", "shared2"));
  EXPECT_FALSE(std::filesystem::exists(shared));  // the second of the pair removed it
  for (const char* kept : {"deep", "mid", "source", "input", "consumer", "ckpt"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(std::filesystem::exists(files.path() / kept));
  }
  EXPECT_EQ(*store::artifact_purge_expired(env.path(), kRetention), 0u);
}

}  // namespace
}  // namespace linvo::app::testing
