#pragma once
// The pluggable authorisation contract for tool calls: who is asking (`Principal`), what for
// (`AuthzRequest`), the answer (`AuthzDecision`), the provider interface, and the adapter that
// presents such a provider as a guardrail provider. Nothing in the sidecar constructs a provider
// or an adapter: the configuration's `authorization` section is read but consulted by no one.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/guardrails/provider.hpp"

namespace kestrum::gateway::auth {

using Json = nlohmann::json;

struct Principal {
  std::optional<std::string> user_id;
  std::optional<std::string> role;
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_id;
  std::optional<std::string> channel_user_id;
  bool is_internal = false;
  Json attributes = Json::object();
};

struct AuthzRequest {
  Principal principal;
  std::string resource;
  std::string action;
  std::string target;
  Json context = Json::object();
};

struct AuthzReason {
  std::string code;
  std::string message;
};

struct AuthzDecision {
  bool allow = false;
  std::vector<AuthzReason> reasons;
  std::optional<std::string> policy_id;
  Json metadata = Json::object();
};

class AuthorizationProvider {
 public:
  virtual ~AuthorizationProvider() = default;
  virtual std::string name() const = 0;
  virtual linvo::base::Result<AuthzDecision> authorize(const AuthzRequest& request) = 0;
  // Must not block the event loop; by default the synchronous answer.
  virtual boost::asio::awaitable<linvo::base::Result<AuthzDecision>> aauthorize(AuthzRequest request);
  // The candidates of that resource type the principal may see.
  virtual linvo::base::Result<std::vector<std::string>> filter_resources(const Principal& principal,
                                                                         const std::string& resource_type,
                                                                         const std::vector<std::string>& candidates) = 0;
};

// The principal of a run context: its `user_role`, or `default_role` when that is absent or
// empty; the ids as they are; `is_internal` only for the value true; the attributes through
// normalize_authz_attributes (whose refusal is the failure). Reads no configuration.
linvo::base::Result<Principal> build_principal_from_context(const Json& context, const std::string& default_role = "user");

// Asks an authorisation provider about each tool call: the principal from the call's run
// identity, resource type `resource_type`, action `action`, the tool's name as the target. A
// provider's failure is not caught here; the guardrail middleware's fail-closed setting decides.
class GuardrailAuthorizationAdapter final : public guardrails::GuardrailProvider {
 public:
  explicit GuardrailAuthorizationAdapter(std::shared_ptr<AuthorizationProvider> provider, std::string default_role = "user",
                                         std::string resource_type = "tool", std::string action = "call");
  std::string name() const override { return "authorization"; }
  linvo::base::Result<guardrails::GuardrailDecision> evaluate(const guardrails::GuardrailRequest& request) override;
  boost::asio::awaitable<linvo::base::Result<guardrails::GuardrailDecision>> aevaluate(
      guardrails::GuardrailRequest request) override;

 private:
  linvo::base::Result<AuthzRequest> authz_request(const guardrails::GuardrailRequest& request) const;

  std::shared_ptr<AuthorizationProvider> provider_;
  std::string default_role_;
  std::string resource_type_;
  std::string action_;
};

}  // namespace kestrum::gateway::auth
