// The GitHub App JWT and installation tokens, minted against a fake REST API on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "sidecar/gateway/routers/github_app_auth.hpp"
#include "sidecar/gateway/routers/github_webhook.hpp"
#include "sidecar/kestrum/channels/records.hpp"
#include "sidecar/gateway/stock/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;

// Returns the private key as PEM text together with the key object. The caller owns the EVP_PKEY
// and must free it.
std::pair<std::string, EVP_PKEY*> rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the PEM is unencrypted and can be loaded without a
  // prompt.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text has to be copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return {pem, key};
}

// JWT parts use the URL alphabet without padding. This maps '-' and '_' back to '+' and '/' and
// pads to a multiple of four, so a part of 6 characters gets two '='.
std::string unbase64url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return *linvo::base::base64_decode(s);
}

TEST(GitHubAppAuth, SettingsErrorsAndTheSignedJwt) {
  config::testing::ScopedEnvironment env;
  EXPECT_EQ(app_id().error(), "GitHubAppAuthError:GITHUB_APP_ID is not set");
  // The whole value has to be a number: "12a" is an error and is not read as 12, while blanks
  // around " 123 " are dropped.
  env.env().set("GITHUB_APP_ID", "12a");
  EXPECT_EQ(app_id().error(), "GitHubAppAuthError:GITHUB_APP_ID=\"12a\" is not an integer");
  env.env().set("GITHUB_APP_ID", " 123 ");
  EXPECT_EQ(*app_id(), 123);
  EXPECT_EQ(load_app_private_key().error(),
            "GitHubAppAuthError:Neither GITHUB_APP_PRIVATE_KEY nor GITHUB_APP_PRIVATE_KEY_PATH is set");
  env.env().set("GITHUB_APP_PRIVATE_KEY_PATH", "/nonexistent/key.pem");
  EXPECT_EQ(load_app_private_key().error(),
            "GitHubAppAuthError:GITHUB_APP_PRIVATE_KEY_PATH points to nonexistent file: /nonexistent/key.pem");

  auto [pem, key] = rsa_key();
  // The path variable still points to the nonexistent file, so the successful mint below also
  // shows that the inline key is preferred over the path.
  env.env().set("GITHUB_APP_PRIVATE_KEY", pem);
  // The time is cut to 1000 whole seconds. iat lies 60 seconds before it (940) and exp 540 after
  // it (1540), so the token spans 600 seconds.
  auto jwt = mint_app_jwt(1000.7);
  ASSERT_TRUE(jwt.ok()) << jwt.error();
  const auto first = jwt->find('.'), second = jwt->rfind('.');
  EXPECT_EQ(Json::parse(unbase64url(jwt->substr(0, first)))["alg"], "RS256");
  EXPECT_EQ(Json::parse(unbase64url(jwt->substr(first + 1, second - first - 1))),
            (Json{{"iat", 940}, {"exp", 1540}, {"iss", "123"}}));
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // sent, and not the decoded JSON.
  const std::string input = jwt->substr(0, second), signature = unbase64url(jwt->substr(second + 1));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // OpenSSL uses PKCS#1 v1.5 padding for RSA keys by default, which is what RS256 asks for, so no
  // padding is set.
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

TEST(GitHubAppAuth, InstallationTokensAreMintedOnceAndReusedUntilRefreshed) {
  // Both values are shared between the route handler and the test body, which changes the status
  // while the server is up.
  std::atomic<int> mints{0};
  std::atomic<int> status{201};
  http::App api;
  // Each token carries the installation id and the running mint count, so its text tells which
  // request produced it: "tok-41-2" came from the second one.
  api.add_route({"POST"}, "/app/installations/{id}/access_tokens", [&](http::Request& r) {
    EXPECT_THAT(r.headers.get("Authorization").value_or(""), testing::StartsWith("Bearer "));
    EXPECT_EQ(r.headers.get("X-GitHub-Api-Version"), "2022-11-28");
    ++mints;
    return http::json_response(status, Json{{"token", "tok-" + r.path_params["id"] + "-" + std::to_string(mints.load())},
                                            {"expires_at", "2000-01-01T00:00:00Z"}}.dump());
  });
  // Declared after the app and the counters that the handler refers to, so it is destroyed before
  // them.
  stock::testing::Served served(api);
  auto [pem, key] = rsa_key();
  EVP_PKEY_free(key);
  // GITHUB_API_URL ends in a slash here, and the request must still reach the route above.
  config::testing::ScopedEnvironment env(config::testing::ScopedEnvironment::Vars{
      {"GITHUB_APP_ID", "7"}, {"GITHUB_APP_PRIVATE_KEY", pem}, {"GITHUB_API_URL", served.base() + "/"}});

  // Zero is refused before any request is sent, which is why the next token still carries the
  // count 1.
  EXPECT_EQ(mint_installation_token(0).error(), "GitHubAppAuthError:installation_id must be positive, got 0");
  EXPECT_EQ(*mint_installation_token(41), "tok-41-1");
  EXPECT_EQ(*mint_installation_token(41), "tok-41-1");  // cached: the reply's own expiry is not used
  EXPECT_EQ(mints, 1);
  // The last argument forces a new mint even though a token is cached, and the new token takes the
  // old one's place in the cache.
  EXPECT_EQ(*mint_installation_token(41, nullptr, true), "tok-41-2");
  // From here on the API fails. Installation 42 has no cached token and gets the error, while 41
  // is still answered from the cache.
  status = 500;
  EXPECT_THAT(mint_installation_token(42).error(), testing::HasSubstr("Failed to mint installation token (status=500 body="));
  EXPECT_EQ(*mint_installation_token(41), "tok-41-2");

  // The github channel's credentials hook puts the token in the run context, and only there.
  boost::asio::io_context io;
  // Runs the hook to its end and returns the context it filled, or "raised" if it threw. io.run()
  // returns after the coroutine has finished, so the local message and context outlive it.
  auto inject = [&](const std::string& channel, const Json& github) {
    channels::InboundMessage message;
    message.channel_name = channel;
    message.metadata = {{"github", github}};
    Json context = Json::object();
    std::exception_ptr failed;
    boost::asio::co_spawn(io, inject_github_credentials(message, context), [&](std::exception_ptr e) { failed = e; });
    // After run() has used up its work the context counts as stopped, and without a restart the
    // next run() would return at once with the coroutine not started.
    io.restart();
    io.run();
    return failed ? Json("raised") : context;
  };
  EXPECT_EQ(inject("github", {{"installation_id", 41}}), (Json{{"github_token", "tok-41-2"}}));
  EXPECT_EQ(inject("slack", {{"installation_id", 41}}), Json::object());
  // A null installation id leaves the context empty and is no error, unlike a failed mint.
  EXPECT_EQ(inject("github", {{"installation_id", nullptr}}), Json::object());
  EXPECT_EQ(inject("github", {{"installation_id", 43}}), "raised");  // the API answers 500
}

}  // namespace
}  // namespace kestrum::gateway::routers
