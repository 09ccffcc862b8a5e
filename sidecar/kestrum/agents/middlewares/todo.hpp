#pragma once
// Plan mode: the todo list the model keeps with `write_todos`, and two guards on top of it.
//
// `TodoListMiddlewareBase` contributes the `write_todos` tool (its call replaces the `todos`
// channel), rejects several `write_todos` calls in one reply, and carries the plan-mode system
// prompt block. That block reaches the model at the end of the system prompt of every model
// request of a plan-mode run (after a blank line), so the static prompt in front of it stays one
// cacheable prefix; outside plan mode there is no block.
//
// `TodoMiddleware` adds: a hidden "todo_reminder" with the current list when summarisation has
// cut the `write_todos` call out of the history, and, when the model tries to answer while items
// are open, a jump back to the model with a "todo_completion_reminder" (at most twice per run).
// A queued reminder counts as delivered only when the model call that carried it succeeded, so a
// call that the model-call error handling retries carries it again.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

extern const char* const PLAN_MODE_SYSTEM_PROMPT;
extern const char* const WRITE_TODOS_DESCRIPTION;

class TodoListMiddlewareBase : public graph::AgentMiddleware {
 public:
  TodoListMiddlewareBase(std::string system_prompt, std::string tool_description);
  std::vector<std::shared_ptr<graph::Tool>> tools() const override { return {tool_}; }
  // Several write_todos calls in one reply: each gets an error result and the model is asked
  // again; else nothing.
  linvo::base::Result<Json> base_after_model(const Json& state) const;
  // The request with the plan-mode block after its system prompt.
  graph::ModelRequest with_plan_block(graph::ModelRequest request) const;
  const std::string& system_prompt_block() const { return system_prompt_; }

 private:
  std::string system_prompt_;
  std::shared_ptr<graph::Tool> tool_;
};

class TodoMiddleware final : public TodoListMiddlewareBase {
 public:
  static constexpr int max_completion_reminders = 2;
  static constexpr std::size_t max_completion_reminder_keys = 4096;

  TodoMiddleware(std::string system_prompt = PLAN_MODE_SYSTEM_PROMPT,
                 std::string tool_description = WRITE_TODOS_DESCRIPTION);
  std::string name() const override { return "TodoMiddleware"; }
  unsigned hooks() const override {
    return graph::kBeforeAgent | graph::kBeforeModel | graph::kAfterModel | graph::kWrapModelCall | graph::kAfterAgent;
  }
  std::set<std::string> jump_targets(graph::Hook h) const override {
    if (h == graph::kAfterModel) return {"model"};
    return {};
  }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> before_model(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_agent(const Json& state, graph::RunScope& scope) override;
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;

  std::size_t tracked_keys() const;

 private:
  using Key = std::pair<std::string, std::string>;  // thread, run
  void touch(const Key& key);
  mutable std::mutex mu_;
  std::map<Key, std::vector<std::string>> pending_;
  std::map<Key, int> counts_;
  std::map<Key, long long> touched_;
  long long counter_ = 0;
};

}  // namespace kestrum::agents::middlewares
