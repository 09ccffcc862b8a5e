#pragma once
// The contract between a tool call and whoever authorises it: the description of one call, the
// answer (allow or deny, with reasons), and the provider interface. Providers are built from the
// configuration's class path; the middleware that asks them is in middleware.hpp.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::guardrails {

using Json = nlohmann::json;

// One tool call as a provider sees it. The context fields come from the run context; they keep
// their defaults when the run has no context.
struct GuardrailRequest {
  std::string tool_name;
  Json tool_input = Json::object();
  std::optional<std::string> agent_id;  // the configured passport
  std::optional<std::string> thread_id;
  bool is_subagent = false;
  std::string timestamp;  // UTC ISO 8601 with "+00:00"
  std::optional<std::string> user_id;
  std::optional<std::string> user_role;
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_id;
  std::optional<std::string> run_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> channel_user_id;
  bool is_internal = false;  // only a context value that is exactly true
  Json authz_attributes = Json::object();
};

struct GuardrailReason {
  std::string code;
  std::string message;
};

struct GuardrailDecision {
  bool allow = false;
  std::vector<GuardrailReason> reasons;
  std::optional<std::string> policy_id;
  Json metadata = Json::object();
};

// Reason codes.
inline constexpr const char* kReasonAllowed = "oap.allowed";
inline constexpr const char* kReasonToolNotAllowed = "oap.tool_not_allowed";
inline constexpr const char* kReasonEvaluatorError = "oap.evaluator_error";
inline constexpr const char* kReasonDenied = "oap.denied";

// A provider answers for each call; a failure (an error value or an exception) is the
// middleware's to settle under its fail-closed setting. Calls of one tool step may reach a
// provider at once: one that keeps state guards it itself.
class GuardrailProvider {
 public:
  virtual ~GuardrailProvider() = default;
  virtual std::string name() const = 0;
  virtual linvo::base::Result<GuardrailDecision> evaluate(const GuardrailRequest& request) = 0;
  // Must not block the event loop; by default the synchronous answer.
  virtual boost::asio::awaitable<linvo::base::Result<GuardrailDecision>> aevaluate(GuardrailRequest request);
};

// What a provider class registers in the reflection registry as its factory: its constructor over
// named settings (a JSON object), and what it declares of its parameters, which decides whether
// it is told the framework it runs in.
struct GuardrailProviderClass {
  std::function<linvo::base::Result<std::shared_ptr<GuardrailProvider>>(const Json& settings)> construct;
  std::optional<std::vector<std::string>> parameters;  // none: the constructor cannot be inspected
  bool accepts_any_named = false;                       // takes settings of any name
};

// A run-context value as a provider reads it: none when absent or null, a text as it is, any
// other value as its JSON text.
std::optional<std::string> context_text(const Json& context, const char* key);

// The `authz_attributes` of a run context as a mapping of its own: null gives an empty one, a
// mapping a shallow copy; anything else fails with
// "TypeError:authz_attributes must be a Mapping, got <type name>".
linvo::base::Result<Json> normalize_authz_attributes(const Json& raw);

}  // namespace kestrum::guardrails
