/*
 * Checks how segments, languages and texts are read out of XLIFF text made of trans-unit elements.
 * Most tests wrap a fragment of units in a small document, extract it and compare the segments, or
 * their JSON text, with the expected result. Others compare two ways to the same result: the
 * streaming JSON writer with the system one, views with owned texts, and the extraction with a
 * search written here that applies the reading rules one at a time. That last comparison runs on
 * random, often broken documents, so a change to a reading rule it covers has to be made in that
 * search as well.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include <random>
#include <tuple>

#include "engine/src/extract.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/util.hpp"
#include "engine/tests/generated_document.hpp"

using namespace linvo::engine;

namespace {

// The fragment goes in as it is, so a case may close body and file itself and open a second file,
// as the case with two files does.
std::string units_doc(std::string_view units) {
  return "<?xml version=\"1.0\"?>\n<xliff><file source-language=\"en\" target-language=\"zh\">"
         "<body>\n" + std::string(units) + "\n</body></file></xliff>\n";
}

// The comparison is made on dumped text, so the order of keys and the absence of optional ones
// such as percent are part of the expected result, while an unset conf shows as null.
std::string segments_json(std::string_view units) {
  return segments_to_json(extract_segments_text(units_doc(units))).dump();
}

}  // namespace

TEST(ExtractSegments, CaseTable) {
  struct Case { const char* name; std::string units; std::string want; };
  // Some cases rest on fine differences. A definition belongs to a marker only if id and mid are
  // equal as text, so id 1 says nothing about mid 01. The percent values 0, 99 and 100 are kept
  // and 101 is left out; 4294967297 is 2^32 + 1, which would pass as 1 if it were cut to 32 bits.
  // When an id is defined twice, the last definition replaces the first as a whole: the second one
  // sets only locked, so conf comes out as null although the first said Draft.
  const Case cases[] = {
      {"full definition",
       R"(<trans-unit id="u"><seg-source><mrk mtype="seg" mid="1">A <g id="1">b</g></mrk></seg-source>)"
       R"(<target><mrk mtype="seg" mid="1">甲<g id="1">乙</g></mrk></target>)"
       R"(<sdl:seg-defs><sdl:seg id="1" conf="Translated" origin="tm" origin-system="Mem" percent="100" struct-match="true" text-match="SourceAndTarget" locked="true"/></sdl:seg-defs></trans-unit>)",
       R"([{"mid":"1","locked":true,"conf":"Translated","tag":true,"src":"A <g id=\"1\">b</g>","plain":"A b","tgt":"甲<g id=\"1\">乙</g>","tgt_plain":"甲乙","origin":"tm","origin_system":"Mem","percent":100,"struct_match":true,"text_match":"SourceAndTarget"}])"},
      {"no seg-source: no segment even with definitions and target",
       R"(<trans-unit><source>A</source><target><mrk mtype="seg" mid="1">x</mrk></target><sdl:seg-defs><sdl:seg id="1"/></sdl:seg-defs></trans-unit>)",
       "[]"},
      {"target start tag with attributes gives empty tgt",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk></seg-source><target xml:lang="zh"><mrk mtype="seg" mid="1">x</mrk></target></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":null,"tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":""}])"},
      {"no definitions: defaults",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk></seg-source></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":null,"tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":""}])"},
      {"definition read whatever the order of its attributes",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk><mrk mtype="seg" mid="2">B</mrk><mrk mtype="seg" mid="3">C</mrk></seg-source><sdl:seg-defs>)"
       R"(<sdl:seg locked="true" id="1"/><sdl:seg conf="Draft" id="2" locked="true"/><sdl:seg origin='x id="3"' locked="true"/></sdl:seg-defs></trans-unit>)",
       R"([{"mid":"1","locked":true,"conf":null,"tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":""},)"
       R"({"mid":"2","locked":true,"conf":"Draft","tag":false,"src":"B","plain":"B","tgt":"","tgt_plain":""},)"
       R"({"mid":"3","locked":false,"conf":null,"tag":false,"src":"C","plain":"C","tgt":"","tgt_plain":""}])"},
      {"percent 0 and 101 and overflow",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk><mrk mtype="seg" mid="2">B</mrk><mrk mtype="seg" mid="3">C</mrk></seg-source>)"
       R"(<sdl:seg-defs><sdl:seg id="1" percent="0"/><sdl:seg id="2" percent="101"/><sdl:seg id="3" percent="4294967297"/></sdl:seg-defs></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":null,"tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":"","percent":0},)"
       R"({"mid":"2","locked":false,"conf":null,"tag":false,"src":"B","plain":"B","tgt":"","tgt_plain":""},)"
       R"({"mid":"3","locked":false,"conf":null,"tag":false,"src":"C","plain":"C","tgt":"","tgt_plain":""}])"},
      {"locked false, mid 01 against id 1",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk><mrk mtype="seg" mid="01">B</mrk></seg-source>)"
       R"(<sdl:seg-defs><sdl:seg id="1" locked="false" conf="Draft"/></sdl:seg-defs></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":"Draft","tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":""},)"
       R"({"mid":"01","locked":false,"conf":null,"tag":false,"src":"B","plain":"B","tgt":"","tgt_plain":""}])"},
      {"entities stay; only tags; a lone <",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">a &amp; b</mrk><mrk mtype="seg" mid="2"><x id="1"/></mrk><mrk mtype="seg" mid="3">a < b</mrk></seg-source></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":null,"tag":false,"src":"a &amp; b","plain":"a &amp; b","tgt":"","tgt_plain":""},)"
       R"({"mid":"2","locked":false,"conf":null,"tag":true,"src":"<x id=\"1\"/>","plain":"","tgt":"","tgt_plain":""},)"
       R"({"mid":"3","locked":false,"conf":null,"tag":false,"src":"a < b","plain":"a < b","tgt":"","tgt_plain":""}])"},
      {"same mid twice in source and in target; a later definition replaces all values",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk><mrk mtype="seg" mid="1">B</mrk></seg-source>)"
       R"(<target><mrk mtype="seg" mid="1">x</mrk><mrk mtype="seg" mid="1">y</mrk></target>)"
       R"(<sdl:seg-defs><sdl:seg id="1" conf="Draft" origin="mt"/><sdl:seg id="1" locked="true"/></sdl:seg-defs></trans-unit>)",
       R"([{"mid":"1","locked":true,"conf":null,"tag":false,"src":"A","plain":"A","tgt":"y","tgt_plain":"y"},)"
       R"({"mid":"1","locked":true,"conf":null,"tag":false,"src":"B","plain":"B","tgt":"y","tgt_plain":"y"}])"},
      {"tracked changes inside markers are read whole",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="4">A<mrk mtype="x-sdl-comment" sdl:cid="c">B</mrk>C</mrk></seg-source>)"
       R"(<target><mrk mtype="seg" mid="4"><mrk mtype="x-sdl-deleted" sdl:revid="r1">old</mrk><mrk mtype="x-sdl-added" sdl:revid="r2">new</mrk> end</mrk></target></trans-unit>)",
       R"([{"mid":"4","locked":false,"conf":null,"tag":true,"src":"A<mrk mtype=\"x-sdl-comment\" sdl:cid=\"c\">B</mrk>C","plain":"ABC",)"
       R"("tgt":"<mrk mtype=\"x-sdl-deleted\" sdl:revid=\"r1\">old</mrk><mrk mtype=\"x-sdl-added\" sdl:revid=\"r2\">new</mrk> end","tgt_plain":"oldnew end"}])"},
      {"self-closing target does not borrow the next unit's target",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk></seg-source><target/></trans-unit>)"
       "\n"
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">B</mrk></seg-source><target><mrk mtype="seg" mid="1">b</mrk></target></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":null,"tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":""},)"
       R"({"mid":"1","locked":false,"conf":null,"tag":false,"src":"B","plain":"B","tgt":"b","tgt_plain":"b"}])"},
      {"multi-line content and a unit of two files",
       "<trans-unit><seg-source><mrk mtype=\"seg\" mid=\"9\">a\nb</mrk></seg-source></trans-unit>"
       "</body></file><file source-language=\"de\"><body>"
       "<trans-unit><seg-source><mrk mtype=\"seg\" mid=\"10\">c</mrk></seg-source></trans-unit>",
       R"([{"mid":"9","locked":false,"conf":null,"tag":false,"src":"a\nb","plain":"a\nb","tgt":"","tgt_plain":""},)"
       R"({"mid":"10","locked":false,"conf":null,"tag":false,"src":"c","plain":"c","tgt":"","tgt_plain":""}])"},
      {"a unit left open does not lend its target or definitions to the next unit",
       R"(<trans-unit id="a"><target><mrk mtype="seg" mid="1">stolen</mrk>)"
       R"(<sdl:seg-defs><sdl:seg id="1" locked="true"/>)"
       R"(<trans-unit id="b"><seg-source><mrk mtype="seg" mid="1">B</mrk></seg-source></target></sdl:seg-defs></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":null,"tag":false,"src":"B","plain":"B","tgt":"","tgt_plain":""}])"},
      {"a target start tag with a < inside is no target",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk></seg-source><target<mrk mtype="seg" mid="1">x</mrk></target></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":null,"tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":""}])"},
      {"definition tags with non-ASCII white space and values",
       "<trans-unit><seg-source><mrk mtype=\"seg\" mid=\"1\">A</mrk></seg-source><sdl:seg-defs>"
       "<sdl:seg\u3000id=\"1\" conf=\"\u5DF2\u8BD1\" percent=\"99\"/></sdl:seg-defs></trans-unit>",
       R"([{"mid":"1","locked":false,"conf":"已译","tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":"","percent":99}])"},
      {"an empty value does not hide a later one; xconf is read as conf would be",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">A</mrk></seg-source><sdl:seg-defs><sdl:seg id="1" conf="" percent="x" xconf="Late" percent="7"/></sdl:seg-defs></trans-unit>)",
       R"([{"mid":"1","locked":false,"conf":"Late","tag":false,"src":"A","plain":"A","tgt":"","tgt_plain":"","percent":7}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segments_json(c.units), c.want) << c.name;
    // The streaming writer gives the system writer's text of the same list.
    std::string text = units_doc(c.units);
    // Two paths start from the same text: segment views written straight to a string, and owned
    // segments turned into a JSON value first. Each case above thus tests both.
    std::string streamed;
    append_segments_json(streamed, extract_segment_views(text));
    EXPECT_EQ(streamed, linvo::base::to_json_text(segments_to_json(extract_segments_text(text))))
        << c.name;
  }
}

TEST(ExtractSegments, StreamedJsonEscapesLikeTheSystemWriter) {
  std::string text = units_doc("<trans-unit><seg-source><mrk mtype=\"seg\" mid=\"1\">q\"b\\t\tn\n\x01\x1f"
                         "\x7f\u2028</mrk></seg-source><target><mrk mtype=\"seg\" mid=\"1\">"
                         "<x id=\"&quot;\"/>\"</mrk></target></trans-unit>");
  std::string streamed;
  append_segments_json(streamed, extract_segment_views(text));
  EXPECT_EQ(streamed, linvo::base::to_json_text(segments_to_json(extract_segments_text(text))));
  EXPECT_NE(streamed.find(R"(q\"b\\t\tn\n\u0001\u001f)"), std::string::npos) << streamed;
}

// Many segments in one unit, later definitions and target markers of a mid winning, looked up
// through the unit's hash index rather than a scan from the back.
TEST(ExtractSegments, LargeUnitLooksUpEverySegment) {
  // Each mid gets two target markers and two definitions. For mid 7 the target is first old and
  // then t7, and conf is first Draft and then C7, so a lookup that stopped at the first entry
  // would give wrong values for all 300 segments.
  std::string src, tgt, defs;
  for (int i = 0; i < 300; ++i) {
    const std::string mid = std::to_string(i);
    src += "<mrk mtype=\"seg\" mid=\"" + mid + "\">s" + mid + "</mrk>";
    tgt += "<mrk mtype=\"seg\" mid=\"" + mid + "\">old</mrk><mrk mtype=\"seg\" mid=\"" + mid +
           "\">t" + mid + "</mrk>";
    defs += "<sdl:seg id=\"" + mid + "\" conf=\"Draft\"/><sdl:seg id=\"" + mid + "\" conf=\"C" +
            mid + "\"/>";
  }
  auto segs = extract_segments_text(units_doc("<trans-unit><seg-source>" + src + "</seg-source><target>" +
                                        tgt + "</target><sdl:seg-defs>" + defs +
                                        "</sdl:seg-defs></trans-unit>"));
  ASSERT_EQ(segs.size(), 300u);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(segs[i].tgt, "t" + std::to_string(i));
    EXPECT_EQ(segs[i].conf, "C" + std::to_string(i));
  }
}

// A source of ten million characters is read whole: no search limit is taken as "no element".
TEST(ExtractSegments, HugeSourceElementIsExtracted) {
  std::string big;
  big.reserve(30'000'000);
  for (int i = 0; i < 10'000'000 / 2; ++i) big += "\u6587a";
  auto segs = extract_segments_text(
      units_doc("<trans-unit><seg-source><mrk mtype=\"seg\" mid=\"1\">" + big +
          "</mrk></seg-source><target><mrk mtype=\"seg\" mid=\"1\">t</mrk></target></trans-unit>"),
      linvo::base::Utf8::trusted);
  ASSERT_EQ(segs.size(), 1u);
  // Only sizes are compared, so a failure prints two numbers and not the whole text. The source
  // holds no tags, so plain is as long as src.
  EXPECT_EQ(segs[0].src.size(), big.size());
  EXPECT_EQ(segs[0].plain.size(), big.size());
  EXPECT_EQ(segs[0].tgt, "t");
}

// The value is 100 in full-width digits. It is not taken as a number and percent stays unset,
// while origin from the same definition is still read. A mid is treated differently: there
// full-width digits count as digits, as a case in CountsSourceMarkersWithoutADecimalMid shows.
TEST(ExtractSegments, FullWidthPercentIsNoNumber) {
  auto segs = extract_segments_text(units_doc(
      "<trans-unit><seg-source><mrk mtype=\"seg\" mid=\"1\">A</mrk></seg-source><sdl:seg-defs>"
      "<sdl:seg id=\"1\" percent=\"\uFF11\uFF10\uFF10\" origin=\"tm\"/></sdl:seg-defs></trans-unit>"));
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_FALSE(segs[0].percent.has_value());
  EXPECT_EQ(segs[0].origin, "tm");
}

TEST(ExtractSegments, ReadsFileAndReportsReadErrors) {
  auto r = extract_segments(std::string(LINVO_FIXTURES_DIR) + "/small.sdlxliff");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 5u);
  auto missing = extract_segments(std::string(LINVO_FIXTURES_DIR) + "/no-such.sdlxliff");
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the start, so this checks that the message begins with
  // the prefix and leaves the rest open.
  EXPECT_EQ(missing.error().rfind("read file: ", 0), 0u);
}

TEST(ExtractFileLanguages, CaseTable) {
  struct Case { std::string text; std::optional<std::string> src, tgt; };
  // Only the first file tag is read: in the case with two of them, the target fr of the second is
  // not borrowed and stays nullopt. Names match in upper or lower case and values are trimmed, so
  // a value of blanks counts as absent. A name is also found at the end of a longer one, which is
  // why x-source-language wins with ja over the source-language after it.
  const Case cases[] = {
      {R"(<file source-language="en-US" target-language="zh-CN">)", "en-US", "zh-CN"},
      {"<FILE SOURCE-LANGUAGE = 'en' target-language=\" zh \">", "en", "zh"},
      {R"(<file source-language="  " target-language="zh">)", std::nullopt, "zh"},
      {R"(<xliff><body/></xliff>)", std::nullopt, std::nullopt},
      {"<file\nsource-language=\"en\"\n>", "en", std::nullopt},
      {R"(<file source-language="en"><file source-language="de" target-language="fr">)", "en",
       std::nullopt},
      {R"(<file x-source-language="ja" source-language="en">)", "ja", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = extract_file_languages(c.text);
    EXPECT_EQ(got.source, c.src) << c.text;
    EXPECT_EQ(got.target, c.tgt) << c.text;
  }
}

TEST(ExtractByMid, SourceTargetLockedAndMap) {
  // Covers a spot where these readers differ from the segment extraction: the first target start
  // tag has an attribute, and extract_target_texts_by_mid still reads its A, whereas
  // extract_segments_text gives an empty tgt for such a tag. The middle unit has no segment
  // markers and adds nothing to any of the lists.
  std::string text = units_doc(
      R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">a<mrk mtype="x-sdl-added">b</mrk>c</mrk><mrk mtype="seg" mid="2"/></seg-source>)"
      R"(<target state="x"><mrk mtype="seg" mid="1">A</mrk></target>)"
      R"(<sdl:seg-defs><sdl:seg id="1" locked="true"/><sdl:seg id="2" locked="false"/></sdl:seg-defs></trans-unit>)"
      R"(<trans-unit><source>no segments</source><target/></trans-unit>)"
      R"(<trans-unit><seg-source><mrk mtype="seg" mid="1">z</mrk></seg-source><target><mrk mtype="seg" mid="1">Z</mrk></target>)"
      R"(<sdl:seg-defs><sdl:seg locked="true" id="1" conf="Draft"/></sdl:seg-defs></trans-unit>)");
  TextByMid src = extract_source_texts_by_mid(text);
  // Entries stay in document order, and a mid used in two units appears twice. The self-closing
  // marker 2 gives an empty text rather than no entry.
  EXPECT_EQ(src, (TextByMid{{"1", R"(a<mrk mtype="x-sdl-added">b</mrk>c)"}, {"2", ""}, {"1", "z"}}));
  TextByMid tgt = extract_target_texts_by_mid(text);
  EXPECT_EQ(tgt, (TextByMid{{"1", "A"}, {"1", "Z"}}));
  EXPECT_EQ(extract_locked_mids(text), (std::vector<std::string>{"1", "1"}));
  // Three entries fall on two keys, and the later text z replaces the one from the first unit.
  auto map = collect_mid_text_map(src);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("1"), "z");
}

TEST(StripTags, Table) {
  // A tag is an opening bracket, at least one character other than the closing bracket, and then
  // the closing bracket. So an empty pair stays, and so does a < b, which has no closer. A doubled
  // opening bracket goes together with the tag after it, and in 1 < 2 > 0 the middle part is cut,
  // which leaves two spaces.
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>c</b>d", "acd"}, {"<>", "<>"},       {"a<>b<x/>", "a<>b"}, {"a < b", "a < b"},
      {"<<x>y", "y"},        {"1 < 2 > 0", "1  0"}, {"<a\nb>c", "c"}, {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(strip_tags(in), want) << in;
    // Ties the two functions together: has_tag is true exactly for the texts that strip_tags
    // changes.
    EXPECT_EQ(has_tag(in), strip_tags(in) != in) << in;
  }
}

namespace {

// The reading rules applied one search at a time with the scanners of scan.hpp: each unit's first
// exact seg-source, first exact seg-defs and first exact target with content, then their markers.
// The extraction walks the tags once instead; both must agree on any text.
std::vector<std::tuple<std::string, std::string, std::string, bool>> searched_segments(
    std::string_view text) {
  std::vector<std::tuple<std::string, std::string, std::string, bool>> out;
  for (const ElementSpan& u : find_trans_units(text)) {
    std::string_view unit = text.substr(u.start, u.end - u.start);
    auto source = find_bare_block(unit, "seg-source");
    if (!source) continue;
    std::vector<std::pair<std::string_view, bool>> locked;  // id, locked
    if (auto defs = find_bare_block(unit, "sdl:seg-defs")) {
      std::string_view block = unit.substr(defs->content_start, defs->content_end - defs->content_start);
      for (std::size_t from = 0;;) {
        auto t = next_definition_tag(block, from);
        if (!t) break;
        // Moved on before the checks below, since each continue would otherwise meet the same tag
        // again and the loop would not end.
        from = t->end;
        std::string_view attrs = block.substr(t->attrs_start, t->attrs_end - t->attrs_start);
        // find_first_not_of returns npos when the attributes are all blank; min caps it, because
        // remove_prefix must not go past the end.
        attrs.remove_prefix(std::min(attrs.size(), attrs.find_first_not_of(" \t\r\n")));
        // Reads only definitions with id as the first attribute. That is enough here, because the
        // random texts write id first in each definition; a generator with another order would
        // need a fuller reading, since the extraction accepts id in other places too.
        if (!attrs.starts_with("id=\"")) continue;
        const std::size_t q = attrs.find('"', 4);
        if (q == std::string_view::npos) continue;
        std::string_view id = attrs.substr(4, q - 4);
        if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
        locked.emplace_back(id, attrs.find(R"(locked="true")") != std::string_view::npos);
      }
    }
    std::vector<std::pair<std::string_view, std::string>> targets;  // inner text, mid
    if (auto t = first_target_element(unit, true)) {
      std::string_view content = unit.substr(t->content_start, t->content_end - t->content_start);
      for (const SegMrkSpan& m : scan_seg_mrks(content))
        targets.emplace_back(content.substr(m.inner_start, m.inner_end - m.inner_start), m.mid);
    }
    std::string_view content = unit.substr(source->content_start, source->content_end - source->content_start);
    for (const SegMrkSpan& m : scan_seg_mrks(content)) {
      std::string tgt;
      // There is no break on a match: a later marker with the same mid overwrites an earlier one,
      // and a mid without a target marker keeps the empty text. The locked loop below works the
      // same way, with false as its default.
      for (const auto& [inner, mid] : targets)
        if (mid == m.mid) tgt = inner;  // the last one wins
      bool is_locked = false;
      for (const auto& [id, l] : locked)
        if (id == m.mid) is_locked = l;
      out.emplace_back(m.mid, std::string(content.substr(m.inner_start, m.inner_end - m.inner_start)),
                       tgt, is_locked);
    }
  }
  return out;
}

}  // namespace

// Random units built from the pieces the rules look at, each piece sometimes left out, doubled or
// followed by noise: units left open, blocks without closers, targets of every start-tag form,
// nested and unfinished markers, stray "<".
TEST(ExtractSegments, OneWalkAgreesWithSearchingEachRule) {
  const char* noise[] = {
      "<trans-unit>", "</trans-unit>", "<trans-unitx>", "<seg-source>", "</seg-source>",
      "<seg-source x=\"1\">", "<source>", "</source>", "<target>", "<target/>", "</target>",
      "<target", "<targetx>", "<sdl:seg-defs>", "</sdl:seg-defs>", "<sdl:seg-defs a=\"b\">",
      "<sdl:seg id=\"1\" locked=\"true\"/>", "<mrk mtype=\"seg\" mid=\"2\">",
      "<mrk mtype=\"x-sdl-added\">", "</mrk>", "<mrk mtype=\"seg\" mid=\"2\"", "<mrkx>",
      "<", ">", "中文"};
  const char* targets[] = {"<target>", "<target>", "<target xml:lang=\"zh\">", "<target/>",
                           "<target />", "<target\n>"};
  // The seed is fixed, so a failing text turns up again on the next run of the same build.
  std::mt19937 rng(20261215);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  auto any = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  std::string text;
  // A piece is dropped 4 times in 100, and one that stays is followed by noise 6 times in 100.
  // Start and end tags are separate pieces, so a drop can leave an element without its start or
  // its end.
  auto put = [&](const std::string& piece) {
    if (chance(4)) return;  // left out
    text += piece;
    if (chance(6)) text += any(noise);
  };
  // Adds zero to three markers with mids from 1 to 3. The small range makes duplicates likely and
  // lets source markers, target markers and definitions meet on the same mid, without which the
  // rule that the last one wins would hardly be tested.
  auto markers = [&] {
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      const std::string mid = std::to_string(1 + rng() % 3);
      if (chance(15)) {
        put("<mrk mtype=\"seg\" mid=\"" + mid + "\"/>");
        continue;
      }
      put(chance(80) ? "<mrk mtype=\"seg\" mid=\"" + mid + "\">" : "<mrk mid=\"" + mid + "\" mtype=\"seg\">");
      put("t" + mid + "<g id=\"1\">中</g>");
      if (chance(20)) put("<mrk mtype=\"x-sdl-added\" sdl:revid=\"r\">add</mrk>");
      put("</mrk>");
    }
  };
  std::size_t segments = 0, with_target = 0, locked = 0;
  for (int round = 0; round < 1500; ++round) {
    text.clear();
    for (int u = static_cast<int>(1 + rng() % 3); u > 0; --u) {
      put(chance(50) ? "<trans-unit>" : "<trans-unit id=\"u\">");
      put("<source>s</source>");
      put("<seg-source>");
      markers();
      put("</seg-source>");
      // A quarter of the units get a second target, so the choice of the first suitable one is
      // tested too.
      for (int t = chance(25) ? 2 : 1; t > 0; --t) {
        put(any(targets));
        markers();
        put("</target>");
      }
      put("<sdl:seg-defs>");
      for (int d = static_cast<int>(rng() % 4); d > 0; --d) {
        put("<sdl:seg id=\"" + std::to_string(1 + rng() % 3) + "\"" +
            (chance(50) ? " locked=\"true\"" : "") + (chance(50) ? " conf=\"Draft\"" : "") + "/>");
      }
      put("</sdl:seg-defs>");
      put("</trans-unit>");
    }
    SCOPED_TRACE(text);
    std::vector<std::tuple<std::string, std::string, std::string, bool>> walked;
    for (const ExtractedSegment& s : extract_segments_text(text))
      walked.emplace_back(s.mid, s.src, s.tgt, s.locked);
    // ASSERT ends the test at the first document on which the two disagree, so the output shows
    // one text rather than many. Values such as conf, percent and origin are not part of this
    // comparison.
    ASSERT_EQ(walked, searched_segments(text));
    for (const auto& [mid, src, tgt, is_locked] : walked) {
      ++segments;
      with_target += !tgt.empty();
      locked += is_locked;
    }
  }
  // The texts reach every rule, not only the empty result.
  EXPECT_GT(segments, 1000u);
  EXPECT_GT(with_target, 150u);
  EXPECT_GT(locked, 300u);
}

// The source views name the very pairs the owned source texts hold, on every kind of document.
TEST(ExtractSourceViews, SameAsTheOwnedTexts) {
  // Two generated documents come first, then small ones: a repeated mid whose first text is empty,
  // followed by a unit without segments; an empty document; and one starting with the byte 0xFF,
  // which never occurs in UTF-8. For that last one the test asks only that both readers agree.
  const std::string docs[] = {
      linvo::engine::test_support::make_document(50),
      normalize_newlines(linvo::engine::test_support::make_varied_document(80)),
      "<trans-unit id=\"1\"><seg-source><mrk mtype=\"seg\" mid=\"1\"/><mrk mtype=\"seg\" mid=\"1\">b</mrk></seg-source>"
      "</trans-unit><trans-unit id=\"2\"><source>no segments</source></trans-unit>",
      "",
      "\xff<trans-unit id=\"1\"><seg-source><mrk mtype=\"seg\" mid=\"1\">a</mrk></seg-source></trans-unit>",
  };
  for (const std::string& d : docs) {
    SCOPED_TRACE(d.substr(0, 80));
    const TextByMid owned = extract_source_texts_by_mid(d);
    const std::vector<MidTextView> views = extract_source_views_by_mid(d);
    ASSERT_EQ(views.size(), owned.size());
    for (std::size_t i = 0; i < owned.size(); ++i) {
      EXPECT_EQ(views[i].mid, owned[i].mid);
      EXPECT_EQ(views[i].text, owned[i].text);
    }
  }
}

// A seg marker of a segmented source whose mid is missing or not decimal digits gives no
// segment; the reader counts it, so that the open can say that the list is not the whole file.
TEST(ExtractSegments, CountsSourceMarkersWithoutADecimalMid) {
  auto unit = [](std::string_view source, std::string_view target = "") {
    return "<trans-unit id=\"u\"><seg-source>" + std::string(source) + "</seg-source><target>" + std::string(target) +
           "</target></trans-unit>\n";
  };
  struct Case { const char* name; std::string units; std::vector<std::string> mids; std::size_t without_mid; };
  // A marker is counted only where it could have been a segment: it must be of type seg, stand
  // directly in a closed seg-source and lack a usable mid. Hence 1r1 counts as one, while a seg
  // marker nested in another marker, or one in the target, does not. In the third case the marker
  // without a mid and the self-closing one make 2, and mid 3 is still read.
  const Case cases[] = {
      {"decimal mids", unit(R"(<mrk mtype="seg" mid="1">A</mrk><mrk mtype="seg" mid="2">B</mrk>)"), {"1", "2"}, 0},
      {"a mid with a letter in it", unit(R"(<mrk mtype="seg" mid="1">A</mrk><mrk mtype="seg" mid="1r1">B</mrk>)"), {"1"}, 1},
      {"no mid, and a self-closing one without",
       unit(R"(<mrk mtype="seg">A</mrk><mrk mtype="seg"/><mrk mtype="seg" mid="3">C</mrk>)"), {"3"}, 2},
      {"an empty mid", unit(R"(<mrk mtype="seg" mid="">A</mrk>)"), {}, 1},
      {"full-width digits are digits", unit("<mrk mtype=\"seg\" mid=\"\uFF11\">A</mrk>"), {"\uFF11"}, 0},
      {"a marker of another type is no segment", unit(R"(<mrk mtype="x-sdl-comment">A</mrk>)"), {}, 0},
      {"a seg marker inside another marker is no segment",
       unit(R"(<mrk mtype="x-sdl-added"><mrk mtype="seg" mid="a">A</mrk></mrk>)"), {}, 0},
      {"the target's markers are not counted",
       unit(R"(<mrk mtype="seg" mid="1">A</mrk>)", R"(<mrk mtype="seg" mid="b">x</mrk>)"), {"1"}, 0},
      {"a unit whose source never closes gives nothing",
       R"(<trans-unit><seg-source><mrk mtype="seg" mid="a">A</mrk></trans-unit>)", {}, 0},
      {"counted in every unit",
       unit(R"(<mrk mtype="seg" mid="1a">A</mrk>)") + unit(R"(<mrk mtype="seg" mid="2">B</mrk>)") +
           unit(R"(<mrk mtype="seg" mid="3a">C</mrk>)"),
       {"2"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = units_doc(c.units);
    // Starts at 99 so that the cases expecting 0 prove that the count is written and not just left
    // alone.
    std::size_t without_mid = 99;
    std::vector<std::string> mids;
    for (const SegmentView& v : extract_segment_views(doc, linvo::base::Utf8::validate, &without_mid))
      mids.emplace_back(v.mid);
    EXPECT_EQ(mids, c.mids);
    EXPECT_EQ(without_mid, c.without_mid);
    std::size_t owned = 99;
    EXPECT_EQ(extract_segments_text(doc, linvo::base::Utf8::validate, &owned).size(), c.mids.size());
    EXPECT_EQ(owned, c.without_mid);
  }
  std::size_t invalid = 99;
  // Under Utf8::validate a byte that is not UTF-8 gives an empty list, and the count is still set
  // to 0 rather than left at 99.
  EXPECT_TRUE(extract_segment_views("<x>\xFF</x>", linvo::base::Utf8::validate, &invalid).empty());
  EXPECT_EQ(invalid, 0u);
}
