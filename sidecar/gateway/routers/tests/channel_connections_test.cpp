// The channel-connection routes over a real connection repository and runtime-config store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/gateway/routers/tests/workerless_channels.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/channels/channel_connection_repository.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/channels/runtime_config_store.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test gets a real SQLite database and a real configuration store in a temporary directory,
// and then calls mount() itself to choose what the routes may reach. The routes read settings and
// auth_disabled through callbacks, so a test can change these fields between requests.
struct ChannelConnectionRoutes : ::testing::Test {
  // The checks are EXPECT because the ASSERT macros return from the function and cannot be used in
  // a constructor.
  ChannelConnectionRoutes() {
    auto opened = runtime::Database::open_sqlite((dir.path() / "data").string());
    EXPECT_TRUE(opened.ok()) << opened.error();
    db = *opened;
    repo = std::make_unique<channels::ChannelConnectionRepository>(db, channels::ChannelCredentialCipher::from_key("k"));
    auto store_opened = channels::ChannelRuntimeConfigStore::open(
        channels::ChannelRuntimeConfigStore::default_path(dir.path()), channels::ChannelCredentialCipher::from_key("k"));
    EXPECT_TRUE(store_opened.ok()) << store_opened.error();
    store = std::move(*store_opened);
    settings.enabled = true;
    // Three providers are switched on. Feishu and DingTalk are left at their defaults, and the
    // refusal cases use them as providers that are not enabled.
    settings.slack.enabled = settings.telegram.enabled = settings.discord.enabled = true;
    settings.telegram.bot_username = "kestrum_bot";
  }

  // Without a repository the access field stays empty, which is how a sidecar without persistence
  // looks to the routes. The default for channels carries no running service, so saved credentials
  // alone decide whether a provider can be connected.
  void mount(bool with_repository = true, ChannelsAccess channels = {}) {
    ChannelConnectionsAccess access;
    // The callback returns a copy of settings as they are at the time of the request. It captures
    // the fixture, which must therefore outlive the mounted routes.
    access.settings = [this]() -> linvo::base::Result<config::ChannelConnectionsConfig> { return settings; };
    access.configured_channels = [] { return Json::object(); };
    if (with_repository)
      access.repository = [this]() -> linvo::base::Result<channels::ChannelConnectionRepository*> { return repo.get(); };
    access.runtime_store = [this]() -> linvo::base::Result<channels::ChannelRuntimeConfigStore*> { return store.get(); };
    access.channels = std::move(channels);
    access.auth_disabled = [this] { return auth_disabled; };
    mount_channel_connections(app.app, services::RuntimeAccess{}, access);
  }

  // Posts the credentials as an administrator would. The caller must have signed in as one, since
  // the route refuses a plain user with 403.
  stock_testing::Answer enter(const std::string& provider, const Json& values) {
    return app.call("POST", "/api/channels/" + provider + "/runtime-config", Json{{"values", values}});
  }

  // Stores a connection directly in the repository, without a connect code, so a test can set up
  // several owners quickly. It returns the stored record, whose id the tests use, or null after a
  // failure.
  Json connection(const std::string& owner, const std::string& provider, const std::string& account) {
    channels::ConnectionIdentity id;
    id.owner_user_id = owner;
    id.provider = provider;
    id.external_account_id = account;
    auto made = repo->upsert_connection(id);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? *made : Json();
  }

  // Returns null for a provider that is not listed. Reading a field of that gives null again, so a
  // comparison with an expected text fails instead of crashing.
  Json provider_in(const Json& list, const std::string& name) {
    for (const auto& p : list["providers"])
      if (p["provider"] == name) return p;
    return Json();
  }

  // The order of these fields matters: they are destroyed from the last to the first, so app,
  // whose routes point at the others, goes first and the directory goes last.
  runtime::testing::TempDir dir;
  std::shared_ptr<runtime::Database> db;
  std::unique_ptr<channels::ChannelConnectionRepository> repo;
  std::unique_ptr<channels::ChannelRuntimeConfigStore> store;
  config::ChannelConnectionsConfig settings;
  bool auth_disabled = false;
  stock_testing::StockApp app;
};

TEST_F(ChannelConnectionRoutes, RefusalsNameTheirReason) {
  mount();
  struct Case {
    // An empty user means that the request is sent signed out.
    std::string user, role, method, target;
    Json body;
    int status;
    std::string detail;
  };
  // The cases also fix the order of the checks. The numeric bot_token comes without an app_token
  // and still answers 422, so types are checked before missing fields. DingTalk is refused as not
  // enabled although its values are empty, so that check comes before the fields as well. All rows
  // share one store: the connect case for Slack holds only if the refused saves above it stored
  // nothing.
  const std::vector<Case> cases = {
      {"", "", "GET", "/api/channels/providers", nullptr, 401, "Authentication required"},
      {"", "", "GET", "/api/channels/connections", nullptr, 401, "Authentication required"},
      {"", "", "POST", "/api/channels/slack/connect", nullptr, 401, "Authentication required"},
      {"alice", "user", "POST", "/api/channels/slack/runtime-config", Json{{"values", Json::object()}}, 403,
       "Admin privileges required to manage channel runtime credentials."},
      {"alice", "user", "DELETE", "/api/channels/slack/runtime-config", nullptr, 403,
       "Admin privileges required to manage channel runtime credentials."},
      {"root", "admin", "POST", "/api/channels/nope/runtime-config", Json{{"values", Json::object()}}, 404,
       "Unknown channel provider"},
      {"root", "admin", "DELETE", "/api/channels/feishu/runtime-config", nullptr, 400, "Channel provider is not enabled"},
      {"root", "admin", "POST", "/api/channels/slack/runtime-config", Json{{"values", {{"bot_token", "xoxb-1"}}}}, 400,
       "Missing required channel configuration: App token"},
      {"root", "admin", "POST", "/api/channels/dingtalk/runtime-config", Json{{"values", Json::object()}}, 400,
       "Channel provider is not enabled"},
      {"root", "admin", "POST", "/api/channels/slack/runtime-config", Json{{"values", {{"bot_token", 7}}}}, 422,
       "values must be a mapping of text to text"},
      {"alice", "user", "POST", "/api/channels/nope/connect", nullptr, 404, "Unknown channel provider"},
      {"alice", "user", "POST", "/api/channels/feishu/connect", nullptr, 400, "Channel provider is not enabled"},
      {"alice", "user", "POST", "/api/channels/slack/connect", nullptr, 400,
       "Enter the required Slack credentials to connect this channel."},
      {"alice", "user", "DELETE", "/api/channels/connections/missing", nullptr, 404, "Channel connection not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    if (c.user.empty())
      app.sign_out();
    else
      app.sign_in(c.user, c.role);
    // A null body is sent as an empty text, so a route has to reach its refusal without a JSON
    // document.
    auto a = c.body.is_null() ? app.call(c.method, c.target, std::string()) : app.call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.detail(), c.detail);
  }
}

TEST_F(ChannelConnectionRoutes, EnteredCredentialsAreMaskedAndTheMaskKeepsTheStoredSecret) {
  mount();
  app.sign_in("root", "admin");
  // The spaces around the bot token are meant to be dropped, and the stored value is compared
  // without them below. Both tokens contain the word "secret", so one search of the answer catches
  // a leak of either.
  auto a = enter("slack", {{"bot_token", " xoxb-secret "}, {"app_token", "xapp-secret"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_THAT(a.body, Not(HasSubstr("secret")));
  Json view = a.json();
  // The mask has eight asterisks for both tokens, so it does not give away their lengths.
  EXPECT_EQ(view["credential_values"], (Json{{"bot_token", "********"}, {"app_token", "********"}}));
  EXPECT_EQ(view["configured"], true);
  EXPECT_EQ(view["connectable"], true);
  EXPECT_EQ(view["auth_mode"], "binding_code");
  EXPECT_EQ(view["credential_fields"][1],
            (Json{{"name", "app_token"}, {"label", "App token"}, {"type", "password"}, {"required", true}}));

  // The masked value keeps the secret; an empty one is missing.
  ASSERT_EQ(enter("slack", {{"bot_token", "********"}, {"app_token", "xapp-new"}}).status, 200);
  // The store is read directly because the answers show just the mask, which looks the same
  // whichever secret is kept.
  auto stored = store->get_provider_config("slack");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["bot_token"], "xoxb-secret");
  EXPECT_EQ((*stored)["app_token"], "xapp-new");
  auto empty = enter("slack", {{"bot_token", ""}, {"app_token", "********"}});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.detail(), "Missing required channel configuration: Bot token");

  // Telegram's bot name is no secret and is shown as entered.
  auto tg = enter("telegram", {{"bot_token", "123:abc"}, {"bot_username", "other_bot"}});
  ASSERT_EQ(tg.status, 200) << tg.body;
  EXPECT_EQ(tg.json()["credential_values"], (Json{{"bot_token", "********"}, {"bot_username", "other_bot"}}));
  EXPECT_THAT(tg.body, Not(HasSubstr("123:abc")));

  Json list = app.call("GET", "/api/channels/providers").json();
  EXPECT_EQ(list["enabled"], true);
  ASSERT_EQ(list["providers"].size(), 3u);  // the enabled ones, in table order
  // Slack's credentials were entered before Telegram's, yet Telegram is listed first, so the order
  // does not follow the entries. Discord is listed although it has no credentials: being enabled
  // and being configured are separate things.
  EXPECT_EQ(list["providers"][0]["provider"], "telegram");
  EXPECT_EQ(list["providers"][1]["provider"], "slack");
  EXPECT_EQ(list["providers"][2]["provider"], "discord");
  EXPECT_EQ(list["providers"][2]["unavailable_reason"], "Enter the required Discord credentials to connect this channel.");
  EXPECT_EQ(list["providers"][2]["connectable"], false);
}

TEST_F(ChannelConnectionRoutes, ConnectCodesArePerOwnerCappedAndFreedByExpiry) {
  mount();
  app.sign_in("root", "admin");
  ASSERT_EQ(enter("slack", {{"bot_token", "b"}, {"app_token", "a"}}).status, 200);
  ASSERT_EQ(enter("telegram", {{"bot_token", "t"}, {"bot_username", "kestrum_bot"}}).status, 200);

  app.sign_in("alice");
  // A set drops duplicates, so five entries after five requests prove that the codes differ.
  std::set<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    auto a = app.call("POST", "/api/channels/slack/connect", std::string());
    ASSERT_EQ(a.status, 200) << a.body;
    Json j = a.json();
    const std::string code = j["code"];
    // 22 characters from a 64-letter alphabet are the length of 16 bytes in base64url without
    // padding: 128 bits at 6 bits each, rounded up.
    EXPECT_EQ(code.size(), 22u);
    EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    codes.insert(code);
    EXPECT_EQ(j["mode"], "binding_code");
    // Slack codes are typed to the bot by hand, so there is no link. Telegram, further down,
    // answers with one that carries the code.
    EXPECT_TRUE(j["url"].is_null());
    EXPECT_EQ(j["expires_in"], 600);
    EXPECT_EQ(j["instruction"], "Send /connect " + code + " to the Kestrum Slack bot.");
  }
  EXPECT_EQ(codes.size(), 5u);
  // The sixth request meets five codes that are still pending.
  auto capped = app.call("POST", "/api/channels/slack/connect", std::string());
  EXPECT_EQ(capped.status, 429);
  EXPECT_EQ(capped.detail(),
            "Too many pending channel connection codes. Wait for existing codes to expire or use one of them.");

  // The cap is the owner's and the provider's: another user, or another provider, still gets a code.
  app.sign_in("bob");
  EXPECT_EQ(app.call("POST", "/api/channels/slack/connect", std::string()).status, 200);
  app.sign_in("alice");
  Json tg = app.call("POST", "/api/channels/telegram/connect", std::string()).json();
  const std::string tg_code = tg["code"];
  EXPECT_EQ(tg["mode"], "deep_link");
  // The name in the link is the bot_username entered above, and the code travels as the start
  // parameter. The instruction says /start here where Slack's says /connect.
  EXPECT_EQ(tg["url"], "https://t.me/kestrum_bot?start=" + tg_code);
  EXPECT_EQ(tg["instruction"], "Send /start " + tg_code + " to the Kestrum Telegram bot.");

  // Only a digest of a code is kept; once the oldest expires a new one is granted.
  {
    // A connection of the test's own to the same database. The block closes it before the next
    // requests are made.
    auto conn = db->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    // Counts the rows whose stored hash equals the value. The digest of the code must be found
    // once and the code itself not at all.
    const auto count = [&](const std::string& value) {
      int n = 0;
      auto each = runtime::each_bound(*conn, "SELECT 1 FROM channel_oauth_states WHERE state_hash = ?", {value},
                                      [&](const linvo::base::SqliteStatement&) { ++n; });
      EXPECT_TRUE(each.ok()) << each.error();
      return n;
    };
    EXPECT_EQ(count(channels::ChannelConnectionRepository::hash_state(tg_code)), 1);
    EXPECT_EQ(count(tg_code), 0);
    // The time is written in the database's own text format, so the changed row looks like one the
    // program stored itself.
    const std::string past = runtime::format_db_time(runtime::utc_now() - std::chrono::hours(1));
    // The lowest rowid among alice's Slack codes is the oldest one. The filter on owner and
    // provider leaves Bob's code and the Telegram code alone.
    auto expired = runtime::exec_bound(*conn,
                                       "UPDATE channel_oauth_states SET expires_at = ? WHERE rowid = (SELECT MIN(rowid) FROM "
                                       "channel_oauth_states WHERE owner_user_id = 'alice' AND provider = 'slack')",
                                       {past});
    ASSERT_TRUE(expired.ok()) << expired.error();
  }
  // With one of the five expired, four are still pending, so this request is granted. That makes
  // five again, and the next one is refused.
  EXPECT_EQ(app.call("POST", "/api/channels/slack/connect", std::string()).status, 200);
  EXPECT_EQ(app.call("POST", "/api/channels/slack/connect", std::string()).status, 429);
}

TEST_F(ChannelConnectionRoutes, ConnectionsAreTheOwnersAndRemovedCredentialsRevokeEveryUsers) {
  mount();
  app.sign_in("root", "admin");
  ASSERT_EQ(enter("slack", {{"bot_token", "b"}, {"app_token", "a"}}).status, 200);
  const Json alices = connection("alice", "slack", "U1");
  const Json bobs = connection("bob", "slack", "U2");
  // Discord is enabled but gets no credentials until later in the test, so this is a live
  // connection of a provider that cannot be used.
  connection("alice", "discord", "D1");

  app.sign_in("alice");
  Json mine = app.call("GET", "/api/channels/connections").json();
  ASSERT_EQ(mine["connections"].size(), 2u);
  for (const auto& c : mine["connections"]) {
    // These two fields are left out of what a user sees, even for the user's own connections.
    EXPECT_FALSE(c.contains("owner_user_id"));
    EXPECT_FALSE(c.contains("bot_user_id"));
  }
  Json providers = app.call("GET", "/api/channels/providers").json();
  EXPECT_EQ(provider_in(providers, "slack")["connection_status"], "connected");
  // Discord has no credentials: its live connection does not count.
  EXPECT_EQ(provider_in(providers, "discord")["connection_status"], "not_connected");

  // Bob cannot touch Alice's connection.
  app.sign_in("bob");
  const std::string alices_id = alices["id"];
  // The answer is 404, as for an id that does not exist, so Bob does not learn that the connection
  // is there.
  EXPECT_EQ(app.call("DELETE", "/api/channels/connections/" + alices_id, std::string()).status, 404);
  app.sign_in("alice");
  auto gone = app.call("DELETE", "/api/channels/connections/" + alices_id, std::string());
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());

  // Removing the credentials stops the provider and revokes every user's connection of it.
  app.sign_in("root", "admin");
  auto removed = app.call("DELETE", "/api/channels/slack/runtime-config", std::string());
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["credential_values"], Json::object());
  EXPECT_EQ(removed.json()["configured"], false);
  // The repository is asked directly because root is signed in and the route lists the caller's
  // own connections. The record is still there with the same id; its status has changed instead.
  auto bob_list = repo->list_connections("bob");
  ASSERT_TRUE(bob_list.ok());
  EXPECT_EQ((*bob_list)[0]["status"], "revoked");
  EXPECT_EQ(bobs["id"], (*bob_list)[0]["id"]);

  // Without sign-in every configured provider counts as connected.
  auth_disabled = true;
  // Root has no Discord connection, so the "connected" below can come only from auth_disabled,
  // which the routes read anew for each request.
  ASSERT_EQ(enter("discord", {{"bot_token", "d"}}).status, 200);
  EXPECT_EQ(provider_in(app.call("GET", "/api/channels/providers").json(), "discord")["connection_status"], "connected");
  // Switched back so that the checks below follow the signed-in user again.
  auth_disabled = false;

  // A revoked connection of an unavailable provider is shown as such.
  app.sign_in("alice");
  providers = app.call("GET", "/api/channels/providers").json();
  // Alice removed this connection herself earlier and it still shows as revoked, so a removal
  // leaves the record in place.
  EXPECT_EQ(provider_in(providers, "slack")["connection_status"], "revoked");
  EXPECT_EQ(app.call("POST", "/api/channels/slack/connect", std::string()).detail(),
            "Enter the required Slack credentials to connect this channel.");
}

TEST_F(ChannelConnectionRoutes, AProviderWhoseWorkerDoesNotRunCannotBeConnected) {
  // Declared before the service, so the loop is still there when the service is destroyed at the
  // end.
  services::testing::LoopThread loop;
  // No worker can be built: a started service runs none of its channels.
  auto made = route_testing::workerless_channel_service(loop, dir.path() / "store.json");
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<channels::ChannelService> service = std::move(*made);
  mount(true, route_testing::channels_access(service, loop));

  app.sign_in("root", "admin");
  // While the service is stopped, saving does not try to start the channel and succeeds. The same
  // save after the start below is refused.
  ASSERT_EQ(enter("slack", {{"bot_token", "b"}, {"app_token", "a"}}).status, 200);  // saved while the service is stopped
  const std::string not_running = "Slack channel is configured but is not running. Check the credentials and service logs.";
  Json slack = provider_in(app.call("GET", "/api/channels/providers").json(), "slack");
  // The credentials are complete, so the provider counts as configured, but without a running
  // channel it is not connectable. The connect route gives the same reason as the listing.
  EXPECT_EQ(slack["unavailable_reason"], not_running);
  EXPECT_EQ(slack["configured"], true);
  EXPECT_EQ(slack["connectable"], false);
  app.sign_in("alice");
  EXPECT_EQ(app.call("POST", "/api/channels/slack/connect", std::string()).detail(), not_running);

  // The start runs on the loop's executor while the test thread waits, so the service is started
  // before the next request.
  linvo::platform::block_on(loop.executor(), service->start());
  app.sign_in("root", "admin");
  // The masks stand for the stored "b" and "a", so no field is missing and the refusal comes from
  // the channel that fails to start.
  auto failed = enter("slack", {{"bot_token", "********"}, {"app_token", "********"}});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.detail(), "Failed to start Slack channel. Check the values and try again.");
  EXPECT_EQ(app.call("DELETE", "/api/channels/slack/runtime-config", std::string()).status, 200);
  // The service is read on its loop thread, where it also starts and stops. After the removal it
  // must no longer hold a Slack configuration.
  EXPECT_FALSE(loop.run([&] { return service->get_channel_config("slack").has_value(); }));
  // The service is stopped before it is destroyed, and both happen on the loop. After the reset
  // the pointer is empty, so leaving the test has nothing more to destroy on this thread.
  linvo::platform::block_on(loop.executor(), service->stop());
  loop.run([&] { service.reset(); });
}

TEST_F(ChannelConnectionRoutes, DisabledConnectionsListNothingAndRefuseEveryChange) {
  // Set before mounting here, although the settings callback would also pick up a later change.
  settings.enabled = false;
  mount(/*with_repository=*/false);
  app.sign_in("root", "admin");
  // No repository is mounted, so this empty list is given without one. With connections enabled
  // the same request answers 503, as the next test shows.
  EXPECT_EQ(app.call("GET", "/api/channels/connections").json(), (Json{{"connections", Json::array()}}));
  EXPECT_EQ(app.call("GET", "/api/channels/providers").json()["enabled"], false);
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/channels/connections/c1"},
           {"POST", "/api/channels/slack/connect"},
           {"POST", "/api/channels/slack/runtime-config"},
           {"DELETE", "/api/channels/slack/runtime-config"}}) {
    // The empty body holds no values for the runtime-config route, and "c1" does not exist. Both
    // still get the same 400, so the switch is checked before the input.
    auto a = app.call(method, target, std::string());
    EXPECT_EQ(a.status, 400) << method << " " << target;
    EXPECT_EQ(a.detail(), "Channel connections are disabled");
  }
}

TEST_F(ChannelConnectionRoutes, WithoutPersistenceConnectionRoutesAnswer503) {
  mount(/*with_repository=*/false);
  app.sign_in("alice");
  EXPECT_EQ(app.call("GET", "/api/channels/providers").status, 200);  // the listing tolerates it
  // Connections are enabled here, so these requests get as far as the repository. The 503 comes
  // before any lookup of "c1", which would otherwise be a 404.
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/channels/connections"}, {"DELETE", "/api/channels/connections/c1"}}) {
    auto a = app.call(method, target, std::string());
    EXPECT_EQ(a.status, 503) << method << " " << target;
    EXPECT_EQ(a.detail(), "Channel connection persistence is not available");
  }
}

}  // namespace
}  // namespace kestrum::gateway::routers
