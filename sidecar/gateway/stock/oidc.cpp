/*
 * Carries out the OpenID Connect authorization code flow and turns its outcome into a local user.
 * Discovery supplies the endpoints for the authorization address, and a signed cookie keeps state,
 * nonce and code verifier until the provider sends the browser back. The callback half exchanges
 * the code, checks the ID token against the provider's key set, adds profile data and yields an
 * identity, which provisioning then links to an existing or new account. The HTTP client and the
 * two caches are shared under one mutex, which is held for lookups and updates but not while a
 * request is on the network.
 */
#include "sidecar/gateway/stock/oidc.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <cmath>

#include "base/error_message.hpp"
#include "base/percent_encoding.hpp"
#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/auth/auth_config.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/gateway/stock/middlewares.hpp"
#include "sidecar/gateway/stock/web.hpp"

namespace kestrum::gateway::stock {

namespace {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;
namespace platform = linvo::platform;

// Used twice: as the lifetime of the state cookie in the browser and as the limit on its signed
// issue time, so the limit holds even if a browser keeps the cookie longer. 300 seconds are five
// minutes.
constexpr double kStateLifetimeSeconds = 300;

// The text before the first colon tells the kinds of failure apart: this one stands for trouble
// with the provider's endpoints or answers, the next for an ID token that was refused.
Error oidc_error(std::string message) { return Error("OIDCError:" + message); }
Error validation_error(std::string message) { return Error("OIDCValidationError:" + message); }

void warn(const std::string& message) { http::log_line("app.gateway.auth.oidc", http::LogLevel::warning, message); }

std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The system clock is needed here because exp, iat and nbf are Unix times.
double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<json> parse_object(std::string_view text) {
  // With exceptions switched off, malformed text comes back as a discarded value, so provider
  // input cannot throw here.
  json v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

// An absent member and one of another type both give none; callers that must tell them apart look
// at the document themselves.
std::optional<std::string> text_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- keys ----
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// Reads the bytes as a big-endian number. The caller owns the result and must free it; undecodable
// or empty text gives null.
BIGNUM* bignum_of(const std::string& b64) {
  auto raw = auth::base64url_decode(b64);
  if (!raw || raw->empty()) return nullptr;
  return BN_bin2bn(reinterpret_cast<const unsigned char*>(raw->data()), static_cast<int>(raw->size()), nullptr);
}

// Builds a public key from modulus and exponent through OpenSSL's parameter builder. Every step
// may fail, and all failures meet at the single test of `key` after the cleanup.
Result<Pkey> rsa_key(const json& jwk) {
  const auto n = text_member(jwk, "n"), e = text_member(jwk, "e");
  if (!n || !e) return Error("an RSA key needs n and e");
  BIGNUM* bn_n = bignum_of(*n);
  BIGNUM* bn_e = bignum_of(*e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  // The chain stops at the first null or failed push, so `params` is set only when both numbers
  // went in.
  if (bn_n && bn_e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e) && (params = OSSL_PARAM_BLD_to_param(bld))) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // The result of EVP_PKEY_fromdata need not be kept: on failure `key` stays null.
    if (ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
  }
  // The builder refers to the numbers until OSSL_PARAM_BLD_to_param has run, so they are freed
  // only here. These functions accept null, which lets one path serve success and failure.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  if (!key) return Error("the RSA key does not load");
  return Pkey(key);
}

Result<Pkey> ec_key(const json& jwk, const std::string& curve) {
  // Maps the JWK curve name to OpenSSL's group name and the byte length of one coordinate. P-521
  // needs 66 bytes, as 521 bits do not fit into 65 * 8 = 520.
  static const std::map<std::string, std::pair<const char*, std::size_t>> groups = {
      {"P-256", {"prime256v1", 32}}, {"P-384", {"secp384r1", 48}}, {"P-521", {"secp521r1", 66}}};
  const auto crv = text_member(jwk, "crv");
  // The curve is fixed by the token's algorithm, so an ES256 token cannot be checked with a P-384
  // key.
  if (!crv || *crv != curve) return Error("the key's curve does not fit the algorithm");
  const auto x = text_member(jwk, "x"), y = text_member(jwk, "y");
  const auto rx = x ? auth::base64url_decode(*x) : std::nullopt;
  const auto ry = y ? auth::base64url_decode(*y) : std::nullopt;
  // at() throws for an unknown name; key_for passes only the three names of the table.
  const auto& [group, size] = groups.at(curve);
  if (!rx || !ry || rx->size() != size || ry->size() != size) return Error("an EC key needs x and y of its curve");
  // The uncompressed point format: the byte 4, then x, then y. For P-256 that is 1 + 32 + 32 = 65
  // bytes, which is why both coordinates must have full length.
  std::string point = "\x04" + *rx + *ry;
  // The parameters point into `point` and `group` without copying, so both must live until
  // EVP_PKEY_fromdata has run.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) > 0) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  if (!key) return Error("the EC key does not load");
  return Pkey(key);
}

// The key of a JWK entry for the token's algorithm.
Result<Pkey> key_for(const json& jwk, const std::string& alg) {
  if (!jwk.is_object()) return Error("not a key object");
  const auto kty = text_member(jwk, "kty");
  // `alg` must be one of the names validate_id_token accepts; it is checked there before this
  // call, so the first letter is enough. The key type has to agree with it, so an RSA entry is not
  // used for an ES* token.
  if (alg[0] == 'R') {
    if (kty != std::optional<std::string>("RSA")) return Error("not an RSA key");
    return rsa_key(jwk);
  }
  if (kty != std::optional<std::string>("EC")) return Error("not an EC key");
  // ES512 goes with P-521: the 512 names the SHA-2 digest, not the curve.
  return ec_key(jwk, alg == "ES256" ? "P-256" : alg == "ES384" ? "P-384" : "P-521");
}

// RS and ES algorithms with the same number share a digest, so only the ending matters. Anything
// else is taken as 512, which relies on the algorithm having been checked before.
const EVP_MD* digest_of(const std::string& alg) {
  if (alg.ends_with("256")) return EVP_sha256();
  if (alg.ends_with("384")) return EVP_sha384();
  return EVP_sha512();
}

// A JWS signature of ES* is r || s; OpenSSL verifies DER.
std::optional<std::string> ecdsa_der(const std::string& raw) {
  // Both halves have the same length, so an odd size cannot be split. An ES256 signature of 64
  // bytes gives r from the first 32 and s from the last 32.
  if (raw.empty() || raw.size() % 2) return std::nullopt;
  const std::size_t half = raw.size() / 2;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(p + half, static_cast<int>(half), nullptr);
  // On success the signature object takes over r and s, and freeing it frees them too. On failure
  // they still belong to this function and are freed one by one.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free.
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// RSA signatures go to OpenSSL as they are, while ES* ones are first rewritten as DER; the
// by-value parameter gives room for that. `signing_input` must be the encoded text of the token,
// not its decoded parts.
bool verify_signature(EVP_PKEY* key, const std::string& alg, std::string_view signing_input, std::string signature) {
  if (alg[0] == 'E') {
    auto der = ecdsa_der(signature);
    if (!der) return false;
    signature = std::move(*der);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports a wrong signature as 0 and other errors as other values that are not 1, so
  // only exactly 1 counts as verified.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, digest_of(alg), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// A number written as a JSON string gives none. Whole and fractional times both become double, so
// they compare directly with epoch_seconds().
std::optional<double> numeric(const json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// An empty setting counts as unset, so a blank endpoint in the configuration does not hide the
// discovered one.
std::optional<std::string> opt_member(const config::OIDCProviderConfig&, const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

}  // namespace

EndpointOverrides overrides_of(const config::OIDCProviderConfig& p) {
  return EndpointOverrides{opt_member(p, p.authorization_endpoint), opt_member(p, p.token_endpoint),
                           opt_member(p, p.userinfo_endpoint), opt_member(p, p.jwks_uri)};
}

OIDCService::OIDCService(std::chrono::seconds metadata_ttl, std::chrono::seconds jwks_ttl)
    : metadata_ttl_(metadata_ttl), jwks_ttl_(jwks_ttl) {}

// Drops only this object's reference: a request under way holds its own and finishes. The next
// call of client() makes a new one, and both caches stay filled.
void OIDCService::close() {
  std::lock_guard lock(mu_);
  client_.reset();
}

Result<std::shared_ptr<platform::HttpClient>> OIDCService::client() {
  std::lock_guard lock(mu_);
  if (!client_) {
    platform::HttpClientOptions options;
    options.total_timeout = std::chrono::seconds(15);
    // Redirects are not followed, so the code, client secret and bearer token go only to the
    // endpoint asked for. A 3xx answer passes the status checks below 400 and then has to pass as
    // a JSON object.
    options.redirects = platform::RedirectPolicy::none;
    LINVO_ASSIGN_OR_RETURN(client_, platform::HttpClient::create(options));
  }
  return client_;
}

// Takes the provider's document from the cache or fetches it, then builds the metadata from it.
// The overrides are applied after the cache, so one stored document serves callers with different
// overrides.
Result<OIDCMetadata> OIDCService::discover(const std::string& issuer, const EndpointOverrides& overrides) {
  std::optional<json> doc;
  {
    std::lock_guard lock(mu_);
    auto it = discovery_cache_.find(issuer);
    // The document is copied out, so the lock can be released before the work below. Two callers
    // may then fetch at the same time, and the later one's document stays in the cache.
    if (it != discovery_cache_.end() && Clock::now() - it->second.first < metadata_ttl_) doc = it->second.second;
  }
  if (!doc) {
    const std::string prefix = "OIDC discovery failed for issuer " + issuer + ": ";
    // client() takes the same mutex, so it must be called after the block above has released it.
    LINVO_ASSIGN_OR_RETURN(auto http, client());
    platform::HttpRequest request;
    request.url = strip_slashes(issuer) + "/.well-known/openid-configuration";
    auto answer = http->send(request);
    if (!answer.ok()) return oidc_error(prefix + answer.failure().description);
    if (answer.value().head.status >= 400)
      return oidc_error(prefix + "HTTP " + std::to_string(answer.value().head.status));
    doc = parse_object(answer.value().body);
    if (!doc) return oidc_error(prefix + "the response is not a JSON object");
    const auto discovered = text_member(*doc, "issuer");
    if (!discovered || discovered->empty())
      return oidc_error("OIDC discovery response from " + issuer + " is missing the issuer field");
    // Ensures the document belongs to the configured issuer. Only a difference in trailing slashes
    // is allowed.
    if (strip_slashes(*discovered) != strip_slashes(issuer))
      return oidc_error("OIDC discovered issuer '" + *discovered + "' does not match configured issuer '" + issuer + "'");
    std::lock_guard lock(mu_);
    // Stored only after the issuer check, so a failed discovery is tried again on the next call.
    discovery_cache_[issuer] = {Clock::now(), *doc};
  }
  OIDCMetadata md;
  md.issuer = text_member(*doc, "issuer").value_or("");
  auto endpoint = [&](const std::optional<std::string>& override_value, const char* key) -> Result<std::string> {
    if (override_value) return *override_value;
    auto v = text_member(*doc, key);
    if (!v || v->empty()) return oidc_error("OIDC discovery response from " + issuer + " is missing " + key);
    return *v;
  };
  LINVO_ASSIGN_OR_RETURN(md.authorization_endpoint, endpoint(overrides.authorization_endpoint, "authorization_endpoint"));
  LINVO_ASSIGN_OR_RETURN(md.token_endpoint, endpoint(overrides.token_endpoint, "token_endpoint"));
  LINVO_ASSIGN_OR_RETURN(md.jwks_uri, endpoint(overrides.jwks_uri, "jwks_uri"));
  // The only optional endpoint: without it the sign-in goes on with the ID token alone.
  if (overrides.userinfo_endpoint) md.userinfo_endpoint = overrides.userinfo_endpoint;
  else if (auto v = text_member(*doc, "userinfo_endpoint"); v && !v->empty()) md.userinfo_endpoint = v;
  return md;
}

std::string OIDCService::build_authorization_url(const OIDCMetadata& md, const std::string& client_id,
                                                 const std::string& redirect_uri, const std::vector<std::string>& scopes,
                                                 const std::string& state, const std::optional<std::string>& nonce,
                                                 const std::optional<std::string>& challenge) {
  std::string scope;
  // Scopes form one value separated by spaces: "openid" and "email" give "openid email", escaped
  // later by form_encode.
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  std::vector<std::pair<std::string, std::string>> q = {
      {"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", redirect_uri}, {"scope", scope}, {"state", state}};
  if (nonce) q.emplace_back("nonce", *nonce);
  // Only the hash of the verifier goes through the browser's address here. The verifier itself
  // follows in exchange_code, which ties the code to the sign-in that asked for it.
  if (challenge) {
    q.emplace_back("code_challenge", *challenge);
    q.emplace_back("code_challenge_method", "S256");
  }
  return md.authorization_endpoint + "?" + linvo::base::form_encode(q);
}

// Trades the authorization code for the token document. The redirect address must be the one used
// in the authorization request, as the provider compares them.
Result<json> OIDCService::exchange_code(const OIDCMetadata& md, const std::string& client_id,
                                        const std::optional<std::string>& client_secret, const std::string& code,
                                        const std::string& redirect_uri, const std::optional<std::string>& code_verifier,
                                        const std::string& auth_method) {
  std::vector<std::pair<std::string, std::string>> form = {
      {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri}, {"client_id", client_id}};
  if (code_verifier) form.emplace_back("code_verifier", *code_verifier);
  platform::HttpRequest request;
  request.method = "POST";
  request.url = md.token_endpoint;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  const bool has_secret = client_secret && !client_secret->empty();
  // The secret travels either in the Authorization header or in the form. With an empty secret or
  // another method none is sent, and the client is named by client_id alone.
  if (auth_method == "client_secret_basic" && has_secret)
    request.headers.push_back({"Authorization", "Basic " + linvo::base::base64_encode(client_id + ":" + *client_secret)});
  else if (auth_method == "client_secret_post" && has_secret)
    form.emplace_back("client_secret", *client_secret);
  // Encoded only now, since the branch above may have added the secret to the form.
  request.body = linvo::base::form_encode(form);
  LINVO_ASSIGN_OR_RETURN(auto http, client());
  auto answer = http->send(request);
  if (!answer.ok()) return oidc_error("Token exchange failed: " + answer.failure().description);
  const auto& response = answer.value();
  // The message takes at most the first 200 characters of the provider's answer, cut between
  // characters and not inside one.
  if (response.head.status >= 400)
    return oidc_error("Token exchange failed: HTTP " + std::to_string(response.head.status) + " — " +
                      std::string(linvo::base::utf8_first_chars(response.body, 200)));
  auto doc = parse_object(response.body);
  if (!doc) return oidc_error("Token exchange failed: the response is not a JSON object");
  return *doc;
}

// With `force` the cached set is passed over but still replaced by the new one. A failed fetch
// leaves the old entry in place.
Result<json> OIDCService::key_set(const std::string& uri, bool force) {
  {
    std::lock_guard lock(mu_);
    auto it = jwks_cache_.find(uri);
    if (!force && it != jwks_cache_.end() && Clock::now() - it->second.first < jwks_ttl_) return it->second.second;
  }
  LINVO_ASSIGN_OR_RETURN(auto http, client());
  platform::HttpRequest request;
  request.url = uri;
  auto answer = http->send(request);
  if (!answer.ok()) return oidc_error("JWKS fetch failed: " + answer.failure().description);
  if (answer.value().head.status >= 400)
    return oidc_error("JWKS fetch failed: HTTP " + std::to_string(answer.value().head.status));
  auto doc = parse_object(answer.value().body);
  if (!doc) return oidc_error("JWKS fetch failed: the response is not a JSON object");
  std::lock_guard lock(mu_);
  jwks_cache_[uri] = {Clock::now(), *doc};
  return *doc;
}

// Checks in an order that matters: shape of the token, algorithm, key, signature, and only then
// the claims, so no claim is read from a payload whose signature has not been verified. The
// returned claims hold exp, iss, sub and aud, with sub as a string.
Result<json> OIDCService::validate_id_token(const OIDCMetadata& md, const std::string& client_id,
                                            const std::string& id_token, const std::optional<std::string>& expected_nonce) {
  const auto first = id_token.find('.');
  const auto second = first == std::string::npos ? first : id_token.find('.', first + 1);
  // Exactly two dots are accepted. For "aa.bb.cc" `first` is 2 and `second` is 5, so the signed
  // text is "aa.bb", the payload "bb" and the signature "cc".
  if (second == std::string::npos || id_token.find('.', second + 1) != std::string::npos)
    return validation_error("ID token validation failed: Not enough segments");
  const auto header_raw = auth::base64url_decode(std::string_view(id_token).substr(0, first));
  const auto header = header_raw ? parse_object(*header_raw) : std::nullopt;
  if (!header) return validation_error("ID token validation failed: Invalid header");
  std::string alg = "RS256";
  // A header without alg counts as RS256; an alg that is not a string becomes empty and fails the
  // list below.
  if (header->contains("alg")) alg = (*header)["alg"].is_string() ? (*header)["alg"].get<std::string>() : "";
  // Only signatures with a public key are listed. "none" has no signature, and the HS* algorithms
  // would need a shared secret, which a published key set cannot supply.
  static const std::vector<std::string> allowed = {"RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
  if (std::find(allowed.begin(), allowed.end(), alg) == allowed.end())
    return validation_error("ID token uses unsupported algorithm '" + alg + "'");
  const std::optional<std::string> kid = text_member(*header, "kid");
  // The key id comes from the token: it reaches log lines and messages only cleaned.
  const std::string kid_text = services::sanitize_log_param(kid.value_or("None"));

  // The first entry that forms a key for the algorithm; a bad entry named by the kid is an error.
  auto choose = [&](const json& jwks) -> Result<std::optional<Pkey>> {
    const json keys = jwks.value("keys", json::array());
    // Yields no key instead of an error, so the caller fetches the set once more.
    if (!keys.is_array()) return std::optional<Pkey>();
    for (const auto& entry : keys) {
      // With a key id only entries of that id are considered; without one every entry is a
      // candidate.
      if (kid && (!entry.is_object() || text_member(entry, "kid") != kid)) continue;
      auto key = key_for(entry, alg);
      if (key) return std::optional<Pkey>(std::move(key).value());
      // Without a key id an entry that does not load is only logged, since key sets often hold
      // keys of other types or algorithms.
      warn("Skipping invalid JWK (kid=" + kid_text + "): " + key.error());
      if (kid) return validation_error("JWK for kid=" + kid_text + " is invalid: " + key.error());
    }
    return std::optional<Pkey>();
  };
  LINVO_ASSIGN_OR_RETURN(json jwks, key_set(md.jwks_uri, false));
  LINVO_ASSIGN_OR_RETURN(std::optional<Pkey> key, choose(jwks));
  if (!key) {
    // A rotated key: fetch the set once more before giving up.
    LINVO_ASSIGN_OR_RETURN(jwks, key_set(md.jwks_uri, true));
    LINVO_ASSIGN_OR_RETURN(key, choose(jwks));
    if (!key) return validation_error("No matching JWK found for kid=" + kid_text + " after JWKS refresh");
  }
  const auto signature = auth::base64url_decode(std::string_view(id_token).substr(second + 1));
  // The signature covers the first two segments as they were sent, still encoded.
  if (!signature || !verify_signature(key->get(), alg, std::string_view(id_token).substr(0, second), *signature))
    return validation_error("ID token validation failed: Signature verification failed.");
  const auto payload_raw = auth::base64url_decode(std::string_view(id_token).substr(first + 1, second - first - 1));
  auto claims = payload_raw ? parse_object(*payload_raw) : std::nullopt;
  if (!claims) return validation_error("ID token validation failed: Invalid payload");
  for (const char* required : {"exp", "iss", "sub", "aud"})
    if (!claims->contains(required))
      return validation_error(std::string("ID token validation failed: Token is missing the \"") + required + "\" claim");
  const double now = epoch_seconds();
  const auto exp = numeric((*claims)["exp"]);
  if (!exp) return validation_error("ID token validation failed: Expiration Time claim (exp) must be a number.");
  // No leeway is given: at time 1000 a token with exp 1000 has expired, and one with iat 1001 is
  // refused below. The host's clock therefore has to agree with the provider's.
  if (*exp <= now) return validation_error("ID token has expired");
  if (claims->contains("iat")) {
    const auto iat = numeric((*claims)["iat"]);
    if (!iat) return validation_error("ID token validation failed: Issued At claim (iat) must be a number.");
    if (*iat > now) return validation_error("ID token validation failed: The token is not yet valid (iat)");
  }
  if (claims->contains("nbf")) {
    const auto nbf = numeric((*claims)["nbf"]);
    // Here a value that is not a number and one in the future share a single message.
    if (!nbf || *nbf > now) return validation_error("ID token validation failed: The token is not yet valid (nbf)");
  }
  // A JSON value of another type is unequal to the string, so no separate type test is needed.
  if ((*claims)["iss"] != md.issuer) return validation_error("ID token has an invalid issuer");
  const json& aud = (*claims)["aud"];
  bool audience_ok = aud.is_string() && aud.get<std::string>() == client_id;
  // The audience may be one string or a list. For a list it is enough that one entry equals the
  // client id, so ["other", "kestrum"] fits the client "kestrum".
  if (aud.is_array())
    audience_ok = std::any_of(aud.begin(), aud.end(), [&](const json& a) { return a == client_id; });
  if (!audience_ok) return validation_error("ID token has an invalid audience");
  // authenticate_callback reads the subject as a string without asking again, and json would throw
  // on another type.
  if (!(*claims)["sub"].is_string()) return validation_error("ID token validation failed: Subject must be a string.");
  // Without an expected nonce the claim is not looked at. With one, it ties the token to the
  // sign-in whose state cookie held that nonce.
  if (expected_nonce) {
    const auto nonce = text_member(*claims, "nonce");
    if (!claims->contains("nonce")) return validation_error("ID token is missing the nonce claim");
    // The lengths are compared first because CRYPTO_memcmp reads as many bytes from both sides; it
    // takes the same time wherever they differ.
    if (!nonce || nonce->size() != expected_nonce->size() ||
        CRYPTO_memcmp(nonce->data(), expected_nonce->data(), nonce->size()) != 0)
      return validation_error("ID token nonce does not match");
  }
  return std::move(*claims);
}

Result<json> OIDCService::fetch_userinfo(const OIDCMetadata& md, const std::string& access_token,
                                         const std::string& expected_subject) {
  // An empty object stands for no profile, so merging it changes nothing.
  if (!md.userinfo_endpoint) return json::object();
  LINVO_ASSIGN_OR_RETURN(auto http, client());
  platform::HttpRequest request;
  request.url = *md.userinfo_endpoint;
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "application/json"}};
  auto answer = http->send(request);
  if (!answer.ok()) return oidc_error("UserInfo fetch failed: " + answer.failure().description);
  if (answer.value().head.status >= 400)
    return oidc_error("UserInfo fetch failed: HTTP " + std::to_string(answer.value().head.status));
  auto doc = parse_object(answer.value().body);
  if (!doc) return oidc_error("UserInfo fetch failed: the response is not a JSON object");
  const auto sub = text_member(*doc, "sub");
  // A profile that names another subject is refused whole, before its email or name can be mixed
  // into this identity.
  if (sub && !sub->empty() && *sub != expected_subject)
    return Error("OIDCUserInfoMismatchError:UserInfo sub does not match ID token sub");
  return *doc;
}

// Runs the steps after the provider's redirect. A failure in the exchange or the ID token ends the
// sign-in, while a failed profile fetch is only logged.
Result<OIDCIdentity> OIDCService::authenticate_callback(const std::string& provider_id, const OIDCMetadata& md,
                                                        const std::string& client_id,
                                                        const std::optional<std::string>& client_secret,
                                                        const std::string& code, const std::string& redirect_uri,
                                                        const std::optional<std::string>& code_verifier,
                                                        const std::optional<std::string>& expected_nonce,
                                                        const std::string& auth_method) {
  LINVO_ASSIGN_OR_RETURN(json tokens,
                         exchange_code(md, client_id, client_secret, code, redirect_uri, code_verifier, auth_method));
  const auto id_token = text_member(tokens, "id_token");
  if (!id_token) return oidc_error("Token response is missing id_token");
  const std::string access_token = text_member(tokens, "access_token").value_or("");
  LINVO_ASSIGN_OR_RETURN(json claims, validate_id_token(md, client_id, *id_token, expected_nonce));
  // Taken from the verified claims before the merge, since the update below may overwrite "sub" in
  // the merged document.
  const std::string subject = claims["sub"].get<std::string>();
  json merged = claims;
  if (md.userinfo_endpoint && !access_token.empty()) {
    auto info = fetch_userinfo(md, access_token, subject);
    // Profile members replace ID token claims of the same name: if the token says email "a" and
    // the profile "b", the identity gets "b".
    if (info) merged.update(*info);
    else warn("OIDC userinfo fetch failed (continuing with ID token): " + linvo::base::error_message(info));
  }
  OIDCIdentity identity;
  identity.provider = provider_id;
  identity.subject = subject;
  identity.email = text_member(merged, "email").value_or("");
  // Only the JSON value true counts. The text "true", null or an absent member leaves the address
  // unverified.
  identity.email_verified = merged.value("email_verified", json()) == json(true);
  identity.name = text_member(merged, "name");
  identity.claims = std::move(merged);
  return identity;
}

// ---- state cookie ----

std::string generate_oidc_state() { return random_urlsafe(32); }
std::string generate_nonce() { return random_urlsafe(16); }
// 32 random bytes give 43 characters, the shortest verifier that PKCE allows; fewer bytes would
// break the exchange.
std::string generate_code_verifier() { return random_urlsafe(32); }

std::string compute_code_challenge(std::string_view verifier) {
  const auto digest = linvo::base::sha256(verifier);
  // The raw 32 digest bytes are encoded, not their hex text, as the S256 method requires.
  return auth::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// One name per provider, so sign-ins under way with two providers do not overwrite each other's
// state.
std::string state_cookie_name(std::string_view provider_id) { return "kq_oidc_state_" + std::string(provider_id); }

namespace {

// Shared by setting and deleting, because a browser removes a cookie only when name and path
// agree. The path limits it to this provider's callback. SameSite is lax because the return from
// the provider is a navigation from another site, on which a strict cookie would be held back.
Cookie state_cookie(const http::Request& request, std::string_view provider_id, std::string value) {
  return Cookie{state_cookie_name(provider_id), std::move(value), "/api/v1/auth/callback/" + std::string(provider_id),
                /*http_only=*/true, is_secure_request(request), "lax", static_cast<long long>(kStateLifetimeSeconds)};
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// Signs the payload with the server's secret, so a changed cookie is noticed on reading. Absent
// optional values are written as null, which get_state_cookie reads back as none. If the
// configuration cannot be read, no cookie is set.
Result<void> set_state_cookie(http::Response& response, const http::Request& request, const OIDCStatePayload& p) {
  LINVO_ASSIGN_OR_RETURN(const auth::AuthConfig config, auth::get_auth_config());
  const json claims{{"provider", p.provider},           {"state", p.state},         {"nonce", text_or_null(p.nonce)},
                    {"code_verifier", text_or_null(p.code_verifier)}, {"next_path", p.next_path}, {"issued_at", p.issued_at}};
  set_cookie(response, state_cookie(request, p.provider, auth::encode_hs256(claims, config.jwt_secret)));
  return {};
}

// Every failure, from an absent cookie to a bad signature or an old one, gives the same none. On
// success the state value is handed back uncompared, so the caller has to hold it against the one
// in the callback request.
std::optional<OIDCStatePayload> get_state_cookie(const http::Request& request, std::string_view provider_id) {
  const auto value = get_cookie(request, state_cookie_name(provider_id));
  if (!value) return std::nullopt;
  auto config = auth::get_auth_config();
  if (!config) return std::nullopt;
  const auto claims = auth::verify_hs256_claims(*value, config->jwt_secret);
  if (!claims) return std::nullopt;
  // Returns false only for a value of the wrong type; absent and null both leave `out` as none and
  // count as fine.
  const auto optional_text = [&](const char* key, std::optional<std::string>& out) {
    auto it = claims->find(key);
    if (it == claims->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  OIDCStatePayload p;
  const auto provider = text_member(*claims, "provider"), state = text_member(*claims, "state");
  const auto issued = claims->contains("issued_at") ? numeric((*claims)["issued_at"]) : std::nullopt;
  if (!provider || !state || !issued || !optional_text("nonce", p.nonce) || !optional_text("code_verifier", p.code_verifier))
    return std::nullopt;
  // When the claim is absent, the payload keeps the default of its type.
  if (claims->contains("next_path")) {
    if (!(*claims)["next_path"].is_string()) return std::nullopt;
    p.next_path = (*claims)["next_path"].get<std::string>();
  }
  p.provider = *provider;
  p.state = *state;
  p.issued_at = *issued;
  // A cookie issued at 1000 still counts at 1300 and no longer at 1301.
  if (epoch_seconds() - p.issued_at > kStateLifetimeSeconds) return std::nullopt;
  return p;
}

void delete_state_cookie(http::Response& response, const http::Request& request, std::string_view provider_id) {
  delete_cookie(response, state_cookie(request, provider_id, ""));
}

// ---- provisioning ----

std::variant<ProvisionedUser, ProvisionRefusal> get_or_provision_oidc_user(const std::string& provider_id,
                                                                          const config::OIDCProviderConfig& settings,
                                                                          const OIDCIdentity& identity,
                                                                          auth::accounts::LocalAuthProvider& provider) {
  const ProvisionRefusal db_failure{500, "Internal Server Error"};
  const ProvisionRefusal exists{409, "An account with this email already exists. Contact your administrator to link it "
                                     "to your SSO account."};
  // The link of provider and subject is looked up before any email rule. A user who is already
  // linked therefore signs in even if the address changed or the domain list was narrowed since.
  auto linked = provider.get_user_by_oauth(provider_id, identity.subject);
  if (!linked) return db_failure;
  if (*linked) return ProvisionedUser{std::move(**linked), false};
  if (settings.require_verified_email && !identity.email_verified)
    return ProvisionRefusal{403, "Your email could not be verified by the identity provider. Please contact your "
                                 "administrator."};
  if (identity.email.empty()) return ProvisionRefusal{403, "The identity provider did not provide an email address."};
  // The lower-case form is used for the domain test, the lookup, the admin list and the new
  // account, so spelling in capitals cannot lead to a second account.
  const std::string email = linvo::base::ascii_lower(identity.email);
  if (!settings.allowed_email_domains.empty()) {
    const std::string domain = email.substr(email.rfind('@') == std::string::npos ? email.size() : email.rfind('@') + 1);
    const bool allowed = std::any_of(settings.allowed_email_domains.begin(), settings.allowed_email_domains.end(),
                                     [&](const std::string& entry) {
                                       std::string d = linvo::base::ascii_lower(entry);
                                       if (!d.empty() && d[0] == '@') d.erase(0, 1);
                                       return d == domain;
                                     });
    // The second test refuses an address without "@" even when an empty entry in the list equals
    // its empty domain.
    if (!allowed || email.find('@') == std::string::npos)
      return ProvisionRefusal{403, "Your email domain is not allowed. Please use an approved email address."};
  }
  auto by_email = provider.get_user_by_email(email);
  if (!by_email) return db_failure;
  // An account with this address but no link is not joined automatically; an administrator has to
  // do that. The test comes before the one for automatic creation, so such a user gets the 409 in
  // either case.
  if (*by_email) return exists;
  if (!settings.auto_create_users)
    return ProvisionRefusal{403, "Automatic account creation is disabled. Contact your administrator."};
  // The list matters only when the account is created; adding an address later does not change the
  // role of a linked user here.
  const bool admin = std::any_of(settings.admin_emails.begin(), settings.admin_emails.end(),
                                 [&](const std::string& a) { return linvo::base::ascii_lower(a) == email; });
  const std::string role = admin ? "admin" : "user";
  auto created = provider.create_oauth_user(email, provider_id, identity.subject, role);
  if (!created) {
    // VALUE_ERROR is treated as a clash with an account that appeared after the lookups above;
    // other failures are reported as a server error.
    if (!created.is("VALUE_ERROR")) return db_failure;
    // A concurrent first sign-in of the same identity may have won.
    auto again = provider.get_user_by_oauth(provider_id, identity.subject);
    // If the identity is linked by now, the other request created it and this one signs in as an
    // existing user. Otherwise another account took the address, and the answer is the same 409 as
    // above.
    if (again && *again) return ProvisionedUser{std::move(**again), false};
    return exists;
  }
  http::log_line("app.gateway.auth.oidc", http::LogLevel::info,
                 "Auto-created OIDC user " + email + " (provider=" + provider_id + ", role=" + role + ")");
  // The flag is true only here, where this call created the account; both returns of a linked user
  // pass false.
  return ProvisionedUser{std::move(created).value(), true};
}

}  // namespace kestrum::gateway::stock
