// Run-log benchmarks: appending 100k model-call entries (one line each, a compaction every 64
// appends once past 500 entries), the same through the store task from 8 producer threads, and
// loading a 50 MiB file (about 2,500 large entries) at start.
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "desktop/src/runlog/file.hpp"
#include "desktop/src/runlog/model_call_log.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/runtime.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;

namespace {

fs::path bench_dir() {
  const char* env = std::getenv("LINVO_BENCH_DIR");
  fs::path dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-runlog-" + linvo::base::random_hex(6));
  fs::create_directories(dir);
  return dir;
}

const std::vector<std::string> kPhrases = {"本发明", "涉及", "一种", "电池", "正极材料", "所述", "第一电极",
                                           "其特征在于", "包括", "至少一个", "the battery", "a first electrode",
                                           "wherein", "comprising", "，", "。", "\"mid\": \"12\"", "1.50 mm"};

std::string text_of(std::mt19937& rng, std::size_t bytes) {
  std::uniform_int_distribution<std::size_t> pick(0, kPhrases.size() - 1);
  std::string s;
  while (s.size() < bytes) s += kPhrases[pick(rng)];
  return s;
}

// A translation batch call: a 1.5 KB system prompt, a 3 KB user prompt, a 3 KB reply.
runlog::ModelCall batch_call(std::mt19937& rng, std::size_t scale = 1) {
  runlog::ModelCall c;
  c.run_id = "batch-1";
  c.kind = "translate";
  c.label = "batch 1";
  c.system_prompt = text_of(rng, 1500 * scale);
  c.user_prompt = text_of(rng, 3000 * scale);
  c.engine = runlog::ModelCallEngine::api("anthropic", "model", 8000);
  c.outcome = runlog::ModelCallReply{text_of(rng, 3000 * scale), text_of(rng, 500 * scale), "end_turn", "", 200};
  c.duration_ms = 1200;
  return c;
}

std::vector<runlog::RunLogEntry> sample_entries(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<runlog::RunLogEntry> calls;
  for (int i = 0; i < 64; ++i) calls.push_back(runlog::model_call_entry(batch_call(rng)));
  return calls;
}

void BM_Append100k(benchmark::State& state) {
  const std::vector<runlog::RunLogEntry> calls = sample_entries(7);
  for (auto _ : state) {
    fs::path dir = bench_dir();
    runlog::RunLogStoreState s = runlog::runlog_load(dir / "run-logs.jsonl");
    for (int i = 0; i < 100000; ++i) runlog::runlog_apply_append(s, calls[i % calls.size()], 0);
    benchmark::DoNotOptimize(s.entries.size());
    state.counters["failures"] = static_cast<double>(s.write_failures);
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Append100k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_StoreAppend100kFrom8Producers(benchmark::State& state) {
  const std::vector<runlog::RunLogEntry> calls = sample_entries(8);
  for (auto _ : state) {
    fs::path dir = bench_dir();
    {
      shell::AsyncRuntime runtime(4, 2);
      runlog::RunLogStore store = runlog::RunLogStore::start(dir / "run-logs.jsonl", runtime);
      std::vector<std::thread> producers;
      for (int p = 0; p < 8; ++p)
        producers.emplace_back([&, p] {
          for (int i = 0; i < 12500; ++i) runlog::runlog_append(store, calls[(p + i) % calls.size()], 0);
        });
      for (auto& t : producers) t.join();
      benchmark::DoNotOptimize(runlog::runlog_current_generation_wait(store));
    }
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_StoreAppend100kFrom8Producers)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Load50MiB(benchmark::State& state) {
  fs::path dir = bench_dir();
  fs::path log = dir / "run-logs.jsonl";
  {
    std::mt19937 rng(9);
    std::string text;
    while (text.size() < 50ull * 1024 * 1024) text += runlog::runlog_entry_compact(runlog::model_call_entry(batch_call(rng, 3))) + "\n";
    FILE* f = std::fopen(log.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  for (auto _ : state) {
    runlog::RunLogStoreState s = runlog::runlog_load(log);
    benchmark::DoNotOptimize(s.entries.size());
    state.counters["entries"] = static_cast<double>(s.entries.size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(log)));
  fs::remove_all(dir);
}
BENCHMARK(BM_Load50MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
