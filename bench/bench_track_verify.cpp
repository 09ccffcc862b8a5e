// Throughput of the tracked-change writer and of the patched-file verification on a generated
// document (10k and 50k units of about 1 KB): equal MB/s at both sizes shows linear passes.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "engine/src/track.hpp"
#include "engine/src/verify.hpp"

namespace {

using namespace linvo::engine;

// Input shared by the three benchmarks: text is the unedited document, fixes maps a segment's mid
// to its reworded target, and patched is what the tracked-change writer makes of the two.
struct Corpus {
  std::string text;
  FixMap fixes;
  std::string patched;
};

// Builds the document for a given size on the first request and returns the same one afterwards.
// The benchmarks call it before their timing loop, so generation stays out of the measured time.
// The returned reference stays valid as further sizes are added, because each Corpus is held
// through a pointer.
const Corpus& corpus(std::size_t units) {
  static std::map<std::size_t, std::unique_ptr<Corpus>> cache;
  auto& slot = cache[units];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  std::string& t = slot->text;
  t += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xliff "
       "xmlns:sdl=\"http://sdl.com/FileTypes/SdlXliff/1.0\" "
       "xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">\n"
       "<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs></rev-defs></doc-info>\n"
       "<file original=\"a.docx\"><body>\n";
  for (std::size_t i = 0; i < units; ++i) {
    const std::string mid = std::to_string(i + 1);
    const std::string src = "根据本发明的一个实施例，提供了一种<g id=\"1\">半导体器件</g>的制造方法，"
                            "包括在衬底上形成第一介电层，其厚度为约10纳米至约50纳米。";
    const std::string tgt =
        "According to an embodiment of the present invention, a method of manufacturing a "
        "<g id=\"1\">semiconductor device</g> is provided, comprising forming a first dielectric "
        "layer on a substrate &amp; a thickness of about 10 nm to about 50 nm.";
    // Mids count from 1 while i counts from 0, so the locked units are mids 1, 8, 15 and so on.
    t += "<trans-unit id=\"tu-" + mid + "\">\n<seg-source><mrk mtype=\"seg\" mid=\"" + mid + "\">" +
         src + "</mrk></seg-source>\n<target><mrk mtype=\"seg\" mid=\"" + mid + "\">" + tgt +
         "</mrk></target>\n<sdl:seg-defs><sdl:seg id=\"" + mid + "\" conf=\"Draft\"" +
         (i % 7 == 0 ? " locked=\"true\"" : "") + "/></sdl:seg-defs>\n</trans-unit>\n";
    // Every other unit gets a fix: mids 1, 3, 5. Where i is a multiple of 14, as for mids 1 and
    // 15, the fix falls on a locked unit.
    if (i % 2 == 0) {
      std::string fixed = tgt;
      // The 11 is the length of "about 10 nm". The phrase must stay in tgt, since replace throws
      // when find returns npos. The g tags are left as they were.
      fixed.replace(fixed.find("about 10 nm"), 11, "approximately 10 nm");
      slot->fixes.emplace(mid, std::move(fixed));
    }
  }
  t += "</body></file>\n</xliff>\n";
  slot->patched = track_write_changes(t, slot->fixes, "a", "2026-01-01T00:00:00Z").text;
  return *slot;
}

void BM_TrackWriteChanges(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = track_write_changes(c.text, c.fixes, "a", "2026-01-01T00:00:00Z");
    benchmark::DoNotOptimize(r.text.data());
  }
  // Counts the input text, not the longer output.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.text.size()));
}
BENCHMARK(BM_TrackWriteChanges)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_VerifyPatchedText(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto checked = verify_patched_text(c.patched, c.text);
    if (!checked) {
      state.SkipWithError(checked.error().c_str());
      // SkipWithError does not leave the loop by itself, so the break is needed.
      break;
    }
    const PatchVerification& v = *checked;
    // A returned result can still report a failed check; timing stops then, with the findings in
    // the message.
    if (!v.passed) {
      const std::string why = "generated document does not verify: wellFormed=" +
                              std::to_string(v.wellFormed) + " revIntegrityOk=" +
                              std::to_string(v.revIntegrityOk) +
                              " tagMismatch=" + std::to_string(v.tagMismatch.size());
      state.SkipWithError(why.c_str());
      break;
    }
    benchmark::DoNotOptimize(v.lockedChanged.data());
  }
  // Both documents are passed to the verification, so both sizes count.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(c.patched.size() + c.text.size()));
}
BENCHMARK(BM_VerifyPatchedText)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_XmlWellFormed(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(xml_well_formed(c.patched).ok);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(c.patched.size()));
}
BENCHMARK(BM_XmlWellFormed)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
