// The filter of term mining over a large job: 10k segment pairs (a patent's worth) and 5k model
// proposals, half of them found in some pair and half nowhere (the worst case: every pair is
// scanned). A second run measures the shape test alone.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "desktop/src/assisted/term_mining.hpp"

using namespace linvo::app;

namespace {

// Both benchmarks read one shared job, built from a fixed seed on the first call to job() and
// constant afterwards. They fetch it before their timing loops, so generating the text is not
// measured. Planting terms in some pairs while the pairs are made gives the proposals real matches
// to find.
constexpr std::size_t kPairs = 10'000;
constexpr std::size_t kProposals = 5'000;

struct Job {
  std::vector<assisted::TextPair> pairs;
  std::vector<assisted::ProposedTerm> proposals;
};

const Job& job() {
  static const Job j = [] {
    std::mt19937 rng(23);
    // The distribution's bounds are inclusive, hence n - 1; n must be at least 1, as zero would
    // wrap around.
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    static const char* const kHan[] = {"天", "线", "阵", "列", "接", "收", "器", "信", "号", "处", "理", "模", "块"};
    auto en_word = [&] {
      std::string w;
      for (std::size_t i = 0, n = 3 + below(8); i < n; ++i) w.push_back(static_cast<char>('a' + below(26)));
      return w;
    };
    auto zh_word = [&] {
      std::string w;
      // Characters are appended as whole strings because each takes several UTF-8 bytes; a word
      // has 2 to 4 of them.
      for (std::size_t i = 0, n = 2 + below(3); i < n; ++i) w += kHan[below(std::size(kHan))];
      return w;
    };
    Job out;
    std::vector<std::pair<std::string, std::string>> planted;
    for (std::size_t i = 0; i < kPairs; ++i) {
      std::string src, tgt;
      for (std::size_t w = 0, n = 12 + below(20); w < n; ++w) src += (w ? " " : "") + en_word();
      for (std::size_t w = 0, n = 8 + below(12); w < n; ++w) tgt += zh_word();
      // About one pair in four gets a term until 2,500 are planted, so the cap may not be reached.
      if (planted.size() < kProposals / 2 && below(4) == 0) {
        std::string s = en_word() + " " + en_word(), t = zh_word();
        // The added ending keeps the term inside the text, not at its very end.
        src += " " + s + " end";
        tgt += t + "末";
        planted.emplace_back(s, t);
      }
      out.pairs.emplace_back(std::move(src), std::move(tgt));
    }
    for (std::size_t i = 0; i < kProposals; ++i) {
      // Even slots take planted terms while they last: with 2,400 planted, slots 0 to 4798 use
      // them and later even slots get random words.
      if (i % 2 == 0 && i / 2 < planted.size())
        out.proposals.push_back({planted[i / 2].first, planted[i / 2].second});
      else
        out.proposals.push_back({en_word() + " " + en_word(), zh_word()});
    }
    return out;
  }();
  return j;
}

void BM_FilterMinedTerms(benchmark::State& state) {
  const Job& j = job();
  std::size_t kept = 0;
  for (auto _ : state) {
    auto out = assisted::filter_mined_terms(j.proposals, j.pairs);
    kept = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
  // The count is per iteration; this flag multiplies it by the iterations before dividing by time.
  state.counters["proposals/s"] = benchmark::Counter(static_cast<double>(kProposals), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FilterMinedTerms)->Unit(benchmark::kMillisecond);

void BM_PlausibleShape(benchmark::State& state) {
  const Job& j = job();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& p : j.proposals) n += assisted::plausible_term_shape(p.source, p.target);
    // Using the sum keeps the compiler from dropping the calls.
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlausibleShape)->Unit(benchmark::kMicrosecond);

}  // namespace
