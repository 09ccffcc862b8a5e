// Frames per second through the stream bridge and the SSE consumer (1 and 20 concurrent
// streams of one run), the checkpoint-history route over a thread of 1000 checkpoints, and the
// reconciler's page of it over a long conversation in the saver's file, and the scan of a stored
// checkpoint's text that tells the saver's own writing from others.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/random.hpp"
#include "bench/agent_walk_turn.hpp"

#include "platform/block_on.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/gateway/services/sse.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"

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

// The page the desktop's reconciler reads after a turn (the newest 4 checkpoints, each the whole
// conversation) from the sidecar's saver file, after `turns` turns of six checkpoints each (the
// translator's message, two tool calls with their results, the answer), as a conversation of the
// agent stores them. Road 0 parses each checkpoint and writes its row again; road 1 is the route,
// which passes each stored text on. Counters: the reply's bytes.
// One saver file per conversation length, written once for every road and removed at exit.
class Conversations {
 public:
  ~Conversations() {
    savers_.clear();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<kestrum::graph::SqliteSaver> of(int turns) {
    if (auto it = savers_.find(turns); it != savers_.end()) return it->second;
    if (dir_.empty()) {
      dir_ = std::filesystem::temp_directory_path() / ("bench-history-" + linvo::base::random_hex(6));
      std::filesystem::create_directories(dir_);
    }
    const std::string path = (dir_ / ("turns-" + std::to_string(turns) + ".db")).string();
    auto saver = std::make_shared<kestrum::graph::SqliteSaver>(*kestrum::graph::SqliteSaver::open(path));
    json config = kestrum::graph::checkpoint_config("t");
    json messages = json::array();
    for (int turn = 1; turn <= turns; ++turn) {
      for (auto& msg : linvo::bench::walk_turn_messages(turn)) {
        messages.push_back(std::move(msg));
        json cp = kestrum::graph::empty_checkpoint();
        cp["channel_values"] = json{{"messages", messages}, {"title", "两百轮"}, {"todos", json::array()}};
        config = *saver->put(config, cp, json{{"step", static_cast<int>(messages.size())}, {"source", "loop"}}, json::object());
      }
    }
    return savers_[turns] = saver;
  }

 private:
  std::filesystem::path dir_;
  std::map<int, std::shared_ptr<kestrum::graph::SqliteSaver>> savers_;
};
Conversations conversations;

// The page the desktop's reconciler reads after a turn (the newest 4 checkpoints, each the whole
// conversation) from the sidecar's saver file, after `turns` turns of six checkpoints each (the
// translator's message, two tool calls with their results, the answer), as the agent stores a
// conversation. Road 0 parses each checkpoint and writes its row again; road 1 is the route, which
// passes each stored text on where it is the text the row would be written with, reading a page
// whose texts it has not checked (its memo of the checks emptied before each read); road 2 is the
// route reading the same page again, as the reconciler does several times a turn. Counter: the
// reply's bytes, the same on every road.
void BM_CheckpointHistoryPage(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  const int road = static_cast<int>(state.range(1));
  auto saver = conversations.of(turns);
  sv::testing::LoopThread loop;
  sv::RuntimeAccess access;
  access.executor = [&]() -> std::optional<boost::asio::any_io_executor> { return loop.executor(); };
  access.checkpointer = [&]() -> linvo::base::Result<kestrum::graph::Checkpointer*> { return saver.get(); };
  auto handler = kestrum::gateway::routers::checkpoint_history_handler(access);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (road == 1) {
      state.PauseTiming();
      kestrum::gateway::routers::TEST_forget_history_checks();
      state.ResumeTiming();
    }
    if (road != 0) {
      kestrum::gateway::http::Request req;
      req.path_params["thread_id"] = "t";
      req.query = "limit=4";
      auto res = linvo::platform::block_on(handler(req));
      bytes = res.body.size();
      benchmark::DoNotOptimize(res.body);
    } else {
      auto listed = saver->list(kestrum::graph::checkpoint_config("t"), {std::nullopt, 4});
      std::string body = kestrum::gateway::routers::checkpoint_history_text(*listed);
      bytes = body.size();
      benchmark::DoNotOptimize(body);
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CheckpointHistoryPage)->ArgsProduct({{25, 50, 100}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// One checkpoint of a long conversation (about 150 KB) as the saver stores it: road 0 asks whether
// the whole text is the writer's own (as a pending write's value is checked), road 1 takes its
// members and those of its channel values in the same pass (as the history route does).
void BM_StoredTextScan(benchmark::State& state) {
  static const std::string text = [] {
    const std::string zh = "请把第三段的术语统一为“权利要求书”，并检查译文中的数字与原文一致。";
    const std::string en = "Checked the claims: \"the fastening member\" is used consistently.\n";
    json messages = json::array();
    for (int m = 0; m < 120; ++m) {
      std::string content;
      for (int k = 0; k < 8; ++k) content += (k + m) % 2 ? zh : en;
      json msg = {{"type", m % 2 ? "ai" : "human"}, {"id", "msg-" + std::to_string(m)}, {"content", content}};
      if (m % 2) {
        msg["tool_calls"] = json::array({{{"name", "write_file"}, {"args", json{{"path", "docs/" + std::to_string(m)}, {"content", zh + en}}.dump()}}});
        msg["usage_metadata"] = {{"input_tokens", 12000 + m}, {"output_tokens", 300 + m}, {"total_tokens", 12300 + 2 * m}};
        msg["response_metadata"] = {{"model_name", "m"}, {"temperature", 0.2}};
      }
      messages.push_back(std::move(msg));
    }
    json cp = kestrum::graph::empty_checkpoint();
    cp["channel_values"] = json{{"messages", std::move(messages)}, {"todos", json::array()}, {"goal", "翻译第三段"}};
    cp["channel_versions"] = json{{"messages", 241}, {"todos", 3}, {"goal", 1}};
    return kestrum::graph::stored_value_text(cp);
  }();
  std::vector<kestrum::graph::StoredMember> inner;
  for (auto _ : state) {
    const bool own = state.range(0) == 0 ? kestrum::graph::is_stored_value_text(text)
                                         : kestrum::graph::stored_object_members(text, "channel_values", inner).has_value();
    if (!own) state.SkipWithError("the text is not the writer's own");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_kb"] = static_cast<double>(text.size()) / 1000;
}
BENCHMARK(BM_StoredTextScan)->Arg(0)->Arg(1);

}  // namespace
