// Prompt building and reply reading at job sizes: term hits of a 20-segment batch against a
// 50,000-term termbase, and narrowing a 64 KB reply with 2,000 objects and a broken tail.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "desktop/src/mechanical/term_hits.hpp"
#include "desktop/src/prompts/translate_prompt.hpp"
#include "base/json_narrow.hpp"
#include "desktop/src/replies/review_reply.hpp"

namespace {

using namespace linvo::app;

// Multiplying by 7919 modulo the prime 1000003 scatters the numbers without a repeat for n up to
// 1000003: i = 126 gives term997794, and i = 127 wraps round to term5710.
std::vector<records::Term> termbase(std::size_t n) {
  std::vector<records::Term> terms(n);
  for (std::size_t i = 0; i < n; ++i) {
    terms[i].source = "term" + std::to_string(i * 7919 % 1000003);
    terms[i].target = "译" + std::to_string(i);
    terms[i].forms = {terms[i].source + "s"};
  }
  return terms;
}

std::vector<std::string> batch_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    std::string t;
    // The formula of termbase() with index i * 40 + w, so text 1 carries the sources of terms 40
    // to 79. Twenty texts reach index 799, so a termbase needs at least 800 terms to hold them
    // all.
    for (int w = 0; w < 40; ++w) t += "word" + std::to_string(w) + " term" + std::to_string((i * 40 + w) * 7919 % 1000003) + " ";
    texts.push_back(std::move(t));
  }
  return texts;
}

void BM_TermHitsIndexBuiltOnce(benchmark::State& state) {
  const auto terms = termbase(50000);
  const auto texts = batch_texts(20);
  // Built outside the loop, so the timing covers the lookups alone.
  mechanical::TermHitIndex index(terms, "English");
  for (auto _ : state) benchmark::DoNotOptimize(prompts::segment_term_hits(texts, index));
}
BENCHMARK(BM_TermHitsIndexBuiltOnce)->Unit(benchmark::kMillisecond);

void BM_TermHitsPerBatch(benchmark::State& state) {
  const auto terms = termbase(static_cast<std::size_t>(state.range(0)));
  const auto texts = batch_texts(20);
  // Takes the terms themselves, so whatever the call prepares from them is timed with each batch.
  for (auto _ : state) benchmark::DoNotOptimize(prompts::segment_term_hits(texts, terms, "English"));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TermHitsPerBatch)->Arg(5000)->Arg(50000)->Complexity()->Unit(benchmark::kMillisecond);

std::string broken_reply(int objects) {
  std::string r = "以下是发现:\n```json\n";
  for (int i = 0; i < objects; ++i) {
    // The braces of {x} sit inside a string, where they must not count as object boundaries.
    r += R"({"mid":"m)" + std::to_string(i % 20) + R"(","severity":"warning","suggestion":"改 {x}"})" "\n";
  }
  r += "```\n{\"mid\":\"m1\",\"severity\":\"error\",\"suggestion\":\"cut";  // broken tail
  return r;
}

void BM_FragmentsOfBrokenReply(benchmark::State& state) {
  const std::string reply = broken_reply(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(linvo::base::balanced_object_fragments(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  state.SetComplexityN(static_cast<std::int64_t>(reply.size()));
}
BENCHMARK(BM_FragmentsOfBrokenReply)->Arg(200)->Arg(2000)->Complexity();

// No brace here closes. A scan restarting at each one would take about n * n / 2 steps, over two
// billion at 64 KiB; from 8 to 64 KiB, linear time grows eightfold and quadratic time 64-fold.
void BM_FragmentsOfUnclosedBraces(benchmark::State& state) {
  const std::string reply(static_cast<std::size_t>(state.range(0)), '{');
  for (auto _ : state) benchmark::DoNotOptimize(linvo::base::balanced_object_fragments(reply));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FragmentsOfUnclosedBraces)->Arg(8 << 10)->Arg(64 << 10)->Complexity();

void BM_ReviewReplyParse(benchmark::State& state) {
  const std::string reply = broken_reply(2000);
  std::vector<records::ReviewSeg> batch;
  // The same m0 to m19 that broken_reply() cycles through, so each complete object names a segment
  // of this batch, 100 objects to each.
  for (int i = 0; i < 20; ++i) batch.push_back({"m" + std::to_string(i), "src", "tgt", "tgt"});
  for (auto _ : state) benchmark::DoNotOptimize(replies::review_reply_parse(reply, batch));
}
BENCHMARK(BM_ReviewReplyParse)->Unit(benchmark::kMillisecond);

}  // namespace
