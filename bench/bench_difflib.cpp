// Sequence matcher throughput: the translation-memory shape (10k pairs of 200-character CJK
// segments, each pair a segment and a revised version of it) and adversarial pairs of 5k
// characters. bench/difflib_vs_python.py runs the reference implementation on the same pairs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/src/difflib.hpp"

namespace {

using Pairs = std::vector<std::pair<std::u32string, std::u32string>>;

// The same generator as bench/difflib_vs_python.py (a linear congruential generator, so both
// sides build identical pairs without sharing a file).
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = (s * 6364136223846793005ULL + 1442695040888963407ULL);
    return static_cast<std::uint32_t>(s >> 33);
  }
};

const Pairs& cjk_pairs() {
  static const Pairs pairs = [] {
    Pairs p;
    Lcg r{42};
    for (int n = 0; n < 10000; ++n) {
      std::u32string a;
      for (int i = 0; i < 200; ++i) a += static_cast<char32_t>(0x4E00 + r.next() % 800);
      std::u32string b = a;
      const int edits = 1 + static_cast<int>(r.next() % 30);
      for (int e = 0; e < edits; ++e) {
        const std::size_t pos = r.next() % b.size();
        const char32_t c = static_cast<char32_t>(0x4E00 + r.next() % 800);
        switch (r.next() % 3) {
          case 0: b[pos] = c; break;
          case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(pos), c); break;
          default: b.erase(pos, 1); break;
        }
      }
      p.emplace_back(std::move(a), std::move(b));
    }
    return p;
  }();
  return pairs;
}

void BM_Ratio10kCjkPairs(benchmark::State& state) {
  const auto& pairs = cjk_pairs();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& [a, b] : pairs) sum += linvo::engine::difflib_new(a, b).ratio();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_Ratio10kCjkPairs)->Unit(benchmark::kMillisecond);

void BM_QuickRatio10kCjkPairs(benchmark::State& state) {
  const auto& pairs = cjk_pairs();
  for (auto _ : state) {
    double sum = 0;
    for (const auto& [a, b] : pairs) sum += linvo::engine::difflib_new(a, b).quick_ratio();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(BM_QuickRatio10kCjkPairs)->Unit(benchmark::kMillisecond);

std::pair<std::u32string, std::u32string> adversarial(int kind) {
  std::u32string a, b;
  Lcg r{7};
  for (int i = 0; i < 5000; ++i) {
    switch (kind) {
      case 0: a += U'a'; b += U'a'; break;  // one element everywhere
      default:  // two elements at random: short blocks, thousands of windows
        a += (r.next() & 1) ? U'a' : U'b';
        b += (r.next() & 1) ? U'a' : U'b';
        break;
    }
  }
  return {a, b};
}

void BM_Adversarial5k(benchmark::State& state) {
  const auto [a, b] = adversarial(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(linvo::engine::difflib_new(a, b).ratio());
}
BENCHMARK(BM_Adversarial5k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
