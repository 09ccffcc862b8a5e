// Commit plan canonicalisation at the size of a large draft: a plan of 5,000 items, each with the
// texts a real plan carries (64-digit hashes, a library id, an item key with non-ASCII text).
// - the plan hash: writing the body, canonicalising it and hashing the canonical text;
// - canonicalising the stored text again (what a load followed by a re-hash costs);
// - reading the stored text back with the strict body reader.
#include <benchmark/benchmark.h>

#include <string>

#include "base/canonical_json.hpp"
#include "base/hash.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace store = linvo::app::agent::store;

namespace {

store::CommitPlanBody big_plan() {
  store::CommitPlanBody b;
  b.draft_id = "0123456789abcdef0123456789abcdef";
  b.draft_revision = 12;
  b.draft_snapshot_hash = linvo::base::sha256_hex("snapshot");
  b.input_set_hash = linvo::base::sha256_hex("inputs");
  b.target_db_uuid = "termbases";
  const std::string token = linvo::base::sha256_hex("library");
  for (int i = 0; i < 5000; ++i)
    b.items.push_back({"术语-" + std::to_string(i), linvo::base::sha256_hex(std::to_string(i)), "patent_tb", "term", token});
  return b;
}

void BM_PlanHash5000Items(benchmark::State& state) {
  const auto body = big_plan();
  for (auto _ : state) {
    auto h = store::commit_plan_hash(body);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_PlanHash5000Items)->Unit(benchmark::kMillisecond);

void BM_CanonicalizeStored5000Items(benchmark::State& state) {
  const std::string text = store::commit_plan_hash(big_plan())->first;
  for (auto _ : state) {
    auto c = linvo::base::canonical_json_text(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CanonicalizeStored5000Items)->Unit(benchmark::kMillisecond);

void BM_ReadStoredBody5000Items(benchmark::State& state) {
  const std::string text = store::commit_plan_hash(big_plan())->first;
  for (auto _ : state) {
    auto b = store::commit_plan_body_read(text);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ReadStoredBody5000Items)->Unit(benchmark::kMillisecond);

}  // namespace
