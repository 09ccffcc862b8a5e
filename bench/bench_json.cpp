// JSON text core and library records on a library of realistic size (a few thousand rules), the
// check of a page of the agent's checkpoint history (four checkpoints of a long conversation), and
// the scan that tells the agent's canonical call body from other spellings.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/json.hpp"
#include "base/json_reader.hpp"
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

// A page as the reconciler reads it: four checkpoints, each the whole conversation so far (about
// 110 KB), chat messages in Chinese and English with quotes, line breaks and tool arguments
// carried as JSON text inside a string, as the sidecar writes them.
std::string make_history_page() {
  const std::string zh = "请把第三段的术语统一为“权利要求书”，并检查译文中的数字与原文一致。";
  const std::string en = "Checked the claims: \"the fastening member\" is used consistently.\n";
  nlohmann::json page = nlohmann::json::array();
  for (int cp = 0; cp < 4; ++cp) {
    nlohmann::json messages = nlohmann::json::array();
    for (int m = 0; m < 88; ++m) {
      std::string text;
      for (int k = 0; k < 12; ++k) text += (k + m) % 2 ? zh : en;
      nlohmann::json args = {{"path", "docs/专利说明书_" + std::to_string(m) + ".docx"},
                             {"content", zh + en + zh}};
      messages.push_back({{"type", m % 2 ? "ai" : "human"},
                          {"id", "msg-" + std::to_string(cp) + "-" + std::to_string(m)},
                          {"content", text},
                          {"tool_calls", m % 2 ? nlohmann::json::array({{{"name", "write_file"},
                                                                         {"args", args.dump()}}})
                                               : nlohmann::json::array()}});
    }
    page.push_back({{"checkpoint_id", "1f0c-" + std::to_string(cp)},
                    {"values", {{"messages", messages}}},
                    {"metadata", {{"step", cp}, {"source", "loop"}}},
                    {"interrupts", nlohmann::json::array()}});
  }
  return linvo::base::to_json_text(page);
}

const std::string& history_page() {
  static const std::string text = make_history_page();
  return text;
}

// Arg 1: check_value (strings checked in place); 0: the former check, which built every string.
void BM_CheckHistoryPage(benchmark::State& state) {
  const auto& text = history_page();
  for (auto _ : state) {
    linvo::base::JsonTextReader r(text);
    linvo::base::JsonStatus st =
        state.range(0) ? r.check_value() : r.TEST_check_value_building_strings();
    if (!st.ok()) state.SkipWithError(st.text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["page_kb"] = static_cast<double>(text.size()) / 1000;
}
BENCHMARK(BM_CheckHistoryPage)->Arg(0)->Arg(1);

// The same page read into a tree, for scale.
void BM_ReadHistoryPage(benchmark::State& state) {
  const auto& text = history_page();
  for (auto _ : state) benchmark::DoNotOptimize(linvo::base::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadHistoryPage);

// A model call's body at a long conversation (about 200 KB) as the agent writes it, canonically:
// the connector scans it for its canonical form before it reads the few members it checks.
std::string make_call_body() {
  const std::string zh = "请把第三段的术语统一为“权利要求书”，并检查译文中的数字与原文一致。";
  const std::string en = "Checked the claims: \"the fastening member\" is used consistently.\n";
  nlohmann::json messages = nlohmann::json::array();
  for (int m = 0; m < 160; ++m) {
    std::string text;
    for (int k = 0; k < 8; ++k) text += (k + m) % 2 ? zh : en;
    nlohmann::json msg = {{"role", m % 2 ? "assistant" : "user"}, {"content", text}};
    if (m % 2)
      msg["tool_calls"] = nlohmann::json::array(
          {{{"id", "call_" + std::to_string(m)},
            {"type", "function"},
            {"function", {{"name", "write_file"}, {"arguments", nlohmann::json{{"path", "docs/" + std::to_string(m)}, {"content", zh + en}}.dump()}}}}});
    messages.push_back(std::move(msg));
  }
  nlohmann::json body = {{"model", "m"}, {"max_tokens", 4096}, {"temperature", 0.2}, {"top_p", 0.95},
                         {"stream", true}, {"messages", std::move(messages)}};
  return linvo::base::canonical_json_string(body);
}

void BM_CanonicalScanCallBody(benchmark::State& state) {
  static const std::string text = make_call_body();
  for (auto _ : state) {
    auto scan = linvo::base::canonical_json_scan(text);
    if (!scan) state.SkipWithError("the body is not canonical");
    benchmark::DoNotOptimize(scan);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["body_kb"] = static_cast<double>(text.size()) / 1000;
}
BENCHMARK(BM_CanonicalScanCallBody);

}  // namespace
