// Frames per second through the stream bridge and the SSE consumer (1 and 20 concurrent
// streams of one run), and the checkpoint-history route over a thread of 1000 checkpoints.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/block_on.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/gateway/services/sse.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"

namespace {

namespace rt = kestrum::runtime;
namespace sv = kestrum::gateway::services;
using nlohmann::json;

class CountingSink final : public kestrum::gateway::http::StreamSink {
 public:
  boost::asio::awaitable<bool> write(std::string_view chunk) override {
    ++frames;
    bytes += chunk.size();
    co_return true;
  }
  std::size_t frames = 0, bytes = 0;
};

void BM_SseFrames(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  constexpr int kEvents = 2000;
  rt::ManualClock clock;
  sv::testing::LoopThread loop;
  std::unique_ptr<rt::MemoryStreamBridge> bridge;
  std::unique_ptr<rt::RunManager> manager;
  loop.run([&] {
    bridge = std::make_unique<rt::MemoryStreamBridge>(loop.executor(), clock, kEvents + 16);
    manager = std::make_unique<rt::RunManager>(loop.executor(), clock, nullptr);
  });
  const json chunk = {{"messages", json::array({json{{"type", "ai"}, {"content", "译文片段：权利要求 1 所述的装置"}}})}};
  std::size_t frames = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rec = std::make_shared<rt::RunRecord>();
    rec->run_id = "run-" + std::to_string(round++);
    rec->thread_id = "t";
    rec->status = rt::RunStatus::running;
    rec->on_disconnect = "continue";
    state.ResumeTiming();
    std::vector<std::thread> consumers;
    std::vector<CountingSink> sinks(static_cast<std::size_t>(streams));
    for (int i = 0; i < streams; ++i)
      consumers.emplace_back([&, i] {
        // Each stream drained on a loop of its own thread, as a server connection drains it.
        boost::asio::io_context io;
        auto producer = sv::sse_consumer(sv::SseSource{loop.executor(), bridge.get(), manager.get(), rec, std::nullopt, 15.0});
        boost::asio::co_spawn(io, producer(sinks[static_cast<std::size_t>(i)]), boost::asio::detached);
        io.run();
      });
    loop.run([&] {
      for (int e = 0; e < kEvents; ++e) bridge->publish(rec->run_id, "values", chunk);
      bridge->publish_end(rec->run_id);
    });
    for (auto& t : consumers) t.join();
    for (auto& s : sinks) frames += s.frames;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  loop.run([&] {
    manager.reset();
    bridge.reset();
  });
}
BENCHMARK(BM_SseFrames)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CheckpointHistory(benchmark::State& state) {
  sv::testing::LoopThread loop;
  auto saver = std::make_shared<kestrum::graph::MemorySaver>();
  json config = kestrum::graph::checkpoint_config("t");
  json messages = json::array();
  for (int i = 0; i < 1000; ++i) {
    messages.push_back(json{{"type", i % 2 ? "ai" : "human"}, {"content", "第 " + std::to_string(i) + " 段"}, {"id", std::to_string(i)}});
    json cp = kestrum::graph::empty_checkpoint();
    cp["channel_values"] = json{{"messages", json::array({messages.back()})}, {"todos", json::array()}};
    config = *saver->put(config, cp, json{{"step", i}}, json::object());
    if (i % 50 == 0)
      (void)saver->put_writes(config, {{"task", "__interrupt__", json::array({json{{"id", "i" + std::to_string(i)}, {"value", i}}})}},
                              "task");
  }
  sv::RuntimeAccess access;
  access.executor = [&]() -> std::optional<boost::asio::any_io_executor> { return loop.executor(); };
  access.checkpointer = [&]() -> linvo::base::Result<kestrum::graph::Checkpointer*> { return saver.get(); };
  auto handler = kestrum::gateway::routers::checkpoint_history_handler(access);
  for (auto _ : state) {
    kestrum::gateway::http::Request req;
    req.path_params["thread_id"] = "t";
    auto res = linvo::platform::block_on(handler(req));
    benchmark::DoNotOptimize(res.body);
  }
}
BENCHMARK(BM_CheckpointHistory)->Unit(benchmark::kMillisecond);

}  // namespace
