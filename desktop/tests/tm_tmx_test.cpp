/*
 * Checks the TMX reader from raw bytes up to the guarded commands: decoding, language matching,
 * unit and variant scanning, and reading through a path guard. One table of expected pairs serves
 * both the encoding test and the command test, which writes the same fixture to a temporary folder
 * first. The scanner is compared with regular expressions on generated text, and long repetitive
 * inputs exercise its running time. The tests share constants and the fixture reader but no
 * changing state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs.hpp"
#include "base/regex.hpp"
#include "desktop/tests/test_support.hpp"
#include "desktop/src/tm/operations.hpp"
#include "desktop/src/tm/tmx.hpp"
#include "engine/src/extract.hpp"

using namespace linvo::app;
using linvo::base::Regex;
// Inside the namespace, tm names the translation-memory module and never the C library's struct tm.
namespace linvo::app {
namespace {

namespace {

// Returns the raw bytes of a file in the tmx fixture folder. A failed read is recorded here and
// yields an empty string; without that record, a test that expects no pairs would pass on a
// missing file.
std::string fixture(const std::string& name) {
  auto r = linvo::base::read_file(std::filesystem::path(LINVO_FIXTURES_DIR) / "tmx" / name);
  EXPECT_TRUE(r.ok()) << name;
  return r.ok() ? *r : std::string();
}

// Expected result of asking for zh to en-US, in file order. Inline tags stay as text, line breaks
// survive, and a numeric character reference is left as written.
const std::vector<tm::TmxPair> kSamplePairs = {
    {"本发明涉及一种<b>电池</b>。", "The invention relates to a <b>battery</b>."},
    {"权利要求 1 & 2", "Claims 1 &amp; 2 \"A\" 'B' &#x4E2D;"},
    {"表情😀符号", "emoji sign"},
    {"多行\n源文", "multi-line\ntarget"},
};

}  // namespace

TEST(Tmx, EncodingsGiveIdenticalPairs) {
  for (const char* name : {"sample.tmx", "sample-bom.tmx", "sample-utf16le.tmx", "sample-utf16be.tmx"}) {
    EXPECT_EQ(tm::tmx_read_pairs(fixture(name), "zh", "en-US"), kSamplePairs) << name;
  }
  // Without a byte-order mark UTF-16 is read as UTF-8: no unit is found.
  EXPECT_TRUE(tm::tmx_read_pairs(fixture("sample-utf16-nobom.tmx"), "zh", "en-US").empty());
}

TEST(Tmx, LanguageRequests) {
  const std::string s = fixture("sample.tmx");
  // Outer spaces, trailing stars and letter case make no difference, so this asks for zh and en in
  // whatever region. It finds one pair more than en-US does, because the British target now counts
  // too.
  auto wild = tm::tmx_read_pairs(s, " zh** ", "EN*");
  ASSERT_EQ(wild.size(), 5u);
  EXPECT_EQ(wild[2], (tm::TmxPair{"表情😀符号", "emoji 😀 sign"}));  // first matching variant wins
  EXPECT_EQ(wild[3], (tm::TmxPair{"空译文被跳过", "British target"}));  // empty variants are skipped
  // A bare star is treated like an empty request: it selects nothing, rather than every language.
  EXPECT_TRUE(tm::tmx_read_pairs(s, "zh", "*").empty());
  EXPECT_TRUE(tm::tmx_read_pairs(s, "", "en").empty());
  // The same language on both sides: each unit with a matching variant gives (text, text).
  auto same = tm::tmx_read_pairs(s, "en-us", "en-us");
  ASSERT_EQ(same.size(), 4u);
  EXPECT_EQ(same[0].first, same[0].second);

  // Columns are the variant's language, the request and the expected answer. The request has to
  // match whole subtags from the left: zh accepts zh-CN but neither zhx nor zh_CN, and en-US does
  // not accept the broader en.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"zh", "zh", true},       {"ZH-CN", "zh", true},  {"zh-Hant-TW", "zh*", true},
      {"en-us", "en-US", true}, {"en", "en-US", false}, {"zhx", "zh", false},
      {" en ", "en", true},     {"en", "", false},      {"en", "*", false},
      {"zh_CN", "zh", false},
  };
  for (const auto& [v, r, m] : cases) EXPECT_EQ(tm::tmx_lang_matches(v, r), m) << v << " / " << r;
}

TEST(Tmx, DecodingTable) {
  // The UTF-16 inputs need explicit lengths because they hold zero bytes, where a string made from
  // a plain literal would end. Some literals are split because a letter such as a or b after a hex
  // escape would be read as a further hex digit. In the first little-endian row, 3D D8 00 DE gives
  // the units D83D and DE00, which combine to U+1F600.
  const std::pair<std::string, std::string> cases[] = {
      {"\xEF\xBB\xBF" "a", "a"},
      {"\xEF\xBB\xBF", ""},                     // the mark alone
      {"a\xE4\xB8" "b", "a\uFFFD" "b"},        // one replacement per ill-formed subpart
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {std::string("\xFF\xFE" "a\0\x3D\xD8\x00\xDE", 8), "a😀"},
      {std::string("\xFF\xFE" "a\0\x3D\xD8" "b\0", 8), "a\uFFFD" "b"},  // unpaired high surrogate
      {std::string("\xFF\xFE\x00\xDC" "c\0" "d", 7), "\uFFFD" "c"},    // lone low, odd byte dropped
      {std::string("\xFE\xFF\x00" "a\xD8\x3D", 6), "a\uFFFD"},          // cut-off pair at the end
      {"\xFF\xFE", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tm::tmx_decode_bytes(in), out);
  // Decoding is a single pass, so an escaped ampersand followed by lt; comes out as an entity and
  // is not decoded again. The nbsp entity and the numeric reference stay untouched.
  EXPECT_EQ(tm::tmx_decode_entities("&amp;lt; &lt;&gt;&quot;&apos;&amp; &nbsp; &#65;"), "&lt; <>\"'& &nbsp; &#65;");
}

// The scanner finds exactly the matches of the three patterns, on inputs built from the pieces
// where the patterns' corner cases lie.
TEST(Tmx, ScannerAgreesWithThePatterns) {
  // The lazy match ends a unit at the nearest closing tag. A tab after the name does not open a
  // unit, which is why the pieces include one.
  static const Regex& unit_re = Regex::fixed("(?s)<tu[ >].*?</tu>");
  // Case is ignored here, unlike in the unit pattern. The word boundary lets xml:lang and -LANG
  // through but not Xlang or _lang; the pieces with 中 and the long s test whether both sides agree
  // on letters outside ASCII.
  static const Regex& var_re =
      Regex::fixed(R"re((?is)<tuv[^>]*?\blang="([^"]+)"[^>]*?>.*?<seg>(.*?)</seg>)re");
  static const Regex& tag_re = Regex::fixed("<[^>]+>");
  const std::vector<std::string> pieces = {
      "<tu ", "<tu>", "</tu>", "<tu\t", "<tuv", "<TUV", "<tUv ", " lang=\"", "xml:lang=\"",
      "Xlang=\"", "中lang=\"", "_lang=\"", "-LANG=\"", "\"", "\"\"", ">", "<seg>", "<SEG>", "<ſeg>",
      "</seg>", "</Seg>", "</ſeg>", "a", "zh", "中", " ", "\n", "<b>", "<>", "<", "x=\"1\"", "1",
  };
  // The fixed seed repeats the same texts in every run. Remainders are used instead of library
  // distributions, whose results may differ between standard libraries.
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) t += pieces[rng() % pieces.size()];

    std::vector<tm::TmxSpan> units;
    for (const auto& m : unit_re.find_all(t)) units.push_back({m.start(), m.end()});
    ASSERT_EQ(tm::tmx_unit_spans(t), units) << t;

    // Neither capture is optional in the pattern, so a match sets both groups and they can be
    // dereferenced unchecked.
    std::vector<tm::TmxVariantMatch> vars;
    for (const auto& m : var_re.find_all(t))
      vars.push_back({{m.start(), m.end()},
                      {m.groups[0]->start, m.groups[0]->end},
                      {m.groups[1]->start, m.groups[1]->end}});
    ASSERT_EQ(tm::tmx_variant_matches(t), vars) << t;

    ASSERT_EQ(linvo::engine::strip_tags(t), tag_re.replace_all(t, "")) << t;
  }
}

// Inputs on which a backtracking search of the patterns goes quadratic finish at once here.
TEST(Tmx, HostileInputsEndQuickly) {
  auto rep = [](const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // No unit is ever closed, so a pattern search would read to the end of the text again from each
  // of the 300000 openers.
  EXPECT_TRUE(tm::tmx_read_pairs(rep("<tu ", 300000), "zh", "en").empty());
  EXPECT_TRUE(tm::tmx_read_pairs("<tu>" + rep("<tuv", 300000) + "</tu>", "zh", "en").empty());
  EXPECT_TRUE(tm::tmx_read_pairs("<tu>" + rep("<tuv lang=\"zh\" lang=\"", 100000) + "</tu>", "zh", "en").empty());
  // These tags do close, but no segment follows, so the search for one is what could repeat.
  EXPECT_TRUE(tm::tmx_read_pairs("<tu>" + rep("<tuv lang=\"zh\">", 100000) + "</tu>", "zh", "en").empty());
  EXPECT_EQ(linvo::engine::strip_tags(rep("<", 500000)).size(), 500000u);
  // The well-formed counterpart: equal units are not merged, so 50000 copies give 50000 pairs.
  const std::string many = rep("<tu><tuv lang=\"zh\"><seg>甲</seg></tuv><tuv lang=\"en\"><seg>A</seg></tuv></tu>", 50000);
  EXPECT_EQ(tm::tmx_read_pairs(many, "zh", "en").size(), 50000u);
}

TEST(Tmx, RealWorldFileReadsWithItsLanguagePair) {
  const auto path = std::filesystem::path(LINVO_REALWORLD_DIR) / "XuanZang.tmx";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no " << path;
  auto bytes = linvo::base::read_file(path);
  ASSERT_TRUE(bytes.ok());
  auto pairs = tm::tmx_read_pairs(*bytes, "zh", "en");
  ASSERT_GE(pairs.size(), 45u);
  EXPECT_EQ(pairs[0], (tm::TmxPair{"玄奘，中国最伟大的翻译家", "Xuan Zang, Possibly China's Greatest Translator"}));
  EXPECT_EQ(pairs[2], (tm::TmxPair{"简介", "Introduction"}));
  for (const auto& [s, t] : pairs) {
    EXPECT_FALSE(s.empty());
    EXPECT_FALSE(t.empty());
  }
  EXPECT_EQ(tm::tmx_read_pairs(*bytes, "de", "zh-CN").size(), pairs.size());
  EXPECT_TRUE(tm::tmx_read_pairs(*bytes, "fr", "en").empty());
}

TEST(TmxCommands, GuardFirstThenFile) {
  const linvo::app::testing::TempDir temp("tmx-cmd");
  const auto& dir = temp.path();
  const std::string file = (dir / "a.tmx").string();
  { std::ofstream(file, std::ios::binary) << fixture("sample.tmx"); }
  std::vector<std::string> guarded;
  // Guarding has two stages: the outer call may fail before a path is known, and the guard it
  // returns then answers for a single path, with the path to use or an error.
  tm::TmHostGuards guards = [&]() -> linvo::base::Result<tm::TmReadGuard> {
    return tm::TmReadGuard([&](const std::string& p) -> linvo::base::Result<std::string> {
      guarded.push_back(p);
      if (p.find("protected") != std::string::npos)
        return linvo::base::Error{"HOST_PATH_PROTECTED: 受保护的路径"};
      return p;
    });
  };
  auto size = tm::tmx_file_size(guards, file);
  ASSERT_TRUE(size.ok()) << size.error();
  EXPECT_EQ(*size, std::filesystem::file_size(file));
  auto pairs = tm::read_tmx_pairs(guards, file, "zh", "en-US");
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(*pairs, kSamplePairs);
  // This file does not exist, so getting the guard's error instead of a missing-file error shows
  // that the guard is asked first.
  EXPECT_EQ(tm::read_tmx_pairs(guards, "/protected/x.tmx", "zh", "en").error(), "HOST_PATH_PROTECTED: 受保护的路径");
  EXPECT_EQ(tm::tmx_file_size(guards, "/protected/x.tmx").error(), "HOST_PATH_PROTECTED: 受保护的路径");
  EXPECT_EQ(tm::read_tmx_pairs(guards, (dir / "none.tmx").string(), "zh", "en").error(),
            "读取 TMX 失败: No such file or directory");
  EXPECT_EQ(tm::tmx_file_size(guards, (dir / "none.tmx").string()).error(),
            "读取文件信息失败: No such file or directory");
  // A plain open of a pipe for reading waits for a writer, and there is none here, so the size
  // command has to answer without one.
  ASSERT_EQ(::mkfifo((dir / "pipe.tmx").c_str(), 0600), 0);
  EXPECT_EQ(tm::tmx_file_size(guards, (dir / "pipe.tmx").string()).error(), "读取文件信息失败: 不是常规文件");
  EXPECT_EQ(tm::tmx_file_size(guards, dir.string()).error(), "读取文件信息失败: 不是常规文件");
  // A failure of the outer stage reaches the caller with its text unchanged, although the file
  // itself is readable.
  tm::TmHostGuards no_roots = []() -> linvo::base::Result<tm::TmReadGuard> {
    return linvo::base::Error{"家目录缺失(HOME / USERPROFILE 未设或为空)"};
  };
  EXPECT_EQ(tm::read_tmx_pairs(no_roots, file, "zh", "en").error(), "家目录缺失(HOME / USERPROFILE 未设或为空)");
}
}  // namespace
}  // namespace linvo::app
