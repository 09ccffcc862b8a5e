#pragma once
// Drivers for the middleware tests: run a wrapper with a fake inner handler, capture log lines,
// and a clock whose sleeps end at once but are recorded.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"

namespace kestrum::agents::middlewares::testing {

namespace asio = boost::asio;

template <class T>
T run_sync(asio::awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

// A model handler that records each request and answers from `replies` in turn (a text reply
// that is an error when it begins with "!").
struct FakeModel {
  std::vector<Json> replies;
  std::vector<graph::ModelRequest> seen{};
  graph::ModelHandler handler() {
    return [this](graph::ModelRequest r) -> graph::Task<graph::ModelResponse> {
      seen.push_back(r);
      const Json reply = replies.at(seen.size() - 1);
      if (reply.is_string() && reply.get<std::string>().rfind("!", 0) == 0)
        co_return linvo::base::Error(reply.get<std::string>().substr(1));
      graph::ModelResponse out;
      out.messages.push_back(reply.is_string() ? graph::make_message("ai", reply, "ai-x") : reply);
      co_return out;
    };
  }
};

inline graph::ToolHandler tool_answer(Json message) {
  return [message](graph::ToolRequest) -> graph::Task<graph::ToolOutput> {
    co_return graph::ToolOutput{message, std::nullopt};
  };
}

inline graph::ToolRequest tool_request(const std::string& name, Json args, const std::string& id = "c1",
                                       const Json* state = nullptr, graph::RunScope* scope = nullptr) {
  graph::ToolRequest q;
  q.call = graph::ToolCall{id, name, std::move(args)};
  q.state = state;
  q.runtime = scope;
  return q;
}

// Collects the middleware log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](LogLevel, const std::string& t) { lines.push_back(t); });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  bool has(const std::string& part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// Sleeps end at once; their lengths are kept.
class RecordingClock final : public runtime::Clock {
 public:
  double monotonic() const override { return 0; }
  std::int64_t wall_ms() const override { return 1'700'000'000'000; }
  void arm(const std::shared_ptr<runtime::Waiter>& w, double seconds) override {
    sleeps.push_back(seconds);
    w->timer.expires_after(std::chrono::seconds(0));
  }
  std::vector<double> sleeps;
};

inline Json ai_with_calls(const std::string& id, Json calls, Json content = "") {
  Json m = graph::make_message("ai", content, id);
  m["tool_calls"] = std::move(calls);
  return m;
}

inline Json call(const std::string& name, Json args, const std::string& id) {
  return Json{{"name", name}, {"args", std::move(args)}, {"id", id}, {"type", "tool_call"}};
}

}  // namespace kestrum::agents::middlewares::testing
