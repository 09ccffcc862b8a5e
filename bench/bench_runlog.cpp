// Run-log benchmarks: appending 100k model-call entries (one line each, a compaction every 64
// appends once past 500 entries), the same through the store task from 8 producer threads,
// loading a 50 MiB file (about 2,500 large entries) at start, and keeping a whole document's
// check entry in memory once its line is written (and reading it back).
//
// Files are written under $LINVO_BENCH_DIR (default: the system temp folder) and removed after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "desktop/src/mechanical/check_command.hpp"
#include "desktop/src/runlog/file.hpp"
#include "desktop/src/runlog/kept_entry.hpp"
#include "desktop/src/runlog/redaction.hpp"
#include "desktop/src/runlog/model_call_log.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "engine/src/extract.hpp"
#include "engine/tests/generated_document.hpp"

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

// The entry of a whole check of the generated 100k document, as the store keeps it (redacted),
// and its line.
struct WholeCheckEntry {
  runlog::RunLogEntry entry;
  std::string line;
};

const WholeCheckEntry& whole_check_entry() {
  static const WholeCheckEntry made = [] {
    const std::string doc = linvo::engine::test_support::make_document(100000);
    mechanical::MechanicalCheckArgs args;
    args.sourceLang = "zh-CN";
    args.targetLang = "en-US";
    for (const auto& s : linvo::engine::extract_segment_views(doc))
      args.segs.push_back({std::string(s.mid), std::string(s.src), std::string(s.tgt)});
    auto prepared = runlog::runlog_prepare_for_output(mechanical::run_mechanical_check_logged(args).entry, false);
    WholeCheckEntry out{std::move(prepared.value()), {}};
    out.line = runlog::runlog_entry_compact(out.entry);
    return out;
  }();
  return made;
}

// What the store adds to an append of such an entry once its line is written: range(0) 1 = kept
// compressed beside its summary; 0 = kept as its record (the former road: nothing but a move).
void BM_KeepAWholeCheckEntry(benchmark::State& state) {
  const WholeCheckEntry& w = whole_check_entry();
  const runlog::PackSizes was =
      runlog::TEST_set_pack_sizes({state.range(0) ? 1 : std::numeric_limits<std::size_t>::max(), 0});
  bool packed = false;
  for (auto _ : state) {
    state.PauseTiming();
    runlog::RunLogEntry copy = w.entry;
    state.ResumeTiming();
    runlog::KeptEntry kept = runlog::KeptEntry::keep(copy, w.line);
    state.PauseTiming();
    packed = kept.packed();
    {
      // The entry and the record it left (kept compressed) are freed outside the clock.
      runlog::KeptEntry gone = std::move(kept);
      runlog::RunLogEntry left = std::move(copy);
    }
    state.ResumeTiming();
  }
  runlog::TEST_set_pack_sizes(was);
  state.SetLabel(packed ? "compressed" : "record");
  state.counters["line_MB"] = static_cast<double>(w.line.size()) / 1e6;
}
BENCHMARK(BM_KeepAWholeCheckEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The store's whole append of such an entry (redaction, line, the write to a fresh log, and the
// keeping; a record kept compressed is freed after the clock, as the store frees it on a task of
// its own): range(0) 1 = kept compressed; 2 = the same with the record freed in place; 0 = kept
// as its record, the former road.
void BM_AppendAWholeCheckEntry(benchmark::State& state) {
  const WholeCheckEntry& w = whole_check_entry();
  const runlog::PackSizes was =
      runlog::TEST_set_pack_sizes({state.range(0) ? 1 : std::numeric_limits<std::size_t>::max(), 0});
  const fs::path dir = bench_dir();
  for (auto _ : state) {
    state.PauseTiming();
    runlog::RunLogStoreState s = runlog::runlog_load(dir / "run-logs.jsonl");
    // As the store does, a record kept compressed is freed elsewhere: here after the clock.
    std::vector<runlog::RunLogEntry> let_go;
    if (state.range(0) != 2) s.let_go = [&let_go](runlog::RunLogEntry e, std::uint64_t) { let_go.push_back(std::move(e)); };
    runlog::RunLogEntry copy = w.entry;
    state.ResumeTiming();
    runlog::runlog_apply_append(s, std::move(copy), 0);
    state.PauseTiming();
    s = runlog::RunLogStoreState{};
    let_go.clear();
    fs::remove(dir / "run-logs.jsonl");
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  runlog::TEST_set_pack_sizes(was);
  state.SetLabel(state.range(0) == 0 ? "record" : state.range(0) == 1 ? "compressed" : "compressed, record freed in place");
}
BENCHMARK(BM_AppendAWholeCheckEntry)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// A detail or an export of such an entry kept compressed: range(0) 0 = the line given back,
// 1 = the record read from it.
void BM_ReadBackAWholeCheckEntry(benchmark::State& state) {
  const WholeCheckEntry& w = whole_check_entry();
  runlog::RunLogEntry copy = w.entry;
  const runlog::KeptEntry kept = runlog::KeptEntry::keep(copy, w.line);
  for (auto _ : state) {
    if (state.range(0)) {
      auto e = kept.entry();
      benchmark::DoNotOptimize(e);
    } else {
      auto line = kept.line();
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetLabel(state.range(0) ? "record" : "line");
}
BENCHMARK(BM_ReadBackAWholeCheckEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();


}  // namespace
