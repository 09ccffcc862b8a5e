#pragma once
// The approval middleware: after each model call, the calls of the new assistant message that
// name a tool of `interrupt_on` pause the run in one interrupt, before any call of that message
// runs (a call that `refusal` already answers with an error is not asked about):
//   {"action_requests": [{"name", "args", "description"}...],
//    "review_configs": [{"action_name", "allowed_decisions"}...]}
// The resume value is {"decisions": [{"type": "approve"|"reject", "message"?}...]}; decision k
// answers request k. A rejected call gets an error tool result and never runs. An approved call
// runs only in the form it was approved in: its gate makes the tools step ask again about a call
// that a wrap_tool_call layer changed, and refuse it with an error result when it changes again.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::graph {

struct InterruptOnConfig {
  std::vector<std::string> allowed_decisions{"approve", "reject"};
};

class HumanInTheLoopMiddleware final : public AgentMiddleware, public ToolCallGate {
 public:
  // The error result of a call that would be refused however the user answered; such a call is
  // answered with it at once and never asked about.
  using Refusal = std::function<std::optional<Json>(const ToolCall& call, const RunScope& scope)>;

  HumanInTheLoopMiddleware(std::map<std::string, InterruptOnConfig> interrupt_on, std::string description_prefix,
                           Refusal refusal = {});

  std::string name() const override { return "HumanInTheLoopMiddleware"; }
  unsigned hooks() const override { return kAfterModel; }
  const ToolCallGate* tool_gate() const override { return this; }
  linvo::base::Result<Json> after_model(const Json& state, RunScope& scope) override;

  const std::map<std::string, InterruptOnConfig>& interrupt_on() const { return interrupt_on_; }
  const std::string& description_prefix() const { return prefix_; }

  Verdict check(const ToolCall& call, const RunScope& scope) const override;
  Json approval_request(const std::vector<ToolCall>& calls) const override;
  linvo::base::Result<std::optional<Json>> decide(const ToolCall& call, const Json& decision) const override;

 private:
  std::map<std::string, InterruptOnConfig> interrupt_on_;
  std::string prefix_;
  Refusal refusal_;
};

}  // namespace kestrum::graph
