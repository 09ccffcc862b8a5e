// JSON text core and library records on a library of realistic size (a few thousand rules).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/records/rule_library.hpp"

namespace {

std::string make_library_text(int n) {
  linvo::app::records::RuleLibrary lib;
  lib.name = "专利术语规则库";
  for (int k = 0; k < n; ++k) {
    lib.forbidden.push_back({.term = "禁用词" + std::to_string(k), .note = "说明 \"引号\" \n换行", .scope = "claims"});
    lib.requiredPatterns.push_back({.whenSource = "权利要求\\s*" + std::to_string(k), .requireTarget = "claim " + std::to_string(k)});
    lib.reviewOnlyRules.push_back({.label = "规则", .text = "审校时检查第 " + std::to_string(k) + " 条", .priority = k});
  }
  return linvo::base::to_pretty(lib);
}

const std::string& library_text() {
  static const std::string text = make_library_text(3000);
  return text;
}

void BM_ParseValue(benchmark::State& state) {
  const auto& text = library_text();
  for (auto _ : state) benchmark::DoNotOptimize(linvo::base::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue);

void BM_ReadRuleLibraryFromText(benchmark::State& state) {
  const auto& text = library_text();
  for (auto _ : state) benchmark::DoNotOptimize(linvo::base::read_record_text<linvo::app::records::RuleLibrary>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRuleLibraryFromText);

void BM_WritePrettyAndDigest(benchmark::State& state) {
  auto lib = linvo::base::read_record_text<linvo::app::records::RuleLibrary>(library_text());
  for (auto _ : state) {
    benchmark::DoNotOptimize(linvo::base::to_pretty(*lib));
    benchmark::DoNotOptimize(linvo::app::records::library_digest(linvo::base::to_value(*lib)));
  }
}
BENCHMARK(BM_WritePrettyAndDigest);

}  // namespace
