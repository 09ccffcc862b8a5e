#pragma once
// Single sign-on through OpenID Connect (authorisation-code flow with PKCE and nonce): the
// provider-neutral client, the signed short-lived cookie that carries the flow's state between
// the two legs, and the rule that maps a verified identity to a local account.
//
// Failures are "OIDCError:<message>", "OIDCProviderError:<message>", "OIDCValidationError:<message>"
// or "OIDCUserInfoMismatchError:<message>", told apart by their codes; the message
// (linvo::base::error_message) may be shown to API clients.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/auth/users.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/kestrum/config/runtime_sections.hpp"
#include "platform/http_client.hpp"

namespace kestrum::gateway::stock {

struct OIDCMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> userinfo_endpoint;
  std::string jwks_uri;
};

struct OIDCIdentity {
  std::string provider;
  std::string subject;
  std::string email;  // empty when none
  bool email_verified = false;
  std::optional<std::string> name;
  nlohmann::json claims;  // the ID token's claims overlaid by the userinfo fields
};

struct EndpointOverrides {
  std::optional<std::string> authorization_endpoint, token_endpoint, userinfo_endpoint, jwks_uri;
};
EndpointOverrides overrides_of(const config::OIDCProviderConfig& provider);

class OIDCService {
 public:
  explicit OIDCService(std::chrono::seconds metadata_ttl = std::chrono::seconds(300),
                       std::chrono::seconds jwks_ttl = std::chrono::seconds(300));
  // Releases the HTTP client; a later call makes a new one.
  void close();

  linvo::base::Result<OIDCMetadata> discover(const std::string& issuer, const EndpointOverrides& overrides = {});
  static std::string build_authorization_url(const OIDCMetadata& metadata, const std::string& client_id,
                                             const std::string& redirect_uri, const std::vector<std::string>& scopes,
                                             const std::string& state, const std::optional<std::string>& nonce,
                                             const std::optional<std::string>& code_challenge);
  linvo::base::Result<nlohmann::json> exchange_code(const OIDCMetadata& metadata, const std::string& client_id,
                                                    const std::optional<std::string>& client_secret,
                                                    const std::string& code, const std::string& redirect_uri,
                                                    const std::optional<std::string>& code_verifier,
                                                    const std::string& auth_method = "client_secret_post");
  linvo::base::Result<nlohmann::json> validate_id_token(const OIDCMetadata& metadata, const std::string& client_id,
                                                        const std::string& id_token,
                                                        const std::optional<std::string>& expected_nonce);
  linvo::base::Result<nlohmann::json> fetch_userinfo(const OIDCMetadata& metadata, const std::string& access_token,
                                                     const std::string& expected_subject);
  linvo::base::Result<OIDCIdentity> authenticate_callback(
      const std::string& provider_id, const OIDCMetadata& metadata, const std::string& client_id,
      const std::optional<std::string>& client_secret, const std::string& code, const std::string& redirect_uri,
      const std::optional<std::string>& code_verifier, const std::optional<std::string>& expected_nonce,
      const std::string& auth_method);

 private:
  using Clock = std::chrono::steady_clock;
  linvo::base::Result<std::shared_ptr<linvo::platform::HttpClient>> client();
  linvo::base::Result<nlohmann::json> key_set(const std::string& uri, bool force);

  std::chrono::seconds metadata_ttl_, jwks_ttl_;
  std::mutex mu_;
  std::shared_ptr<linvo::platform::HttpClient> client_;
  std::map<std::string, std::pair<Clock::time_point, nlohmann::json>> discovery_cache_, jwks_cache_;
};

// ---- the state cookie ----
struct OIDCStatePayload {
  std::string provider;
  std::string state;
  std::optional<std::string> nonce;
  std::optional<std::string> code_verifier;
  std::string next_path = "/workspace";
  double issued_at = 0;  // seconds since the Unix epoch
};

std::string generate_oidc_state();     // 32 random bytes
std::string generate_nonce();          // 16 random bytes
std::string generate_code_verifier();  // 32 random bytes
std::string compute_code_challenge(std::string_view verifier);  // S256

std::string state_cookie_name(std::string_view provider_id);
linvo::base::Result<void> set_state_cookie(http::Response& response, const http::Request& request,
                                           const OIDCStatePayload& payload);
// None when absent, badly signed, not a payload, or issued more than 300 seconds ago.
std::optional<OIDCStatePayload> get_state_cookie(const http::Request& request, std::string_view provider_id);
void delete_state_cookie(http::Response& response, const http::Request& request, std::string_view provider_id);

// ---- provisioning ----
struct ProvisionedUser {
  auth::accounts::User user;
  bool created = false;
};
struct ProvisionRefusal {
  int status;  // 403 or 409 (500 for a database failure)
  std::string detail;
};
std::variant<ProvisionedUser, ProvisionRefusal> get_or_provision_oidc_user(const std::string& provider_id,
                                                                          const config::OIDCProviderConfig& settings,
                                                                          const OIDCIdentity& identity,
                                                                          auth::accounts::LocalAuthProvider& provider);

}  // namespace kestrum::gateway::stock
