#pragma once
// The model's `ask_clarification` call becomes a question for the user: the middleware answers
// the call itself with a tool-result message holding the readable question and a structured
// `human_input_request` record (under artifact.human_input) and ends the run. With the run
// context's `disable_clarification` set it tells the agent to go on without asking instead.
#include <optional>
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

// "clarification:" + the call id, or + the first 16 hex digits of the text's SHA-256.
std::string stable_clarification_id(const std::string& tool_call_id, const std::string& text);
// The options as a list of texts (a text is read as JSON first).
std::vector<std::string> normalize_clarification_options(const Json& options);
std::string format_clarification_message(const Json& args);

class ClarificationMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "ClarificationMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall; }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;
  static graph::ToolOutput answer(const graph::ToolCall& call, const Json& context);
};

}  // namespace kestrum::agents::middlewares
