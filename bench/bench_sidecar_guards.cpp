// The guard middlewares' cost: one model call through every model-call wrapper of the lead chain
// over a long conversation, and typed previews of 1 MB outputs.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_output_synopsis.hpp"
#include "sidecar/kestrum/graph/message.hpp"

namespace {

using kestrum::graph::Json;
namespace graph = kestrum::graph;
namespace asio = boost::asio;

// Builds large inputs once, outside the timed loops, and runs the guard code over them again and
// again. The chain benchmark folds the middlewares into one nested handler around a stub model and
// sends it a copy of the same conversation each time. The preview benchmark takes a generator
// function, so one body serves JSON, CSV and plain text.
Json conversation() {
  Json msgs = Json::array();
  const std::string big(12 * 1024, 'r');
  int results = 0;
  // Each of the first 30 rounds adds four messages: question, tool call, tool result and answer.
  // 30 * 4 = 120, so the loop ends just as the cap on results is reached, with 30 * 12 KiB = 360
  // KiB of tool output.
  for (int i = 0; msgs.size() < 120; ++i) {
    msgs.push_back(graph::make_message("human", "question " + std::to_string(i) + " <think>x</think>", "h" + std::to_string(i)));
    if (results < 30) {
      Json ai = graph::make_message("ai", "", "a" + std::to_string(i));
      ai["tool_calls"] = Json::array({Json{{"name", "bash"}, {"args", {{"command", "ls"}}}, {"id", "c" + std::to_string(i)}}});
      msgs.push_back(ai);
      msgs.push_back(graph::tool_message(big, "c" + std::to_string(i), "bash"));
      ++results;
    }
    msgs.push_back(graph::make_message("ai", "answer " + std::to_string(i), "b" + std::to_string(i)));
  }
  return msgs;
}

void BM_ModelCallThroughTheChain(benchmark::State& state) {
  kestrum::agents::ChainRequest q;
  q.model_name = "m";
  q.app_config = std::make_shared<kestrum::config::AppConfig>();
  auto chain = kestrum::agents::build_middlewares(q);
  if (!chain.ok()) {
    state.SkipWithError(chain.error().c_str());
    return;
  }
  const Json messages = conversation();
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  graph::ModelHandler handler = [](graph::ModelRequest r) -> graph::Task<graph::ModelResponse> {
    graph::ModelResponse out;
    out.messages.push_back(graph::make_message("ai", std::to_string(r.messages.size()), "x"));
    co_return out;
  };
  // Wrapping from the last to the first leaves the first middleware outermost: A, B, C become
  // A(B(C(model))).
  for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
    auto mw = *it;
    if (!(mw->hooks() & graph::kWrapModelCall)) continue;
    // inner takes a copy of the handler built so far; a reference would make the new handler call
    // itself.
    handler = [mw, inner = handler](graph::ModelRequest r) { return mw->wrap_model_call(std::move(r), inner); };
  }
  for (auto _ : state) {
    // A context that has run out of work stays stopped until restarted, so each iteration makes a
    // new one. run returns only when the coroutine is done, which keeps its references to r and
    // handler valid.
    asio::io_context io;
    graph::ModelRequest r;
    r.messages = messages;
    r.system_prompt = "You help.";
    r.runtime = &scope;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { benchmark::DoNotOptimize(co_await handler(r)); }, asio::detached);
    io.run();
  }
}
BENCHMARK(BM_ModelCallThroughTheChain)->Unit(benchmark::kMillisecond);

std::string make_json() {
  std::string s = "[";
  for (int i = 0; s.size() < 1000000; ++i)
    s += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) + R"(,"name":"item )" + std::to_string(i) +
         R"(","tags":["a","b"],"score":)" + std::to_string(i % 100) + ".5}";
  return s + "]";
}
// The quoted comment holds a comma, so splitting on commas alone would find five fields under a
// header of four.
std::string make_csv() {
  std::string s = "id,name,score,comment\n";
  for (int i = 0; s.size() < 1000000; ++i) s += std::to_string(i) + ",name" + std::to_string(i) + ",1.5,\"a, quoted\"\n";
  return s;
}
std::string make_text() {
  std::string s;
  // A heading comes at 0, 40, 80 and so on, with 39 plain lines between.
  for (int i = 0; s.size() < 1000000; ++i)
    s += i % 40 == 0 ? "# Section " + std::to_string(i) + "\n" : "Plain words of a long report line number " + std::to_string(i) + ".\n";
  return s;
}

void BM_Synopsis(benchmark::State& state, std::string (*make)()) {
  const std::string text = make();
  for (auto _ : state)
    benchmark::DoNotOptimize(kestrum::agents::middlewares::render_tool_output_preview(text, "bash", "/mnt/x", 2000, 1000));
}
BENCHMARK_CAPTURE(BM_Synopsis, json_1mb, make_json)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Synopsis, csv_1mb, make_csv)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Synopsis, text_1mb, make_text)->Unit(benchmark::kMillisecond);

}  // namespace
