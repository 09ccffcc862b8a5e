// Files written by real CAT tools (outside the repository): every segment extracts, a distinct
// target written into every segment comes back exactly, and the rest of the text stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/util.hpp"
#include "engine/tests/parallel_read_support.hpp"
#include "engine/tests/roundtrip_check.hpp"

using namespace linvo::engine;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> realworld_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::path dir = LINVO_REALWORLD_DIR;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".sdlxliff") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Segment markers in every seg-source, counted without the extractor.
std::size_t source_markers(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t at = text.find("<seg-source>"); at != std::string_view::npos;
       at = text.find("<seg-source>", at + 1)) {
    std::size_t end = text.find("</seg-source>", at);
    n += scan_seg_mrks(text.substr(at, end - at)).size();
  }
  return n;
}

}  // namespace

TEST(RealWorld, EverySegmentRoundTrips) {
  auto files = realworld_files();
  if (files.empty()) GTEST_SKIP() << "no real-world files in " << LINVO_REALWORLD_DIR;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto text = engine_read_text_file(f);
    ASSERT_TRUE(text.ok()) << text.error();
    auto segments = extract_segments(f);
    ASSERT_TRUE(segments.ok()) << segments.error();
    ASSERT_FALSE(segments->empty());
    EXPECT_EQ(segments->size(), source_markers(*text));
    for (const auto& s : *segments) {
      EXPECT_FALSE(s.src.empty()) << s.mid;
      // Markers holding tracked changes are read whole: their markup stays balanced.
      std::size_t open = 0, close = 0;
      for (std::size_t i = s.tgt.find("<mrk"); i != std::string::npos; i = s.tgt.find("<mrk", i + 1)) ++open;
      for (std::size_t i = s.tgt.find("</mrk>"); i != std::string::npos; i = s.tgt.find("</mrk>", i + 1)) ++close;
      EXPECT_EQ(open, close) << s.mid << ": " << s.tgt;
    }

    auto targets = roundtrip::distinct_targets(*segments);
    auto patched = patch_write_targets(*text, targets, linvo::base::Utf8::trusted);
    ASSERT_TRUE(patched.ok()) << patched.error();
    auto report = roundtrip::check(*text, targets, *patched);
    EXPECT_TRUE(report.held) << report.first_difference;
    auto again = extract_segments_text(*patched);
    ASSERT_EQ(again.size(), segments->size());
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].tgt, targets.at(again[i].mid));
      EXPECT_EQ(again[i].locked, (*segments)[i].locked);
      EXPECT_EQ(again[i].conf, (*segments)[i].conf);
    }
  }
}

// Real files with the mids of their later units given a letter (as some tools write them): the
// segments read and the markers counted as unread together make the whole file, read in one
// piece and in many.
TEST(RealWorld, SegmentsWithoutADecimalMidAreCounted) {
  auto files = realworld_files();
  if (files.empty()) GTEST_SKIP() << "no real-world files in " << LINVO_REALWORLD_DIR;
  for (const auto& f : files) {
    SCOPED_TRACE(f.filename().string());
    auto text = engine_read_text_file(f);
    ASSERT_TRUE(text.ok()) << text.error();
    const std::size_t all = source_markers(*text);
    std::string changed = *text;
    const std::string mid = "mid=\"";
    for (std::size_t at = changed.find(mid, changed.size() / 2); at != std::string::npos;
         at = changed.find(mid, at + mid.size()))
      changed.insert(at + mid.size(), "r");
    const std::size_t lettered = all - source_markers(changed);
    ASSERT_GT(lettered, 0u);
    for (std::size_t min_piece : {std::size_t(1) << 30, std::size_t(4096)}) {
      test_support::MinPieceBytes pieces(min_piece);
      std::size_t without_mid = 0;
      const std::size_t read = extract_segment_views(changed, linvo::base::Utf8::validate, &without_mid).size();
      EXPECT_EQ(read, all - lettered);
      EXPECT_EQ(without_mid, lettered);
    }
  }
}
