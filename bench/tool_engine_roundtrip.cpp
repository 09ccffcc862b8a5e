// engine-roundtrip FILE...
//
// For each SDLXLIFF file, one JSON line: the file, its size in bytes, the number of segments, the
// extraction and write-back times in milliseconds, and whether the round trip held -- a distinct
// target written into every segment comes back exactly and every byte outside the rewritten spans
// is unchanged -- with the first difference when it did not. Exit status 1 when any file failed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <nlohmann/json.hpp>

#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/util.hpp"
#include "engine/tests/roundtrip_check.hpp"

namespace {

using namespace linvo::engine;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool run(const std::string& file) {
  nlohmann::ordered_json line;
  line["file"] = file;
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  line["size"] = ec ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(size);
  bool held = false;

  // The file is held once: the segments are views into it, and the written copy is the only
  // other document in memory.
  auto t0 = Clock::now();
  auto text = engine_read_text_file(file);  // reads, validates, normalises
  std::vector<SegmentView> segments;
  if (text) segments = extract_segment_views(*text, linvo::base::Utf8::trusted);
  double extract_ms = ms_since(t0);
  if (!text) {
    line["error"] = text.error();
  } else {
    TargetMap targets = roundtrip::distinct_targets(segments);
    auto t1 = Clock::now();
    auto patched = patch_write_targets(*text, targets, linvo::base::Utf8::trusted);
    double write_ms = ms_since(t1);
    line["segments"] = segments.size();
    line["extract_ms"] = extract_ms;
    line["write_ms"] = write_ms;
    if (!patched) {
      line["roundtrip"] = false;
      line["first_difference"] = patched.error();
    } else {
      auto report = roundtrip::check(*text, targets, *patched);
      held = report.held;
      line["roundtrip"] = held;
      line["first_difference"] = held ? nlohmann::ordered_json(nullptr)
                                      : nlohmann::ordered_json(report.first_difference);
    }
  }
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engine-roundtrip FILE...\n");
    return 2;
  }
  bool all = true;
  for (int i = 1; i < argc; ++i) {
    try {
      all = run(argv[i]) && all;
    } catch (const std::exception& e) {
      nlohmann::ordered_json line{{"file", argv[i]}, {"error", std::string("INTERNAL:") + e.what()}};
      std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
      all = false;
    }
  }
  return all ? 0 : 1;
}
