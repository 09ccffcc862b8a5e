// Translation job overhead: 10k segments in batches of 20 through the whole batch loop (term hits,
// prompt building, run-log entry, reply parsing, ledger, events) against an engine that answers
// at once with a translation of every segment. The counter "ms_per_batch" is the time spent
// outside the engine, per batch.
//
// The run log is written under $LINVO_BENCH_DIR (default: the system temp folder), removed after.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "desktop/src/jobs/translate_job.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/shell/runtime.hpp"

using namespace linvo::app;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSegments = 10000;
constexpr std::size_t kBatch = 20;

// Answers each batch with "T:" + src for every segment of its prompt's batch list.
class InstantEngine final : public jobs::BatchEngine {
 public:
  jobs::EngineKind kind() const override { return jobs::EngineKind::api; }
  runlog::ModelCallEngine log_engine() const override { return runlog::ModelCallEngine::api("anthropic", "bench", 16000); }
  // Time inside call(), which the benchmark subtracts from the job's time.
  explicit InstantEngine(std::shared_ptr<double> spent_ms) : spent_ms_(std::move(spent_ms)) {}

  jobs::EngineOutcome call(const jobs::EngineRequest& r) override {
    const auto start = std::chrono::steady_clock::now();
    const std::string lead = "返回以 mid 为键的译文 JSON:\n";
    nlohmann::json reply = nlohmann::json::object();
    for (const auto& item : nlohmann::json::parse(r.user.substr(r.user.rfind(lead) + lead.size())))
      reply[item["mid"].get<std::string>()] = "T:" + item["src"].get<std::string>();
    jobs::EngineOutcome out{llm::ProviderReply{reply.dump(), "", llm::MetaJson{"end_turn", "", 200}}, std::nullopt};
    *spent_ms_ += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return out;
  }

 private:
  std::shared_ptr<double> spent_ms_;
};

std::vector<records::Seg> segments() {
  std::vector<records::Seg> out;
  for (std::size_t i = 0; i < kSegments; ++i) {
    std::string src = "本发明涉及一种电池正极材料，所述第一电极包括至少一个集流体，编号 " + std::to_string(i) + "。";
    out.push_back(records::Seg{std::to_string(i + 1), src, src});
  }
  return out;
}

std::vector<records::Term> terms() {
  std::vector<records::Term> out;
  for (int i = 0; i < 200; ++i) {
    records::Term t;
    t.source = "术语" + std::to_string(i);
    t.target = "term " + std::to_string(i);
    out.push_back(t);
  }
  records::Term hit;
  hit.source = "正极材料";
  hit.target = "cathode material";
  out.push_back(hit);
  return out;
}

void BM_TranslateJobOverhead(benchmark::State& state) {
  const char* env = std::getenv("LINVO_BENCH_DIR");
  const fs::path dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / ("linvo-jobs-" + linvo::base::random_hex(6));
  fs::create_directories(dir);
  shell::AsyncRuntime runtime(2, 2);
  runlog::RunLogStore runlog = runlog::RunLogStore::start(dir / "run-logs.jsonl", runtime);
  jobs::JobServices services{std::make_shared<llm::JobRegistry>(), runlog, (dir / "tm.sqlite").string(),
                       [](std::string_view, const nlohmann::json&) {}};
  const auto segs = segments();
  const auto termbase = terms();
  double outside_ms = 0;
  for (auto _ : state) {
    jobs::TranslateJobInput in;
    in.jobId = "bench";
    in.segs = segs;
    in.sourceLang = "zh";
    in.targetLang = "en";
    in.batchSize = kBatch;
    in.terms = termbase;
    auto engine_ms = std::make_shared<double>(0);
    const auto start = std::chrono::steady_clock::now();
    auto job = jobs::translate_job_start(std::move(in), services);
    auto r = jobs::translate_job_run(std::move(job), services, [engine_ms](const linvo::platform::AbortSignal*) {
      return linvo::base::Result<std::unique_ptr<jobs::BatchEngine>>(std::make_unique<InstantEngine>(engine_ms));
    });
    outside_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() - *engine_ms;
    if (!r || r->result.size() != kSegments) state.SkipWithError("the job did not translate every segment");
    benchmark::DoNotOptimize(r);
  }
  const double batches = static_cast<double>(kSegments / kBatch);
  state.counters["ms_per_batch"] = outside_ms / (batches * static_cast<double>(state.iterations()));
  runlog.close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_TranslateJobOverhead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
