/*
 * Checks the edits that a save makes to an SDLXLIFF text: removing locks, writing targets into
 * their markers and setting confirmation levels. Tables of small snippets fix the rules of each
 * edit, and the golden tests run the three in order on fixture files and compare the result byte
 * for byte. A round trip then reads written targets back. The last tests hold patch_plain_save,
 * which does the three edits in one pass, to the bytes and errors of the separate calls, so a rule
 * changed in one of those has to change in the single pass as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/fs.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/patch.hpp"
#include "engine/src/util.hpp"
#include "engine/tests/generated_document.hpp"
#include "engine/tests/parallel_read_support.hpp"
#include "engine/tests/roundtrip_check.hpp"

using namespace linvo::engine;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads a fixture through the engine's own reader, so the tests see the text with the line ends
// that reader delivers.
std::string fixture(const std::string& name) {
  auto r = engine_read_text_file(std::string(LINVO_FIXTURES_DIR) + "/" + name);
  EXPECT_TRUE(r.ok()) << r.error();
  // EXPECT does not stop the test, so a failed read comes back as an empty string and the caller
  // has to check for that before relying on the text.
  return r.ok() ? *r : std::string();
}

}  // namespace

// A write replaces everything between a segment marker's tags and leaves the tags and the text
// around them as they are. The translation goes in unescaped, so the caller is responsible for its
// markup. Ids are compared as text, which is why "05" does not match 5, and a marker counts only
// inside a target that is closed within its own unit.
TEST(PatchWriteTargets, CaseTable) {
  struct Case { const char* name; std::string text; json trans; std::string want; };
  const Case cases[] = {
      {"empty map returns the input", R"(<target><mrk mtype="seg" mid="1">a</mrk></target>)",
       json::object(), R"(<target><mrk mtype="seg" mid="1">a</mrk></target>)"},
      {"paired marker keeps its tags and attributes",
       R"(<target x="1"><mrk sdl:a="b" mtype="seg" mid="1">old</mrk></target>)", {{"1", "new"}},
       R"(<target x="1"><mrk sdl:a="b" mtype="seg" mid="1">new</mrk></target>)"},
      {"self-closing marker becomes paired",
       R"(<target><mrk mtype="seg" mid="3" /></target>)", {{"3", "abc"}},
       R"(<target><mrk mtype="seg" mid="3">abc</mrk></target>)"},
      {"two markers of new lengths, text between them stays",
       R"(<target><mrk mtype="seg" mid="1">a</mrk> | <mrk mtype="seg" mid="2">bb</mrk>.</target>)",
       {{"1", "xxxx"}, {"2", ""}},
       R"(<target><mrk mtype="seg" mid="1">xxxx</mrk> | <mrk mtype="seg" mid="2"></mrk>.</target>)"},
      {"markup and ampersand go in byte for byte",
       R"(<target><mrk mtype="seg" mid="1">a</mrk></target>)", {{"1", "<g id=\"1\">x</g> & < y"}},
       R"(<target><mrk mtype="seg" mid="1"><g id="1">x</g> & < y</mrk></target>)"},
      {"tracked changes inside are replaced; a seg marker nested in a change is not written",
       R"(<target><mrk mtype="seg" mid="1">a<mrk mtype="x-sdl-added">b</mrk>c</mrk>)"
       R"(<mrk mtype="x-sdl-added"><mrk mtype="seg" mid="2">d</mrk></mrk></target>)",
       {{"1", "N"}, {"2", "M"}},
       R"(<target><mrk mtype="seg" mid="1">N</mrk><mrk mtype="x-sdl-added"><mrk mtype="seg" mid="2">d</mrk></mrk></target>)"},
      {"unit without target stays; mid 05 does not select 5",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="5">s</mrk></seg-source></trans-unit>)"
       R"(<target><mrk mtype="seg" mid="5">t</mrk></target>)",
       {{"05", "x"}},
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="5">s</mrk></seg-source></trans-unit>)"
       R"(<target><mrk mtype="seg" mid="5">t</mrk></target>)"},
      {"self-closing target does not reach into the next unit's source",
       R"(<trans-unit><target/></trans-unit><trans-unit><seg-source><mrk mtype="seg" mid="1">src</mrk></seg-source>)"
       R"(<target><mrk mtype="seg" mid="1">t</mrk></target></trans-unit>)",
       {{"1", "T"}},
       R"(<trans-unit><target/></trans-unit><trans-unit><seg-source><mrk mtype="seg" mid="1">src</mrk></seg-source>)"
       R"(<target><mrk mtype="seg" mid="1">T</mrk></target></trans-unit>)"},
      {"unclosed target in one unit does not reach into the next",
       R"(<trans-unit><target><mrk mtype="seg" mid="1">a</mrk></trans-unit>)"
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">s</mrk></seg-source></target></trans-unit>)",
       {{"1", "T"}},
       R"(<trans-unit><target><mrk mtype="seg" mid="1">a</mrk></trans-unit>)"
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">s</mrk></seg-source></target></trans-unit>)"},
      {"one mid in two targets is written into both",
       R"(<target><mrk mtype="seg" mid="1">a</mrk></target><target><mrk mtype="seg" mid="1">b</mrk></target>)",
       {{"1", "Z"}},
       R"(<target><mrk mtype="seg" mid="1">Z</mrk></target><target><mrk mtype="seg" mid="1">Z</mrk></target>)"},
      {"a null for a mid without a marker fails nothing",
       R"(<target><mrk mtype="seg" mid="1">a</mrk></target>)", {{"1", "b"}, {"9", nullptr}},
       R"(<target><mrk mtype="seg" mid="1">b</mrk></target>)"},
  };
  for (const auto& c : cases) {
    auto r = patch_write_targets(c.text, c.trans);
    // ASSERT leaves the test here, because the next line reads the value, which a failed result
    // does not have. The name identifies the case, as all of them fail on the same line.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(PatchWriteTargets, NonStringValuesFailTheCall) {
  // Two markers in one target and a third in a second target, so that the cases can tell the order
  // within a target from the order across targets.
  const std::string text =
      R"(<target><mrk mtype="seg" mid="6">a</mrk><mrk mtype="seg" mid="7">b</mrk></target>)"
      R"(<target><mrk mtype="seg" mid="8">c</mrk></target>)";
  struct Case { json trans; std::string error; };
  const Case cases[] = {
      {{{"7", nullptr}}, "translation for mid 7 must be a string, got null"},
      {{{"7", 3.5}}, "translation for mid 7 must be a string, got 3.5"},
      {{{"7", true}}, "translation for mid 7 must be a string, got true"},
      {{{"7", json::array({1, "x"})}}, R"(translation for mid 7 must be a string, got [1,"x"])"},
      {{{"7", {{"k", 1}}}}, R"(translation for mid 7 must be a string, got {"k":1})"},
      // Within a target the markers are resolved last to first; targets in document order.
      {{{"6", 1}, {"7", 2}}, "translation for mid 7 must be a string, got 2"},
      {{{"6", 1}, {"8", 2}}, "translation for mid 6 must be a string, got 1"},
  };
  for (const auto& c : cases) {
    auto r = patch_write_targets(text, c.trans);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
  // The translations must be a JSON object; an array fails the call even when it is empty.
  EXPECT_FALSE(patch_write_targets(text, json::array()).ok());
  // The encoding is checked even when there is nothing to write. The offset counts bytes from the
  // start of the text, here 0 for the leading 0xFF.
  EXPECT_EQ(patch_write_targets("\xFF<target/>", json::object()).error(), "INVALID_UTF8:offset 0");
}

// Setting a level takes out the conf attributes together with the white space before them and then
// puts one new conf at the end of the start tag: id="3" conf="A" x="y" conf="B" with level C
// becomes id="3" x="y" conf="C". A locked definition, a value that is not a string, or a level
// holding a quote, an ampersand or a less-than sign leaves the tag as it was.
TEST(PatchSetSegConf, CaseTable) {
  struct Case { const char* name; std::string defs; json conf; std::string want; };
  const Case cases[] = {
      {"conf moves to the end with the new level",
       R"(<sdl:seg id="3" conf="Draft" origin="tm"/>)", {{"3", "Translated"}},
       R"(<sdl:seg id="3" origin="tm" conf="Translated"/>)"},
      {"empty level removes it", R"(<sdl:seg id="3" conf="Draft" origin="tm"/>)", {{"3", ""}},
       R"(<sdl:seg id="3" origin="tm"/>)"},
      {"two conf attributes become one",
       R"(<sdl:seg id="3" conf="A" x="y" conf="B">)", {{"3", "C"}},
       R"(<sdl:seg id="3" x="y" conf="C">)"},
      {"locked keeps its level", R"(<sdl:seg id="3" conf="Draft" locked="true"/>)",
       {{"3", "Translated"}}, R"(<sdl:seg id="3" conf="Draft" locked="true"/>)"},
      {"a number changes nothing", R"(<sdl:seg id="3" conf="Draft"/>)", {{"3", 1}},
       R"(<sdl:seg id="3" conf="Draft"/>)"},
      {"other ids and 03 stay", R"(<sdl:seg id="4" conf="Draft"/><sdl:seg id="03"/>)",
       {{"3", "X"}}, R"(<sdl:seg id="4" conf="Draft"/><sdl:seg id="03"/>)"},
      {"no conf yet, child elements stay",
       R"(<sdl:seg id="3"><sdl:value key="k">v</sdl:value></sdl:seg>)", {{"3", "Draft"}},
       R"(<sdl:seg id="3" conf="Draft"><sdl:value key="k">v</sdl:value></sdl:seg>)"},
      {"value inserted byte for byte", R"(<sdl:seg id="3"/>)", {{"3", "Sign-off_2"}},
       R"(<sdl:seg id="3" conf="Sign-off_2"/>)"},
      {"an ampersand would make the file ill-formed: left alone",
       R"(<sdl:seg id="3" conf="Draft"/>)", {{"3", "a&b"}}, R"(<sdl:seg id="3" conf="Draft"/>)"},
      {"a less-than sign: left alone", R"(<sdl:seg id="3"/>)", {{"3", "a<b"}},
       R"(<sdl:seg id="3"/>)"},
      {"white space runs before conf go with it; tabs and line ends count",
       "<sdl:seg id=\"3\"\t\n conf=\"A\" origin=\"tm\"  conf=\"\"/>", {{"3", "B"}},
       R"(<sdl:seg id="3" origin="tm" conf="B"/>)"},
      {"xconf is no conf attribute, but its value's quotes do not hide a later one",
       R"(<sdl:seg id="3" xconf="A" conf="B"/>)", {{"3", "C"}},
       R"(<sdl:seg id="3" xconf="A" conf="C"/>)"},
      {"non-ASCII attribute text is read the same way",
       "<sdl:seg\u3000id=\"3\" note=\"\u6587\"\u3000conf=\"A\"/>", {{"3", "B"}},
       "<sdl:seg\u3000id=\"3\" note=\"\u6587\" conf=\"B\"/>"},
      {"the id need not come first; bid is not id",
       R"(<sdl:seg bid="3" origin="tm" id="3"/>)", {{"3", "B"}},
       R"(<sdl:seg bid="3" origin="tm" id="3" conf="B"/>)"},
      {"a start tag with a < inside is no definition",
       R"(<sdl:seg id="3" x<sdl:seg id="4"/>)", {{"3", "B"}, {"4", "C"}},
       R"(<sdl:seg id="3" x<sdl:seg id="4" conf="C"/>)"},
      {"a quote would break out of the attribute: left alone",
       R"(<sdl:seg id="3" conf="Draft"/>)", {{"3", "x\" locked=\"true"}},
       R"(<sdl:seg id="3" conf="Draft"/>)"},
  };
  for (const auto& c : cases) {
    // The definitions need this wrapper, since the edit looks for them only inside a
    // segment-definitions element.
    std::string text = "<sdl:seg-defs>" + c.defs + "</sdl:seg-defs>";
    EXPECT_EQ(patch_set_seg_conf(text, c.conf), "<sdl:seg-defs>" + c.want + "</sdl:seg-defs>")
        << c.name;
  }
  // Outside segment-definitions elements nothing changes; a self-closing block has no content
  // and does not reach the next one.
  const std::string outside =
      R"(<sdl:seg id="3" conf="Draft"/><sdl:seg-defs/><sdl:seg id="3" conf="Draft"/>)"
      R"(<sdl:seg-defs x="1"><sdl:seg id="3" conf="Draft"/></sdl:seg-defs>)";
  EXPECT_EQ(patch_set_seg_conf(outside, json{{"3", "T"}}),
            R"(<sdl:seg id="3" conf="Draft"/><sdl:seg-defs/><sdl:seg id="3" conf="Draft"/>)"
            R"(<sdl:seg-defs x="1"><sdl:seg id="3" conf="T"/></sdl:seg-defs>)");
  EXPECT_EQ(patch_set_seg_conf(outside, json::object()), outside);
  // This function returns plain text and has no error to give, so a value that is not an object
  // changes nothing, whereas patch_write_targets fails on one.
  EXPECT_EQ(patch_set_seg_conf(outside, json("not a map")), outside);
  // A block left open in one unit is not closed by the next unit's end tag.
  const std::string across =
      R"(<trans-unit id="a"><sdl:seg-defs><sdl:seg id="3"/></trans-unit>)"
      R"(<trans-unit id="b"></sdl:seg-defs></trans-unit>)";
  // The block search stops at the end of its unit. Without that limit the stray end tag in unit b
  // would complete the block opened in unit a, and segment 3 would be changed.
  EXPECT_EQ(patch_set_seg_conf(across, json{{"3", "T"}}), across);
}

// An unlock removes the first locked="true" along with the white space before it, a line end
// included, and keeps the other attributes in order. The value must match in full: with
// locked="trueish" locked="true" the second one goes.
TEST(PatchUnlockSegs, CaseTable) {
  struct Case { const char* name; std::string defs; std::set<std::string> mids; std::string want; };
  const Case cases[] = {
      {"drops the lock, keeps the rest in order",
       R"(<sdl:seg id="5" conf="Translated" locked="true" origin="tm">)", {"5"},
       R"(<sdl:seg id="5" conf="Translated" origin="tm">)"},
      {"self-closing stays self-closing", R"(<sdl:seg id="5" locked="true"/>)", {"5"},
       R"(<sdl:seg id="5"/>)"},
      {"only the first lock is removed", "<sdl:seg id=\"5\"\n locked=\"true\" locked=\"true\"/>",
       {"5"}, R"(<sdl:seg id="5" locked="true"/>)"},
      {"not in the set", R"(<sdl:seg id="6" locked="true"/>)", {"5"},
       R"(<sdl:seg id="6" locked="true"/>)"},
      {"not locked", R"(<sdl:seg id="5" locked="false"/>)", {"5"},
       R"(<sdl:seg id="5" locked="false"/>)"},
      {"empty set", R"(<sdl:seg id="5" locked="true"/>)", {}, R"(<sdl:seg id="5" locked="true"/>)"},
      {"locked=\"trueish\" is no lock to remove",
       R"(<sdl:seg id="5" locked="trueish" locked="true"/>)", {"5"},
       R"(<sdl:seg id="5" locked="trueish"/>)"},
      {"non-ASCII attribute text", "<sdl:seg id=\"5\" note=\"\u9501\"\u3000locked=\"true\"/>",
       {"5"}, "<sdl:seg id=\"5\" note=\"\u9501\"/>"},
  };
  for (const auto& c : cases) {
    // As with the levels, a definition is found only inside such a block; the bare definition
    // after the loop shows the other side.
    std::string text = "<sdl:seg-defs>" + c.defs + "</sdl:seg-defs>";
    EXPECT_EQ(patch_unlock_segs(text, c.mids), "<sdl:seg-defs>" + c.want + "</sdl:seg-defs>")
        << c.name;
  }
  // The same definition with the same id as in the table, but without a surrounding block, so the
  // lock stays.
  EXPECT_EQ(patch_unlock_segs(R"(<sdl:seg id="5" locked="true"/>)", std::set<std::string>{"5"}),
            R"(<sdl:seg id="5" locked="true"/>)");
}

// The save sequence on a small document: unlock, then write, then conf, byte for byte.
TEST(PatchGolden, UnlockWriteConf) {
  const std::string original = fixture("small.sdlxliff");
  const std::string golden = fixture("small.saved.sdlxliff");
  // Stops here if the fixture could not be read, since fixture() reports that but lets the test go
  // on.
  ASSERT_FALSE(original.empty());

  // The unlock has to come first: a locked definition keeps its level, so the new level for
  // segment 1 would otherwise be ignored.
  std::string text = patch_unlock_segs(original, std::set<std::string>{"1"});
  // Segment 5 is left out on purpose and id 6 has no segment. The first must keep its old target,
  // and the second must neither fail the call nor add anything.
  json trans = {{"1", "A <b>device</b> & co."},
                {"2", "characterised in that:"},
                {"3", "as claimed in claim <g id=\"5\">1</g>"},
                {"4", "a temperature above 100 °C"},
                {"6", "no such segment"}};
  auto written = patch_write_targets(text, trans, linvo::base::Utf8::trusted);
  ASSERT_TRUE(written.ok()) << written.error();
  // One value for each road: new levels for 1 and 4, an empty one that removes the attribute of 2,
  // a level for 3 that its lock turns away, and a number for 5 that is passed over.
  json conf = {{"1", "ApprovedTranslation"}, {"2", ""}, {"3", "Draft"}, {"4", "Translated"},
               {"5", 7}};
  std::string saved = patch_set_seg_conf(*written, conf);
  EXPECT_EQ(saved, golden);

  // Reading the saved text again shows that it still parses into the same five segments, which the
  // byte comparison alone would not explain when it fails.
  auto segs = extract_segments_text(saved);
  ASSERT_EQ(segs.size(), 5u);
  EXPECT_FALSE(segs[0].locked);
  EXPECT_EQ(segs[0].conf, "ApprovedTranslation");
  // An empty level removes the attribute, so the reader reports no level at all and not an empty
  // string.
  EXPECT_EQ(segs[1].conf, std::nullopt);
  EXPECT_TRUE(segs[2].locked);
  EXPECT_EQ(segs[2].conf, "Translated");  // locked: keeps its level
  // Translation 3 holds the same inline tag as its source, yet the write touched the marker in the
  // target alone.
  EXPECT_EQ(segs[2].src, "权利要求<g id=\"5\">1</g>所述");
  // No translation was given for this segment, so its old target is still there.
  EXPECT_EQ(segs[4].tgt, "(note)");
}

// Line ends are normalised at read; tracked changes and comments sit inside the markers; two files.
TEST(PatchGolden, CrlfTwoFilesUnlockWriteConf) {
  const std::string original = fixture("two-files-crlf.sdlxliff");
  const std::string golden = fixture("two-files-crlf.saved.sdlxliff");
  // Guards the premise of the byte comparison below: the text in memory has no carriage returns.
  ASSERT_EQ(original.find('\r'), std::string::npos);

  // Passes an unordered_set where the test above passes a set; the unlock accepts both.
  std::string text = patch_unlock_segs(original, std::unordered_set<std::string>{"2"});
  json trans = {{"1", "第一项权利要求。"}, {"2", "第二句。"}, {"3", "图1"}, {"4", "空"}};
  auto written = patch_write_targets(text, trans);
  ASSERT_TRUE(written.ok()) << written.error();
  // Segment 2 can take its level because the line above unlocked it. Segment 4 is still locked, so
  // "Draft" does not reach its definition.
  std::string saved = patch_set_seg_conf(
      *written, json{{"1", "Translated"}, {"2", "ApprovedSignOff"}, {"4", "Draft"}});
  EXPECT_EQ(saved, golden);

  auto segs = extract_segments_text(saved);
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0].src, R"(The <mrk mtype="x-sdl-comment" sdl:cid="c1">first</mrk> claim.)");
  // The plain text drops the comment marker's tags but keeps the word inside them, while src keeps
  // the markup.
  EXPECT_EQ(segs[0].plain, "The first claim.");
  EXPECT_EQ(segs[2].tgt, "");  // no marker in its target: nothing was created
  EXPECT_TRUE(segs[3].locked);
  EXPECT_EQ(segs[3].tgt, "空");  // the lock is not consulted when writing
  // The extra parentheses are needed because the preprocessor would take the comma inside the
  // braces as a separator between macro arguments.
  EXPECT_EQ(extract_file_languages(saved), (LanguagePair{"en-US", "zh-CN"}));
}

// Writing a distinct target into every segment of a fixture: every target comes back and every
// byte outside the rewritten spans stays.
TEST(PatchGolden, RoundTripOnFixture) {
  for (const char* name : {"small.sdlxliff", "two-files-crlf.sdlxliff"}) {
    const std::string text = fixture(name);
    // Distinct targets matter here: with equal texts, a target written into the wrong segment
    // would go unnoticed.
    auto all = roundtrip::distinct_targets(extract_segments_text(text));
    auto out = patch_write_targets(text, all);
    ASSERT_TRUE(out.ok());
    auto rep = roundtrip::check(text, all, *out);
    // Segment 3 of the second file has no marker in its target, so its target cannot come back.
    if (std::string_view(name) == "two-files-crlf.sdlxliff") {
      EXPECT_FALSE(rep.held);
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // message begins with the text, whatever follows it.
      EXPECT_EQ(rep.first_difference.rfind("mid 3: target", 0), 0u) << rep.first_difference;
      // Once the target that has no place to go is taken out, the rest of the file must pass the
      // same check.
      all.erase("3");
      rep = roundtrip::check(text, all, *patch_write_targets(text, all));
    }
    EXPECT_TRUE(rep.held) << name << ": " << rep.first_difference;
  }

  const std::string original = fixture("small.sdlxliff");
  auto targets = roundtrip::distinct_targets(extract_segments_text(original));
  ASSERT_EQ(targets.size(), 5u);
  auto patched = patch_write_targets(original, targets);
  ASSERT_TRUE(patched.ok());

  // The check itself notices a stray change outside the spans and a wrong target.
  std::string tampered = *patched;
  // The replacement has the same length as what it replaces, so nothing after it moves and the
  // changed bytes alone give the tampering away. The name stands in the file's header and not in a
  // segment.
  tampered.replace(tampered.find("claims.docx"), 6, "CLAIMS");
  auto bad = roundtrip::check(original, targets, tampered);
  EXPECT_FALSE(bad.held);
  EXPECT_NE(bad.first_difference.find("outside the rewritten spans"), std::string::npos)
      << bad.first_difference;
  // The opposite fault: the document is as written, but the expected target of segment 3 differs.
  auto other = targets;
  other["3"] = "something else";
  EXPECT_FALSE(roundtrip::check(original, other, *patched).held);
}

namespace {

// The plain save as it was made before it became one pass: unlock, write, then the levels.
linvo::base::Result<std::string> save_in_turn(std::string_view text, const json& trans, const json* conf,
                                              const std::set<std::string>& unlock) {
  // The order is part of the result. Levels skip locked definitions, so unlocking must come before
  // them, and they are set on the text that already holds the new targets.
  const std::string unlocked = patch_unlock_segs(text, unlock);
  auto written = patch_write_targets(unlocked, trans);
  // A failed write ends the save with its own error, before the levels are looked at.
  if (!written) return std::move(written).take_error();
  // A null pointer skips the level step, while an empty map still runs it and changes nothing.
  if (conf) return patch_set_seg_conf(*written, *conf);
  return std::move(written).value();
}

// Every way a save's payload can touch a document: a new target for every segment (some carrying
// definition or unit markup when `tangle`), a level of every kind, unlocks of every third segment.
struct SavePayload {
  // Targets by segment id, in the JSON form that patch_write_targets takes.
  json trans = json::object();
  // Levels by segment id; payload_for also puts in values that are not strings.
  json conf = json::object();
  std::set<std::string> unlock;
};

// The choices repeat at different intervals (7, 6, 5 and 3 segments), so on a long document they
// meet in many combinations. Where an id occurs twice, the later segment's target and level
// replace the earlier ones.
SavePayload payload_for(const std::string& text, bool tangle) {
  SavePayload p;
  // The last level contains a quote, which the level step refuses. It first comes into play at
  // index 9, because index 4 gets a number instead, so a document of five segments does not reach
  // it.
  const char* levels[] = {"Translated", "", "Draft", "ApprovedSignOff", "a\"b"};
  // Counts segments in the order they are extracted, independent of their ids.
  std::size_t i = 0;
  for (const auto& s : extract_segments_text(text)) {
    // Carrying the id makes the targets differ from each other; the inline tag and the Chinese
    // character add quotes and multi-byte text.
    std::string t = "New " + s.mid + " <g id=\"" + s.mid + "\">part</g> 新";
    // A definition inside a translation tests whether the single pass treats written text as the
    // separate level step does, which reads it as part of the document.
    if (tangle && i % 7 == 3) t += "<sdl:seg id=\"" + s.mid + "\" locked=\"true\"/>";
    // A unit end tag inside a translation moves the place where the level step sees the unit end,
    // so the single pass has to follow the text as written and not the units of the original.
    if (tangle && i % 7 == 5) t += "</trans-unit>";
    p.trans[s.mid] = t;
    if (i % 6 == 4) p.conf[s.mid] = 7;  // not a string: left alone
    else p.conf[s.mid] = levels[i % 5];
    if (i % 3 == 0) p.unlock.insert(s.mid);
    ++i;
  }
  // The generated documents number their segments from 1 to 300, so this id and the one below
  // match nothing there and must have no effect.
  p.trans["999999"] = "no such segment";
  p.unlock.insert("999998");
  return p;
}

}  // namespace

// The one pass gives the bytes and errors of the three passes in turn, on the engine's fixtures,
// the generated documents and real files, in one piece and in many, for every mix of targets,
// levels and unlocks, and where translations or the contents they replace hold definition or
// unit markup.
TEST(PatchPlainSave, GivesWhatTheThreePassesInTurnGive) {
  // The generated texts are normalised because the varied one ends the lines of every fifth unit
  // with CR LF, while fixtures come from the reader without carriage returns.
  std::vector<std::pair<std::string, std::string>> docs = {
      {"small", fixture("small.sdlxliff")},
      {"two-files-crlf", fixture("two-files-crlf.sdlxliff")},
      {"generated", normalize_newlines(linvo::engine::test_support::make_document(300))},
      {"varied", normalize_newlines(linvo::engine::test_support::make_varied_document(300))},
      // A tag the unlock leaves without the space after its name, which the level pass then
      // passes by.
      {"unlock unmakes a definition tag",
       "<xliff><file><body><trans-unit id=\"1\"><seg-source><mrk mtype=\"seg\" mid=\"1\">a</mrk></seg-source>"
       "<target><mrk mtype=\"seg\" mid=\"1\">x</mrk></target><sdl:seg-defs><sdl:seg locked=\"true\"id=\"1\"/>"
       "<sdl:seg id=\"2\" locked=\"true\" conf=\"Draft\"/></sdl:seg-defs></trans-unit></body></file></xliff>"},
      // A definition inside the marker whose content a translation replaces.
      {"definition inside a target",
       "<xliff><file><body><trans-unit id=\"2\"><seg-source><mrk mtype=\"seg\" mid=\"2\">b</mrk></seg-source>"
       "<target><mrk mtype=\"seg\" mid=\"2\">&lt;<sdl:seg id=\"3\" locked=\"true\"/></mrk></target>"
       "<sdl:seg-defs><sdl:seg id=\"2\" locked=\"true\" conf=\"Draft\"/><sdl:seg id=\"3\" locked=\"true\"/>"
       "</sdl:seg-defs></trans-unit></body></file></xliff>"},
  };
  // Real files kept outside the repository; LINVO_REALWORLD_DIR in the environment names another
  // folder of them.
  const char* elsewhere = std::getenv("LINVO_REALWORLD_DIR");
  // The environment variable goes before the folder of the same name fixed at build time. If the
  // chosen path is empty or no directory, the test runs on the documents above alone.
  const fs::path realworld = elsewhere ? fs::path(elsewhere) : fs::path(LINVO_REALWORLD_DIR);
  std::error_code ec;
  if (!realworld.empty() && fs::is_directory(realworld, ec)) {
    // With the error code the iterator does not throw when the folder cannot be opened; the loop
    // then has nothing to visit.
    for (const auto& e : fs::directory_iterator(realworld, ec)) {
      if (e.path().extension() != ".sdlxliff") continue;
      auto t = engine_read_text_file(e.path());
      ASSERT_TRUE(t.ok()) << t.error();
      docs.emplace_back(e.path().filename().string(), std::move(t).value());
    }
  }
  for (const auto& [name, text] : docs) {
    // An empty text would make the comparisons below pass without testing anything.
    ASSERT_FALSE(text.empty()) << name;
    for (const bool tangle : {false, true}) {
      SavePayload full = payload_for(text, tangle);
      // Meant for the two handwritten documents, which have one source marker each but definitions
      // for further ids. payload_for works from extracted segments and would leave those
      // definitions out, so levels and unlocks are given for ids 1 to 3.
      if (name.find("definition") != std::string::npos) {
        full.conf = {{"1", "Translated"}, {"2", "Translated"}, {"3", "Translated"}};
        full.unlock = {"1", "2", "3"};
      }
      struct Mix {
        const char* what;
        json trans;
        // Points into full or to none, which therefore have to outlive the mixes. Null means that
        // no levels are set.
        const json* conf;
        std::set<std::string> unlock;
      };
      const json none = json::object();
      // The single steps show which edit is at fault when the full mix fails. The last row differs
      // from a null pointer in that a level map is passed, but an empty one.
      const Mix mixes[] = {
          {"all", full.trans, &full.conf, full.unlock},
          {"targets only", full.trans, nullptr, {}},
          {"levels only", none, &full.conf, {}},
          {"unlocks only", none, nullptr, full.unlock},
          {"empty level map", full.trans, &none, full.unlock},
      };
      // Zero leaves the usual minimum piece size in place; 256 bytes makes even a small text
      // eligible for being cut into several pieces.
      for (const std::size_t piece : {std::size_t{0}, std::size_t{256}}) {
        // Held in an optional because the setting is needed in one of the two rounds. It is built
        // in place, as the guard cannot be copied, and its destructor restores the old size at the
        // end of the round.
        std::optional<linvo::engine::test_support::MinPieceBytes> small;
        if (piece) small.emplace(piece);
        for (const Mix& m : mixes) {
          SCOPED_TRACE(name + " / " + m.what + (tangle ? " / tangled" : "") + (piece ? " / pieces" : ""));
          // Worked out again for each mix, under the same piece size as the single pass it is
          // compared with.
          auto want = save_in_turn(text, m.trans, m.conf, m.unlock);
          ASSERT_TRUE(want.ok()) << want.error();
          // The output starts out filled and longer than the text, so a save that appended to it
          // or left its old tail in place would not match.
          std::string got = "left over from an earlier, longer save " + std::string(text.size() + 100, 'x');
          auto r = patch_plain_save(text, m.trans, m.conf, m.unlock, got);
          ASSERT_TRUE(r.ok()) << r.error();
          // Compares with == inside EXPECT_TRUE so that a failure prints a byte offset and not two
          // whole documents. The four-iterator form of mismatch stops at the shorter text, which
          // keeps it in bounds when the lengths differ.
          EXPECT_TRUE(got == *want) << "first difference at byte "
                                    << std::mismatch(got.begin(), got.end(), want->begin(), want->end()).first - got.begin();
        }
      }
    }
  }
}

// The single pass must fail where the separate steps fail and with the same message. Levels and an
// unlock are passed along, so that the failing write has work on both sides of it.
TEST(PatchPlainSave, FailsAsTheWriteFails) {
  const std::string text = fixture("small.sdlxliff");
  const json conf = {{"1", "Draft"}};
  const std::set<std::string> unlock = {"1"};
  struct Case {
    const char* what;
    json trans;
    // A view that does not own its text: text and not_utf8 are declared before the cases and
    // outlive them.
    std::string_view text;
  };
  // The invalid byte stands at the very end, so the whole document before it is valid and the
  // fault cannot be met early.
  const std::string not_utf8 = text + "\xff";
  // In the first case both 2 and 3 have bad values, so the single pass also has to pick the same
  // one to report.
  const Case cases[] = {
      {"a value that is not a string", {{"1", "a"}, {"2", json::array({1})}, {"3", nullptr}}, text},
      {"not an object", json::array(), text},
      {"text that is not UTF-8", {{"1", "a"}}, not_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected error comes from the write step, which reads the text after the unlock and not
    // the original.
    auto want = save_in_turn(c.text, c.trans, &conf, unlock);
    std::string out;
    auto got = patch_plain_save(c.text, c.trans, &conf, unlock, out);
    // Both results must be failures before their errors are read; if the separate steps succeeded,
    // the case itself would be wrong.
    ASSERT_FALSE(want.ok());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), want.error());
  }
}
