/*
 * Runs the connection repository against a real SQLite database in a temporary folder. The tests
 * follow a connection through takeover and disconnection, its credentials through sealing and
 * loss, conversations through their thread mapping, and sign-in states through cap, use and
 * expiry. Several repositories with different keys, or none, are opened on one database to show
 * what depends on the key and what on the stored rows. Times are passed in as values around a
 * fixed instant, so expiry needs no waiting.
 */
#include "sidecar/kestrum/channels/channel_connection_repository.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/random.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"

namespace kestrum::channels {
namespace {

using nlohmann::json;

// Gives each test its own randomly named folder and database, so tests share no rows. The folder
// is removed in the destructor's body, which runs before the db member is released.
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
  // Only the owner varies; provider, account and workspace are fixed. Two owners therefore claim
  // the same external identity unless a test changes a field.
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

// Alice connects and stores a token, then Bob connects the same Slack account. Her connection must
// stay listed as revoked with its credentials gone, and a lookup by the external identity must
// lead to Bob.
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
  // Stays empty if the query finds no row, in which case the prefix check below fails as well.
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

  // Alice's attempt comes first, while the connection is still live, so the false can only come
  // from the wrong owner. Bob's call then succeeds, and the identity no longer resolves to a
  // connection.
  EXPECT_FALSE(*repo.disconnect_connection((*second)["id"], "alice"));
  EXPECT_TRUE(*repo.disconnect_connection((*second)["id"], "bob"));
  EXPECT_FALSE(repo.find_connection_by_external_identity("slack", "U1", std::string("T1"))->has_value());
}

// Three repositories share one database: one with the key that sealed the token, one with no key
// and one with a different key. Storing without a key is an error, while reading without the right
// key gives an empty value and no error.
TEST_F(RepoFixture, CredentialsNeedTheirKeyAndConversationsMapByTopic) {
  std::vector<std::string> logs;
  // The sink writes into a local vector, so it is taken out again below before the vector goes out
  // of scope.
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
  // The two failed reads leave exactly one line between them, and its text is fixed, with no token
  // in it.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "Unable to decrypt channel connection credentials; treating credentials as unavailable");

  // The topic is part of the key. The second write without a topic replaces t-1 with t-2, while
  // t-9, stored under topic T9 of the same chat, is untouched.
  ASSERT_TRUE(sealed.set_thread_id(id, "alice", "slack", "C1", "t-1", std::nullopt).ok());
  ASSERT_TRUE(sealed.set_thread_id(id, "alice", "slack", "C1", "t-9", std::string("T9")).ok());
  ASSERT_TRUE(sealed.set_thread_id(id, "alice", "slack", "C1", "t-2", std::nullopt).ok());
  EXPECT_EQ(*sealed.get_thread_id(id, "C1", std::nullopt), "t-2");
  EXPECT_EQ(*sealed.get_thread_id(id, "C1", std::string("T9")), "t-9");
  EXPECT_FALSE(sealed.get_thread_id(id, "C2", std::nullopt)->has_value());
}


TEST_F(RepoFixture, SignInStatesAreCappedSingleUseAndExpire) {
  ChannelConnectionRepository repo(db, ChannelCredentialCipher::from_key("k"));
  const auto t0 = *runtime::parse_iso("2030-01-01T00:00:00Z");
  // Builds a state that expires the given number of minutes after t0; a negative number would make
  // it expired from the start.
  const auto state = [&](const std::string& value, int minutes) {
    OAuthState s;
    s.owner_user_id = "alice";
    s.provider = "slack";
    s.state = value;
    s.expires_at = t0 + std::chrono::minutes(minutes);
    s.code_verifier = "verifier-" + value;
    s.requested_scopes = json::array({"chat:write"});
    s.redirect_after = "/settings";
    return s;
  };
  EXPECT_EQ(ChannelConnectionRepository::hash_state("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // With a cap of 2, s1 (until minute 10) and s2 (until minute 1) fit and s3 does not. Reaching
  // the cap is a false value and not an error, which is why value() can be read in each case.
  ASSERT_TRUE(repo.create_oauth_state_within_cap(state("s1", 10), 2, t0).value());
  ASSERT_TRUE(repo.create_oauth_state_within_cap(state("s2", 1), 2, t0).value());
  EXPECT_FALSE(repo.create_oauth_state_within_cap(state("s3", 10), 2, t0).value());  // the cap is reached
  EXPECT_EQ(*repo.count_oauth_states("alice", "slack"), 2);
  // Once one has expired, the next one fits.
  const auto later = t0 + std::chrono::minutes(5);
  // At minute 5 only s1 is still live, so the count restricted to that time is 1, which leaves
  // room for one more under the cap.
  EXPECT_EQ(*repo.count_oauth_states("alice", "slack", true, later), 1);
  ASSERT_TRUE(repo.create_oauth_state_within_cap(state("s3", 10), 2, later).value());

  // Asking under the wrong provider must not use the state up: the next call still consumes s1
  // under "slack".
  EXPECT_FALSE(repo.consume_oauth_state("discord", "s1", later)->has_value());  // another provider's
  const auto first = repo.consume_oauth_state("slack", "s1", later);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  // The whole object is compared, so the test also fails if the result starts to carry the
  // verifier or the state value.
  EXPECT_EQ(**first, (json{{"owner_user_id", "alice"}, {"provider", "slack"}, {"requested_scopes", {"chat:write"}},
                           {"metadata", json::object()}, {"redirect_after", "/settings"}}));
  EXPECT_FALSE(repo.consume_oauth_state("slack", "s1", later)->has_value());  // single use
  EXPECT_FALSE(repo.consume_oauth_state("slack", "unknown", later)->has_value());
  // s3 ran until minute 10, so at minute 11 it is refused although it was never used.
  EXPECT_FALSE(repo.consume_oauth_state("slack", "s3", t0 + std::chrono::minutes(11))->has_value());  // expired
  EXPECT_EQ(*repo.count_oauth_states("alice", "slack"), 0);  // the expired ones went on the way

  // The verifier is stored only sealed: without the key a state that carries one is refused.
  ChannelConnectionRepository keyless(db);
  const auto refused = keyless.create_oauth_state(state("s4", 10));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "RUNTIME_ERROR:channel connection encryption key is required");
  OAuthState plain = state("s5", 10);
  // With no verifier there is nothing to seal, so the repository without a key accepts the state.
  plain.code_verifier.reset();
  ASSERT_TRUE(keyless.create_oauth_state(plain).ok());
  // Both states were due at minute 10; a count of 1 shows that the refused s4 left no row behind.
  EXPECT_EQ(*keyless.delete_expired_oauth_states(t0 + std::chrono::minutes(11)), 1);
}

// Disconnecting by provider cuts across owners: it revokes Alice's and Bob's connections together
// and removes stored credentials.
TEST_F(RepoFixture, AProviderCanBeDisconnectedForEveryone) {
  ChannelConnectionRepository repo(db, ChannelCredentialCipher::from_key("k"));
  auto alice = repo.upsert_connection(identity("alice"));
  ConnectionIdentity other = identity("bob");
  // A different account keeps Bob from taking over Alice's connection, so two live ones exist and
  // the first count is 2.
  other.external_account_id = "U2";
  auto bob = repo.upsert_connection(other);
  ASSERT_TRUE(alice.ok() && bob.ok());
  ChannelCredentials creds;
  creds.access_token = "xoxb-secret";
  ASSERT_TRUE(repo.store_credentials((*alice)["id"], creds).ok());
  EXPECT_EQ(*repo.disconnect_provider_connections("slack"), 2);
  // Connections that are already revoked are not counted again, so repeating the call is harmless
  // and gives 0.
  EXPECT_EQ(*repo.disconnect_provider_connections("slack"), 0);
  EXPECT_FALSE(repo.get_credentials((*alice)["id"])->has_value());
  EXPECT_EQ((*repo.list_connections("bob"))[0]["status"], "revoked");
}

}  // namespace
}  // namespace kestrum::channels
