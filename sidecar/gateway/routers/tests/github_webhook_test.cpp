// The GitHub webhook route (signature, headers, body, dispatch) and the fan-out's trigger rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/hash.hpp"
#include "gateway/routers/github_webhook.hpp"
#include "gateway/routers/tests/stock_test_support.hpp"
#include "gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/channels/message_bus.hpp"
#include "sidecar/kestrum/config/tests/test_support.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::routers {
namespace {

using Json = nlohmann::json;
constexpr const char* kSecret = "s3cret";

std::string sign(const std::string& body, const std::string& secret = kSecret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), mac, &n);
  return "sha256=" + linvo::base::to_hex(std::string_view(reinterpret_cast<const char*>(mac), n));
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(GitHubWebhookRoute, RefusalsComeInOrderAndUnknownEventsAreAcknowledged) {
  config::testing::ScopedEnvironment env(config::testing::ScopedEnvironment::Vars{{"GITHUB_WEBHOOK_SECRET", kSecret}});
  stock_testing::StockApp app;
  mount_github_webhook(app.app, services::RuntimeAccess{}, GitHubWebhookAccess{});
  const std::string body = R"({"action":"opened","repository":{"full_name":"o/r"}})";
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
    Json expected;  // the detail text, or the whole reply
  };
  const std::vector<Case> cases = {
      {"no signature, no event: the signature is checked first", {}, body, 401,
       "Invalid or missing X-Hub-Signature-256"},
      {"wrong secret", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", sign(body, "other")}}, body, 401,
       "Invalid or missing X-Hub-Signature-256"},
      {"no prefix", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", sign(body).substr(7)}}, body, 401,
       "Invalid or missing X-Hub-Signature-256"},
      {"uppercase hex", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", "sha256=" + upper(sign(body).substr(7))}},
       body, 401, "Invalid or missing X-Hub-Signature-256"},
      {"no event", {{"X-Hub-Signature-256", sign(body)}}, body, 400, "Missing X-GitHub-Event header"},
      {"not JSON", {{"X-GitHub-Event", "issues"}, {"X-Hub-Signature-256", sign("{nope")}}, "{nope", 400,
       "Invalid JSON body"},
      {"unknown event", {{"X-GitHub-Event", "push"}, {"X-GitHub-Delivery", "d1"}, {"X-Hub-Signature-256", sign(body)}},
       body, 200, Json{{"ok", true}, {"event", "push"}, {"delivery", "d1"}, {"handled", false}, {"dispatch", nullptr}}},
      {"known event without a channel service",
       {{"X-GitHub-Event", "ping"}, {"X-Hub-Signature-256", "sha256= " + sign("").substr(7) + " "}}, "", 200,
       Json{{"ok", true},
            {"event", "ping"},
            {"delivery", nullptr},
            {"handled", true},
            {"dispatch",
             {{"error", "channel_service_not_available"}, {"hint", "add channels.github.enabled: true to config.yaml"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app.call("POST", "/api/webhooks/github", c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    if (c.expected.is_string())
      EXPECT_EQ(a.detail(), c.expected.get<std::string>());
    else
      EXPECT_EQ(a.json(), c.expected);
  }
}

TEST(GitHubWebhookRoute, ABlankSecretRefusesEveryDeliveryAndKeepsTheRouteUnmounted) {
  config::testing::ScopedEnvironment env(config::testing::ScopedEnvironment::Vars{{"GITHUB_WEBHOOK_SECRET", "  \t"}});
  EXPECT_FALSE(is_route_enabled());
  stock_testing::StockApp app;
  mount_github_webhook(app.app, services::RuntimeAccess{}, GitHubWebhookAccess{});
  auto a = app.call("POST", "/api/webhooks/github", "{}", {{"X-GitHub-Event", "ping"}, {"X-Hub-Signature-256", sign("{}")}});
  EXPECT_EQ(a.status, 503);
  EXPECT_THAT(a.detail(), testing::HasSubstr("GITHUB_WEBHOOK_SECRET"));
  env.env().set("GITHUB_WEBHOOK_SECRET", kSecret);
  EXPECT_TRUE(is_route_enabled());
}

}  // namespace
}  // namespace kestrum::routers
