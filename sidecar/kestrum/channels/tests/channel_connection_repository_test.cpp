#include "sidecar/kestrum/channels/channel_connection_repository.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/random.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"

namespace kestrum::channels {
namespace {

using nlohmann::json;

struct RepoFixture : ::testing::Test {
  RepoFixture() : dir(std::filesystem::temp_directory_path() / ("kestrum-conn-" + linvo::base::random_hex(8))) {
    auto opened = runtime::Database::open_sqlite((dir / "data").string());
    EXPECT_TRUE(opened.ok()) << opened.error();
    db = *opened;
  }
  ~RepoFixture() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ConnectionIdentity identity(const std::string& owner) {
    ConnectionIdentity i;
    i.owner_user_id = owner;
    i.provider = "slack";
    i.external_account_id = "U1";
    i.workspace_id = "T1";
    return i;
  }
  std::filesystem::path dir;
  std::shared_ptr<runtime::Database> db;
};

TEST_F(RepoFixture, AnotherOwnerTakesTheIdentityOverAndItsCredentialsGo) {
  ChannelConnectionRepository repo(db, ChannelCredentialCipher::from_key("k"));
  auto first = repo.upsert_connection(identity("alice"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["status"], "connected");
  EXPECT_EQ((*first)["scopes"], json::array());
  EXPECT_EQ((*first)["id"].get<std::string>().size(), 32u);
  ChannelCredentials creds;
  creds.access_token = "xoxb-alice";
  creds.extra = {{"team", "研发"}};
  ASSERT_TRUE(repo.store_credentials((*first)["id"], creds).ok());
  auto read = repo.get_credentials((*first)["id"]);
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((**read)["access_token"], "xoxb-alice");
  EXPECT_EQ((**read)["extra"]["team"], "研发");

  // On disk the token is cipher text only.
  auto conn = db->connect();
  ASSERT_TRUE(conn.ok());
  std::string stored;
  ASSERT_TRUE(runtime::each_bound(*conn, "SELECT encrypted_access_token FROM channel_credentials", {},
                                  [&](const linvo::base::SqliteStatement& st) { stored = st.column_text(0); })
                  .ok());
  EXPECT_EQ(stored.rfind("fernet:v1:", 0), 0u);

  auto second = repo.upsert_connection(identity("bob"));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*repo.list_connections("alice"))[0]["status"], "revoked");
  EXPECT_FALSE(repo.get_credentials((*first)["id"])->has_value());
  auto found = repo.find_connection_by_external_identity("slack", "U1", std::string("T1"));
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((**found)["owner_user_id"], "bob");

  EXPECT_FALSE(*repo.disconnect_connection((*second)["id"], "alice"));
  EXPECT_TRUE(*repo.disconnect_connection((*second)["id"], "bob"));
  EXPECT_FALSE(repo.find_connection_by_external_identity("slack", "U1", std::string("T1"))->has_value());
}

TEST_F(RepoFixture, CredentialsNeedTheirKeyAndConversationsMapByTopic) {
  std::vector<std::string> logs;
  set_channel_log_sink([&](int, std::string_view m) { logs.emplace_back(m); });
  ChannelConnectionRepository sealed(db, ChannelCredentialCipher::from_key("k"));
  auto c = sealed.upsert_connection(identity("alice"));
  ASSERT_TRUE(c.ok());
  const std::string id = (*c)["id"];
  ChannelCredentials creds;
  creds.access_token = "secret-token";
  ASSERT_TRUE(sealed.store_credentials(id, creds).ok());

  ChannelConnectionRepository keyless(db);
  const auto refused = keyless.store_credentials(id, creds);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "RUNTIME_ERROR:channel connection encryption key is required");
  EXPECT_FALSE(keyless.get_credentials(id)->has_value());
  ChannelConnectionRepository other(db, ChannelCredentialCipher::from_key("another"));
  EXPECT_FALSE(other.get_credentials(id)->has_value());
  set_channel_log_sink({});
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Unable to decrypt channel connection credentials; treating credentials as unavailable");

  ASSERT_TRUE(sealed.set_thread_id(id, "alice", "slack", "C1", "t-1", std::nullopt).ok());
  ASSERT_TRUE(sealed.set_thread_id(id, "alice", "slack", "C1", "t-9", std::string("T9")).ok());
  ASSERT_TRUE(sealed.set_thread_id(id, "alice", "slack", "C1", "t-2", std::nullopt).ok());
  EXPECT_EQ(*sealed.get_thread_id(id, "C1", std::nullopt), "t-2");
  EXPECT_EQ(*sealed.get_thread_id(id, "C1", std::string("T9")), "t-9");
  EXPECT_FALSE(sealed.get_thread_id(id, "C2", std::nullopt)->has_value());
}

}  // namespace
}  // namespace kestrum::channels
