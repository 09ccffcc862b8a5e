// Throughput of the document engine's read and write path on generated SDLXLIFF documents.
// Run at 10k and 100k segments (about 10 and 100 MB): equal MB/s at both sizes shows that the
// scan is linear in the document size.
//
// Freed memory is kept in the process (no mmap for big blocks, no trimming): on virtual machines
// the first touch of fresh pages can cost more than 10 ms per MB, which would make every 100 MB
// iteration measure the kernel's page faults instead of the engine. engine-roundtrip reports
// one-shot times with those costs included.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "base/utf8.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"

namespace {

const bool kKeepFreedMemory = [] {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  return true;
}();

using namespace linvo::engine;
using linvo::base::Utf8;

struct Corpus {
  std::string text;
  TargetMap targets;
  std::unordered_map<std::string, std::string> confs;
  std::set<std::string> unlock;
};

// One unit of about 1 KB: a Chinese source, an English target with inline tags, every 10th one
// with a tracked change, every 7th locked.
void append_unit(std::string& out, std::size_t i) {
  const std::string mid = std::to_string(i + 1);
  const std::string src =
      "根据本发明的一个实施例，提供了一种半导体器件的制造方法，包括在衬底上形成第一介电层，"
      "并且在所述第一介电层上形成<g id=\"" + mid + "\">导电图案</g>，其中所述导电图案的厚度为"
      "约10纳米至约50纳米。";
  std::string tgt =
      "According to an embodiment of the present invention, a method of manufacturing a "
      "semiconductor device is provided, comprising forming a first dielectric layer on a "
      "substrate, and forming a <g id=\"" + mid + "\">conductive pattern</g> on the first dielectric "
      "layer, wherein the conductive pattern has a thickness of about 10 nm to about 50 nm.";
  if (i % 10 == 3) {
    tgt += "<mrk mtype=\"x-sdl-added\" sdl:revid=\"rev-" + mid + "\"> (added)</mrk>";
  }
  out += "<trans-unit id=\"tu-" + mid + "\">\n<source>" + src + "</source>\n";
  out += "<seg-source><mrk mtype=\"seg\" mid=\"" + mid + "\">" + src + "</mrk></seg-source>\n";
  out += "<target><mrk mtype=\"seg\" mid=\"" + mid + "\">" + tgt + "</mrk></target>\n";
  out += "<sdl:seg-defs><sdl:seg id=\"" + mid + "\" conf=\"Draft\" origin=\"mt\" origin-system=\"NMT\"";
  if (i % 7 == 0) out += " locked=\"true\"";
  out += "/></sdl:seg-defs>\n</trans-unit>\n";
}

const Corpus& corpus(std::size_t segments) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> cache;  // generated once per size
  auto& slot = cache[segments];
  if (!slot) {
    slot = std::make_unique<Corpus>();
    std::string& t = slot->text;
    t.reserve(segments * 1100 + 1024);
    t += "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xliff version=\"1.2\">\n"
         "<file original=\"a.docx\" source-language=\"zh-CN\" target-language=\"en-US\">\n<body>\n";
    for (std::size_t i = 0; i < segments; ++i) {
      append_unit(t, i);
      std::string mid = std::to_string(i + 1);
      slot->targets.emplace(mid, "A translated segment number " + mid + " with <g id=\"" + mid +
                                     "\">markup</g> &amp; entities.");
      slot->confs.emplace(mid, i % 2 ? "Translated" : "");
      if (i % 7 == 0) slot->unlock.insert(mid);
    }
    t += "</body>\n</file>\n</xliff>\n";
  }
  return *slot;
}

// Runs `op` once untimed, so that the timed iterations reuse memory the process already has.
template <class Op>
void warm_up(Op&& op) {
  auto result = op();
  benchmark::DoNotOptimize(&result);
}

void BM_ValidateUtf8(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(linvo::base::utf8_valid(c.text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

void BM_ExtractSegments(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  warm_up([&] { return extract_segments_text(c.text, Utf8::trusted); });
  for (auto _ : state) {
    auto segs = extract_segments_text(c.text, Utf8::trusted);
    n = segs.size();
    benchmark::DoNotOptimize(segs.data());
  }
  state.counters["segments"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

void BM_ExtractTargetsByMid(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  warm_up([&] { return extract_target_texts_by_mid(c.text, Utf8::trusted); });
  for (auto _ : state) {
    auto list = extract_target_texts_by_mid(c.text, Utf8::trusted);
    benchmark::DoNotOptimize(list.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

void BM_WriteTargets(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  warm_up([&] { return patch_write_targets(c.text, c.targets, Utf8::trusted); });
  for (auto _ : state) {
    auto out = patch_write_targets(c.text, c.targets, Utf8::trusted);
    benchmark::DoNotOptimize(out.ok());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

void BM_SetSegConf(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  warm_up([&] { return patch_set_seg_conf(c.text, c.confs, Utf8::trusted); });
  for (auto _ : state) {
    auto out = patch_set_seg_conf(c.text, c.confs, Utf8::trusted);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

void BM_UnlockSegs(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  warm_up([&] { return patch_unlock_segs(c.text, c.unlock, Utf8::trusted); });
  for (auto _ : state) {
    auto out = patch_unlock_segs(c.text, c.unlock, Utf8::trusted);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

// The whole plain save: unlock, write, conf.
void BM_SaveSequence(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  auto save = [&] {
    std::string t = patch_unlock_segs(c.text, c.unlock, Utf8::trusted);
    auto w = patch_write_targets(t, c.targets, Utf8::trusted);
    return patch_set_seg_conf(*w, c.confs, Utf8::trusted);
  };
  warm_up(save);
  for (auto _ : state) {
    std::string out = save();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.text.size()));
}

}  // namespace

#define ENGINE_IO_SIZES ->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ValidateUtf8) ENGINE_IO_SIZES;
BENCHMARK(BM_ExtractSegments) ENGINE_IO_SIZES;
BENCHMARK(BM_ExtractTargetsByMid) ENGINE_IO_SIZES;
BENCHMARK(BM_WriteTargets) ENGINE_IO_SIZES;
BENCHMARK(BM_SetSegConf) ENGINE_IO_SIZES;
BENCHMARK(BM_UnlockSegs) ENGINE_IO_SIZES;
BENCHMARK(BM_SaveSequence) ENGINE_IO_SIZES;
