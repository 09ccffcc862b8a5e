/*
 * Puts a provider's decision between the model's tool call and the tool. wrap_tool_call describes
 * the call, awaits the provider, then passes the call on or answers with an error message in the
 * tool's place; when no decision comes back, fail_closed_ settles it. The build functions at the
 * end turn the configuration into a provider and wrap it. The middleware's members are only read
 * after construction, so simultaneous calls share no changing state but the provider's own.
 */
#include "sidecar/kestrum/guardrails/middleware.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/utf8.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/guardrails/builtin.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::guardrails {

using graph::Json;
using linvo::base::Error;
using linvo::base::Result;

namespace {

enum Level { kDebug = 10, kWarning = 30, kError = 40 };
void log(int level, const std::string& message) { config::config_log(level, message); }

// Anything but null, false, zero and empty counts as true.
bool truth_value(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Stands in for the answer the provider did not give, so that the recorded event and the denial
// text are built the same way as for a real decision.
GuardrailDecision provider_error_decision(bool fail_closed) {
  GuardrailDecision d;
  d.allow = !fail_closed;
  d.reasons.push_back(
      {kReasonEvaluatorError, fail_closed ? "guardrail provider error (fail-closed)" : "guardrail provider error (fail-open)"});
  return d;
}

runtime::RunJournal* journal_of(const graph::RunScope* scope) {
  if (!scope) return nullptr;
  if (const auto* rt = &scope->host; *rt)
    return (*rt)->journal.get();
  return nullptr;
}

// None becomes JSON null, so a recorded event keeps the key even when the value is absent.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

GuardrailMiddleware::GuardrailMiddleware(std::shared_ptr<GuardrailProvider> provider, bool fail_closed,
                                         std::optional<std::string> passport)
    : provider_(std::move(provider)), fail_closed_(fail_closed), passport_(std::move(passport)) {}

Result<GuardrailRequest> GuardrailMiddleware::build_request(const graph::ToolCall& call, const Json& context) const {
  GuardrailRequest r;
  r.tool_name = call.name;
  r.tool_input = call.args.is_null() ? Json::object() : call.args;
  r.agent_id = passport_;
  r.timestamp = runtime::now_iso();
  // An empty id stays none, so a provider can tell that the call came without one.
  if (!call.id.empty()) r.tool_call_id = call.id;
  // What is set above comes from the call and the configuration, so a request without a context
  // still carries tool name, input, passport and time.
  if (!context.is_object()) return r;
  r.thread_id = context_text(context, "thread_id");
  // Read loosely, unlike is_internal below: the number 1 makes is_subagent true but leaves
  // is_internal false.
  r.is_subagent = truth_value(context.value("is_subagent", Json()));
  r.user_id = context_text(context, "user_id");
  r.user_role = context_text(context, "user_role");
  r.oauth_provider = context_text(context, "oauth_provider");
  r.oauth_id = context_text(context, "oauth_id");
  r.run_id = context_text(context, "run_id");
  r.channel_user_id = context_text(context, "channel_user_id");
  const Json internal = context.value("is_internal", Json());
  r.is_internal = internal.is_boolean() && internal.get<bool>();
  // Attributes of the wrong type end the build with an error instead of being dropped, so a
  // provider never decides on a request that has silently lost them.
  LINVO_ASSIGN_OR_RETURN(r.authz_attributes, normalize_authz_attributes(context.value("authz_attributes", Json())));
  return r;
}

Json GuardrailMiddleware::denial_message(const graph::ToolCall& call, const GuardrailDecision& decision) {
  // Only the first reason reaches the model, so a provider should put the most telling one first.
  // A decision without reasons gives "oap.denied" and "blocked by guardrail policy".
  const std::string code = decision.reasons.empty() ? kReasonDenied : decision.reasons.front().code;
  const std::string text = decision.reasons.empty() ? "blocked by guardrail policy" : decision.reasons.front().message;
  const std::string name = call.name.empty() ? "unknown_tool" : call.name;
  return graph::tool_message("Guardrail denied: tool '" + call.name + "' was blocked (" + code + "). Reason: " + text +
                                 ". Choose an alternative approach.",
                             call.id.empty() ? "missing_id" : call.id, name, "error");
}

namespace {

// Recording never decides whether the tool runs: a missing or failing journal is passed over.
void record(const graph::RunScope* scope, const GuardrailRequest& request, const GuardrailDecision& decision,
            bool fail_closed, bool provider_error, const std::string& action) {
  runtime::RunJournal* journal = journal_of(scope);
  if (!journal) return;
  Json codes = Json::array(), messages = Json::array();
  for (const auto& reason : decision.reasons) {
    // Codes and messages are filtered separately, so positions in the two lists need not match:
    // reasons (a, "") and (b, "x") give codes [a, b] and messages ["x"].
    if (!reason.code.empty()) codes.push_back(reason.code);
    if (!reason.message.empty()) messages.push_back(std::string(linvo::base::utf8_first_chars(reason.message, REASON_MESSAGE_LIMIT)));
  }
  Json changes = {{"tool_name", request.tool_name},
                  {"tool_call_id", optional_json(request.tool_call_id)},
                  {"agent_id", optional_json(request.agent_id)},
                  {"is_subagent", request.is_subagent},
                  {"user_role", optional_json(request.user_role)},
                  {"allow", decision.allow},
                  {"policy_id", optional_json(decision.policy_id)},
                  {"reason_codes", codes},
                  {"reason_messages", messages},
                  {"fail_closed", fail_closed},
                  {"provider_error", provider_error}};
  try {
    journal->record_middleware("guardrail", "GuardrailMiddleware", "wrap_tool_call", action, changes);
  } catch (const std::exception& e) {
    log(kDebug, std::string("Failed to record middleware:guardrail event: ") + e.what());
  }
}

}  // namespace

graph::Task<graph::ToolOutput> GuardrailMiddleware::wrap_tool_call(graph::ToolRequest q, graph::ToolHandler next) {
  const graph::RunScope* scope = q.runtime;
  LINVO_CO_ASSIGN_OR_RETURN(const GuardrailRequest request, build_request(q.call, scope ? scope->context : Json()));

  // Empty after an exception or without a provider, else an error or a decision; the first two
  // cases leave their text in failure.
  std::optional<Result<GuardrailDecision>> answer;
  std::string failure;
  try {
    if (provider_) answer.emplace(co_await provider_->aevaluate(request));
    else failure = "no guardrail provider";
  } catch (const boost::system::system_error& e) {
    // Cancellation must travel on: treated as a provider failure, it would let a fail-open setting
    // start the tool of a cancelled run. This handler comes first because system_error is itself a
    // std::exception.
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the run was cancelled
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (answer && !answer->ok()) failure = answer->error();

  if (answer && answer->ok()) {
    const GuardrailDecision& decision = **answer;
    // The tool runs outside the try block above, so an exception it throws is not mistaken for a
    // provider failure.
    if (decision.allow) co_return co_await next(std::move(q));
    log(kWarning, "Guardrail denied: tool=" + request.tool_name + " policy=" + decision.policy_id.value_or("None") +
                      " code=" + (decision.reasons.empty() ? std::string("unknown") : decision.reasons.front().code));
    record(scope, request, decision, fail_closed_, false, "deny_tool_call");
    // next is not called, so the tool never starts and the model gets this message as its result.
    co_return graph::ToolOutput{denial_message(q.call, decision), std::nullopt};
  }

  log(kError, "Guardrail provider error (async): " + failure);
  const GuardrailDecision decision = provider_error_decision(fail_closed_);
  if (fail_closed_) {
    record(scope, request, decision, true, true, "deny_tool_call");
    co_return graph::ToolOutput{denial_message(q.call, decision), std::nullopt};
  }
  // Recorded before the tool starts, so the event exists even if the tool then throws. It carries
  // allow true together with provider_error true.
  record(scope, request, decision, false, true, "allow_tool_call_after_provider_error");
  co_return co_await next(std::move(q));
}

Result<std::shared_ptr<GuardrailProvider>> build_guardrail_provider(const config::GuardrailProviderConfig& provider) {
  // Makes the built-in class path resolvable on the next line; repeated calls do nothing.
  register_builtin_providers();
  LINVO_ASSIGN_OR_RETURN(reflection::Attribute attribute, reflection::resolve_variable(provider.use));
  // The pointer form of any_cast gives null for a factory of another type instead of throwing, so
  // a class that is no provider ends in the TypeError below.
  const auto* cls = attribute.cls ? std::any_cast<GuardrailProviderClass>(&attribute.cls->factory) : nullptr;
  if (!cls || !cls->construct)
    return Error("TypeError:" + provider.use + " cannot construct a guardrail provider, got " + attribute.type_name);
  Json settings = Json::object();
  if (const auto& configured = provider.config.get(); configured.is_object()) settings = Json::parse(configured.dump());
  const bool takes_framework =
      cls->accepts_any_named ||
      (cls->parameters && std::find(cls->parameters->begin(), cls->parameters->end(), "framework") != cls->parameters->end());
  // A configured "framework" wins. A class that declares neither its parameters nor any_named is
  // not told, since it might refuse the setting.
  if (!settings.contains("framework") && takes_framework) settings["framework"] = "kestrum";
  LINVO_ASSIGN_OR_RETURN(std::shared_ptr<GuardrailProvider> built, cls->construct(settings));
  // Refused here, because a null provider would otherwise surface only later, as a failure on each
  // tool call.
  if (!built) return Error("TypeError:" + provider.use + " constructed no guardrail provider");
  return built;
}

Result<std::shared_ptr<GuardrailMiddleware>> build_guardrail_middleware(const config::GuardrailsConfig& section) {
  // Null here is a success, not an error, so the caller must test the pointer before using it.
  if (!section.enabled || !section.provider) return std::shared_ptr<GuardrailMiddleware>();
  LINVO_ASSIGN_OR_RETURN(auto provider, build_guardrail_provider(*section.provider));
  return std::make_shared<GuardrailMiddleware>(std::move(provider), section.fail_closed, section.passport);
}

}  // namespace kestrum::guardrails
