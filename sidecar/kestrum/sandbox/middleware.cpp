/*
 * Moves a sandbox id between the agent state, the run context and the provider. An eager run can
 * acquire in before_agent; a lazy one waits until wrap_tool_call finds an id that a tool left in
 * the context, and adds it to that tool's state update. after_agent takes the id from either
 * place, state first, and releases it.
 */
#include "sidecar/kestrum/sandbox/middleware.hpp"

#include "base/diagnostic.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"

namespace kestrum::sandbox {

using graph::Json;
using linvo::base::Result;

namespace {

void log_info(const std::string& text) { linvo::base::diagnostic("kestrum.sandbox", "info", text); }

// Gives none for a null pointer, a non-object, a missing key or a non-string value, so callers can
// pass unchecked JSON.
std::optional<std::string> text_at(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return std::nullopt;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> state_sandbox_id(const Json* state) {
  if (!state || !state->is_object()) return std::nullopt;
  auto it = state->find("sandbox");
  if (it == state->end()) return std::nullopt;
  return text_at(&*it, "sandbox_id");
}

// The id a tool call sees: the state's, else what a lazily acquiring tool left in the context.
std::optional<std::string> request_sandbox_id(const graph::ToolRequest& r, bool include_context) {
  if (auto id = state_sandbox_id(r.state)) return id;
  if (include_context && r.runtime) return text_at(&r.runtime->context, "sandbox_id");
  return std::nullopt;
}

}  // namespace

std::string resolve_runtime_user_id(const graph::RunScope* scope) {
  if (scope)
    if (auto u = text_at(&scope->context, "user_id"); u && !u->empty()) return *u;
  return runtime::get_effective_user_id();
}

Result<Json> SandboxMiddleware::before_agent(const Json& state, graph::RunScope& scope) {
  if (lazy_init_) return Json();
  // contains has to come first, as operator[] on a const Json requires the key to exist. A null
  // "sandbox" counts as absent.
  if (state.is_object() && state.contains("sandbox") && !state["sandbox"].is_null()) return Json();
  auto thread = text_at(&scope.context, "thread_id");
  if (!thread) return Json();
  LINVO_ASSIGN_OR_RETURN(auto provider, get_sandbox_provider());
  LINVO_ASSIGN_OR_RETURN(std::string id, provider->acquire(*thread, resolve_runtime_user_id(&scope)));
  log_info("Assigned sandbox " + id + " to thread " + *thread);
  return Json{{"sandbox", {{"sandbox_id", id}}}};
}

Result<Json> SandboxMiddleware::after_agent(const Json& state, graph::RunScope& scope) {
  std::optional<std::string> id = state_sandbox_id(&state);
  std::string note;
  if (id) {
    note = "Releasing sandbox " + *id;
  } else if ((id = text_at(&scope.context, "sandbox_id"))) {
    note = "Releasing sandbox " + *id + " from context";
  } else {
    return Json();
  }
  LINVO_ASSIGN_OR_RETURN(auto provider, get_sandbox_provider());
  log_info(note);
  provider->release(*id);
  return Json();
}

graph::Task<graph::ToolOutput> SandboxMiddleware::wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) {
  // Asks the state alone: an id already in the context but not yet in the state still has to be
  // written out with this result.
  const std::optional<std::string> before = request_sandbox_id(request, false);
  // Both pointers are copied because the request is moved into next. Their targets must outlive
  // the await, since the id is looked up again after it.
  const Json* state = request.state;
  graph::RunScope* runtime = request.runtime;
  auto result = co_await next(std::move(request));
  if (!result || before) co_return result;
  graph::ToolRequest probe;
  probe.state = state;
  probe.runtime = runtime;
  const std::optional<std::string> after = request_sandbox_id(probe, true);
  if (!after) co_return result;
  graph::ToolOutput& out = *result;
  const Json sandbox = {{"sandbox_id", *after}};
  // A plain result becomes a command whose update carries both the message and the id.
  if (!out.command) {
    graph::Command c;
    c.update = Json{{"sandbox", sandbox}, {"messages", Json::array({out.message})}};
    out.command = std::move(c);
  } else if (out.command->update.is_object()) {
    out.command->update["sandbox"] = sandbox;
  }
  co_return result;
}

}  // namespace kestrum::sandbox
