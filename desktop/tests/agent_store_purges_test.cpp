// The age purges of blob bodies and artifact files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
