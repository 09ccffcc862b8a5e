/*
 * Drives one agent pass synchronously and records what happened on the way. Probes append to a log
 * they share through a pointer, so one vector shows the order in which the hooks of several
 * middlewares ran. Fake tools keep their own count and copies of the calls they got. The pass
 * driver spawns the agent's stream on an io_context, runs that context until it has no work left,
 * and hands back the stream's result.
 */
#pragma once
// Probe middlewares, fake tools and a pass driver for the agent-loop tests.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::graph::testing {

namespace asio = boost::asio;

// Records "<name>.<hook>" for every hook it implements; hooks may be given a body.
class Probe : public AgentMiddleware {
 public:
  Probe(std::string name, unsigned hooks, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), hooks_(hooks), log_(std::move(log)) {}
  std::string name() const override { return name_; }
  unsigned hooks() const override { return hooks_; }
  // The hook argument is ignored: the same set is returned for each hook, so fill `jumps` before
  // the agent asks for it.
  std::set<std::string> jump_targets(Hook) const override { return jumps; }

  std::function<Json(const Json&, RunScope&)> on_before_model, on_after_model;
  std::function<void(ToolRequest&)> edit_tool_request;
  std::set<std::string> jumps;

  linvo::base::Result<Json> before_agent(const Json&, RunScope&) override { return note("before_agent"); }
  linvo::base::Result<Json> before_model(const Json& s, RunScope& r) override {
    // Logged before the body runs, so a body that throws still leaves its entry.
    note("before_model");
    return on_before_model ? on_before_model(s, r) : Json();
  }
  linvo::base::Result<Json> after_model(const Json& s, RunScope& r) override {
    note("after_model");
    return on_after_model ? on_after_model(s, r) : Json();
  }
  linvo::base::Result<Json> after_agent(const Json&, RunScope&) override { return note("after_agent"); }
  Task<ModelResponse> wrap_model_call(ModelRequest request, ModelHandler next) override {
    note("wrap_model_call");
    co_return co_await next(std::move(request));
  }
  Task<ToolOutput> wrap_tool_call(ToolRequest request, ToolHandler next) override {
    note("wrap_tool_call");
    // The edit is made in place before the request is moved on, so `next` receives the changed
    // request.
    if (edit_tool_request) edit_tool_request(request);
    co_return co_await next(std::move(request));
  }

 private:
  Json note(const char* hook) {
    log_->push_back(name_ + "." + hook);
    return Json();
  }
  std::string name_;
  unsigned hooks_;
  std::shared_ptr<std::vector<std::string>> log_;
};

// A tool that answers "<name> ran" and counts its runs; `body` may replace the answer.
class FakeTool : public Tool {
 public:
  explicit FakeTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Task<ToolOutput> ainvoke(const ToolCall& call, RunScope& scope) override {
    // Counted and recorded before `body` is awaited, so a run that fails there still shows up in
    // both.
    ++runs;
    seen.push_back(call);
    if (body) co_return co_await body(call, scope);
    co_return ToolOutput{tool_message(name_ + " ran", call.id, name_), std::nullopt};
  }
  std::function<Task<ToolOutput>(const ToolCall&, RunScope&)> body;
  int runs = 0;
  std::vector<ToolCall> seen;

 private:
  std::string name_;
};

struct Chunk {
  std::string mode;
  Json data;
};

// Runs one pass to completion on `io`; the chunks land in `out`.
inline linvo::base::Result<void> run_pass(asio::io_context& io, CompiledAgent& agent, Json input, Json config,
                                          std::vector<std::string> modes, RunScope& scope,
                                          std::vector<Chunk>* out = nullptr) {
  std::optional<linvo::base::Result<void>> result;
  // The coroutine uses this closure's captures after each suspension, so the closure is a named
  // local that outlives io.run(), not a temporary.
  auto body = [&]() -> asio::awaitable<void> {
    result.emplace(co_await agent.astream(std::move(input), std::move(config), std::move(modes), scope,
                                          [out](std::string mode, Json chunk) -> asio::awaitable<bool> {
                                            if (out) out->push_back({mode, chunk});
                                            co_return true;
                                          }));
  };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    // Rethrowing from the completion handler carries the exception out of io.run() to the caller
    // of run_pass.
    if (e) std::rethrow_exception(e);
  });
  // A context that ran out of work stays stopped, and run() would return at once; restarting lets
  // several passes share one `io`.
  io.restart();
  io.run();
  // Still empty if the context ran dry while the pass was suspended.
  if (!result) return linvo::base::Error("PASS_DID_NOT_FINISH");
  return *result;
}

inline Json human(const std::string& text, const std::string& id = "h1") { return make_message("human", text, id); }

inline Json thread_config(const std::string& thread = "t1", long long limit = 100) {
  return Json{{"configurable", {{"thread_id", thread}}}, {"recursion_limit", limit}};
}

}  // namespace kestrum::graph::testing
