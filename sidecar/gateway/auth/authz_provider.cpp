/*
 * Carries a tool call's question to an authorisation provider and its answer back in the
 * guardrail's own types. The call's identity fields are gathered into a JSON context, from which
 * the principal is built by the same function that serves any other run context; resource, action
 * and target are then added. The synchronous and the coroutine path share the conversions at both
 * ends and differ in which provider method they ask. A failure at any step is returned as it is,
 * not turned into a decision to deny.
 */
#include "sidecar/gateway/auth/authz_provider.hpp"

namespace kestrum::gateway::auth {

using linvo::base::Result;

namespace {

// An absent text becomes JSON null, so its key is still present, while an empty text stays an
// empty string.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// The two decision types are separate, so a field added to one reaches the guardrail only when it
// is copied here.
guardrails::GuardrailDecision to_guardrail_decision(const AuthzDecision& d) {
  guardrails::GuardrailDecision out;
  out.allow = d.allow;
  for (const auto& r : d.reasons) out.reasons.push_back({r.code, r.message});
  out.policy_id = d.policy_id;
  out.metadata = d.metadata;
  return out;
}

}  // namespace

// Runs authorize on the thread that resumes the coroutine, so a provider whose authorize waits has
// to override this. The request is taken by value and lives in the coroutine's frame.
boost::asio::awaitable<Result<AuthzDecision>> AuthorizationProvider::aauthorize(AuthzRequest request) {
  co_return authorize(request);
}

Result<Principal> build_principal_from_context(const Json& context, const std::string& default_role) {
  Principal p;
  // value() throws on JSON that is not an object, so such a context is read as an empty one.
  const Json& c = context.is_object() ? context : Json::object();
  // Attributes come first: when they are refused, no principal is returned.
  LINVO_ASSIGN_OR_RETURN(p.attributes, guardrails::normalize_authz_attributes(c.value("authz_attributes", Json())));
  p.user_id = guardrails::context_text(c, "user_id");
  p.role = guardrails::context_text(c, "user_role");
  if (!p.role || p.role->empty()) p.role = default_role;
  p.oauth_provider = guardrails::context_text(c, "oauth_provider");
  p.oauth_id = guardrails::context_text(c, "oauth_id");
  p.channel_user_id = guardrails::context_text(c, "channel_user_id");
  // The text "true" or the number 1 does not make a principal internal; it takes a JSON boolean.
  const Json internal = c.value("is_internal", Json());
  p.is_internal = internal.is_boolean() && internal.get<bool>();
  return p;
}

GuardrailAuthorizationAdapter::GuardrailAuthorizationAdapter(std::shared_ptr<AuthorizationProvider> provider,
                                                             std::string default_role, std::string resource_type,
                                                             std::string action)
    : provider_(std::move(provider)),
      default_role_(std::move(default_role)),
      resource_type_(std::move(resource_type)),
      action_(std::move(action)) {}

Result<AuthzRequest> GuardrailAuthorizationAdapter::authz_request(const guardrails::GuardrailRequest& r) const {
  // The keys must match those that build_principal_from_context reads, since a misspelt one would
  // silently drop that part of the identity.
  const Json identity = {{"user_id", optional_json(r.user_id)},
                         {"user_role", optional_json(r.user_role)},
                         {"oauth_provider", optional_json(r.oauth_provider)},
                         {"oauth_id", optional_json(r.oauth_id)},
                         {"channel_user_id", optional_json(r.channel_user_id)},
                         {"is_internal", r.is_internal},
                         {"authz_attributes", r.authz_attributes}};
  AuthzRequest q;
  LINVO_ASSIGN_OR_RETURN(q.principal, build_principal_from_context(identity, default_role_));
  q.resource = resource_type_;
  q.action = action_;
  q.target = r.tool_name;
  // Facts about the call that a provider may weigh; they stay apart from the principal, which
  // comes from the identity alone.
  q.context = {{"thread_id", optional_json(r.thread_id)},
               {"run_id", optional_json(r.run_id)},
               {"tool_call_id", optional_json(r.tool_call_id)},
               {"tool_input", r.tool_input},
               {"is_subagent", r.is_subagent},
               {"agent_id", optional_json(r.agent_id)},
               {"timestamp", r.timestamp}};
  return q;
}

Result<guardrails::GuardrailDecision> GuardrailAuthorizationAdapter::evaluate(const guardrails::GuardrailRequest& request) {
  LINVO_ASSIGN_OR_RETURN(AuthzRequest q, authz_request(request));
  LINVO_ASSIGN_OR_RETURN(AuthzDecision d, provider_->authorize(q));
  return to_guardrail_decision(d);
}

// Takes the request by value because the coroutine may outlive the caller's expression. The
// question is built before the first wait and then moved into the provider's coroutine.
boost::asio::awaitable<Result<guardrails::GuardrailDecision>> GuardrailAuthorizationAdapter::aevaluate(
    guardrails::GuardrailRequest request) {
  LINVO_CO_ASSIGN_OR_RETURN(auto q, authz_request(request));
  LINVO_CO_ASSIGN_OR_RETURN(auto d, co_await provider_->aauthorize(std::move(q)));
  co_return to_guardrail_decision(d);
}

}  // namespace kestrum::gateway::auth
