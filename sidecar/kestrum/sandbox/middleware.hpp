#pragma once
// SandboxMiddleware: keeps the thread's sandbox id in the agent state. In lazy mode (the lead
// agent's) nothing is acquired up front; the first tool that acquires a sandbox leaves its id in
// the run context, and the middleware then writes it into the state with that tool's result, so
// later turns and parallel calls find the same sandbox.
#include <memory>
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::sandbox {

class SandboxMiddleware final : public graph::AgentMiddleware {
 public:
  explicit SandboxMiddleware(bool lazy_init = true) : lazy_init_(lazy_init) {}
  std::string name() const override { return "SandboxMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeAgent | graph::kAfterAgent | graph::kWrapToolCall; }

  linvo::base::Result<graph::Json> before_agent(const graph::Json& state, graph::RunScope& scope) override;
  linvo::base::Result<graph::Json> after_agent(const graph::Json& state, graph::RunScope& scope) override;
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;

 private:
  const bool lazy_init_;
};

// The run's user: the context's non-empty "user_id" text, else the current task's user, else
// "default".
std::string resolve_runtime_user_id(const graph::RunScope* scope);

}  // namespace kestrum::sandbox
