#pragma once
// Defences against forged framework markup. The user's own messages are escaped and framed
// between boundary lines before each model call (the request only, never the stored thread), and
// results of the remote-content tools get the same escaping without framing.
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* BEGIN_USER_INPUT = "--- BEGIN USER INPUT ---";
inline constexpr const char* END_USER_INPUT = "--- END USER INPUT ---";

// Escapes the angle brackets of every framework tag and replaces the boundary markers by inert
// look-alikes; blank text comes back unchanged. No framing.
std::string neutralize_untrusted_tags(const std::string& text);
// Escapes and frames a user text; idempotent (framed text with clean insides passes unchanged).
std::string sanitize_user_text(const std::string& text);

// A user message whose text is the user's own: not the summary, and not hidden unless it carries
// a valid human-input answer.
bool is_genuine_user_message(const Json& message);

class InputSanitizationMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "InputSanitizationMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  // The request's messages with every genuine user message sanitized (the same list when nothing
  // changed).
  static Json sanitize_messages(const Json& messages);
};

class ToolResultSanitizationMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "ToolResultSanitizationMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall; }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;
  static bool is_remote_tool(const std::string& name);
  static graph::ToolOutput neutralize(graph::ToolOutput result);
};

}  // namespace kestrum::agents::middlewares
