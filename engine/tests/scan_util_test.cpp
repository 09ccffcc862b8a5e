/*
 * Pins down the text helpers and markup scanners the engine is built on: reading a file into
 * newline-normalised UTF-8, small edits on byte ranges, and finding seg markers, target elements
 * and trans-units. The scanners report half-open byte ranges, so the tests cut the scanned text
 * with substr and compare the pieces with what a table expects. Two further tests make
 * pseudo-random texts and hold the fast code against slower reference searches written here. Their
 * seeds are fixed, so a failing text comes up again on the next run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.hpp"
#include "base/regex.hpp"
#include "engine/src/scan.hpp"
#include "engine/src/scan_bytes.hpp"
#include "engine/src/util.hpp"

using namespace linvo::engine;
namespace fs = std::filesystem;

namespace {

// Gives the file a random name, so test processes running side by side do not share one. The
// caller has to remove it.
fs::path temp_file(std::string_view bytes) {
  fs::path p = fs::temp_directory_path() / ("engine-read-" + linvo::base::random_hex(8));
  // Binary mode keeps "\r\n" from being translated on platforms that do so, and the explicit
  // length lets NUL bytes through. The stream is a temporary, so it is flushed and closed at the
  // end of this statement, before a test opens the path.
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p;
}

// The contents of the reported markers, as "mid:content" (or "mid:/" for a self-closing one).
std::vector<std::string> contents(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& s : scan_seg_mrks(text)) {
    // A paired marker whose whole content is "/" would come out the same as a self-closing one, so
    // the tables hold no such case.
    if (s.self_closing) {
      out.push_back(s.mid + ":/");
    } else {
      out.push_back(s.mid + ":" + std::string(text.substr(s.inner_start, s.inner_end - s.inner_start)));
    }
  }
  return out;
}

}  // namespace

TEST(EngineReadTextFile, ReadsNormalisesAndFails) {
  struct Case { std::string bytes; std::string text; };
  // "\r\n" gives one line end and a lone "\r" gives one too, so "a\r\nb\rc\n" has three line ends
  // before and after.
  const Case ok[] = {
      {"", ""},
      {"\r\r", "\n\n"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"\xEF\xBB\xBF<x/>\r\n", "\xEF\xBB\xBF<x/>\n"},  // the byte-order mark stays
      {"中文\r\n", "中文\n"},
  };
  for (const auto& c : ok) {
    fs::path p = temp_file(c.bytes);
    auto r = engine_read_text_file(p);
    // Removed before the assertions, because a failing ASSERT returns from the test at once and
    // would leave the file behind.
    fs::remove(p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.text);
  }

  // 0xC3 opens a two-byte character, but 0x28 is no continuation byte. The offset in the message
  // is that of the lead byte: "o", "k" and the blank take 0 to 2, so it is 3.
  fs::path bad = temp_file("ok \xC3\x28 no");
  auto r1 = engine_read_text_file(bad);
  fs::remove(bad);
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "read file: invalid UTF-8 at byte offset 3");

  // The length 6 is needed because the literal contains NUL bytes: without it the string would end
  // after "<". 0xFF never occurs in UTF-8, so the read must fail.
  fs::path utf16 = temp_file(std::string("\xFF\xFE<\0x\0", 6));
  auto r2 = engine_read_text_file(utf16);
  fs::remove(utf16);
  EXPECT_FALSE(r2.ok());

  auto r3 = engine_read_text_file(fs::temp_directory_path() / "engine-read-missing-file");
  ASSERT_FALSE(r3.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The text after
  // the prefix is left open.
  EXPECT_EQ(r3.error().rfind("read file: ", 0), 0u) << r3.error();

  auto r4 = engine_read_text_file(fs::temp_directory_path());  // a folder cannot be read
  ASSERT_FALSE(r4.ok());
  EXPECT_EQ(r4.error().rfind("read file: ", 0), 0u) << r4.error();
}

// Only "\r" directly followed by "\n" counts as a pair. "\r\r\n" is therefore a lone "\r" and a
// pair, two line ends, and "\n\r" is two separate ones.
TEST(NormalizeNewlines, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},           {"\n", "\n"},         {"\r\n", "\n"},     {"\r", "\n"},
      {"\r\r\n", "\n\n"}, {"\n\r", "\n\n"},     {"\r\n\r\n", "\n\n"}, {"a\rb", "a\nb"},
      {"x\r\n\ry", "x\n\ny"}, {"中\r\n文", "中\n文"}, {"no line end", "no line end"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize_newlines(in), want) << in;
    // The in-place form must agree with the copying one on every row, and needs a string of its
    // own since the table is const.
    std::string s = in;
    normalize_newlines_in_place(s);
    EXPECT_EQ(s, want);
  }
}

TEST(TextHelpers, ReplaceByteRangeFirstCharsStripWhiteSpace) {
  std::string s = "ab中cd";
  // The range is half-open and counted in bytes: "中" takes bytes 2 to 4, so 2 to 5 replaces
  // exactly that character.
  EXPECT_TRUE(replace_byte_range(s, 2, 5, "XY"));
  EXPECT_EQ(s, "abXYcd");
  // An empty range at the end of the text is valid and appends.
  EXPECT_TRUE(replace_byte_range(s, 6, 6, "!"));
  EXPECT_EQ(s, "abXYcd!");
  // Here "中" takes bytes 1 to 3. The three refused ranges cut a character, run backwards and pass
  // the end of the text; each must leave the string as it was, which the last check confirms.
  std::string t = "a中b";
  EXPECT_FALSE(replace_byte_range(t, 2, 4, "x"));  // inside a character
  EXPECT_FALSE(replace_byte_range(t, 3, 2, "x"));
  EXPECT_FALSE(replace_byte_range(t, 0, 99, "x"));
  EXPECT_EQ(t, "a中b");

  // Counts characters, not bytes: the three returned here take 3 + 3 + 1 = 7 bytes. A count beyond
  // the end gives the whole text.
  EXPECT_EQ(first_chars("中文abc", 3), "中文a");
  EXPECT_EQ(first_chars("ab", 9), "ab");
  EXPECT_EQ(first_chars("ab", 0), "");

  // U+3000 and U+2003 are white space outside ASCII, so a trim that knew only ASCII blanks would
  // fail here. Inner blanks stay.
  EXPECT_EQ(trim_white_space("\u3000 x y \n"), "x y");
  EXPECT_EQ(trim_white_space(" \u2003 "), "");
}

// Only outermost seg markers with a mid of digits are reported, but every mrk tag counts for
// nesting. When a start tag is broken by an inner "<", it opens nothing, so its "</mrk>" is a
// stray one to be ignored; otherwise the sibling with mid 2 would be lost.
TEST(ScanSegMrks, CaseTable) {
  struct Case { const char* name; std::string text; std::vector<std::string> want; };
  const Case cases[] = {
      {"plain", R"(<mrk mtype="seg" mid="1">a</mrk>)", {"1:a"}},
      {"nested tracked change belongs to the content",
       R"(<mrk mtype="seg" mid="1">a<mrk mtype="x-sdl-added" sdl:revid="r">b</mrk>c</mrk>)",
       {R"(1:a<mrk mtype="x-sdl-added" sdl:revid="r">b</mrk>c)"}},
      {"a comment and a deletion nested twice",
       R"(<mrk mtype="seg" mid="2"><mrk mtype="x-sdl-comment" sdl:cid="c">x<mrk mtype="x-sdl-deleted">y</mrk></mrk>z</mrk>)",
       {R"(2:<mrk mtype="x-sdl-comment" sdl:cid="c">x<mrk mtype="x-sdl-deleted">y</mrk></mrk>z)"}},
      {"a change marker hides an enclosed seg marker",
       R"(<mrk mtype="x-sdl-added"><mrk mtype="seg" mid="1">a</mrk></mrk>)", {}},
      {"attribute order does not matter",
       R"(<mrk mid="7" sdl:x="y" mtype="seg">a</mrk>)", {"7:a"}},
      {"self-closing without blank", R"(<mrk mtype="seg" mid="3"/>)", {"3:/"}},
      {"self-closing with blank", "<mrk mtype=\"seg\" mid=\"3\" \t/>", {"3:/"}},
      {"stray end tag, then an unclosed marker", R"(</mrk><mrk mtype="seg" mid="1">a)", {}},
      {"seg marker without mid still nests",
       R"(<mrk mtype="seg">a</mrk><mrk mtype="seg" mid="2">b</mrk>)", {"2:b"}},
      {"mid that is not all digits", R"(<mrk mtype="seg" mid="1a">a</mrk>)", {}},
      {"xmid is not a mid", R"(<mrk mtype="seg" xmid="1">a</mrk>)", {}},
      {"upper-case mtype", R"(<mrk MTYPE="seg" mid="1">a</mrk>)", {}},
      {"mid with leading zero kept", R"(<mrk mtype="seg" mid="01">a</mrk>)", {"01:a"}},
      {"siblings, with text and g tags around",
       R"(<g id="1"><mrk mtype="seg" mid="1">a</mrk> <mrk mtype="seg" mid="2">b</mrk></g>)",
       {"1:a", "2:b"}},
      {"inner seg marker not reported",
       R"(<mrk mtype="seg" mid="1"><mrk mtype="seg" mid="2">b</mrk></mrk>)",
       {R"(1:<mrk mtype="seg" mid="2">b</mrk>)"}},
      {"content across lines", "<mrk mtype=\"seg\" mid=\"1\">a\nb</mrk>", {"1:a\nb"}},
      {"a start tag with a < inside is no tag",
       R"(<mrk mtype="seg" mid="1"<g>a</g></mrk><mrk mtype="seg" mid="2">b</mrk>)", {"2:b"}},
      {"non-ASCII attribute text is read the same way",
       "<mrk mtype=\"seg\" title=\"\u6807\" mid=\"1\">a</mrk>", {"1:a"}},
      {"full-width digits are digits, as the pattern's \\d has them",
       "<mrk mtype=\"seg\" mid=\"\uFF11\">a</mrk>", {"\uFF11:a"}},
      {"<mrkx> is no marker, <mrk\t...> is",
       "<mrkx mtype=\"seg\" mid=\"1\">a</mrkx><mrk\tmtype=\"seg\" mid=\"2\">b</mrk>", {"2:b"}},
      {"a start tag never closed by > costs only that marker",
       R"(<mrk mtype="seg" mid="1" )", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(c.text), c.want) << c.name;
}

TEST(ScanSegMrks, OffsetsAndInvariants) {
  std::string text = R"(x<mrk mtype="seg" mid="1">ab</mrk><mrk mtype="seg" mid="2"/>y)";
  auto s = scan_seg_mrks(text);
  ASSERT_EQ(s.size(), 2u);
  // "x" is byte 0 and the start tag is 25 bytes long, so the content runs from 26 to 28 and the 6
  // bytes of "</mrk>" end the marker at 34.
  EXPECT_EQ(s[0], (SegMrkSpan{"1", 1, 34, 26, 28, false}));
  EXPECT_EQ(text.substr(s[0].start, s[0].end - s[0].start), R"(<mrk mtype="seg" mid="1">ab</mrk>)");
  EXPECT_EQ(s[1].start, s[0].end);
  EXPECT_TRUE(s[1].self_closing);
  // A self-closing marker has no content, so both inner offsets sit at its end, not inside the
  // tag.
  EXPECT_EQ(s[1].inner_start, s[1].end);
  EXPECT_EQ(s[1].inner_end, s[1].end);
  EXPECT_EQ(text.substr(s[1].end), "y");
  // Invalid UTF-8 is not engine text: nothing is reported.
  EXPECT_TRUE(scan_seg_mrks("<mrk mtype=\"seg\" mid=\"1\">\xFF</mrk>").empty());
}

// A target counts only if its end tag comes before any other target start tag and before any
// trans-unit start or end tag. Without that bound, one left open would take in text of the next
// unit.
TEST(FindTargetElements, BoundedToOneElementWithContent) {
  struct Case { const char* name; std::string text; std::vector<std::string> want; };
  const Case cases[] = {
      {"two in a row, the first with attributes",
       "<target xml:lang=\"fr\">a</target><target>b</target>", {"a", "b"}},
      {"self-closing target does not run into the next unit",
       "<trans-unit id=\"1\"><source>s</source><target/></trans-unit>"
       "<trans-unit id=\"2\"><seg-source>S</seg-source><target>t</target></trans-unit>",
       {"t"}},
      {"self-closing with attributes and blank",
       "<target state=\"x\" /><seg-source>S</seg-source><target>t</target>", {"t"}},
      {"unclosed target ends with its unit",
       "<trans-unit><target>a</trans-unit><trans-unit><source>s</source></target></trans-unit>",
       {}},
      {"unclosed target ends at the next target",
       "<target>a<target>b</target>", {"b"}},
      {"target-language is not a target", "<target-language>x</target>", {}},
      {"content across lines", "<target>a\nb</target>", {"a\nb"}},
      {"empty content", "<target></target>", {""}},
      {"a start tag with a < inside is no target",
       "<trans-unit><target x</trans-unit><trans-unit><target>t</target></trans-unit>", {"t"}},
      {"a target left open is not closed inside the next unit",
       "<trans-unit id=\"1\"><target>a<trans-unit id=\"2\"><source>s</source></target>"
       "</trans-unit>",
       {}},
      {"a target before a unit's start tag does not run into it",
       "<target>a<trans-unit>b</target></trans-unit>", {}},
      {"white space after the name may be any Unicode white space",
       "<target\u3000state=\"x\">a</target>", {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& e : find_target_elements(c.text)) {
      got.push_back(c.text.substr(e.content_start, e.content_end - e.content_start));
      // The end offset lies just after the end tag, so what follows the content must be exactly
      // "</target>".
      EXPECT_EQ(c.text.substr(e.content_end, e.end - e.content_end), "</target>");
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // With true, the first element, which has an attribute, is passed over. It takes 14 + 1 + 9 = 24
  // bytes and the next start tag 8, so the content found starts at 32.
  auto first = first_target_element("<target a=\"b\">x</target><target>y</target>", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->content_start, 32u);
}

TEST(FindTransUnits, UnitsInOrderAndUnclosedTail) {
  // "<trans-units/>" only shares a prefix with the unit tag and must not count, and the last unit
  // is dropped for want of an end tag.
  std::string text = "<trans-unit id=\"a\">1</trans-unit> <trans-units/> <trans-unit>2</trans-unit>"
                     "<trans-unit>unclosed";
  auto units = find_trans_units(text);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(text.substr(units[0].start, units[0].end - units[0].start),
            "<trans-unit id=\"a\">1</trans-unit>");
  EXPECT_EQ(text.substr(units[1].start, units[1].end - units[1].start),
            "<trans-unit>2</trans-unit>");
}

TEST(FindTransUnits, AnOpenerWithoutItsCloserDoesNotSwallowTheNextUnit) {
  std::string text = "<trans-unit id=\"1\"><target>a <trans-unit id=\"2\">b</target></trans-unit>";
  auto units = find_trans_units(text);
  // The first start tag meets another one before any end tag, so it is given up and the search
  // goes on from the second. The stray "</target>" inside does not matter.
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(text.substr(units[0].start, units[0].end - units[0].start),
            "<trans-unit id=\"2\">b</target></trans-unit>");
}

// The scanner against the patterns it stands for, on random markup made of the pieces that
// matter: marker tags with and without mids, stray and nested end tags, "<" inside tags, tags
// left unfinished, non-ASCII text and attributes.
TEST(ScanSegMrks, SameAsThePatternsOnRandomMarkup) {
  const linvo::base::Regex tag_re = linvo::base::Regex::fixed(R"((?s)<mrk\b([^<>]*)>|</mrk>)");
  const linvo::base::Regex seg_re = linvo::base::Regex::fixed(R"re(\bmtype="seg")re");
  const linvo::base::Regex mid_re = linvo::base::Regex::fixed(R"re(\bmid="(\d+)")re");
  // Keeps a stack of open markers and reports one when its end tag empties the stack. A marker
  // never closed stays on the stack, so everything after it counts as nested and goes unreported.
  auto reference = [&](std::string_view t) {
    std::vector<SegMrkSpan> out;
    // The mid is empty for a marker that is not a seg marker or has no numeric mid; it is still
    // pushed, so that its end tag pairs with it.
    struct Open { std::optional<std::string> mid; std::size_t start, tag_end; };
    std::vector<Open> stack;
    for (const auto& m : tag_re.find_all(t)) {
      if (t[m.start() + 1] == '/') {
        if (stack.empty()) continue;
        Open top = stack.back();
        stack.pop_back();
        // Checked after the pop: an empty stack means the marker just closed was an outermost one.
        if (stack.empty() && top.mid) out.push_back({*top.mid, top.start, m.end(), top.tag_end, m.start(), false});
        continue;
      }
      std::string_view a = *m.group(t, 1);
      std::optional<std::string> mid;
      // The word boundary in the patterns keeps xmid="7" from being read as a mid.
      if (seg_re.is_match(a)) {
        if (auto mm = mid_re.find(a)) mid = std::string(*mm->group(a, 1));
      }
      // A self-closing tag has no end tag to pop it, so it is never pushed, and it is reported
      // only when no marker is open.
      if (is_self_closing_attrs(a)) {
        if (stack.empty() && mid) out.push_back({*mid, m.start(), m.end(), m.end(), m.end(), true});
        continue;
      }
      stack.push_back({mid, m.start(), m.end()});
    }
    return out;
  };
  // Pieces also join into tags: "<mrk ", "a" and ">" in a row make a marker without a mid.
  // "</mrk>" is listed twice to be drawn more often, since markers are reported only once the
  // stack empties.
  const std::vector<std::string> pieces = {
      R"(<mrk mtype="seg" mid="1">)", R"(<mrk mid="22" mtype="seg">)", R"(<mrk mtype="seg">)",
      R"(<mrk mtype="x-sdl-added">)", R"(<mrk mtype="seg" mid="3"/>)", "<mrk mtype=\"seg\" mid=\"4\" />",
      "</mrk>", "</mrk>", "<g id=\"1\">", "</g>", "<", ">", "a", "\u6587", "<mrk ",
      "<mrk mtype=\"seg\" mid=\"\uFF15\">", "<mrk\u3000mtype=\"seg\" mid=\"6\">", "<mrkx>",
      "<mrk mtype=\"seg\" xmid=\"7\">", "\n"};
  std::uint64_t seed = 12345;
  auto next = [&] {
    // A linear congruential generator that relies on unsigned wrap-around at 64 bits. The low bits
    // of such a generator repeat after short periods, so only the top 31 are used.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = next() % 24;
    for (std::size_t i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    SCOPED_TRACE(text);
    ASSERT_EQ(scan_seg_mrks(text), reference(text));
  }
}

// The byte-search primitives against plain reference searches, on texts of up to a few hundred
// bytes drawn so that partial needles, matches at the very end and matches across the steps of
// the vector loops (16, 32 and 64 bytes) all occur, from every start position; every other round
// the tags are sparse, so that whole steps hold no "<".
TEST(ScanBytes, FindStrAndFindTagStartAgreeWithPlainSearches) {
  const std::string dense = "<</t>am";
  const std::string sparse = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa<t/m>";
  // The last needle is longer than a 16-byte step, and needles such as "<<<" overlap themselves,
  // so a failed partial match must not skip a later start.
  const std::vector<std::string> needles = {"<",     "<t",   "</t>", "tt",   "<mrk", "ama",
                                            "</ta>", "<<<",  "m>",   "<t<t<t<t<t<t<t<t<t"};
  std::uint64_t seed = 777;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(seed >> 33);
  };
  // Finds the first "<" followed by c, or by "/" and c. For "<</t>" and 't' that is 1, not 0. The
  // bounds checks mean a "<" or "</" cut off by the end of the text is no match.
  auto tag_start = [](std::string_view t, char c, std::size_t from) {
    for (std::size_t i = from; i < t.size(); ++i) {
      if (t[i] != '<' || i + 1 >= t.size()) continue;
      if (t[i + 1] == c || (t[i + 1] == '/' && i + 2 < t.size() && t[i + 2] == c)) return i;
    }
    return std::string_view::npos;
  };
  for (int round = 0; round < 400; ++round) {
    const std::string& alphabet = round % 2 == 0 ? dense : sparse;
    std::string text;
    const std::size_t n = next() % 200;
    for (std::size_t i = 0; i < n; ++i) text += alphabet[next() % alphabet.size()];
    SCOPED_TRACE(text);
    const std::string_view t = text;
    // Runs one past the size on purpose: a start at or beyond the end must give npos rather than
    // read outside the text.
    for (std::size_t from = 0; from <= t.size() + 1; ++from) {
      for (const std::string& needle : needles) {
        const std::size_t want = from > t.size() ? std::string_view::npos : t.find(needle, from);
        ASSERT_EQ(scan_bytes::find_str(t, needle, from), want) << needle << " from " << from;
      }
      for (char c : {'t', 'm', '<'}) {
        const std::size_t want = tag_start(t, c, from);
        ASSERT_EQ(scan_bytes::find_tag_start(t, c, from), want) << c << " from " << from;
        ASSERT_EQ(scan_bytes::find_tag_start_wide(t, c, from), want) << c << " from " << from;
      }
      // 'z' is in neither alphabet, so that search has to run to the end and find nothing.
      for (char c : {'<', 't', 'z'}) {
        const std::size_t want = from > t.size() ? std::string_view::npos : t.find(c, from);
        ASSERT_EQ(scan_bytes::find_byte_near(t, c, from), want) << c << " from " << from;
      }
    }
  }
}
