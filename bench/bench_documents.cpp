// The plain save of a whole document as the command runs it: guards, the rebuild from the
// pristine copy, the well-formedness check, the flushed temporary file and the rename. At 1k and
// 10k segments, equal bytes per second show that the save stays linear in the document size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/documents/drafts.hpp"
#include "desktop/src/records/side_files.hpp"
#include "desktop/src/shell/app.hpp"

namespace {

namespace fs = std::filesystem;

std::string document(int units) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<xliff xmlns:sdl=\"http://sdl.com/FileTypes/SdlXliff/1.0\" "
      "xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">\n<file source-language=\"zh-CN\" "
      "target-language=\"en-US\"><body>\n";
  for (int i = 1; i <= units; ++i) {
    std::string m = std::to_string(i);
    s += "<trans-unit id=\"" + m + "\"><seg-source><mrk mtype=\"seg\" mid=\"" + m + "\">本发明涉及一种紧固装置，第" + m +
         "段包括底座和<g id=\"" + m + "\">螺孔</g>。</mrk></seg-source><target><mrk mtype=\"seg\" mid=\"" + m +
         "\"></mrk></target><sdl:seg-defs><sdl:seg id=\"" + m + "\"" + (i % 10 == 0 ? " locked=\"true\"" : "") +
         "/></sdl:seg-defs></trans-unit>\n";
  }
  return s + "</body></file></xliff>\n";
}

void BM_SavePlain(benchmark::State& state) {
  const int units = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/linvo-bench-docs-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  fs::create_directories(root / "home");
  fs::create_directories(root / "docs");
  fs::path doc = root / "docs" / "bench.sdlxliff";
  const std::string text = document(units);
  std::ofstream(doc, std::ios::binary) << text;
  nlohmann::json trans = nlohmann::json::object();
  for (int i = 1; i <= units; ++i)
    trans[std::to_string(i)] = "A fastening device, part " + std::to_string(i) + ", with a <g id=\"" +
                               std::to_string(i) + "\">screw hole</g>.";
  linvo::app::shell::AppConfig config;
  for (auto _ : state) {
    auto r = linvo::app::documents::save_plain(config, doc.string(), trans, std::nullopt, std::nullopt);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SavePlain)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

// A large job's draft as the page sends it: every segment's translation and its level, about
// 10 MB of compact JSON, twice the bound. Taking the argument (the record read from the parsed
// value) and the save's body (which serialises, measures and refuses it) run on the lane of the
// quick commands: what each refused draft of such a job costs there.
nlohmann::json large_draft(int units) {
  nlohmann::json drafts = nlohmann::json::array();
  for (int i = 1; i <= units; ++i) {
    std::string m = std::to_string(i);
    drafts.push_back({{"mid", m}, {"target", "A fastening device as claimed in claim " + m + ", with a <g id=\"" + m +
                                                 "\">screw hole</g> 第" + m + "项权利要求所述。"}, {"ts", 1735430400000}});
    drafts.push_back({{"mid", "\u0001level:" + m}, {"target", "Draft"}, {"ts", 1735430400000}});
  }
  return {{"fingerprint", "0123456789abcdef"}, {"drafts", std::move(drafts)}, {"version", 1}, {"revision", 1735430400001}};
}

void BM_DraftArgumentRead(benchmark::State& state) {
  const nlohmann::json value = large_draft(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = linvo::base::read_record<linvo::app::records::DraftFile>(value);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DraftArgumentRead)->Arg(57000)->Unit(benchmark::kMillisecond);

void BM_SaveDraftOverBound(benchmark::State& state) {
  auto file = linvo::base::read_record<linvo::app::records::DraftFile>(large_draft(static_cast<int>(state.range(0))));
  // The draft store lies in a data folder of its own, never the user's, should a draft be written.
  char tmpl[] = "/tmp/linvo-bench-draft-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  fs::create_directories(root / "home");
  const std::string doc = (root / "bench-draft.sdlxliff").string();
  linvo::app::shell::AppConfig config;
  // The revision table outlives each run of this function: the revisions rise across them.
  static std::uint64_t revision = file->revision;
  if (linvo::app::records::serialize_draft_file(*file).size() <= linvo::app::records::kDraftMaxBytes)
    state.SkipWithError("the draft is within the bound");
  for (auto _ : state) {
    file->revision = ++revision;  // never a stale save, which would return before the measure
    auto r = linvo::app::documents::save_draft(config, doc, *file);
    if (r) {
      state.SkipWithError("the draft over the bound was written");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_SaveDraftOverBound)->Arg(57000)->Unit(benchmark::kMillisecond);
