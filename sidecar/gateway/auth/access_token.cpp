/*
 * Builds and checks compact signed tokens of the form header.claims.signature, each part in
 * unpadded URL-safe Base64. Issuing takes the secret and default lifetime from the process
 * settings and signs the encoded text. Checking goes through one shared routine that settles
 * structure, algorithm and signature before the claims are parsed; the callers then either hand
 * out the raw claims or test their types and the expiry. Refusals travel as values, apart from the
 * errors of settings that could not be built.
 */
#include "sidecar/gateway/auth/access_token.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "sidecar/gateway/auth/auth_config.hpp"

namespace kestrum::gateway::auth {

namespace {

using nlohmann::json;

// Returns the raw 32 bytes of the MAC, not hex, so the result may contain zero bytes and has to be
// handled by its size.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A NumericDate claim: an integer, or a float read down to whole seconds.
std::optional<std::int64_t> numeric_date(const json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

// Decodes one token part and accepts nothing but a JSON object. Parsing without exceptions turns
// bad input into a discarded value, which ends here as none.
std::optional<json> json_part(std::string_view b64) {
  auto raw = base64url_decode(b64);
  if (!raw) return std::nullopt;
  json v = json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string b64 = linvo::base::base64_encode(bytes);
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string b64;
  b64.reserve(text.size() + 3);
  for (char c : text) {
    // The standard alphabet's own characters and padding are refused, so text in ordinary Base64
    // is not taken for the URL-safe form.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    b64 += c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Four characters carry three bytes, so a remainder of 2 or 3 is completed with padding, but a
  // remainder of 1 holds just 6 bits, less than a byte, and cannot be valid.
  if (b64.size() % 4 == 1) return std::nullopt;
  while (b64.size() % 4) b64 += '=';
  auto r = linvo::base::base64_decode(b64);
  if (!r) return std::nullopt;
  return std::move(r).value();
}

std::string encode_hs256(const json& claims, std::string_view secret) {
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  // The signature covers the encoded text of both parts, so the claims are serialised once and
  // that same text goes into the token.
  const std::string signing_input = header + "." + base64url_encode(linvo::base::dump_replacing_invalid(claims));
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

namespace {

// The claims of a well-formed HS256 token signed with `secret`, else why not.
std::variant<json, TokenError> signed_claims(std::string_view token, std::string_view secret) {
  const auto first = token.find('.');
  // A missing first dot is carried on as npos, so the one test below covers zero and one dot as
  // well as a third: "a.b.c" passes, "a.b" and "a.b.c.d" do not.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return TokenError::malformed;
  const auto header = json_part(token.substr(0, first));
  // A header without alg yields null here, which is unequal to the name and so refused like
  // another algorithm.
  if (!header || header->value("alg", json()) != "HS256") return TokenError::malformed;
  const auto signature = base64url_decode(token.substr(second + 1));
  if (!signature) return TokenError::malformed;
  // The MAC is taken over the received characters up to the second dot. Decoding and re-encoding
  // them first could change the bytes and break good signatures.
  const std::string expected = hmac_sha256(secret, token.substr(0, second));
  // CRYPTO_memcmp needs equal lengths, hence the size test before it; its running time does not
  // tell where the first difference lies.
  if (signature->size() != expected.size() || CRYPTO_memcmp(signature->data(), expected.data(), expected.size()) != 0)
    return TokenError::invalid_signature;
  auto claims = json_part(token.substr(first + 1, second - first - 1));
  if (!claims) return TokenError::malformed;
  return std::move(*claims);
}

}  // namespace

std::optional<json> verify_hs256_claims(std::string_view token, std::string_view secret) {
  auto claims = signed_claims(token, secret);
  if (auto* c = std::get_if<json>(&claims)) return std::move(*c);
  return std::nullopt;
}

// Tests the types of the claims before the expiry, so a token that is both badly formed and out of
// date is reported as malformed.
DecodedToken decode_hs256(std::string_view token, std::string_view secret, std::int64_t now) {
  auto signed_result = signed_claims(token, secret);
  if (auto* error = std::get_if<TokenError>(&signed_result)) return *error;
  const json* claims = &std::get<json>(signed_result);
  const json sub = claims->value("sub", json());
  const auto exp = numeric_date(claims->value("exp", json()));
  if (!sub.is_string() || !exp) return TokenError::malformed;
  TokenPayload p;
  p.sub = sub.get<std::string>();
  p.exp = *exp;
  // An absent iat is accepted and stays empty, but one of the wrong type refuses the token. An
  // absent ver likewise keeps its default of 0.
  if (claims->contains("iat")) {
    p.iat = numeric_date((*claims)["iat"]);
    if (!p.iat) return TokenError::malformed;
  }
  if (claims->contains("ver")) {
    if (!(*claims)["ver"].is_number_integer()) return TokenError::malformed;
    p.ver = (*claims)["ver"].get<std::int64_t>();
  }
  // No leeway: a token is good until the second it names.
  if (now >= p.exp) return TokenError::expired;
  return p;
}

linvo::base::Result<std::string> create_access_token(const std::string& user_id,
                                                     std::optional<std::chrono::seconds> lifetime,
                                                     std::int64_t token_version) {
  LINVO_ASSIGN_OR_RETURN(const AuthConfig config, get_auth_config());
  const std::int64_t now = now_seconds();
  // With the default of 7 days this gives 604800 seconds. A given lifetime is not range-checked:
  // zero makes exp equal to iat, and such a token is expired as soon as it is issued.
  const std::int64_t life = lifetime ? lifetime->count() : std::int64_t{config.token_expiry_days} * 86400;
  return encode_hs256(json{{"sub", user_id}, {"exp", now + life}, {"iat", now}, {"ver", token_version}},
                      config.jwt_secret);
}

linvo::base::Result<DecodedToken> decode_token(std::string_view token) {
  LINVO_ASSIGN_OR_RETURN(const AuthConfig config, get_auth_config());
  return decode_hs256(token, config.jwt_secret, now_seconds());
}

}  // namespace kestrum::gateway::auth
