// The cloud account against a fake cloud on loopback that speaks the account protocol: SMS code
// with its proof of work, login and renewal with their install-key proofs, renewal of an expired
// token, a renewal the cloud refuses, the connector's renewal by generation, logout, the session
// kept in the credential store, and a session poisoned by a failing task.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/auth/install_key.hpp"
#include "desktop/src/auth/token_claims.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "desktop/src/auth/credentials.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/libraries_test_env.hpp"
#include "desktop/tests/support/fake_http_server.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app {
namespace {

using json = nlohmann::json;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;

// The cloud's side of the account protocol. Access tokens are "acc-<n>", refresh tokens
// "ref-<n>"; only the newest pair is valid.
class AccountCloud {
 public:
  AccountCloud() {
    server_.set_handler([this](const RecordedRequest& r) { return answer(r); });
  }
  std::string base_url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }

  std::mutex mu;
  int generation = 1;
  bool refresh_refused = false;  // the cloud has revoked the session
  bool access_expired = false;   // the current access token is no longer accepted
  unsigned pow_bits = 8;
  std::string bound_key;         // the install key (raw public key) the session was logged in with
  int refreshes = 0;

  std::string access() const { return "acc-" + std::to_string(generation); }
  std::string refresh() const { return "ref-" + std::to_string(generation); }

 private:
  FakeReply answer(const RecordedRequest& r) {
    std::lock_guard lk(mu);
    json body = r.body.empty() ? json() : json::parse(r.body);
    if (r.method == "POST" && r.target == "/v1/auth/sms/challenge") {
      return FakeReply::json(200, json{{"challenge_id", "ch-1"}, {"pow_prefix", "p:" + body.value("phone", "")},
                                       {"pow_bits", pow_bits}}
                                      .dump());
    }
    if (r.method == "POST" && r.target == "/v1/auth/sms/send") {
      const std::string nonce = body.value("pow_nonce", "");
      if (body.value("challenge_id", "") != "ch-1" ||
          !auth::pow_check("p:" + body.value("phone", ""), pow_bits, std::stoull(nonce.empty() ? "0" : nonce)))
        return FakeReply::json(403, R"({"code":"pow_required","message":"bad proof"})");
      return FakeReply::json(200, R"({"challenge_id":"ch-1","resend_after":45})");
    }
    if (r.method == "POST" && r.target == "/v1/auth/login") {
      if (body.value("code", "") != "123456" || body.value("challenge_id", "") != "ch-1")
        return FakeReply::json(400, R"({"code":"sms_code_invalid","message":"验证码错误"})");
      std::string key;
      if (!auth::install_proof_verify(body, "login", body.value("phone", "") + "\n" + body.value("challenge_id", ""),
                                auth::unix_now_seconds(), 300, &key))
        return FakeReply::json(401, R"({"code":"install_proof_invalid"})");
      bound_key = key;
      return FakeReply::json(200, json{{"refresh_token", refresh()},
                                       {"access_token", access()},
                                       {"user", {{"phone_masked", "138****0000"}, {"id", "u-7"}}}}
                                      .dump());
    }
    if (r.method == "POST" && r.target == "/v1/auth/refresh") {
      if (refresh_refused || body.value("refresh_token", "") != refresh())
        return FakeReply::json(401, R"({"code":"session_revoked"})");
      std::string key;
      if (!auth::install_proof_verify(body, "refresh", body.value("refresh_token", ""), auth::unix_now_seconds(), 300, &key) ||
          key != bound_key)
        return FakeReply::json(401, R"({"code":"install_proof_invalid"})");
      ++refreshes;
      ++generation;
      access_expired = false;
      return FakeReply::json(200, json{{"access_token", access()}, {"refresh_token", refresh()}}.dump());
    }
    const bool authorized = !access_expired && r.header("authorization") == "Bearer " + access();
    if (!authorized) return FakeReply::json(401, R"({"code":"unauthorized"})");
    if (r.target == "/v1/auth/logout") return FakeReply::json(200, "{}");
    if (r.method == "GET" && r.target == "/v1/me") return FakeReply::json(200, R"({"id":"u-7"})");
    if (r.method == "DELETE" && r.target == "/v1/me/devices/d%2F1") return FakeReply::json(204, "");
    if (r.method == "GET" && r.target.rfind("/v1/me/usage", 0) == 0) return FakeReply::json(200, R"({"items":[]})");
    if (r.method == "POST" && r.target == "/v1/feedback") return FakeReply::json(200, R"({"ticket":"t-1"})");
    return FakeReply::json(404, R"({"code":"not_found"})");
  }

  FakeHttpServer server_;
};

struct AccountEnv {
  testing::TempDir dir{"account"};
  testing::ScopedEnv xdg{"XDG_DATA_HOME", dir.path().string()};
  AccountCloud cloud;
  testing::ScopedEnv server{"LINVO_SERVER_URL", cloud.base_url()};
  std::shared_ptr<testing::ScriptedStore> store = std::make_shared<testing::ScriptedStore>();
  auth::ScopedLoginCredentialStoreForTesting use_store{store};
  shell::App app{shell::AppConfig{}, 2, 2};
  const shell::CommandTable& table = command_table();

  AccountEnv() {
    register_assembly_states(app.states());
    app.states().manage<runlog::RunLogStore>(
        std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(dir.path() / "run-logs.jsonl", app.runtime())));
  }
  auth::SessionState& session() { return app.state<auth::SessionState>(); }
  std::shared_ptr<testing::Answer> call(const std::string& name, json payload = json::object()) {
    return testing::call(app, table, name, std::move(payload));
  }
  std::shared_ptr<testing::Answer> login() {
    auto sms = call("auth_sms_code", {{"phone", "13800000000"}});
    EXPECT_TRUE(sms->ok) << sms->json;
    return call("auth_login", {{"phone", "13800000000"},
                               {"code", "123456"},
                               {"challengeId", "ch-1"},
                               {"deviceName", "desk"},
                               {"platform", "linux"},
                               {"agreementVersion", "2024-01"}});
  }
  std::optional<json> stored() {
    auto it = store->entries.find(std::string(auth::kCloudSessionEntry));
    if (it == store->entries.end()) return std::nullopt;
    return json::parse(it->second);
  }
};

TEST(Account, SmsCodeSolvesTheChallengeAndLoginKeepsTheSession) {
  AccountEnv env;
  auto sms = env.call("auth_sms_code", {{"phone", "13800000000"}});
  ASSERT_TRUE(sms->ok) << sms->json;
  EXPECT_EQ(sms->json, R"({"challengeId":"ch-1","resendAfter":45})");

  auto login = env.login();
  ASSERT_TRUE(login->ok) << login->json;
  // The reply keeps its declared member order, not the key order of a free value.
  EXPECT_EQ(login->json,
            R"({"user":{"id":"u-7","phone_masked":"138****0000"},)"
            R"("dims":{"session":"ok","network":"ok","credstore":"ok","billing":"unchecked"}})");
  EXPECT_EQ(env.session().access_token(), "acc-1");
  auto kept = env.stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["refresh_token"], "ref-1");

  auto reqs = env.cloud.server().requests();
  for (const auto& r : reqs) EXPECT_FALSE(r.header("x-linvo-client-version").empty()) << r.target;
  auto login_req = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.target == "/v1/auth/login"; });
  ASSERT_NE(login_req, reqs.end());
  json sent = json::parse(login_req->body);
  // The login is proved with the installation's key, which the store now keeps.
  auto seed = base::base64_decode(env.store->entries.at(std::string(auth::kInstallKeyEntry)));
  ASSERT_TRUE(seed.ok());
  EXPECT_EQ(sent["install_key"], base::base64_encode(base::ed25519_public_key(*seed)));
  EXPECT_EQ(env.cloud.bound_key, base::ed25519_public_key(*seed));
  for (const char* k : {"install_key", "install_ts", "install_sig"}) sent.erase(k);
  EXPECT_EQ(sent, (json{{"phone", "13800000000"}, {"code", "123456"}, {"challenge_id", "ch-1"},
                        {"device_name", "desk"}, {"platform", "linux"}, {"agreement_version", "2024-01"}}));
}

TEST(Account, WrongCodeRejectsWithTheCloudsCodeAndLeavesNoSession) {
  AccountEnv env;
  auto a = env.call("auth_login", {{"phone", "1"}, {"code", "000000"}, {"challengeId", "ch-1"}, {"deviceName", "d"},
                                   {"platform", "p"}, {"agreementVersion", "v"}});
  ASSERT_FALSE(a->ok);
  EXPECT_EQ(a->json, testing::as_rejection("CLOUD_ACCOUNT_ERROR:400:sms_code_invalid:验证码错误"));
  EXPECT_FALSE(env.session().access_token());
  EXPECT_FALSE(env.stored());
}

TEST(Account, AnExpiredTokenIsRenewedOnceAndTheCallSentAgain) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  const auto generation = env.session().access_generation();
  {
    std::lock_guard lk(env.cloud.mu);
    env.cloud.access_expired = true;
  }
  auto me = env.call("auth_me");
  ASSERT_TRUE(me->ok) << me->json;
  EXPECT_EQ(me->json, R"({"id":"u-7"})");
  EXPECT_EQ(env.session().access_token(), "acc-2");
  EXPECT_GT(env.session().access_generation(), generation);
  EXPECT_EQ((*env.stored())["refresh_token"], "ref-2");
  auto reqs = env.cloud.server().requests();
  std::vector<std::string> targets;
  for (const auto& r : reqs) targets.push_back(r.target);
  EXPECT_THAT(targets, ::testing::ElementsAre("/v1/auth/sms/challenge", "/v1/auth/sms/send", "/v1/auth/login",
                                              "/v1/me", "/v1/auth/refresh", "/v1/me"));
}

TEST(Account, ARefusedRenewalEndsTheSessionEverywhere) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  {
    std::lock_guard lk(env.cloud.mu);
    env.cloud.access_expired = true;
    env.cloud.refresh_refused = true;
  }
  auto me = env.call("auth_me");
  ASSERT_FALSE(me->ok);
  EXPECT_EQ(me->json, testing::as_rejection("CLOUD_ACCOUNT_ERROR:401:unauthorized"));
  EXPECT_FALSE(env.session().access_token());
  EXPECT_FALSE(env.stored());

  auto refresh = env.call("auth_refresh");
  ASSERT_FALSE(refresh->ok);
  EXPECT_EQ(refresh->json, testing::as_rejection("CLOUD_ACCOUNT_ERROR:401:unauthorized"));
}

TEST(Account, RefreshCommandRenewsAStoredSessionAfterARestart) {
  AccountEnv env;
  // The earlier run's install key is kept beside its session.
  auto earlier = base::ed25519_generate();
  env.store->entries[std::string(auth::kInstallKeyEntry)] = base::base64_encode(earlier.private_key);
  env.cloud.bound_key = earlier.public_key;
  env.store->entries[std::string(auth::kCloudSessionEntry)] =
      R"({"access_token":"old","refresh_token":"ref-1","user_id":"u-7","phone_masked":"138****0000"})";
  auto r = env.call("auth_refresh");
  ASSERT_TRUE(r->ok) << r->json;
  EXPECT_EQ(r->json, R"({"user":{"id":"u-7","phone_masked":"138****0000"},)"
                     R"("dims":{"session":"ok","network":"ok","credstore":"ok","billing":"unchecked"}})");
  EXPECT_EQ(env.session().access_token(), "acc-2");
}

TEST(Account, LogoutTellsTheCloudAndForgetsTheTokens) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  auto out = env.call("auth_logout");
  ASSERT_TRUE(out->ok) << out->json;
  EXPECT_EQ(out->json, "null");
  EXPECT_FALSE(env.session().access_token());
  EXPECT_FALSE(env.stored());
  auto reqs = env.cloud.server().requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().target, "/v1/auth/logout");
  EXPECT_EQ(reqs.back().header("authorization"), "Bearer acc-1");
  // Without a session the views ask for a login.
  EXPECT_EQ(env.call("get_wallet")->json, testing::as_rejection("CLOUD_ACCOUNT_ERROR:401:unauthorized"));
}

TEST(Account, LogoutStopsTheAgentInOrderLettingRunningTurnsFinish) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  // A running agent runtime with one turn in flight and its admission open.
  testing::LedgerEnv ledger;
  auto control = agent::ledger_read_runtime_control(ledger.store);
  ASSERT_TRUE(control.ok()) << control.error();
  ASSERT_TRUE(agent::ledger_set_admission(ledger.store, agent::RuntimeOwner::Kestrum2, control->epoch,
                                          control->admission, agent::RuntimeAdmission::Active)
                  .ok());
  auto& runtime = env.app.state<shell::RuntimeService>();
  {
    auto rt = std::make_unique<agent::runtime_service::Runtime>();
    rt->store = ledger.store;
    std::lock_guard lk(runtime.start_lock->mu);
    agent::runtime_service::runtime_put(runtime, std::move(rt));
  }
  shell::runtime_set_phase(runtime, shell::RuntimePhase::READY);
  runtime.in_flight->store(1);

  auto out = std::async(std::launch::async, [&] { return env.call("auth_logout"); });
  // The logout drains: it waits for the turn with the admission already closed. The admission and
  // the phase change one after the other, so both are waited for (the turn keeps it from STOPPED).
  auto phase = shell::RuntimePhase::READY;
  auto admission = agent::RuntimeAdmission::Active;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(admission == agent::RuntimeAdmission::Closed && phase == shell::RuntimePhase::DRAINING) &&
         phase != shell::RuntimePhase::STOPPED && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    phase = shell::runtime_state_phase(runtime).value();
    admission = agent::ledger_read_runtime_control(ledger.store)->admission;
  }
  EXPECT_EQ(admission, agent::RuntimeAdmission::Closed);
  EXPECT_EQ(phase, shell::RuntimePhase::DRAINING);
  runtime.in_flight->store(0);
  ASSERT_TRUE(out.get()->ok);
  EXPECT_EQ(shell::runtime_state_phase(runtime).value(), shell::RuntimePhase::STOPPED);
  EXPECT_FALSE(env.session().access_token());
}

TEST(Account, ViewsEncodeTheirArgumentsAndFeedbackCarriesTheRedactedLog) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  auto removed = env.call("auth_remove_device", {{"id", "d/1"}});
  ASSERT_TRUE(removed->ok) << removed->json;
  EXPECT_EQ(removed->json, "null");
  ASSERT_TRUE(env.call("get_usage", {{"cursor", "a b&c"}})->ok);
  EXPECT_EQ(env.cloud.server().requests().back().target, "/v1/me/usage?cursor=a%20b%26c");

  // A screenshot goes as its name and content, never as the local path.
  const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  testing::write_text(env.dir.path() / "shot 1.png", png);
  auto fb = env.call("submit_feedback", {{"category", "bug"}, {"body", "崩了"}, {"includeLogs", true},
                                         {"screenshots", {(env.dir.path() / "shot 1.png").string()}}});
  ASSERT_TRUE(fb->ok) << fb->json;
  EXPECT_EQ(fb->json, R"({"ticket":"t-1"})");
  json sent = json::parse(env.cloud.server().requests().back().body);
  EXPECT_EQ(sent["category"], "bug");
  EXPECT_EQ(sent["screenshots"], json::array({{{"name", "shot 1.png"}, {"content_base64", base::base64_encode(png)}}}));
  EXPECT_EQ(sent.dump().find(env.dir.path().string()), std::string::npos);
  EXPECT_TRUE(sent["logs"].is_string());
}

TEST(Account, FeedbackScreenshotsPassTheReadGuardOrNothingIsSent) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  const auto data_dir = shell::app_data_dir(env.app.config()).value();
  std::filesystem::create_directories(data_dir);
  testing::write_text(data_dir / "settings.json", R"({"deepseekKey":"sk-secret"})");
  testing::write_text(env.dir.path() / "big.png", std::string((10u << 20) + 1, 'x'));
  struct Case {
    std::string name;
    std::filesystem::path path;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"the program's own folder", data_dir / "settings.json", "HOST_PATH_IN_LINVO_TREE:"},
      {"a file that is not there", env.dir.path() / "missing.png", "读取失败: "},
      {"a file over the limit", env.dir.path() / "big.png", "FILE_TOO_LARGE:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = env.cloud.server().requests().size();
    auto fb = env.call("submit_feedback", {{"category", "bug"}, {"body", "x"}, {"includeLogs", false},
                                           {"screenshots", {c.path.string()}}});
    ASSERT_FALSE(fb->ok);
    EXPECT_THAT(json::parse(fb->json).get<std::string>(), ::testing::StartsWith(c.code));
    EXPECT_EQ(env.cloud.server().requests().size(), before);
  }
}

TEST(Account, ATaskThatFailsUnderTheLockPoisonsTheSession) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  auto failed = auth::with_session_lock(env.session(), []() -> base::Result<void> { throw std::runtime_error("midway"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "AUTH_SESSION_STATE_POISONED");
  // The token slot reads as empty, the agent side gets the poisoned error, the lock is free.
  EXPECT_FALSE(env.session().access_token());
  EXPECT_FALSE(env.session().access_with_generation());
  ASSERT_FALSE(env.session().session().ok());
  EXPECT_EQ(env.session().session().error(), "AUTH_SESSION_STATE_POISONED");
  EXPECT_EQ(env.session().lock()->available(), 1u);
  EXPECT_EQ(env.session().refresh_blocking().error(), "AUTH_SESSION_STATE_POISONED");
  // A new login replaces the session whole and clears the poison.
  ASSERT_TRUE(env.login()->ok);
  EXPECT_TRUE(env.session().access_token());
  EXPECT_TRUE(env.session().session().ok());
}

TEST(Account, ARenewalProvedByAnotherInstallKeyIsRefused) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  // The tokens travel to another installation (another key): the cloud will not renew them.
  env.store->entries[std::string(auth::kInstallKeyEntry)] = base::base64_encode(base::ed25519_generate().private_key);
  auto r = env.call("auth_refresh");
  ASSERT_FALSE(r->ok);
  EXPECT_EQ(r->json, testing::as_rejection("CLOUD_ACCOUNT_ERROR:401:install_proof_invalid"));
  EXPECT_FALSE(env.session().access_token());
  EXPECT_FALSE(env.stored());
}

TEST(Account, LoginWithoutAUsableInstallKeyFailsBeforeAnyRequest) {
  AccountEnv env;
  env.store->fail_get = "keyring get: locked";
  auto a = env.call("auth_login", {{"phone", "1"}, {"code", "123456"}, {"challengeId", "ch-1"}, {"deviceName", "d"},
                                   {"platform", "p"}, {"agreementVersion", "v"}});
  ASSERT_FALSE(a->ok);
  EXPECT_EQ(a->json, testing::as_rejection("CLOUD_ACCOUNT_ERROR:0:credstore:keyring get: locked"));
  EXPECT_TRUE(env.cloud.server().requests().empty());
}

TEST(InstallKey, LoadedKeptOrReplaced) {
  auto kept = base::ed25519_generate();
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> fail_get, fail_set;
    std::string want;  // "kept", "new" or the error text
  };
  const std::vector<Case> cases = {
      {"none stored", std::nullopt, std::nullopt, std::nullopt, "new"},
      {"a key stored", base::base64_encode(kept.private_key), std::nullopt, std::nullopt, "kept"},
      {"not base64", std::string("!!"), std::nullopt, std::nullopt, "new"},
      {"a short seed", base::base64_encode("short"), std::nullopt, std::nullopt, "new"},
      {"store unreadable", std::nullopt, std::string("keyring get: locked"), std::nullopt, "keyring get: locked"},
      {"store refuses the new key", std::nullopt, std::nullopt, std::string("keyring set: denied"),
       "keyring set: denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedStore store;
    if (c.stored) store.entries[std::string(auth::kInstallKeyEntry)] = *c.stored;
    store.fail_get = c.fail_get;
    store.fail_set = c.fail_set;
    auto key = auth::install_key_load_or_create(store);
    if (c.want != "kept" && c.want != "new") {
      ASSERT_FALSE(key.ok());
      EXPECT_EQ(key.error(), c.want);
      continue;
    }
    ASSERT_TRUE(key.ok()) << key.error();
    EXPECT_EQ(key->public_key, base::ed25519_public_key(key->private_key));
    EXPECT_EQ(key->private_key == kept.private_key, c.want == "kept");
    EXPECT_EQ(store.entries.at(std::string(auth::kInstallKeyEntry)), base::base64_encode(key->private_key));
    // The next run loads the same key.
    auto again = auth::install_key_load_or_create(store);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->private_key, key->private_key);
  }
}

TEST(InstallKey, ProofsHoldOnlyForTheirPurposeSubjectKeyAndTime) {
  auto key_pair = base::ed25519_generate();
  auth::InstallKey key{key_pair.private_key, key_pair.public_key};
  const std::int64_t now = 1'800'000'000;
  json body = {{"refresh_token", "ref-1"}};
  auth::install_proof_add(key, "refresh", "ref-1", now, body);
  std::string who;
  ASSERT_TRUE(auth::install_proof_verify(body, "refresh", "ref-1", now + 10, 300, &who));
  EXPECT_EQ(who, key.public_key);
  EXPECT_FALSE(auth::install_proof_verify(body, "login", "ref-1", now, 300));
  EXPECT_FALSE(auth::install_proof_verify(body, "refresh", "ref-2", now, 300));
  EXPECT_FALSE(auth::install_proof_verify(body, "refresh", "ref-1", now + 301, 300));
  EXPECT_FALSE(auth::install_proof_verify(body, "refresh", "ref-1", now - 301, 300));
  json forged = body;
  forged["install_key"] = base::base64_encode(base::ed25519_generate().public_key);
  EXPECT_FALSE(auth::install_proof_verify(forged, "refresh", "ref-1", now, 300));
  json moved = body;
  moved["install_ts"] = now + 1;
  EXPECT_FALSE(auth::install_proof_verify(moved, "refresh", "ref-1", now, 300));
  json bare = body;
  bare.erase("install_sig");
  EXPECT_FALSE(auth::install_proof_verify(bare, "refresh", "ref-1", now, 300));
  EXPECT_EQ(auth::install_proof_message("refresh", 12, "abc"),
            "linvo-install-proof/v1\nrefresh\n12\n" + base::sha256_hex("abc"));
}

// A token whose payload part is the base64url of `claims`.
std::string jwt_with(const std::string& claims) {
  std::string b = base::base64_encode(claims);
  while (!b.empty() && b.back() == '=') b.pop_back();
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return "eyJhbGciOiJFZERTQSJ9." + b + ".c2ln";
}

TEST(TokenClaims, ExpiryIsReadWithoutVerifying) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {jwt_with(R"({"exp":1800000000,"sub":"u"})"), 1800000000},
      {jwt_with(R"({"exp":-5})"), -5},
      {jwt_with(R"({"exp":9,"x":"??>>~~"})"), 9},  // its base64url has '-' and '_'
      {jwt_with(R"({"sub":"u"})"), std::nullopt},
      {jwt_with(R"({"exp":"1800000000"})"), std::nullopt},
      {jwt_with(R"({"exp":1.5})"), std::nullopt},
      {jwt_with(R"({"exp":18446744073709551615})"), std::nullopt},
      {jwt_with(R"([1800000000])"), std::nullopt},
      {jwt_with("not json"), std::nullopt},
      {"eyJhbGciOiJFZERTQSJ9.eyJleHAiOjF9", std::nullopt},  // no signature part: not a token
      {"eyJhbGciOiJFZERTQSJ9.eyJleHAiOjF9.", 1},
      {"a.e+y.b", std::nullopt},  // the standard alphabet is not base64url
      {"a.abcde.b", std::nullopt},
      {"opaque-token", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [token, want] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(auth::jwt_expiry_claim(token), want);
  }
}

TEST(AccessRefresh, RenewsOncePerExpiredGenerationAndReportsFailuresByStatusAndCode) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  auto run = [&](std::uint64_t expired) {
    std::promise<base::Result<std::pair<std::string, std::uint64_t>>> p;
    auto f = p.get_future();
    auth::access_refresh_run(env.app, expired, [&p](auto r) { p.set_value(std::move(r)); });
    return f.get();
  };
  const auto g1 = env.session().access_generation();
  // The connector reports an older generation: the current token is already newer.
  auto at_once = run(g1 - 1);
  ASSERT_TRUE(at_once.ok()) << at_once.error();
  EXPECT_EQ(*at_once, std::make_pair(std::string("acc-1"), g1));
  EXPECT_EQ(env.cloud.refreshes, 0);

  // The current generation expired: one renewal, also for callers racing each other.
  std::vector<std::future<base::Result<std::pair<std::string, std::uint64_t>>>> racing;
  for (int i = 0; i < 3; ++i) racing.push_back(std::async(std::launch::async, [&] { return run(g1); }));
  for (auto& f : racing) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->first, "acc-2");
    EXPECT_GT(r->second, g1);
  }
  EXPECT_EQ(env.cloud.refreshes, 1);
  EXPECT_EQ(env.session().access_token(), "acc-2");

  // The cloud refuses the renewal: its status and code, and the session ends.
  {
    std::lock_guard lk(env.cloud.mu);
    env.cloud.refresh_refused = true;
  }
  auto refused = run(env.session().access_generation());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "KESTRUM_CLOUD_SESSION_REFRESH_FAILED:401:session_revoked");
  EXPECT_FALSE(env.session().access_token());
  // Nothing left to renew with.
  auto gone = run(env.session().access_generation());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "KESTRUM_CLOUD_SESSION_REFRESH_FAILED:401:unauthorized");
}

TEST(AccessRefresh, NoReplyIsStatusZero) {
  AccountEnv env;
  ASSERT_TRUE(env.login()->ok);
  testing::ScopedEnv dead{"LINVO_SERVER_URL", "http://127.0.0.1:9"};
  std::promise<base::Result<std::pair<std::string, std::uint64_t>>> p;
  auth::access_refresh_run(env.app, env.session().access_generation(), [&p](auto r) { p.set_value(std::move(r)); });
  auto r = p.get_future().get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "KESTRUM_CLOUD_SESSION_REFRESH_FAILED:0:network_error");
  EXPECT_EQ(env.session().access_token(), "acc-1");  // a network failure ends nothing
}

TEST(Account, ErrorTextsParseBack) {
  const std::vector<std::pair<std::string, std::optional<std::tuple<int, std::string, std::optional<std::string>>>>>
      cases = {
          {"CLOUD_ACCOUNT_ERROR:401:session_revoked", std::make_tuple(401, "session_revoked", std::nullopt)},
          {"CLOUD_ACCOUNT_ERROR:0:network_error:网络请求失败: x:y",
           std::make_tuple(0, "network_error", std::optional<std::string>("网络请求失败: x:y"))},
          {"CLOUD_ACCOUNT_ERROR::x", std::nullopt},
          {"CLOUD_ACCOUNT_ERROR:4x1:x", std::nullopt},
          {"CLOUD_ACCOUNT_ERROR:401", std::nullopt},
          {"OTHER:401:x", std::nullopt},
      };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto e = auth::account_error_parse(text);
    ASSERT_EQ(e.has_value(), want.has_value());
    if (!e) continue;
    EXPECT_EQ(e->status, std::get<0>(*want));
    EXPECT_EQ(e->code, std::get<1>(*want));
    EXPECT_EQ(e->message, std::get<2>(*want));
    EXPECT_EQ(e->text(), text);
  }
}

TEST(Account, ProofOfWorkFindsTheSmallestNonce) {
  auto n = auth::pow_solve("prefix", 10);
  ASSERT_TRUE(n);
  EXPECT_TRUE(auth::pow_check("prefix", 10, *n));
  for (std::uint64_t i = 0; i < *n; ++i) ASSERT_FALSE(auth::pow_check("prefix", 10, i)) << i;
  EXPECT_EQ(auth::pow_solve("x", 0), 0u);
  EXPECT_FALSE(auth::pow_solve("x", 29));
}

TEST(CloudBaseUrl, ValidationTexts) {
  const std::string builtin = auth::cloud_https_allowlist().at(0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://" + builtin + "/api//  ", "https://" + builtin + "/api"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9/", "http://[::1]:9"},
      {"cloud.example.test", "ERR:base_url 缺少 scheme"},
      {"https:///x", "ERR:base_url 缺少 host"},
      {"http://[::1", "ERR:base_url IPv6 host 非法"},
      {"https://evil.example.test", "ERR:host evil.example.test 不在 HTTPS allowlist"},
      {"http://127.0.0.2", "ERR:http 仅允许 localhost(host=127.0.0.2 被拒)"},
      {"http://localhost.evil.test", "ERR:http 仅允许 localhost(host=localhost.evil.test 被拒)"},
      {"ftp://localhost", "ERR:不支持的 scheme ftp(仅 https / http-localhost)"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = auth::cloud_validate_base_url(in);
    if (want.rfind("ERR:", 0) == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), want.substr(4));
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, want);
    }
  }
  EXPECT_TRUE(auth::cloud_server_url_from(nullptr).ok());  // the built-in default passes its own check
  EXPECT_TRUE(auth::cloud_server_url_from("").ok());
}

}  // namespace
}  // namespace linvo::app
