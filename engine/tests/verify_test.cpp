#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/src/verify.hpp"
#include "engine/tests/verified.hpp"

using namespace linvo::engine;
using linvo::engine::test_support::verified;

namespace {

std::string doc(const std::string& header, const std::string& units) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<xliff xmlns:sdl=\"http://sdl.com/FileTypes/SdlXliff/1.0\" "
         "xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">\n" +
         header + "<file><body>\n" + units + "</body></file>\n</xliff>\n";
}

std::string unit(const std::string& mid, const std::string& src, const std::string& tgt,
                 const std::string& seg_attrs = "") {
  return "<trans-unit id=\"u" + mid + "\">\n<seg-source><mrk mtype=\"seg\" mid=\"" + mid + "\">" +
         src + "</mrk></seg-source>\n<target><mrk mtype=\"seg\" mid=\"" + mid + "\">" + tgt +
         "</mrk></target>\n<sdl:seg-defs><sdl:seg id=\"" + mid + "\"" + seg_attrs +
         "/></sdl:seg-defs>\n</trans-unit>\n";
}

const std::string kRevDefs =
    "<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>"
    "<rev-def id=\"d1\" type=\"Delete\" author=\"a\" date=\"t\"/>"
    "<rev-def id=\"a1\" author=\"a\" date=\"t\"/></rev-defs></doc-info>\n";

const std::string kG1 = "<g id=\"1\">", kEndG = "</g>", kX2 = "<x id=\"2\"/>";

std::string del(const std::string& id, const std::string& c) {
  return "<mrk mtype=\"x-sdl-deleted\" sdl:revid=\"" + id + "\">" + c + "</mrk>";
}
std::string add(const std::string& id, const std::string& c) {
  return "<mrk mtype=\"x-sdl-added\" sdl:revid=\"" + id + "\">" + c + "</mrk>";
}

}  // namespace

TEST(Verify, TagIdsTable) {
  const std::string src = kG1 + "A" + kEndG + kX2;
  struct Case {
    std::string tgt;
    bool match;
  };
  const Case cases[] = {
      {kG1 + "a" + kEndG + kX2, true},
      {kX2 + kG1 + "a" + kEndG, true},                       // reordered
      {kG1 + "a" + kEndG, false},                            // dropped
      {kG1 + "a" + kEndG + kX2 + "<x id=\"3\"/>", false},   // added
      {kG1 + "a" + kEndG + kX2 + kX2, false},                // duplicated
      {kG1 + "a" + kEndG + del("d1", kX2), false},           // pending deletion drops the tag
      {kG1 + "a" + kEndG + add("a1", kX2), true},            // insertion keeps it
      {kG1 + "a" + kEndG + "<x mid=\"2\"/>", false},         // mid is not an id
  };
  for (const auto& c : cases) {
    const PatchVerification v = verified(doc(kRevDefs, unit("1", src, c.tgt)), std::nullopt);
    EXPECT_EQ(v.tagMismatch.empty(), c.match) << c.tgt;
    EXPECT_EQ(v.passed, c.match) << c.tgt;
  }
  // Mids 2 and 10 both mismatching come in byte order of the mid: 10 first.
  const PatchVerification v = verified(
      doc("", unit("2", kX2, "") + unit("10", kG1 + kEndG, kX2)), std::nullopt);
  ASSERT_EQ(v.tagMismatch.size(), 2u);
  EXPECT_EQ(v.tagMismatch[0].mid, "10");
  EXPECT_EQ(v.tagMismatch[0].sourceTagIds, std::vector<std::string>{"1"});
  EXPECT_EQ(v.tagMismatch[0].targetTagIds, std::vector<std::string>{"2"});
  EXPECT_EQ(v.tagMismatch[1].mid, "2");
}

TEST(Verify, RevisionIntegrityTable) {
  struct Case {
    std::string header;
    std::string tgt;
    bool ok;
  };
  const std::string no_type =
      "<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>"
      "<rev-def id=\"d1\" author=\"a\" date=\"t\"/></rev-defs></doc-info>\n";
  const Case cases[] = {
      {kRevDefs, del("d1", "x") + add("a1", "y"), true},
      {"", "plain", true},                       // no marks: passes without a block
      {kRevDefs, "plain", true},
      {no_type, del("d1", "x"), false},          // deletion without type="Delete"
      {kRevDefs, add("d1", "x"), false},         // insertion pointing at a deletion
      {kRevDefs, del("zz", "x"), false},         // unknown id
      {"", add("a1", "x"), false},               // marks but no block
  };
  for (const auto& c : cases) {
    const PatchVerification v = verified(doc(c.header, unit("1", "s", c.tgt)), std::nullopt);
    EXPECT_TRUE(v.wellFormed) << c.tgt;
    EXPECT_EQ(v.revIntegrityOk, c.ok) << c.header << c.tgt;
    EXPECT_EQ(v.passed, c.ok) << c.header << c.tgt;
  }
}

TEST(Verify, LockedSegments) {
  const std::string locked = " locked=\"true\"";
  const std::string before = doc("", unit("1", "s", "old") + unit("2", "s", "old", locked) +
                                         unit("3", "s", "same", locked) + unit("4", "s", "gone", locked));
  // Mid 3's marker moves within its target element (a leading space): same content, not reported.
  std::string after = doc("", unit("1", "s", "new") + unit("2", "s", "new", locked) +
                                  unit("3", "s", "same", locked) + unit("4", "s", "gone", locked));
  const std::string t3 = "<target><mrk mtype=\"seg\" mid=\"3\">";
  after.replace(after.find(t3), t3.size(), "<target> <mrk mtype=\"seg\" mid=\"3\">");
  // Mid 4's target is removed from the patched file.
  const std::string t4 = "<target><mrk mtype=\"seg\" mid=\"4\">gone</mrk></target>";
  after.replace(after.find(t4), t4.size(), "<target/>");
  const PatchVerification v = verified(after, before);
  EXPECT_EQ(v.lockedChanged, (std::vector<std::string>{"2", "4"}));
  EXPECT_TRUE(v.passed);  // locked changes are shown, not failed
  EXPECT_TRUE(verified(after, std::nullopt).lockedChanged.empty());
  // A copy that is not UTF-8 gives no targets to compare with: each locked segment that has a
  // target now counts as changed.
  std::string broken = before;
  broken.replace(broken.find("old"), 3, "ol\xFF");
  EXPECT_EQ(verified(after, broken).lockedChanged, (std::vector<std::string>{"2", "3"}));
}

// The copy's targets read beforehand stand for the copy only for the mids asked for: the last
// target of each, as the copy itself is read; a locked mid not asked for is an error, never a pass.
TEST(Verify, TargetsReadBeforehandStandForTheCopy) {
  const std::string locked = " locked=\"true\"";
  const std::string before =
      doc("", unit("1", "s", "one", locked) + unit("2", "s", "two", locked) + unit("3", "s", "three") +
                  // mid 2 again: its last target is the one compared
                  unit("2", "s", "two again", locked));
  const std::string after =
      doc("", unit("1", "s", "one", locked) + unit("2", "s", "two", locked) + unit("3", "s", "3", locked) +
                  unit("2", "s", "two changed", locked));
  struct Case {
    std::string name;
    std::vector<std::string> asked;
    std::optional<std::vector<std::string>> locked_changed;  // none: the copy itself must answer
  };
  const Case cases[] = {
      {"every locked mid", {"3", "2", "1"}, std::vector<std::string>{"2", "3", "2"}},
      {"more than locked, repeated", {"9", "1", "2", "3", "1"}, std::vector<std::string>{"2", "3", "2"}},
      {"a locked mid missing", {"1", "2"}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  const PatchVerification whole = verified(after, before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PrePatchTargets read = pre_patch_targets(before, c.asked);
    auto v = verify_patched_text(after, read);
    if (!c.locked_changed) {
      EXPECT_TRUE(v.is("PRE_PATCH_INCOMPLETE")) << (v ? "passed" : v.error());
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->lockedChanged, *c.locked_changed);
    test_support::expect_same_verification(*v, whole);
  }
  // Only the asked mids' targets are kept, each once.
  const PrePatchTargets read = pre_patch_targets(before, {"2", "9"});
  EXPECT_EQ(read.targets, (std::vector<std::pair<std::string, std::string>>{{"2", "two again"}}));
  EXPECT_TRUE(read.valid);
  // A copy that is not UTF-8 keeps nothing: every locked segment with a target counts as changed.
  std::string broken = before;
  broken.replace(broken.find("three"), 5, "thr\xFF");
  auto v = verify_patched_text(after, pre_patch_targets(broken, {"1", "2", "3"}));
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->lockedChanged, (std::vector<std::string>{"1", "2", "3", "2"}));
  test_support::expect_same_verification(*v, verified(after, broken));
}

// A mid that occurs more than once is judged by its last source and its last target, and the
// mismatches come in ascending byte order of their mids, not in file order.
TEST(Verify, RepeatedMidsLastOneCountsAndMismatchesInMidOrder) {
  const std::string good = kG1 + "a" + kEndG, bad = "a";
  struct Case {
    std::string units;
    std::vector<std::string> mismatched;
  };
  const Case cases[] = {
      {unit("1", kG1 + "A" + kEndG, bad) + unit("1", kG1 + "A" + kEndG, good), {}},
      {unit("1", kG1 + "A" + kEndG, good) + unit("1", kG1 + "A" + kEndG, bad), {"1"}},
      {unit("1", kG1 + "A" + kEndG, good) + unit("1", "A", good), {"1"}},  // the last source
      {unit("9", kG1 + "A" + kEndG, bad) + unit("2", kG1 + "A" + kEndG, bad) +
           unit("10", kG1 + "A" + kEndG, bad) + unit("3", kG1 + "A" + kEndG, good),
       {"10", "2", "9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.units);
    const PatchVerification v = verified(doc("", c.units), std::nullopt);
    std::vector<std::string> mids;
    for (const auto& m : v.tagMismatch) mids.push_back(m.mid);
    EXPECT_EQ(mids, c.mismatched);
    EXPECT_EQ(v.passed, c.mismatched.empty());
  }
  // The locked check compares the last target of the mid on both sides.
  const std::string locked = " locked=\"true\"";
  const std::string before = doc("", unit("5", "s", "x", locked) + unit("5", "s", "kept", locked));
  EXPECT_TRUE(verified(doc("", unit("5", "s", "y", locked) + unit("5", "s", "kept", locked)), before)
                  .lockedChanged.empty());
  EXPECT_EQ(verified(doc("", unit("5", "s", "x", locked) + unit("5", "s", "new", locked)), before)
                .lockedChanged,
            (std::vector<std::string>{"5", "5"}));
}

TEST(Verify, WellFormednessAndFiles) {
  // Undeclared prefix (a revision mark in a file whose root lacks the sdl declaration).
  std::string bare = "<xliff><file><body><trans-unit id=\"1\"><target><mrk mtype=\"seg\" mid=\"1\">"
                     "x</mrk></target></trans-unit></body></file></xliff>";
  EXPECT_TRUE(verified(bare, std::nullopt).passed);
  std::string undeclared = bare;
  undeclared.replace(undeclared.find("x</mrk>"), 1,
                     "<mrk mtype=\"x-sdl-added\" sdl:revid=\"a1\">x</mrk>");
  EXPECT_FALSE(verified(undeclared, std::nullopt).wellFormed);
  std::string amp = bare;
  amp.replace(amp.find("x</mrk>"), 1, "fish & chips");
  const PatchVerification a = verified(amp, std::nullopt);
  EXPECT_FALSE(a.wellFormed);
  EXPECT_FALSE(a.passed);

  // Files: line ends are normalised; an empty file passes; a missing file is an error value.
  const auto dir = std::filesystem::temp_directory_path() / "linvo_verify_test";
  std::filesystem::create_directories(dir);
  const auto crlf = dir / "crlf.sdlxliff";
  const auto empty = dir / "empty.sdlxliff";
  {
    std::ofstream(crlf, std::ios::binary) << "<a>\r\n<b/>\r\n</a>\r\n";
    std::ofstream(empty, std::ios::binary);
  }
  auto r1 = verify_patched_file(crlf, crlf);
  ASSERT_TRUE(r1.ok()) << r1.error();
  EXPECT_TRUE(r1->passed);
  auto r2 = verify_patched_file(empty, std::nullopt);
  ASSERT_TRUE(r2.ok());
  EXPECT_TRUE(r2->passed && r2->wellFormed && r2->revIntegrityOk);
  auto r3 = verify_patched_file(dir / "missing.sdlxliff", std::nullopt);
  EXPECT_FALSE(r3.ok());
  EXPECT_EQ(r3.error().rfind("read file", 0), 0u) << r3.error();
  std::filesystem::remove_all(dir);
}

#include "engine/src/extract.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"

TEST(Verify, RealWorldFilesVerifyBeforeAndAfterTrackedFixes) {
  const std::filesystem::path dir(LINVO_REALWORLD_DIR);
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "real-world files absent";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".sdlxliff") continue;
    ++files;
    auto text = engine_read_text_file(entry.path());
    ASSERT_TRUE(text.ok()) << text.error();
    const auto wf = xml_well_formed(*text);
    EXPECT_TRUE(wf.ok) << entry.path() << ": " << wf.reason << " at " << wf.offset;
    const PatchVerification same = verified(*text, *text);
    EXPECT_TRUE(same.passed) << entry.path();
    EXPECT_TRUE(same.lockedChanged.empty()) << entry.path();

    // A tracked fix of every segment (text appended, with a reference and CJK) still verifies.
    FixMap fixes;
    for (const auto& s : extract_segments_text(*text)) fixes[s.mid] = s.tgt + " &amp; 修订";
    const TrackResult r = track_write_changes(*text, fixes, "灵沃二审", "2026-01-01T00:00:00Z");
    EXPECT_FALSE(r.applied.empty()) << entry.path();
    const PatchVerification after = verified(r.text, *text);
    EXPECT_TRUE(after.wellFormed) << entry.path();
    EXPECT_TRUE(after.revIntegrityOk) << entry.path();
    EXPECT_TRUE(after.tagMismatch.empty()) << entry.path();
  }
  if (files == 0) GTEST_SKIP() << "no SDLXLIFF file in " << dir;
}

TEST(Verify, LargeRevisionBlock) {
  // 150k definitions, a block of over 10 MB (beyond what a lazy regex can span on the JIT stack),
  // are all seen.
  std::string defs = "<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>";
  for (int i = 0; i < 150000; ++i)
    defs += "<rev-def id=\"" + std::to_string(i) + "-0000-4000-8000-000000000000\" author=\"a\" "
            "date=\"2026-01-01T00:00:00Z\" />\n";
  defs += "<rev-def id=\"last\" author=\"a\" date=\"t\"/></rev-defs></doc-info>\n";
  const PatchVerification v =
      verified(doc(defs, unit("1", "s", add("last", "x"))), std::nullopt);
  EXPECT_TRUE(v.revIntegrityOk);
  EXPECT_TRUE(v.passed);
}

TEST(Verify, EveryTagIdFormCounts) {
  // Real files carry ids such as "pt4"; dropping one of them is a mismatch like any other.
  struct Case {
    std::string src, tgt;
    bool match;
  };
  const Case cases[] = {
      {"<x id=\"pt4\"/>a", "a<x id=\"pt4\"/>", true},
      {"<x id=\"pt4\"/>a", "a", false},
      {"<x id=\"pt4\"/>a", "a<x id=\"pt5\"/>", false},
      {"<g id='a-1'>a</g>", "<g id='a-1'>b</g>", true},
      {"<g id='a-1'>a</g>", "<g id=\"a-1\">b</g>", true},  // same id, other quotes
      {"<ph id=\"\"/>", "", false},                      // even an empty id is an id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src + " / " + c.tgt);
    const PatchVerification v = verified(doc("", unit("1", c.src, c.tgt)), std::nullopt);
    EXPECT_EQ(v.tagMismatch.empty(), c.match);
  }
}

TEST(Verify, RevisionDefinitionsCountOnlyInTheHeader) {
  // A target holding a revision block (in a comment, or as elements) does not define revisions.
  const std::string fake = "<rev-defs><rev-def id=\"z1\" author=\"a\" date=\"t\"/></rev-defs>";
  struct Case {
    std::string header, tgt;
    bool ok;
  };
  const Case cases[] = {
      {"", "<!--" + fake + "-->" + add("z1", "x"), false},
      {"", add("z1", "x") + "<!--" + fake + "-->", false},
      {"<!--" + fake + "-->", add("z1", "x"), false},
      {"<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><!-- <rev-defs></rev-defs> -->" + fake +
           "</doc-info>\n",
       add("z1", "x"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + c.tgt);
    EXPECT_EQ(verified(doc(c.header, unit("1", "s", c.tgt)), std::nullopt).revIntegrityOk, c.ok);
  }
}

TEST(Verify, AFaultNamesItsSegment) {
  const std::string text = doc("", unit("4", "s", "fine") + unit("7", "s", "Word\x0B" "break"));
  const PatchVerification v = verified(text, std::nullopt);
  EXPECT_FALSE(v.wellFormed);
  EXPECT_FALSE(v.passed);
  EXPECT_EQ(v.faultMid, "7");
  EXPECT_EQ(v.fault.offset, text.find('\x0B'));
  EXPECT_EQ(segment_at(text, text.find("fine")), "4");
  EXPECT_EQ(segment_at(text, text.find("u7")), "7");  // in the unit, outside its markers
  EXPECT_EQ(segment_at(text, 0), std::nullopt);
}

#include <limits>
#include <thread>

#include "engine/src/parallel_read.hpp"
#include "engine/tests/parallel_read_support.hpp"

using linvo::engine::test_support::MinPieceBytes;

namespace {

std::string repeated(int times, const std::function<std::string(int)>& part) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part(i);
  return out;
}

void expect_same_verification(const linvo::base::Result<PatchVerification>& one,
                              const linvo::base::Result<PatchVerification>& many) {
  ASSERT_EQ(one.ok(), many.ok());
  if (!one.ok()) {
    EXPECT_EQ(one.error(), many.error());
    return;
  }
  EXPECT_EQ(one->passed, many->passed);
  EXPECT_EQ(one->wellFormed, many->wellFormed);
  EXPECT_EQ(one->revIntegrityOk, many->revIntegrityOk);
  EXPECT_EQ(one->tagMismatch, many->tagMismatch);
  EXPECT_EQ(one->lockedChanged, many->lockedChanged);
  EXPECT_EQ(one->fault.ok, many->fault.ok);
  EXPECT_EQ(one->fault.offset, many->fault.offset);
  EXPECT_EQ(one->faultMid, many->faultMid);
}

// A document of equal units whose unit just before the first cut of the several-piece road holds
// a revision mark without the quote that ends its id (the same length: the cuts stay).
std::string revision_id_across_cut() {
  const auto build = [](int crossing) {
    return doc(kRevDefs, repeated(200, [&](int i) {
      const std::string mark = i == crossing ? "<mrk mtype=\"x-sdl-added\" sdl:revid=\"a1>xx</mrk>"
                                             : add("a1", "x");
      return "<trans-unit id=\"u" + std::to_string(1000 + i) + "\"><target>" + mark +
             "</target></trans-unit>\n";
    }));
  };
  const std::string plain = build(-1);
  MinPieceBytes small(256);
  const auto pieces = cut_at_unit_ends(plain, piece_count(plain.size()));
  if (pieces.size() < 2) return build(100);  // one thread: no cut to cross
  const std::size_t cut = pieces[0].size();
  const std::size_t first_unit = plain.find("<trans-unit");
  const std::size_t unit_size = plain.find("<trans-unit", first_unit + 1) - first_unit;
  const std::string crossing = build(static_cast<int>((cut - 1 - first_unit) / unit_size));
  EXPECT_EQ(crossing.size(), plain.size());
  const std::size_t open_id = crossing.find("\"a1>xx");
  EXPECT_TRUE(open_id < cut && open_id > cut - unit_size) << open_id << " " << cut;
  return crossing;
}

}  // namespace

// A large document is read in pieces on several threads; whatever crosses a cut (a seg-source
// block left open in one unit and closed in a later one, a revision id whose quote closes in a
// later unit, a mid repeated in several pieces) must give the result of one walk over the text.
TEST(Verify, PiecesGiveTheResultOfOneWalk) {
  const std::string locked = " locked=\"true\"";
  struct Case {
    std::string name;
    std::string patched;
    std::optional<std::string> pre;
    // What the one-walk result holds, so that each document exercises what it is meant to.
    std::size_t mismatches;
    std::size_t locked_changed;
    bool revisions_ok;
  };
  const auto plain = [&](int i) {
    const std::string m = std::to_string(i + 1);
    return unit(m, kG1 + "源" + m + kEndG, kG1 + "t" + m + kEndG);
  };
  const std::vector<Case> cases = {
      {"valid", doc(kRevDefs, repeated(200, plain)), std::nullopt, 0, 0, true},
      {"mismatches", doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return unit(m, kG1 + "s" + kEndG, i % 3 == 0 ? "t" : kG1 + "t" + kEndG + kX2.substr(0, i % 2 ? 0 : 11));
       })), std::nullopt, 133, 0, true},
      {"locked changed and unchanged",
       doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return unit(m, "s", i % 4 == 0 ? "new" + m : "same" + m, i % 2 ? "" : locked);
       })),
       doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return unit(m, "s", "same" + m, i % 2 ? "" : locked);
       })),
       0, 50, true},
      {"locked, some removed from the patched text",
       doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return i % 6 == 1 ? "<trans-unit id=\"u" + m + "\"><target/><sdl:seg-defs><sdl:seg id=\"" + m +
                                 "\"" + locked + "/></sdl:seg-defs></trans-unit>\n"
                           : unit(m, "s", i % 5 == 0 ? "x" : "same" + m, locked);
       })),
       doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return unit(m, "s", "same" + m, locked);
       })),
       0, 68, true},
      {"revision marks with and without definitions",
       doc(kRevDefs, repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         const std::string id = i == 150 ? "zz" : i % 2 ? "a1" : "d1";
         return unit(m, "s", i % 2 ? add(id, "x") : del(id, "y"));
       })), std::nullopt, 0, 0, false},
      {"revision marks, all defined", doc(kRevDefs, repeated(200, [&](int i) {
         return unit(std::to_string(i + 1), "s", add("a1", "x") + del("d1", "y"));
       })), std::nullopt, 0, 0, true},
      // Every unit leaves its seg-source open; the stray closer at the end of the next unit
      // closes it, so the block holds the next unit's target too.
      {"seg-source blocks that cross units", doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return "<trans-unit id=\"u" + m + "\"><target><mrk mtype=\"seg\" mid=\"" + m + "\">" + kX2 +
                "</mrk></target></seg-source><seg-source><mrk mtype=\"seg\" mid=\"" + m + "\">" +
                kG1 + kEndG + "</mrk></trans-unit>\n";
       })), std::nullopt, 199, 0, true},
      // The unit that ends at the first cut leaves a revision id open; it closes at the next
      // unit's id attribute, so the id is not defined.
      {"a revision id that crosses a cut", revision_id_across_cut(), std::nullopt, 0, 0, false},
      {"mids repeated in every piece, the last one counts", doc("", repeated(300, [&](int i) {
         const std::string m = std::to_string(i % 7);
         const bool bad = i % 7 == 3 ? i > 290 : i % 7 == 5 ? i < 200 : false;
         return unit(m, kG1 + "s" + kEndG, bad ? "t" : kG1 + "t" + kEndG, i % 2 ? locked : "");
       })),
       doc("", repeated(300, [&](int i) {
         const std::string m = std::to_string(i % 7);
         return unit(m, kG1 + "s" + kEndG, i == 294 ? "old" : kG1 + "t" + kEndG, i % 2 ? locked : "");
       })),
       1, 43, true},
      // Mids longer than eight digits are told apart by their text, the same ones in each piece.
      {"long mids repeated in every piece", doc("", repeated(300, [&](int i) {
         const std::string m = "12345678901234" + std::to_string(i % 40);
         return unit(m, kG1 + "s" + kEndG, i % 40 == 7 && i > 280 ? "t" : kG1 + "t" + kEndG, i % 2 ? locked : "");
       })),
       doc("", repeated(300, [&](int i) {
         const std::string m = "12345678901234" + std::to_string(i % 40);
         return unit(m, kG1 + "s" + kEndG, i % 40 == 9 ? "old" : kG1 + "t" + kEndG, i % 2 ? locked : "");
       })),
       1, 16, true},
      {"blocks between units and in the header",
       doc("<seg-source><mrk mtype=\"seg\" mid=\"1\">" + kX2 + "</mrk></seg-source>",
           repeated(200, [&](int i) {
             const std::string m = std::to_string(i + 1);
             return plain(i) + "<target><mrk mtype=\"seg\" mid=\"" + m + "\">" + kG1 + kEndG +
                    "</mrk></target><seg-source><mrk mtype=\"seg\" mid=\"" + m + "\">" + kX2 +
                    "</mrk></seg-source>\n";
           })),
       std::nullopt, 200, 0, true},
      {"non-ASCII definitions", doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return unit(m, "s", "t" + m, " conf=\"草稿\"" + locked);
       })),
       doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return unit(m, "s", i == 77 ? "x" : "t" + m, " conf=\"草稿\"" + locked);
       })),
       0, 1, true},
      // Only a unit's first seg-defs block counts: a locked definition in a second one does not.
      {"locked in the first or a second definitions block",
       doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         const std::string seg = "<sdl:seg id=\"" + m + "\"";
         const std::string first = i % 3 == 0 ? seg + "/>" : seg + locked + "/>";
         return "<trans-unit id=\"u" + m + "\">" + (i % 3 == 2 ? "</sdl:seg-defs>" : "") +
                "<target><mrk mtype=\"seg\" mid=\"" + m + "\">new</mrk></target><sdl:seg-defs>" + first +
                "</sdl:seg-defs><sdl:seg-defs>" + seg + locked + "/></sdl:seg-defs></trans-unit>\n";
       })),
       doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         return unit(m, "s", "old");
       })),
       0, 133, true},
      // A target left open when its unit ends, or before a unit starts, is dropped there: a
      // later stray "</target>" closes nothing.
      {"targets left open at unit bounds", doc("", repeated(200, [&](int i) {
         const std::string m = std::to_string(i + 1);
         const std::string src = "<seg-source><mrk mtype=\"seg\" mid=\"" + m + "\">" + kG1 + kEndG +
                                 "</mrk></seg-source>";
         const std::string open_target = "<target><mrk mtype=\"seg\" mid=\"" + m + "\">t</mrk>";
         return i % 2 ? "<trans-unit id=\"a" + m + "\">" + src + open_target + "</trans-unit>\n</target>\n"
                      : open_target + "\n<trans-unit id=\"c" + m + "\"></target>" + src + "</trans-unit>\n";
       })), std::nullopt, 0, 0, true},
      {"not well-formed", doc("", repeated(200, plain) + "<a>fish & chips</a>"), std::nullopt, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string_view> pre =
        c.pre ? std::optional<std::string_view>(*c.pre) : std::nullopt;
    linvo::base::Result<PatchVerification> one = [&] {
      MinPieceBytes whole(std::numeric_limits<std::size_t>::max());
      EXPECT_EQ(piece_count(c.patched.size()), 1u);
      return verify_patched_text(c.patched, pre);
    }();
    linvo::base::Result<PatchVerification> many = [&] {
      MinPieceBytes small(256);
      if (std::thread::hardware_concurrency() > 1) {
        EXPECT_GT(cut_at_unit_ends(c.patched, piece_count(c.patched.size())).size(), 1u);
      }
      return verify_patched_text(c.patched, pre);
    }();
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(one->tagMismatch.size(), c.mismatches);
    EXPECT_EQ(one->lockedChanged.size(), c.locked_changed);
    EXPECT_EQ(one->revIntegrityOk, c.revisions_ok);
    expect_same_verification(one, many);
    // The mids of the pieces joined in one shard per thread, all tables held at once, or in as
    // many shards as there are pieces, a thread taking one after another.
    for (const std::size_t per_thread : {std::size_t{1}, std::size_t{64}}) {
      SCOPED_TRACE("shards per thread " + std::to_string(per_thread));
      MinPieceBytes small(256);
      const std::size_t before = TEST_set_join_shards_per_thread(per_thread);
      linvo::base::Result<PatchVerification> joined = verify_patched_text(c.patched, pre);
      TEST_set_join_shards_per_thread(before);
      ASSERT_TRUE(joined.ok()) << joined.error();
      expect_same_verification(joined, one);
    }
  }
}
