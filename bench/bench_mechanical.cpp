// The mechanical check over a whole patent: 10k segments against 10k terms, 1k forbidden terms
// and 100 required patterns, zh->en and en->zh; the plain rule-by-rule matchers run beside it on
// a tenth of the segments (same rules) for comparison. Then the check as its command runs it
// (the check, its run-log entry and the entry's preparation for the log, the line written): one
// segment, the check at each confirmed segment, fresh (rules prepared anew) and warm (the rules
// of the check before), and the whole document; and the run log's secret patterns over the
// texts of a whole check's entry, with and without the word test that skips them.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "base/utf8.hpp"
#include "desktop/src/mechanical/check_command.hpp"
#include "desktop/src/mechanical/engine.hpp"
#include "desktop/src/runlog/entry.hpp"
#include "desktop/src/runlog/redaction.hpp"

using namespace linvo::app;

namespace {

constexpr std::size_t kSegments = 10'000;
constexpr std::size_t kTerms = 10'000;
constexpr std::size_t kForbidden = 1'000;
constexpr std::size_t kRequired = 100;

struct Corpus {
  std::vector<records::MechSeg> segs;
  std::vector<records::Term> terms;
  std::vector<records::ForbiddenTerm> forbidden;
  std::vector<records::RequiredPattern> required;
  std::string sl, tl;
};

class Words {
 public:
  explicit Words(unsigned seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string en() {
    std::string w;
    for (std::size_t i = 0, n = 3 + below(8); i < n; ++i) w.push_back(static_cast<char>('a' + below(26)));
    if (below(10) == 0) w[0] = static_cast<char>(w[0] - 32);
    return w;
  }
  std::string zh() {
    std::string w;
    for (std::size_t i = 0, n = 2 + below(3); i < n; ++i) {
      linvo::base::utf8_append(w, static_cast<char32_t>(0x4E00 + below(3000)));
    }
    return w;
  }
  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

// Terms pair a source word with a target word; segments mention a few terms, mostly rendered
// with their target, sometimes with another variant or not at all.
Corpus make_corpus(bool zh_to_en, std::size_t segments) {
  Words w(42);
  Corpus c;
  c.sl = zh_to_en ? "zh-CN" : "en-US";
  c.tl = zh_to_en ? "en-US" : "zh-CN";
  auto src_word = [&] { return zh_to_en ? w.zh() : w.en(); };
  auto tgt_word = [&] { return zh_to_en ? w.en() : w.zh(); };
  const char* sep_src = zh_to_en ? "" : " ";
  const char* sep_tgt = zh_to_en ? " " : "";
  for (std::size_t i = 0; i < kTerms; ++i) {
    records::Term t;
    t.source = src_word();
    if (w.below(4) == 0) t.source += sep_src + src_word();
    if (w.below(5) == 0) t.forms.push_back(src_word());
    t.target = tgt_word();
    if (w.below(3) == 0) t.targetForms.push_back(tgt_word());
    t.enforce = w.below(2) == 0;
    if (w.below(20) == 0) t.scope = "claims";
    c.terms.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < kForbidden; ++i) {
    records::ForbiddenTerm f;
    f.term = tgt_word();
    f.note = "avoid";
    if (i % 7 == 0) f.wholeWord = true;
    if (i % 11 == 0) f.caseSensitive = false;
    if (i == 0) f.builtinId = "paired_brackets";
    if (i == 1) f.builtinId = "mixed_quotes";
    if (i % 100 == 5) { f.isRegex = true; f.term = zh_to_en ? "\\b[a-z]+ly\\b" : "[的了]{2}"; }
    c.forbidden.push_back(std::move(f));
  }
  for (std::size_t i = 0; i < kRequired; ++i) {
    records::RequiredPattern p;
    if (i % 4 == 0) {
      p.whenSourceIsRegex = false;
      p.requireTargetIsRegex = false;
      p.whenSource = src_word();
      p.requireTarget = tgt_word();
    } else {
      p.whenSource = zh_to_en ? "权利要求\\s*" + std::to_string(i) : "claim\\s+" + std::to_string(i) + "\\b";
      p.requireTarget = zh_to_en ? "(?i)claim\\s+" + std::to_string(i) : "权利要求\\s*" + std::to_string(i);
    }
    p.label = "R" + std::to_string(i);
    c.required.push_back(std::move(p));
  }
  for (std::size_t s = 0; s < segments; ++s) {
    records::MechSeg seg;
    seg.mid = std::to_string(s + 1);
    for (std::size_t k = 0, n = 20 + w.below(30); k < n; ++k) {
      const std::size_t roll = w.below(100);
      if (roll < 10) {
        const records::Term& t = c.terms[w.below(kTerms)];
        seg.src += t.source + sep_src;
        const std::size_t r2 = w.below(10);
        if (r2 < 7) seg.tgt += t.target + sep_tgt;
        else if (r2 < 9 && !t.targetForms.empty()) seg.tgt += t.targetForms[0] + sep_tgt;
      } else if (roll < 11) {
        seg.src += (zh_to_en ? "权利要求" : "claim ") + std::to_string(w.below(kRequired)) + sep_src;
      } else {
        seg.src += src_word() + sep_src;
        seg.tgt += tgt_word() + sep_tgt;
      }
    }
    if (s % 50 == 0) seg.tgt += "(unclosed";
    c.segs.push_back(std::move(seg));
  }
  return c;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Resets the kernel's peak-RSS mark of this process (Linux), so that the peak read afterwards
// belongs to the check and not to building the corpus. False where it cannot be reset.
bool reset_peak_rss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return static_cast<bool>(f.flush());
}

// VmHWM of /proc/self/status in KiB (the peak since the last reset), or -1.
long peak_rss_since_reset_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long current_rss_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

void run(benchmark::State& state, bool zh_to_en, mechanical::LiteralMatching matching, std::size_t segments) {
  const Corpus c = make_corpus(zh_to_en, segments);
  const std::optional<records::ConsistencyConfig> cc = records::ConsistencyConfig{true, 2, 3};
  mechanical::SectionMap map;
  for (std::size_t i = segments * 9 / 10; i < segments; ++i) map[c.segs[i].mid] = "claims";
  mechanical::MechanicalOptions opts;
  opts.matching = matching;
  const long rss_before = current_rss_kib();
  const bool reset = reset_peak_rss();
  std::size_t findings = 0;
  for (auto _ : state) {
    auto report = mechanical::run_mechanical_checks(c.segs, c.sl, c.tl, c.terms, c.forbidden, c.required, cc,
                                        {}, map, opts);
    findings = report.findings.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["findings"] = static_cast<double>(findings);
  // Process peak (corpus included), and the check's own peak above the memory held before it.
  state.counters["process_peak_rss_MiB"] = static_cast<double>(peak_rss_kib()) / 1024.0;
  if (reset) {
    state.counters["check_peak_MiB"] =
        static_cast<double>(peak_rss_since_reset_kib() - rss_before) / 1024.0;
  }
  state.counters["seg_per_s"] =
      benchmark::Counter(static_cast<double>(segments), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MechanicalZhEn(benchmark::State& s) { run(s, true, mechanical::LiteralMatching::automaton, kSegments); }
void BM_MechanicalEnZh(benchmark::State& s) { run(s, false, mechanical::LiteralMatching::automaton, kSegments); }
void BM_MechanicalLiteralZhEn_Tenth(benchmark::State& s) {
  run(s, true, mechanical::LiteralMatching::literal, kSegments / 10);
}
void BM_MechanicalLiteralEnZh_Tenth(benchmark::State& s) {
  run(s, false, mechanical::LiteralMatching::literal, kSegments / 10);
}

mechanical::MechanicalCheckArgs command_args(const Corpus& c, std::size_t segments) {
  mechanical::MechanicalCheckArgs a;
  a.segs.assign(c.segs.begin(), c.segs.begin() + static_cast<std::ptrdiff_t>(segments));
  a.sourceLang = c.sl;
  a.targetLang = c.tl;
  a.terms = c.terms;
  a.forbidden = c.forbidden;
  a.requiredPatterns = c.required;
  a.consistency = records::ConsistencyConfig{true, 2, 3};
  return a;
}

// range(0): segments; range(1): 1 = warm (the rules kept from the run before), 0 = fresh.
void BM_CheckCommandZhEn(benchmark::State& state) {
  const Corpus c = make_corpus(true, kSegments);
  const auto args = command_args(c, static_cast<std::size_t>(state.range(0)));
  const bool warm = state.range(1) != 0;
  if (warm) (void)mechanical::run_mechanical_check_logged(args);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      mechanical::mechanical_forget_prepared_rules();
      state.ResumeTiming();
    }
    auto run = mechanical::run_mechanical_check_logged(args);
    auto prepared = runlog::runlog_prepare_for_output(std::move(run.entry), false);
    bytes = prepared ? runlog::runlog_entry_compact(*prepared).size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(warm ? "warm" : "fresh");
  state.counters["entry_bytes"] = static_cast<double>(bytes);
}

// Every text of a whole check's entry through the secret patterns; range(0): 1 = the word test
// first, 0 = every pattern on every text.
void BM_RunLogPatternsOverACheckEntry(benchmark::State& state) {
  const Corpus c = make_corpus(true, kSegments);
  auto run = mechanical::run_mechanical_check_logged(command_args(c, kSegments));
  std::vector<std::string> texts;
  std::function<void(const nlohmann::json&)> collect = [&](const nlohmann::json& v) {
    if (v.is_string()) {
      texts.push_back(v.get<std::string>());
    } else if (v.is_structured()) {
      for (const auto& e : v) collect(e);
    }
  };
  collect(runlog::runlog_entry_to_value(run.entry));
  const bool filtered = state.range(0) != 0;
  std::size_t out = 0;
  for (auto _ : state) {
    for (const auto& t : texts) out += (filtered ? runlog::redact_text(t) : runlog::redact_text_every_pattern(t)).size();
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(filtered ? "word test" : "every pattern");
  state.counters["texts"] = static_cast<double>(texts.size());
}

}  // namespace

BENCHMARK(BM_CheckCommandZhEn)->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CheckCommandZhEn)->Args({static_cast<long>(kSegments), 0})->Args({static_cast<long>(kSegments), 1})
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RunLogPatternsOverACheckEntry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_MechanicalZhEn)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_MechanicalEnZh)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_MechanicalLiteralZhEn_Tenth)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_MechanicalLiteralEnZh_Tenth)->Unit(benchmark::kSecond)->Iterations(1);
