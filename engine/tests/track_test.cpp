#include <gtest/gtest.h>

#include <filesystem>

#include "base/regex.hpp"
#include "engine/src/accepted.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/track.hpp"
#include "engine/src/util.hpp"
#include "engine/src/verify.hpp"
#include "engine/tests/verified.hpp"

using namespace linvo::engine;
using linvo::engine::test_support::verified;
using linvo::base::Regex;

namespace {

const Regex& uuid_re() {
  static const Regex& re =
      Regex::fixed("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return re;
}

// Replaces every revision id by R1, R2, ... in order of first appearance, after checking that each
// is a version-4 UUID in lower-case hyphenated form.
std::string normalise_ids(const std::string& text) {
  static const Regex& revid = Regex::fixed("(?:sdl:revid|rev-def id)=\"([^\"]*)\"");
  std::vector<std::string> seen;
  std::string out;
  std::size_t last = 0;
  for (const auto& m : revid.find_all(text)) {
    const auto g = *m.groups[0];
    const std::string id = text.substr(g.start, g.size());
    EXPECT_TRUE(uuid_re().is_match(id) && id.size() == 36) << "not a UUIDv4: " << id;
    auto it = std::find(seen.begin(), seen.end(), id);
    if (it == seen.end()) {
      seen.push_back(id);
      it = seen.end() - 1;
    }
    out.append(text, last, g.start - last);
    out += "R" + std::to_string(it - seen.begin() + 1);
    last = g.end;
  }
  out.append(text, last, std::string::npos);
  return out;
}

std::string kinds(const std::vector<RevDef>& defs) {
  std::string s;
  for (const auto& d : defs) s += d.deleted ? "D" : "A";
  return s;
}

constexpr const char* kAdd = "<mrk mtype=\"x-sdl-added\" sdl:revid=\"";
constexpr const char* kDel = "<mrk mtype=\"x-sdl-deleted\" sdl:revid=\"";

std::string added_mark(int r, const std::string& s) {
  return std::string(kAdd) + "R" + std::to_string(r) + "\">" + s + "</mrk>";
}
std::string deleted_mark(int r, const std::string& s) {
  return std::string(kDel) + "R" + std::to_string(r) + "\">" + s + "</mrk>";
}

}  // namespace

TEST(Track, TokenizeKeepsTagsAndReferencesWhole) {
  const std::string text = "a<g id=\"1\">&amp;&#20013;&#x4E2D;中</g>& <b";
  std::vector<std::string> parts;
  std::string kinds_seen;
  for (const auto& t : diff_tokenize(text)) {
    parts.emplace_back(t.text);
    kinds_seen += t.kind == DiffTokenKind::tag ? 'T' : t.kind == DiffTokenKind::reference ? 'R' : 'C';
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "<g id=\"1\">", "&amp;", "&#20013;", "&#x4E2D;",
                                             "中", "</g>", "&", " ", "<", "b"}));
  EXPECT_EQ(kinds_seen, "CTRRRCTCCCC");
  auto toks = diff_tokenize(text);
  EXPECT_EQ(tokens_to_text(toks.data(), toks.data() + toks.size()), text);
}

TEST(Track, SegmentDiffTable) {
  struct Case {
    std::string old_c, new_c;
    bool ok;
    std::string markup;  // ids normalised
    std::string defs;    // D / A in order
  };
  const Case cases[] = {
      {"ab", "acb", true, "a" + added_mark(1, "c") + "b", "A"},
      {"abc", "", true, deleted_mark(1, "abc"), "D"},
      {"abc", "xyz", true, deleted_mark(1, "abc") + added_mark(2, "xyz"), "DA"},
      {"color", "colour", true, "colo" + added_mark(1, "u") + "r", "A"},
      {"<g id=\"1\">A</g>", "<g id=\"1\">B</g>", true,
       "<g id=\"1\">" + deleted_mark(1, "A") + added_mark(2, "B") + "</g>", "DA"},
      {"A", "<g id=\"1\">A</g>", false, "", ""},
      {"<x id=\"1\"/>A", "A", false, "", ""},
      {"<g id=\"1\">A</g>", "<g id=\"2\">A</g>", false, "", ""},
      // References are single tokens: a change never splits one into a malformed text.
      {"a &amp; b", "a &lt; b", true, "a " + deleted_mark(1, "&amp;") + added_mark(2, "&lt;") + " b", "DA"},
      {"&#20013;文", "&#20014;文", true, deleted_mark(1, "&#20013;") + added_mark(2, "&#20014;") + "文", "DA"},
      {"x&amp;", "x&amp;y", true, "x&amp;" + added_mark(1, "y"), "A"},
      {"专利申请", "专利请求", true, "专利" + deleted_mark(1, "申") + "请" + added_mark(2, "求"), "DA"},
  };
  for (const auto& c : cases) {
    SegmentDiff d = track_diff_segment(c.old_c, c.new_c);
    EXPECT_EQ(d.ok, c.ok) << c.old_c << " -> " << c.new_c;
    EXPECT_EQ(normalise_ids(d.markup), c.markup) << c.old_c << " -> " << c.new_c;
    EXPECT_EQ(kinds(d.revDefs), c.defs) << c.old_c << " -> " << c.new_c;
    // The definitions follow the marks in order and every mark has a fresh id.
    std::size_t pos = 0;
    for (const auto& def : d.revDefs) {
      pos = d.markup.find(def.id, pos);
      EXPECT_NE(pos, std::string::npos);
    }
    if (d.ok) {
      EXPECT_EQ(accepted_view(d.markup), c.new_c);
    }
  }
}

TEST(Track, RevDefInsertionCases) {
  const std::vector<RevDef> defs = {{"d1", true}, {"a1", false}};
  const std::string lines =
      "<rev-def id=\"d1\" type=\"Delete\" author=\"灵沃二审\" date=\"2026-01-01T00:00:00Z\" />"
      "<rev-def id=\"a1\" author=\"灵沃二审\" date=\"2026-01-01T00:00:00Z\" />";
  EXPECT_EQ(render_rev_defs(defs, "灵沃二审", "2026-01-01T00:00:00Z"), lines);
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      // An existing block: after its last definition.
      {"<xliff><doc-info x=\"1\"><rev-defs><rev-def id=\"old\"/></rev-defs></doc-info>",
       "<xliff><doc-info x=\"1\"><rev-defs><rev-def id=\"old\"/>" + lines +
           "</rev-defs></doc-info>"},
      // A document-information element without a block: a new block right after its start tag.
      {"<xliff a=\"b\">\n<doc-info xmlns=\"n\">\n<rep-defs/></doc-info>",
       "<xliff a=\"b\">\n<doc-info xmlns=\"n\"><rev-defs>" + lines +
           "</rev-defs>\n<rep-defs/></doc-info>"},
      // Neither: a new document-information element right after the root start tag.
      {"<?xml version=\"1.0\"?>\n<xliff version=\"1.2\">\n<file/>",
       "<?xml version=\"1.0\"?>\n<xliff version=\"1.2\"><doc-info "
       "xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>" +
           lines + "</rev-defs></doc-info>\n<file/>"},
      // No root start tag: nothing is written.
      {"<file/>", "<file/>"},
      // A block that is opened and never closed gets nothing.
      {"<xliff><rev-defs>", "<xliff><rev-defs>"},
      // Only the header counts: a block or a doc-info inside a target (in a comment or as an
      // element) or in a header comment is not the document's.
      {"<xliff><file><body><trans-unit><target><!-- <rev-defs></rev-defs> --></target></trans-unit>",
       "<xliff><doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>" + lines +
           "</rev-defs></doc-info><file><body><trans-unit><target><!-- <rev-defs></rev-defs> --></target></trans-unit>"},
      {"<xliff><trans-unit><target><doc-info/><rev-defs></rev-defs></target></trans-unit>",
       "<xliff><doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>" + lines +
           "</rev-defs></doc-info><trans-unit><target><doc-info/><rev-defs></rev-defs></target></trans-unit>"},
      {"<xliff><doc-info><!-- <rev-defs></rev-defs> --></doc-info>",
       "<xliff><doc-info><rev-defs>" + lines + "</rev-defs><!-- <rev-defs></rev-defs> --></doc-info>"},
      // A start tag ends at its own ">": a broken one is not taken for the root.
      {"<xliff x</xliff><xliff y=\"1\">",
       "<xliff x</xliff><xliff y=\"1\"><doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>" + lines +
           "</rev-defs></doc-info>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(insert_rev_defs(c.in, defs, "灵沃二审", "2026-01-01T00:00:00Z"), c.out) << c.in;
  EXPECT_EQ(insert_rev_defs("<xliff>", {}, "a", "d"), "<xliff>");
}

namespace {

std::string track_doc(const std::string& header, const std::string& units) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<xliff xmlns:sdl=\"http://sdl.com/FileTypes/SdlXliff/1.0\" "
         "xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">\n" +
         header + "<file original=\"a.docx\" source-language=\"zh-CN\" target-language=\"en-US\">\n"
         "<body>\n" + units + "</body>\n</file>\n</xliff>\n";
}

std::string track_unit(const std::string& id, const std::string& src, const std::string& tgt,
                 const std::string& defs = "") {
  return "<trans-unit id=\"" + id + "\">\n<seg-source>" + src + "</seg-source>\n" + tgt +
         "\n<sdl:seg-defs>" + defs + "</sdl:seg-defs>\n</trans-unit>\n";
}

std::string seg(const std::string& mid, const std::string& c) {
  return "<mrk mtype=\"seg\" mid=\"" + mid + "\">" + c + "</mrk>";
}

const std::string kTrackUnits =
    track_unit("u1", seg("1", "一") + seg("2", "二"),
         "<target>" + seg("1", "one apple") + " " + seg("2", "two pears") + "</target>",
         "<sdl:seg id=\"1\" conf=\"Translated\"/><sdl:seg id=\"2\"/>") +
    // A self-closing target: the next unit's source must stay as it is.
    "<trans-unit id=\"u2\">\n<seg-source>" + seg("9", "源") + "</seg-source>\n<target/>\n"
    "</trans-unit>\n" +
    track_unit("u3", seg("3", "<g id=\"7\">三</g>") + seg("4", "四") + seg("5", "五"),
         "<target>" + seg("3", "<g id=\"7\">x</g>") +
             "<mrk mtype=\"seg\" mid=\"4\" />" + seg("5", "has <mrk mtype=\"x-sdl-added\" sdl:revid=\"old-a\">old</mrk>") +
             "</target>",
         "<sdl:seg id=\"3\" locked=\"true\"/>") +
    track_unit("u4", seg("6", "六"), "<target>" + seg("6", "same") + "</target>");

const std::string kTrackHeader =
    "<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>\n"
    "<rev-def id=\"old-a\" author=\"X\" date=\"d\"/>\n</rev-defs></doc-info>\n";

}  // namespace

TEST(Track, WriteChangesGolden) {
  const std::string in = track_doc(kTrackHeader, kTrackUnits);
  const FixMap fixes = {
      {"1", "one red apple"},      // insertion
      {"2", "two pear"},           // deletion; same target as mid 1, edited first
      {"3", "<g id=\"7\">y</g>"},  // tags untouched: allowed
      {"4", "Neu"},                // self-closing segment marker
      {"5", "has new"},            // already holds revisions
      {"6", "same"},               // unchanged: reported nowhere
      {"9", "改"},                 // only a source has mid 9 (behind a self-closing target)
      {"77", "nowhere"},
  };
  TrackResult r = track_write_changes(in, fixes, "灵沃二审", "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.applied, (std::vector<std::string>{"2", "1", "4", "3"}));
  EXPECT_EQ(r.skipped, std::vector<std::string>{});
  EXPECT_EQ(r.already, std::vector<std::string>{"5"});

  const std::string defs_tail =
      " author=\"灵沃二审\" date=\"2026-01-01T00:00:00Z\" />";
  const std::string expected_header =
      "<doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs>\n"
      "<rev-def id=\"old-a\" author=\"X\" date=\"d\"/>\n"
      "<rev-def id=\"R1\" type=\"Delete\"" + defs_tail +  // mid 2
      "<rev-def id=\"R2\"" + defs_tail +                  // mid 1
      "<rev-def id=\"R3\"" + defs_tail +                  // mid 4
      "<rev-def id=\"R4\" type=\"Delete\"" + defs_tail +  // mid 3
      "<rev-def id=\"R5\"" + defs_tail + "</rev-defs></doc-info>\n";
  const std::string expected_units =
      track_unit("u1", seg("1", "一") + seg("2", "二"),
           "<target>" + seg("1", "one" + added_mark(2, " red") + " apple") + " " +
               seg("2", "two pear" + deleted_mark(1, "s")) + "</target>",
           "<sdl:seg id=\"1\" conf=\"Translated\"/><sdl:seg id=\"2\"/>") +
      "<trans-unit id=\"u2\">\n<seg-source>" + seg("9", "源") + "</seg-source>\n<target/>\n"
      "</trans-unit>\n" +
      track_unit("u3", seg("3", "<g id=\"7\">三</g>") + seg("4", "四") + seg("5", "五"),
           "<target>" + seg("3", "<g id=\"7\">" + deleted_mark(4, "x") + added_mark(5, "y") + "</g>") +
               seg("4", added_mark(3, "Neu")) +
               seg("5", "has <mrk mtype=\"x-sdl-added\" sdl:revid=\"old-a\">old</mrk>") +
               "</target>",
           "<sdl:seg id=\"3\" locked=\"true\"/>") +
      track_unit("u4", seg("6", "六"), "<target>" + seg("6", "same") + "</target>");
  // The old id is not a UUID: normalise only the new ones.
  std::string got = r.text;
  const std::string old_def = "<rev-def id=\"old-a\"";
  const std::string old_mark = "sdl:revid=\"old-a\"";
  auto hide = [&](std::string s) {
    for (auto [from, to] : {std::pair{old_def, std::string("<rev-def ID=\"old-a\"")},
                            std::pair{old_mark, std::string("sdl:REVID=\"old-a\"")}}) {
      for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1))
        s.replace(p, from.size(), to);
    }
    return s;
  };
  auto unhide = [&](std::string s) {
    for (auto [from, to] : {std::pair{std::string("<rev-def ID=\"old-a\""), old_def},
                            std::pair{std::string("sdl:REVID=\"old-a\""), old_mark}}) {
      for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1))
        s.replace(p, from.size(), to);
    }
    return s;
  };
  EXPECT_EQ(unhide(normalise_ids(hide(got))), track_doc(expected_header, expected_units));

  // The writer's output passes verification against the original; a tampered definition fails.
  PatchVerification v = verified(r.text, in);
  EXPECT_TRUE(v.wellFormed);
  EXPECT_TRUE(v.revIntegrityOk);
  EXPECT_TRUE(v.tagMismatch.empty());
  EXPECT_TRUE(v.passed);
  EXPECT_EQ(v.lockedChanged, std::vector<std::string>{"3"});  // reported, but does not fail

  std::string tampered = r.text;
  const std::size_t p = tampered.find(" type=\"Delete\" author=\"灵沃二审\"");
  ASSERT_NE(p, std::string::npos);
  tampered.erase(p, std::string(" type=\"Delete\"").size());
  PatchVerification t = verified(tampered, in);
  EXPECT_TRUE(t.wellFormed);
  EXPECT_FALSE(t.revIntegrityOk);
  EXPECT_FALSE(t.passed);
}

namespace {

// The text a plan stands for: `text` with its replacements made.
std::string with_replacements(std::string_view text, const TrackPlan& plan) {
  std::string out;
  std::size_t last = 0;
  for (const auto& r : plan.replacements) {
    EXPECT_LE(last, r.start);
    EXPECT_LE(r.start, r.end);
    out.append(text.substr(last, r.start - last)).append(r.with);
    last = r.end;
  }
  return out.append(text.substr(last));
}

// The size the replacements give, counted without making the text.
std::size_t planned_size(std::string_view text, const TrackPlan& plan) {
  std::size_t n = text.size();
  for (const auto& r : plan.replacements) n = n - (r.end - r.start) + r.with.size();
  return n;
}

}  // namespace

// The plan of the fixes gives the bytes the whole writer gives (its revision ids aside), its lists
// and its size, in every place the definitions can go and where a changed target lies inside what
// the header's reading takes for the header.
TEST(Track, PlanGivesTheTextTheWholeWriterGives) {
  const std::string units = track_unit("u1", seg("1", "一"), "<target>" + seg("1", "one apple") + "</target>",
                                       "<sdl:seg id=\"1\"/>") +
                            track_unit("u2", seg("2", "二"), "<target>" + seg("2", "two") + "</target>",
                                       "<sdl:seg id=\"2\" locked=\"true\"/>");
  const std::string body = "<file><body>\n" + units + "</body></file>\n</xliff>\n";
  // The golden document with its earlier revision under an id of the writer's own form.
  std::string golden = track_doc(kTrackHeader, kTrackUnits);
  for (std::size_t p = golden.find("old-a"); p != std::string::npos; p = golden.find("old-a", p))
    golden.replace(p, 5, "0a1b2c3d-0000-4000-8000-000000000001");
  struct Case {
    std::string name;
    std::string text;
    FixMap fixes;
  };
  const std::vector<Case> cases = {
      {"golden", golden,
       {{"1", "one red apple"}, {"2", "two pear"}, {"3", "<g id=\"7\">y</g>"}, {"4", "Neu"}, {"5", "has new"},
        {"6", "same"}, {"9", "改"}}},
      {"an existing block",
       "<xliff><doc-info><rev-defs><rev-def id=\"0a1b2c3d-0000-4000-8000-000000000002\"/></rev-defs></doc-info>" + body,
       {{"1", "one pear"}, {"2", "zwei"}}},
      {"doc-info without a block", "<xliff>\n<doc-info xmlns=\"n\">\n</doc-info>" + body, {{"1", "an apple"}}},
      {"no doc-info", "<?xml version=\"1.0\"?>\n<xliff version=\"1.2\">\n" + body, {{"2", "three"}}},
      {"a block never closed", "<xliff><doc-info><rev-defs>" + body, {{"1", "one"}}},
      {"no root", body, {{"1", "apple"}}},
      {"a target in a header comment", "<xliff><!-- " + units + " --><doc-info>" + body, {{"1", "one pie"}}},
      {"a target before the header's end",
       "<xliff><doc-info><target>" + seg("1", "x") + "</target></doc-info>" + body, {{"1", "y"}}},
      {"no change", track_doc("", units), {{"1", "one apple"}}},
      {"a fix that is not UTF-8", track_doc("", units), {{"1", "one\xFF"}}},
      {"a text that is not UTF-8", track_doc("", units) + "\xFF", {{"1", "two"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrackResult whole = track_write_changes(c.text, c.fixes, "灵沃二审", "2026-01-01T00:00:00Z");
    const TrackPlan plan = track_plan_changes(c.text, c.fixes, "灵沃二审", "2026-01-01T00:00:00Z");
    const std::string text = with_replacements(c.text, plan);
    EXPECT_EQ(normalise_ids(text), normalise_ids(whole.text));
    EXPECT_EQ(planned_size(c.text, plan), text.size());
    EXPECT_EQ(plan.applied, whole.applied);
    EXPECT_EQ(plan.skipped, whole.skipped);
    EXPECT_EQ(plan.already, whole.already);
  }
}

TEST(Track, NoChangeKeepsTextAndSkippedTags) {
  const std::string in = track_doc("", kTrackUnits);
  TrackResult same = track_write_changes(in, {{"6", "same"}, {"1", "one apple"}}, "a", "d");
  EXPECT_EQ(same.text, in);
  EXPECT_TRUE(same.applied.empty() && same.skipped.empty() && same.already.empty());

  TrackResult tags = track_write_changes(in, {{"3", "x"}, {"1", "one\xFF"}}, "a", "d");
  EXPECT_EQ(tags.text, in);
  EXPECT_EQ(tags.skipped, (std::vector<std::string>{"1", "3"}));

  // The header cases through the whole writer: a document without doc-info gets one after the
  // root start tag, and the result verifies.
  std::string plain = in;  // without mid 5's earlier revision, which has no definition here
  const std::string old_mark = "<mrk mtype=\"x-sdl-added\" sdl:revid=\"old-a\">old</mrk>";
  plain.replace(plain.find(old_mark), old_mark.size(), "old");
  EXPECT_FALSE(verified(in, std::nullopt).revIntegrityOk);
  TrackResult r = track_write_changes(plain, {{"2", "two pears!"}}, "a", "d");
  EXPECT_EQ(r.applied, std::vector<std::string>{"2"});
  EXPECT_NE(r.text.find("version=\"1.2\"><doc-info xmlns=\"http://sdl.com/FileTypes/SdlXliff/1.0\"><rev-defs><rev-def id=\""),
            std::string::npos);
  EXPECT_TRUE(verified(r.text, std::nullopt).passed);
}

TEST(Track, RealWorldTrackedChanges) {
  const std::filesystem::path file =
      std::filesystem::path(LINVO_REALWORLD_DIR) / "ChangeTracking_Trados_1.sdlxliff";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "real-world files absent";
  auto text = engine_read_text_file(file);
  ASSERT_TRUE(text.ok()) << text.error();
  FixMap fixes;
  for (int mid = 1; mid <= 5; ++mid) fixes[std::to_string(mid)] = "Fixed " + std::to_string(mid);
  TrackResult r = track_write_changes(*text, fixes, "灵沃二审", "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.already, (std::vector<std::string>{"2", "3", "4", "5"}));
  EXPECT_EQ(r.applied, std::vector<std::string>{"1"});

  // The accepted view drops the deletions and keeps the insertions.
  auto segs = extract_segments(file);
  ASSERT_TRUE(segs.ok()) << segs.error();
  std::map<std::string, std::string> tgt;
  for (const auto& s : *segs) tgt[s.mid] = s.tgt;
  EXPECT_EQ(accepted_plain_text(accepted_view(tgt["2"])), "#1.");
  EXPECT_EQ(accepted_plain_text(accepted_view(tgt["3"])), "PARAGRAPH #2 INSERTED.");
  EXPECT_EQ(accepted_plain_text(accepted_view(tgt["4"])), "WITH TAGS, PARAGRAPH #3.");
  EXPECT_EQ(accepted_plain_text(accepted_view(tgt["5"])), "ABRACADABRA #4 with TAGS.");

  auto v = verify_patched_file(file, std::nullopt);
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_TRUE(v->wellFormed);
  EXPECT_TRUE(v->revIntegrityOk);
  EXPECT_TRUE(v->tagMismatch.empty());
  EXPECT_TRUE(v->passed);
  // The writer's output for mid 1 verifies too.
  EXPECT_TRUE(verified(r.text, *text).passed);
}

TEST(Track, CarryDefinitionsFromTheCurrentDocument) {
  const std::string defs_ab =
      "<doc-info><rev-defs><rev-def id=\"a\" author=\"R\" date=\"d\"/>"
      "<rev-def id=\"b\" type=\"Delete\" author=\"R\" date=\"d\"/></rev-defs></doc-info>\n";
  const std::string marks = "<target>" + seg("1", "x" + added_mark(0, "y") + deleted_mark(0, "z")) + "</target>";
  std::string with_ids = marks;
  with_ids.replace(with_ids.find("R0"), 2, "a");
  with_ids.replace(with_ids.find("R0"), 2, "b");
  const std::string rebuilt = track_doc("", track_unit("u1", seg("1", "s"), with_ids));
  const std::string current = track_doc(defs_ab, track_unit("u1", seg("1", "s"), with_ids));

  auto carried = carry_rev_defs(rebuilt, current);
  ASSERT_TRUE(carried.ok()) << carried.error();
  EXPECT_NE(carried->find("<rev-defs><rev-def id=\"a\" author=\"R\" date=\"d\"/><rev-def id=\"b\" type=\"Delete\""),
            std::string::npos);
  EXPECT_TRUE(verified(*carried, std::nullopt).passed);
  // Nothing to carry: the text stays; an id that no header defines is left for verification.
  EXPECT_EQ(*carry_rev_defs(current, rebuilt), current);
  const std::string unknown = track_doc("", track_unit("u1", seg("1", "s"), "<target>" + seg("1", added_mark(7, "q")) + "</target>"));
  EXPECT_EQ(*carry_rev_defs(unknown, current), unknown);
}

// The definitions a withdrawal leaves unused go wherever they stand in the block (first, last,
// side by side, between others' and used ones), and nothing else of the header moves.
namespace {

// The withdrawal into a new text, checked against the one over the text itself, which must give
// the same text (the text as it was when the author has no definition).
linvo::base::Result<std::string> withdrawn(const std::string& text, std::string_view author) {
  auto copied = withdraw_tracked_changes(text, author);
  std::string in_place = text;
  auto changed = withdraw_tracked_changes_in_place(in_place, author);
  EXPECT_EQ(changed.ok(), copied.ok());
  if (copied && changed) {
    EXPECT_EQ(in_place, *copied);
  }
  return copied;
}

}  // namespace

TEST(Track, WithdrawRemovesEveryUnusedDefinitionOfTheAuthor) {
  auto def = [](const std::string& id, const std::string& author) {
    return "<rev-def id=\"" + id + "\" author=\"" + author + "\" date=\"d\"/>";
  };
  auto added = [](const std::string& id, const std::string& c) {
    return "<mrk mtype=\"x-sdl-added\" sdl:revid=\"" + id + "\">" + c + "</mrk>";
  };
  struct Case {
    std::vector<std::string> ids;  // the block's definitions in order; "o" ids are another author's
    std::string kept;              // the ids left, in order
  };
  // m ids are the author's: m-used ones stay because a mixed segment still holds them.
  const std::vector<Case> cases = {
      {{"m1", "o1", "mu", "m2", "m3", "o2", "m4"}, "o1 mu o2"},
      {{"m1", "m2", "m3"}, ""},
      {{"o1", "m1"}, "o1"},
      {{"mu", "m1", "o1", "m2"}, "mu o1"},
      {{"o1", "o2"}, "o1 o2"},
  };
  for (const auto& c : cases) {
    std::string header = "<doc-info><rev-defs>";
    std::string expected_header = "<doc-info><rev-defs>";
    std::string units;
    std::string expected_units;
    std::string trace;
    std::size_t unit = 0;
    for (const auto& id : c.ids) {
      trace += id + " ";
      const std::string author = id[0] == 'o' ? "Other" : "Me";
      header += def(id, author);
      if ((" " + c.kept + " ").find(" " + id + " ") != std::string::npos) expected_header += def(id, author);
      const std::string mid = std::to_string(++unit);
      // "mu" shares its segment with a mark of no definition of the author's, so it stays.
      const std::string content = id == "mu" ? added(id, "a") + added("o-elsewhere", "b") : "x" + added(id, "y");
      const std::string left = id[0] == 'm' && id != "mu" ? "x" : content;
      units += track_unit("u" + mid, seg(mid, "s"), "<target>" + seg(mid, content) + "</target>");
      expected_units += track_unit("u" + mid, seg(mid, "s"), "<target>" + seg(mid, left) + "</target>");
    }
    SCOPED_TRACE(trace);
    header += "</rev-defs></doc-info>\n";
    expected_header += "</rev-defs></doc-info>\n";
    auto out = withdrawn(track_doc(header, units), "Me");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, track_doc(expected_header, expected_units));
  }
}

TEST(Track, WithdrawOnlyTheAuthorsOwnPendingChanges) {
  const std::string header =
      "<doc-info><rev-defs><rev-def id=\"o1\" author=\"Other\" date=\"d\"/>"
      "<rev-def id=\"m1\" author=\"Me\" date=\"d\"/><rev-def id=\"m2\" type=\"Delete\" author=\"Me\" date=\"d\"/>"
      "<rev-def id=\"m3\" author=\"Me\" date=\"d\"/></rev-defs></doc-info>\n";
  auto mark = [](const char* type, const char* id, const std::string& c) {
    return std::string("<mrk mtype=\"x-sdl-") + type + "\" sdl:revid=\"" + id + "\">" + c + "</mrk>";
  };
  const std::string mine = "a" + mark("added", "m1", "b") + mark("deleted", "m2", "c") + "<g id=\"1\">d</g>";
  const std::string mixed = mark("added", "m3", "x") + mark("added", "o1", "y");
  const std::string units =
      track_unit("u1", seg("1", "s"), "<target>" + seg("1", mine) + "</target>") +
      track_unit("u2", seg("2", "s"), "<target>" + seg("2", mixed) + "</target>") +
      track_unit("u3", seg("3", "s"), "<target>" + seg("3", "plain") + "</target>");
  auto out = withdrawn(track_doc(header, units), "Me");
  ASSERT_TRUE(out.ok()) << out.error();
  const std::string expected_units =
      track_unit("u1", seg("1", "s"), "<target>" + seg("1", "ac<g id=\"1\">d</g>") + "</target>") +
      track_unit("u2", seg("2", "s"), "<target>" + seg("2", mixed) + "</target>") +
      track_unit("u3", seg("3", "s"), "<target>" + seg("3", "plain") + "</target>");
  // m1 and m2 are no longer used and go; m3 is still used by the mixed segment, which stays.
  const std::string expected_header =
      "<doc-info><rev-defs><rev-def id=\"o1\" author=\"Other\" date=\"d\"/>"
      "<rev-def id=\"m3\" author=\"Me\" date=\"d\"/></rev-defs></doc-info>\n";
  EXPECT_EQ(*out, track_doc(expected_header, expected_units));
  // Nobody's changes by that author: unchanged.
  EXPECT_EQ(*withdrawn(track_doc(header, units), "Nobody"), track_doc(header, units));
}
