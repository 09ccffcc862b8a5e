// engine-speed [--units N] [--write FILE]
//
// Times the document engine's main road on a generated SDLXLIFF document of N units (default
// 100000, about 90 MB of Chinese sources and English targets) against a general XML DOM load of
// the same text (pugixml), measured in the same run, and prints each time with its ratio to the
// reference and the goal it is held to:
//   - extraction (segments as views) at least 5 times faster than the DOM load;
//   - write-back of every target, and verification of the written document, each within 2 times
//     the extraction.
// The DOM load, the extraction, the write-back and the verification run in turn, nine rounds,
// each keeping its best wall time; the other figures (the extraction on one thread, the owned
// form, the well-formedness test) are the best of 5 runs of their own. With --write FILE the
// generated document is also written there (for engine-roundtrip, which reports the round trip's
// peak memory).
// Exit status 1 when a goal is missed.
//
// Freed memory is kept in the process (no mmap for big blocks, no trimming), for both sides: on
// virtual machines the first touch of fresh pages can cost more than 10 ms per MB, which would
// time the kernel's page faults instead of the code. The first run of a step pays them.
#include <malloc.h>
#include <time.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/parallel_read.hpp"
#include "engine/src/verify.hpp"
#include "engine/tests/generated_document.hpp"

namespace {

using namespace linvo::engine;
using linvo::base::Utf8;

using test_support::make_document;

// Wall time, best of five runs: the extraction, the write-back and the verification of a large
// document run on several threads, whose work the calling thread's CPU time would not count.
// Run on a quiet machine: with other builds running, wall times measure those too.
double wall_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double best_ms(const std::function<void()>& step) {
  double best = 1e300;
  for (int r = 0; r < 5; ++r) {
    const double t0 = wall_ms();
    step();
    best = std::min(best, wall_ms() - t0);
  }
  return best;
}

// The steps whose times are compared with each other run in turn, round after round, and each
// keeps its best: the machine's speed drifts over seconds, and steps measured one after another
// in separate loops would each see a different machine.
std::vector<double> paired_best_ms(const std::vector<std::function<void()>>& steps, int rounds) {
  std::vector<double> best(steps.size(), 1e300);
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < steps.size(); ++k) {
      const double t0 = wall_ms();
      steps[k]();
      best[k] = std::min(best[k], wall_ms() - t0);
    }
  }
  return best;
}

bool report(const char* name, double ms, double ref_ms, const char* ref_name, double goal,
            bool faster_goal) {
  double ratio = faster_goal ? ref_ms / ms : ms / ref_ms;
  bool met = faster_goal ? ratio >= goal : ratio <= goal;
  std::printf("%-28s %9.1f ms   %s %6.2fx %s (goal %s %.1fx)  %s\n", name, ms,
              faster_goal ? "faster than" : "time of", ratio, ref_name,
              faster_goal ? ">=" : "<=", goal, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 64 << 20);
  std::size_t units = 100000;
  std::string write_to;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--units" && i + 1 < argc) units = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--write" && i + 1 < argc) write_to = argv[++i];
    else {
      std::fprintf(stderr, "usage: engine-speed [--units N] [--write FILE]\n");
      return 2;
    }
  }
  const std::string text = make_document(units);
  if (!write_to.empty()) std::ofstream(write_to, std::ios::binary) << text;
  std::printf("document: %zu units, %.1f MB\n", units, text.size() / 1e6);

  std::size_t count = 0;
  // Every target keeps its source's inline tag, as a translation does: the verification of the
  // written document passes, which is the road a save takes.
  TargetMap targets;
  for (const SegmentView& s : extract_segment_views(text, Utf8::trusted)) {
    const std::string mid(s.mid);
    targets.emplace(mid, "Translated segment " + mid + " with <g id=\"" + mid +
                             "\">markup</g> &amp; entities.");
  }
  std::string written = std::move(patch_write_targets(text, targets, Utf8::trusted).value());

  // The reference, the extraction and the steps held to it. Both texts were checked as UTF-8
  // when they were read, as for the extraction.
  bool passed = false;
  const std::vector<double> compared = paired_best_ms(
      {[&] {
         pugi::xml_document doc;
         auto r = doc.load_buffer(text.data(), text.size());
         if (!r) std::fprintf(stderr, "pugixml: %s\n", r.description());
       },
       [&] { count += extract_segment_views(text, Utf8::trusted).size(); },
       [&] { count += patch_write_targets(text, targets, Utf8::trusted).value().size(); },
       [&] {
         auto v = verify_patched_text(written, text, Utf8::trusted);
         passed = v && v->passed;
       }},
      9);
  const double dom_ms = compared[0], views_ms = compared[1], write_ms = compared[2],
               verify_ms = compared[3];
  std::printf("%-28s %9.1f ms   (reference)\n", "pugixml DOM load", dom_ms);

  double validate_ms = best_ms([&] { count += linvo::base::utf8_valid(text); });
  const std::size_t saved_min = TEST_set_min_piece_bytes(text.size() + 1);
  double one_thread_ms =
      best_ms([&] { count += extract_segment_views(text, Utf8::trusted).size(); });
  TEST_set_min_piece_bytes(saved_min);
  double owned_ms = best_ms([&] { count += extract_segments_text(text, Utf8::trusted).size(); });
  double json_ms = best_ms([&] {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    append_segments_json(out, extract_segment_views(text, Utf8::trusted));
    count += out.size();
  });

  double wf_ms = best_ms([&] { count += xml_well_formed(written, Utf8::trusted).ok; });
  TEST_set_min_piece_bytes(written.size() + 1);
  double wf_one_ms = best_ms([&] { count += xml_well_formed(written, Utf8::trusted).ok; });
  TEST_set_min_piece_bytes(saved_min);

  bool ok = true;
  ok &= report("extraction (views)", views_ms, dom_ms, "DOM load", 5.0, true);
  std::printf("%-28s %9.1f ms   (%u hardware threads)\n", "extraction on one thread",
              one_thread_ms, std::thread::hardware_concurrency());
  std::printf("%-28s %9.1f ms   (UTF-8 check of the read: %.1f ms)\n", "extraction (owned)",
              owned_ms, validate_ms);
  std::printf("%-28s %9.1f ms\n", "extraction as reply JSON", json_ms);
  ok &= report("write-back of every target", write_ms, views_ms, "extraction", 2.0, false);
  ok &= report("verification", verify_ms, views_ms, "extraction", 2.0, false);
  std::printf("%-28s %9.1f ms   (part of the verification)\n", "well-formedness test", wf_ms);
  std::printf("%-28s %9.1f ms\n", "well-formedness, one thread", wf_one_ms);
  if (!passed) std::printf("(the written document did not pass its verification)\n");
  if (count == 0) std::printf("(nothing extracted)\n");
  return ok ? 0 : 1;
}
