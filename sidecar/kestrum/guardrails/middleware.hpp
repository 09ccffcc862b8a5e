#pragma once
// GuardrailMiddleware asks its provider about every tool call before the tool runs. A denial
// becomes an error tool-result message, so the model can choose another way; a provider that
// fails blocks the call (fail-closed, the default) or lets it run (fail-open). Denials and
// provider failures are recorded as "middleware:guardrail" run events; allowed calls are not.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/guardrails/provider.hpp"

namespace kestrum::config {
struct GuardrailProviderConfig;
struct GuardrailsConfig;
}  // namespace kestrum::config

namespace kestrum::guardrails {

// The characters of each reason message that a recorded event keeps.
inline constexpr std::size_t REASON_MESSAGE_LIMIT = 500;

class GuardrailMiddleware final : public graph::AgentMiddleware {
 public:
  explicit GuardrailMiddleware(std::shared_ptr<GuardrailProvider> provider, bool fail_closed = true,
                               std::optional<std::string> passport = std::nullopt);
  std::string name() const override { return "GuardrailMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall; }
  // A run context whose `authz_attributes` is not a mapping fails the call before the provider
  // is asked; the tool does not run.
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;

  // The provider's view of a call in a run context (not a mapping: no context).
  linvo::base::Result<GuardrailRequest> build_request(const graph::ToolCall& call, const graph::Json& context) const;
  // "Guardrail denied: tool '<name>' was blocked (<code>). Reason: <text>. Choose an alternative
  // approach." as an error tool-result message.
  static graph::Json denial_message(const graph::ToolCall& call, const GuardrailDecision& decision);

 private:
  std::shared_ptr<GuardrailProvider> provider_;
  bool fail_closed_;
  std::optional<std::string> passport_;
};

// The provider that `provider.use` names, constructed with a copy of `provider.config`, plus
// "framework" = "kestrum" when the settings lack it and the class takes it or any named setting.
// Resolution failures are the registry's texts.
linvo::base::Result<std::shared_ptr<GuardrailProvider>> build_guardrail_provider(
    const config::GuardrailProviderConfig& provider);
// The middleware of a `guardrails` section, or null when the section is not enabled or names no
// provider.
linvo::base::Result<std::shared_ptr<GuardrailMiddleware>> build_guardrail_middleware(const config::GuardrailsConfig& section);

}  // namespace kestrum::guardrails
