// Section detection, number checks and style-reference selection on document-sized inputs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/src/numcheck.hpp"
#include "engine/src/sections.hpp"

using namespace linvo::engine;

namespace {

// Shared by the document and the number pairs. It divides evenly by 4, so the claims heading falls
// exactly at index 7500 and each number pair is repeated 2500 times.
constexpr std::size_t kSegments = 10000;

// document() picks from this with a literal rng() % 5, so the modulus has to change with the
// number of entries.
const char* const kSpecTexts[] = {
    "本发明涉及一种半导体器件及其制造方法，特别是涉及一种具有高介电常数栅极绝缘层的晶体管。",
    "如图3所示，衬底10的厚度为0.5mm至1.2mm，优选为0.8mm，温度保持在25℃。",
    "The substrate has a thickness of 1,250 nm and is annealed at 450 °C for 30 min.",
    "In some embodiments, the controller 120 samples the signal at 2.4 GHz every 5 ms.",
    "实施例2：将二〇二〇年制备的样品在百分之五十的湿度下放置三十六小时。",
};
const char* const kClaimTexts[] = {
    "1. 一种半导体器件，其特征在于，包括衬底和设置在所述衬底上的栅极。",
    "2. 如权利要求1所述的半导体器件，其中所述栅极的厚度为5nm至20nm。",
    "3. The device of claim 2, wherein the gate comprises a metal layer of 3-5 nm.",
    "4. The device according to claim 1, wherein said layer is doped at 1e18 cm-3.",
};

// Builds a description heading at index 0, description sentences up to index 7499, a claims
// heading at 7500 and claim sentences after it. Ids are index + 1, so the claims heading has id
// "7501".
std::vector<SectionSeg> document() {
  std::vector<SectionSeg> segs;
  segs.reserve(kSegments);
  // The fixed seed gives every call the same document, so the section benchmarks differ only in
  // headings or pattern, not in text.
  std::mt19937 rng(7);
  segs.push_back({"1", "说明书"});
  for (std::size_t i = 1; i < kSegments; ++i) {
    std::string src;
    if (i == kSegments * 3 / 4) src = "权利要求书";
    else if (i > kSegments * 3 / 4) src = kClaimTexts[rng() % 4];
    else src = kSpecTexts[rng() % 5];
    segs.push_back({std::to_string(i + 1), std::move(src)});
  }
  return segs;
}

void BM_SectionsBuiltin(benchmark::State& state) {
  const auto segs = document();
  // The document is built before the loop and stays untimed; freeing the returned result is part
  // of each iteration.
  for (auto _ : state) benchmark::DoNotOptimize(sections_classify(segs, std::nullopt));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segs.size()));
}
BENCHMARK(BM_SectionsBuiltin)->Unit(benchmark::kMillisecond);

void BM_SectionsNoHeadings(benchmark::State& state) {
  // Without headings every segment goes through the chain scan.
  auto segs = document();
  // These two indices must match where document() puts its headings; otherwise a heading survives
  // and a claim or description sentence is overwritten.
  segs[0].src = "Intro";
  segs[kSegments * 3 / 4].src = "Intro";
  for (auto _ : state) benchmark::DoNotOptimize(sections_classify(segs, std::nullopt));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segs.size()));
}
BENCHMARK(BM_SectionsNoHeadings)->Unit(benchmark::kMillisecond);

void BM_SectionsCustom(benchmark::State& state) {
  const auto segs = document();
  // Read as a regular expression, the alternatives cover the first three claim texts, one each.
  // The fourth ("according to claim 1"), both headings and the description sentences match none,
  // so misses are measured too.
  const std::optional<std::string> pattern = std::string("权利要求\\s*\\d+|of claim \\d+|其特征在于");
  for (auto _ : state) benchmark::DoNotOptimize(sections_classify(segs, pattern));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * segs.size()));
}
BENCHMARK(BM_SectionsCustom)->Unit(benchmark::kMillisecond);

struct MechPair {
  std::string src, tgt;
};

// The pairs state the same quantities in different notation or order, such as 1,250 against 1250,
// or 50% against 百分之五十.
std::vector<MechPair> number_pairs() {
  const MechPair base[] = {
      {"The substrate has a thickness of 1,250 nm and is annealed at 450 °C for 30 min.",
       "衬底的厚度为1250 nm，并在450°C下退火30分钟。"},
      {"In some embodiments, the controller 120 samples the signal at 2.4 GHz every 5 ms.",
       "在一些实施例中，控制器120每5 ms以2.4 GHz对信号采样。"},
      {"2. The device of claim 1, wherein the layer is 3-5 nm thick (see FIG. 4A, v1.2.3).",
       "2. 如权利要求1所述的器件，其中所述层厚3-5 nm（参见图4A，v1.2.3）。"},
      {"Sample prepared on 2020-05-01 at 09:30, 50% humidity, 3 km from site 12/34.",
       "样品于二〇二〇年5月1日09:30制备，湿度百分之五十，距站点12/34三千米。"},
  };
  std::vector<MechPair> out;
  out.reserve(kSegments);
  for (std::size_t i = 0; i < kSegments; ++i) out.push_back(base[i % 4]);
  return out;
}

void BM_NumcheckCompare(benchmark::State& state) {
  const auto pairs = number_pairs();
  for (auto _ : state) {
    std::size_t issues = 0;
    // Summing the issue counts gives the loop one value to keep alive, so the comparisons cannot
    // be dropped as unused.
    for (const auto& p : pairs) issues += numcheck_compare_segment("1", p.src, p.tgt).size();
    benchmark::DoNotOptimize(issues);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs.size()));
}
BENCHMARK(BM_NumcheckCompare)->Unit(benchmark::kMillisecond);

}  // namespace
