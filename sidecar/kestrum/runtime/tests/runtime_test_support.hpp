#pragma once
// A scripted graph and a loop driver for the run manager and worker tests.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio.hpp>

#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::runtime::testing {

namespace asio = boost::asio;

struct Step {
  std::string mode{};  // empty: no chunk
  Json chunk{};
  double sleep = 0;                                     // waits on the clock first
  std::string fail{};                                   // "Kind:message": the pass fails
  std::function<void(graph::Checkpointer&)> write{};    // a checkpoint write of the step
  std::function<void(RunRuntime&)> callbacks{};         // journal callbacks of the step
};

class ScriptedGraph final : public AgentGraph {
 public:
  ScriptedGraph(Clock& clock, std::vector<Step> steps, Json metadata = Json::object())
      : clock_(clock), steps_(std::move(steps)), metadata_(std::move(metadata)) {}
  Json metadata() const override { return metadata_; }
  void attach(std::shared_ptr<graph::Checkpointer> cp, const Json&, const Json&) override { cp_ = cp; }
  // Defined in runtime_test_support.cpp: a coroutine defined in a header gets a compiler-made
  // frame type in every file that includes it, and link-time checks see those as two definitions.
  asio::awaitable<linvo::base::Result<void>> astream(Json, Json config, std::vector<std::string> modes, bool,
                                                     std::shared_ptr<RunRuntime> runtime, Sink sink) override;
  Json seen_config;
  std::vector<std::string> seen_modes;

 private:
  Clock& clock_;
  std::vector<Step> steps_;
  Json metadata_;
  std::shared_ptr<graph::Checkpointer> cp_;
};

// Runs ready handlers until none are left.
inline void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// Spawns `a` and settles the loop; the result is set when the coroutine finished. Defined, like
// the graph's pass, in runtime_test_support.cpp, for the result types the tests await.
template <class T>
std::shared_ptr<std::optional<T>> spawn(asio::io_context& io, asio::awaitable<T> a);

inline std::shared_ptr<bool> spawn_void(asio::io_context& io, asio::awaitable<void> a) {
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, std::move(a), [done](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    *done = true;
  });
  settle(io);
  return done;
}

}  // namespace kestrum::runtime::testing
