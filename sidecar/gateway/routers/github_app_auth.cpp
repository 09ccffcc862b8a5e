// GitHub App authentication: the RS256 App JWT and the per-installation token cache.
#include "sidecar/gateway/routers/github_app_auth.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "platform/http_client.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::gateway::routers {

namespace {

using linvo::base::Error;
using linvo::base::Result;
constexpr const char* kCode = "GitHubAppAuthError";

// JWT claims are epoch seconds, which needs the system clock. Cache expiries use the same clock
// and so shift when it is adjusted.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// JWT segments use the URL alphabet without padding. The bytes FB FF encode to "+/8=" in standard
// Base64 and leave here as "-_8".
std::string base64url(std::string_view bytes) {
  std::string s = linvo::base::base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The unique_ptr owners release the OpenSSL objects on each early return. The memory BIO reads
// straight from pem, which outlives it as the caller's string.
Result<std::string> rs256(const std::string& pem, const std::string& input) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!key) return Error(kCode, "the GitHub App private key is not a PEM private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  // With a null output buffer EVP_DigestSign only reports the largest size the signature can take;
  // the second call below writes it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return Error(kCode, "signing the GitHub App JWT failed");
  std::string signature(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return Error(kCode, "signing the GitHub App JWT failed");
  // The second call set size to the bytes really written, so any unused tail must be cut before
  // the signature is encoded.
  signature.resize(size);
  return signature;
}

struct CachedToken {
  std::string token;
  double expires_at = 0;
};

// The cache and the per-installation locks live as long as the process.
std::mutex cache_mu;
std::map<std::int64_t, CachedToken> token_cache;
// Both maps are guarded by cache_mu. The mutexes are held through shared_ptr so that a caller can
// wait on one after releasing cache_mu.
std::map<std::int64_t, std::shared_ptr<std::mutex>> installation_locks;

std::optional<std::string> cached(std::int64_t id) {
  std::lock_guard lock(cache_mu);
  auto it = token_cache.find(id);
  // A token counts as stale 300 seconds early, so that the caller has time to use it. One expiring
  // at 4600 is served while the clock is below 4300.
  if (it != token_cache.end() && it->second.expires_at - 300 > now_seconds()) return it->second.token;
  return std::nullopt;
}

}  // namespace

Result<std::int64_t> app_id() {
  const auto raw = config::current_environment().get("GITHUB_APP_ID");
  const std::string value = raw ? std::string(linvo::base::unicode_trim(*raw)) : std::string();
  if (value.empty()) return Error(kCode, "GITHUB_APP_ID is not set");
  std::size_t used = 0;
  try {
    const long long id = std::stoll(value, &used, 10);
    // stoll stops at the first character that is not a digit, so the length is compared: "123abc"
    // yields 123 with used = 3 of 6 and falls through to the error. Values without digits or out
    // of range throw and end there too.
    if (used == value.size()) return static_cast<std::int64_t>(id);
  } catch (const std::exception&) {
  }
  return Error(kCode, "GITHUB_APP_ID=" + nlohmann::json(value).dump() + " is not an integer");
}

Result<std::string> load_app_private_key() {
  auto& env = config::current_environment();
  if (auto inline_key = env.get("GITHUB_APP_PRIVATE_KEY"); inline_key && !linvo::base::unicode_blank(*inline_key))
    return *inline_key;
  const auto path = env.get_trimmed("GITHUB_APP_PRIVATE_KEY_PATH");
  if (!path) return Error(kCode, "Neither GITHUB_APP_PRIVATE_KEY nor GITHUB_APP_PRIVATE_KEY_PATH is set");
  std::string expanded = *path;
  // With HOME=/srv/app, "~/key.pem" becomes "/srv/app/key.pem". Without HOME the path stays as
  // given and has to exist literally.
  if (!expanded.empty() && expanded[0] == '~')
    if (auto home = env.get("HOME")) expanded = *home + expanded.substr(1);
  // The error_code overload keeps a failing lookup from throwing; it is reported like a missing
  // file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(expanded, ec))
    return Error(kCode, "GITHUB_APP_PRIVATE_KEY_PATH points to nonexistent file: " + expanded);
  std::ifstream in(expanded, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<std::string> mint_app_jwt(std::optional<double> now) {
  LINVO_ASSIGN_OR_RETURN(const std::int64_t id, app_id());
  LINVO_ASSIGN_OR_RETURN(const std::string key, load_app_private_key());
  const auto issued = static_cast<std::int64_t>(now.value_or(now_seconds()));
  // For now = 1000000 this gives iat 999940 and exp 1000540, a span of 600 seconds. The earlier
  // iat tolerates a local clock slightly ahead of the server's.
  const nlohmann::json claims = {{"iat", issued - 60}, {"exp", issued + 540}, {"iss", std::to_string(id)}};
  // The signature covers exactly these two encoded segments and the dot between them, so input
  // must reach the result unchanged.
  const std::string input = base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump());
  LINVO_ASSIGN_OR_RETURN(const std::string signature, rs256(key, input));
  return input + "." + base64url(signature);
}

// Looks in the cache, takes the installation's lock, looks again, then mints. It blocks the
// calling thread on that lock and on the request, so event loops must call it through a pool, as
// inject_github_credentials does. force_refresh skips both lookups but still replaces the cached
// token.
Result<std::string> mint_installation_token(std::int64_t installation_id,
                                            std::shared_ptr<const linvo::platform::HttpClient> client,
                                            bool force_refresh) {
  if (installation_id <= 0)
    return Error(kCode, "installation_id must be positive, got " + std::to_string(installation_id));
  if (!force_refresh)
    if (auto token = cached(installation_id)) return *token;
  std::shared_ptr<std::mutex> own;
  {
    // cache_mu is held just long enough to find or create the installation's mutex. Holding it
    // longer would stall other installations, and cached() below locks the same non-recursive
    // mutex.
    std::lock_guard lock(cache_mu);
    auto& slot = installation_locks[installation_id];
    if (!slot) slot = std::make_shared<std::mutex>();
    own = slot;
  }
  // One mint per installation at a time; a second caller finds the first one's token.
  std::lock_guard installation(*own);
  if (!force_refresh)
    if (auto token = cached(installation_id)) return *token;
  LINVO_ASSIGN_OR_RETURN(const std::string jwt, mint_app_jwt());
  if (!client) {
    auto made = linvo::platform::HttpClient::create({});
    if (!made) return Error(kCode, "no HTTP client: " + made.error());
    client = std::move(*made);
  }
  std::string base = config::current_environment().get_trimmed("GITHUB_API_URL").value_or("https://api.github.com");
  while (!base.empty() && base.back() == '/') base.pop_back();
  linvo::platform::HttpRequest request;
  request.method = "POST";
  request.url = base + "/app/installations/" + std::to_string(installation_id) + "/access_tokens";
  request.headers = {{"Authorization", "Bearer " + jwt},
                     {"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"}};
  request.timeout = std::chrono::seconds(15);
  auto reply = client->send(request);
  if (!reply.ok()) return Error(kCode, "Failed to mint installation token: " + reply.failure().description);
  const auto& response = reply.value();
  // Creating a token answers 201, so any other status, 200 included, is a failure.
  if (response.head.status != 201)
    return Error(kCode, "Failed to mint installation token (status=" + std::to_string(response.head.status) +
                            " body=" + linvo::base::dump_replacing_invalid(nlohmann::json(response.body)) + ")");
  // With exceptions turned off, malformed JSON yields a discarded value that is not an object, so
  // it takes the same error path as a reply without a token.
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
    return Error(kCode, "Failed to mint installation token: the reply holds no token");
  const std::string token = body["token"];
  std::lock_guard lock(cache_mu);
  // The lifetime is taken as 3600 seconds from now and not read from the reply; with the margin in
  // cached() a token is reused for about 55 minutes.
  token_cache[installation_id] = CachedToken{token, now_seconds() + 3600};
  return token;
}

}  // namespace kestrum::gateway::routers
