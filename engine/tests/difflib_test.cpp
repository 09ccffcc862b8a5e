/*
 * Checks the sequence matcher made by difflib_new: matching blocks, edit opcodes, ratio and quick
 * ratio. The first tests print the results as short strings and compare them with hand-worked
 * values, then cover ties, windows, long inputs and elements other than characters. The last test
 * generates text pairs, lets Python's difflib compute the same results in a child process, and
 * compares the two answers pair by pair. It is skipped where python3 is not found, so only the
 * hand-worked cases guard the matcher there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"

using namespace linvo::engine;
using linvo::base::u32_to_utf8;
using linvo::base::utf8_to_u32;

namespace {

// Puts a space after each opcode, the last one too, so expected strings end in a space and an
// empty list gives an empty string. The comparison with Python builds the same form from JSON, so
// both must change together.
std::string ops_text(const std::vector<DiffOp>& ops) {
  std::string s;
  for (const auto& o : ops) {
    s += std::string(diff_tag_name(o.tag)) + "(" + std::to_string(o.aStart) + "," +
         std::to_string(o.aEnd) + "," + std::to_string(o.bStart) + "," + std::to_string(o.bEnd) +
         ") ";
  }
  return s;
}

// The list closes with a block of size 0 at the two lengths, so even two empty texts print one
// block.
std::string blocks_text(const std::vector<MatchBlock>& bl) {
  std::string s;
  for (const auto& b : bl)
    s += "(" + std::to_string(b.aStart) + "," + std::to_string(b.bStart) + "," +
         std::to_string(b.size) + ") ";
  return s;
}

}  // namespace

TEST(Difflib, CaseTable) {
  struct Case {
    const char* a;
    const char* b;
    const char* blocks;
    const char* ops;
    double ratio;
    double quick;
  };
  // The ratio is twice the matched elements over the sum of both lengths: color and colour match 4
  // + 1 characters, so 2 * 5 / (5 + 6) = 10/11. The quick ratio ignores order: ab and ba share
  // both letters, which gives 1.0, while only one letter can match in order and the ratio is 2 * 1
  // / 4 = 0.5.
  const Case cases[] = {
      {"", "", "(0,0,0) ", "", 1.0, 1.0},
      {"", "xy", "(0,2,0) ", "insert(0,0,0,2) ", 0.0, 0.0},
      {"abc", "", "(3,0,0) ", "delete(0,3,0,0) ", 0.0, 0.0},
      {"color", "colour", "(0,0,4) (4,5,1) (5,6,0) ",
       "equal(0,4,0,4) insert(4,4,4,5) equal(4,5,5,6) ", 10.0 / 11, 10.0 / 11},
      {"abxcd", "abcd", "(0,0,2) (3,2,2) (5,4,0) ",
       "equal(0,2,0,2) delete(2,3,2,2) equal(3,5,2,4) ", 8.0 / 9, 8.0 / 9},
      {"ab", "ba", "(0,1,1) (2,2,0) ", "insert(0,0,0,1) equal(0,1,1,2) delete(1,2,2,2) ", 0.5,
       1.0},
      {"abcd", "bcda", "(1,0,3) (4,4,0) ", "delete(0,1,0,0) equal(1,4,0,3) insert(4,4,3,4) ", 0.75,
       1.0},
      {"aab", "abb", "(1,0,2) (3,3,0) ", "delete(0,1,0,0) equal(1,3,0,2) insert(3,3,2,3) ",
       4.0 / 6, 4.0 / 6},
      {"same text", "same text", "(0,0,9) (9,9,0) ", "equal(0,9,0,9) ", 1.0, 1.0},
      {"abc", "xyz", "(3,3,0) ", "replace(0,3,0,3) ", 0.0, 0.0},
      // Four CJK characters sharing three in order: sizes count characters, not bytes.
      {"专利申请", "专利请求", "(0,0,2) (3,2,1) (4,4,0) ",
       "equal(0,2,0,2) delete(2,3,2,2) equal(3,4,2,3) insert(4,4,3,4) ", 0.75, 0.75},
  };
  for (const auto& c : cases) {
    const std::u32string a = utf8_to_u32(c.a), b = utf8_to_u32(c.b);
    auto m = difflib_new(a, b);
    EXPECT_EQ(blocks_text(difflib_matching_blocks(m)), c.blocks) << c.a << " / " << c.b;
    EXPECT_EQ(ops_text(difflib_opcodes(m)), c.ops) << c.a << " / " << c.b;
    EXPECT_DOUBLE_EQ(difflib_ratio(m), c.ratio) << c.a << " / " << c.b;
    EXPECT_DOUBLE_EQ(difflib_quick_ratio(m), c.quick) << c.a << " / " << c.b;
  }
}

TEST(Difflib, LongestMatchTiesAndWindows) {
  const std::u32string a = U"xabyab", b = U"abzab";
  auto m = difflib_new(a, b);
  // Two blocks "ab" of equal size: the earliest in a wins, then the earliest in b.
  EXPECT_EQ(difflib_find_longest_match(m, 0, a.size(), 0, b.size()), (MatchBlock{1, 0, 2}));
  EXPECT_EQ(difflib_find_longest_match(m, 3, a.size(), 0, b.size()), (MatchBlock{4, 0, 2}));
  // The window [1, 4) of b holds "bza" and cuts its second ab, so only single letters match. The
  // letter at position 1 of a is the earliest of them, which gives {1, 3, 1}.
  EXPECT_EQ(difflib_find_longest_match(m, 0, a.size(), 1, 4), (MatchBlock{1, 3, 1}));
  // An empty window gives a block of size 0 at the start of both windows; so does one without a
  // common element, such as the x on the next line.
  EXPECT_EQ(difflib_find_longest_match(m, 2, 2, 0, b.size()), (MatchBlock{2, 0, 0}));
  EXPECT_EQ(difflib_find_longest_match(m, 0, 1, 0, b.size()), (MatchBlock{0, 0, 0}));
}

TEST(Difflib, FrequentElementsStayIndexed) {
  // The reference matcher's automatic junk rule would drop 'a' from b (over 1% of 300 elements);
  // here it stays, so the whole run matches.
  std::u32string a(250, U'a'), b(250, U'a');
  a += U"xyz";
  // The leading q shifts b by one against a, so the expected block starts at 0 and 1 and holds 250
  // + 3 = 253 elements.
  b = U"q" + b + U"xyz";
  auto m = difflib_new(a, b);
  EXPECT_EQ(blocks_text(difflib_matching_blocks(m)), "(0,1,253) (253,254,0) ");
  EXPECT_DOUBLE_EQ(difflib_ratio(m), 2.0 * 253 / (253 + 254));
}

TEST(Difflib, BlocksOfSeparateWindows) {
  // "ab" is found first, then "c" in the window on its right.
  const std::u32string a = U"abxc", b = U"abc";
  auto m = difflib_new(a, b);
  EXPECT_EQ(blocks_text(difflib_matching_blocks(m)), "(0,0,2) (3,2,1) (4,3,0) ");
  const std::u32string a2 = U"aXbc", b2 = U"abcaXbc";
  auto m2 = difflib_new(a2, b2);
  EXPECT_EQ(blocks_text(difflib_matching_blocks(m2)), "(0,3,4) (4,7,0) ");
}

TEST(Difflib, DeepSplitsUseNoRecursion) {
  // Alternating pattern that splits into thousands of windows.
  std::u32string a, b;
  for (int i = 0; i < 1000; ++i) {
    a += (i % 2) ? U'a' : U'b';
    b += (i % 3) ? U'a' : U'b';
  }
  auto m = difflib_new(a, b);
  auto blocks = difflib_matching_blocks(m);
  std::size_t sum = 0;
  for (const auto& bl : blocks) sum += bl.size;
  EXPECT_DOUBLE_EQ(difflib_ratio(m), 2.0 * static_cast<double>(sum) / 2000.0);
  EXPECT_LE(difflib_ratio(m), difflib_quick_ratio(m));
  // Opcodes cover both sequences completely and in order.
  std::size_t i = 0, j = 0;
  // Each opcode must start where the one before it ended, in both texts, so a gap or an overlap
  // shows here; the checks after the loop catch an uncovered tail.
  for (const auto& o : difflib_opcodes(m)) {
    EXPECT_EQ(o.aStart, i);
    EXPECT_EQ(o.bStart, j);
    i = o.aEnd;
    j = o.bEnd;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
}

TEST(Difflib, GenericOverElementType) {
  const std::vector<std::string> a = {"the", "quick", "fox"}, b = {"the", "slow", "fox"};
  auto m = difflib_new<std::string>(a, b);
  EXPECT_EQ(ops_text(difflib_opcodes(m)), "equal(0,1,0,1) replace(1,2,1,2) equal(2,3,2,3) ");
  // Takes UTF-8 but counts characters: 7 match out of 7 + 8, giving 14/15. Counted in bytes it
  // would be 22/23.
  EXPECT_DOUBLE_EQ(difflib_text_ratio("颜色color", "颜色colour"), 14.0 / 15);
}

// ---- Differential test against the reference implementation (CPython's difflib) ----

namespace {

bool have_python3() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// The alphabet must not be empty, because size() - 1 would wrap around to the largest value.
std::u32string random_text(std::mt19937& rng, const std::u32string& alphabet, std::size_t len) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::u32string s;
  for (std::size_t i = 0; i < len; ++i) s += alphabet[pick(rng)];
  return s;
}

// Applies up to the given number of edits to its own copy of s: insert one character, erase one to
// three, or overwrite one. An erase or overwrite drawn at the end position does nothing, so fewer
// changes may result. An empty string always takes the insert.
std::u32string mutate(std::mt19937& rng, std::u32string s, const std::u32string& alphabet,
                      int edits) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int e = 0; e < edits; ++e) {
    const int kind = static_cast<int>(rng() % 3);
    const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    if (kind == 0 || s.empty()) s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), alphabet[pick(rng)]);
    else if (kind == 1 && pos < s.size()) s.erase(pos, 1 + rng() % 3);
    else if (pos < s.size()) s[pos] = alphabet[pick(rng)];
  }
  return s;
}

// The fixed seed repeats the same pairs on each run of a build, so a reported pair index can be
// looked up again. An extra draw from rng changes the pairs after it.
std::vector<std::pair<std::u32string, std::u32string>> generated_pairs() {
  std::mt19937 rng(20260101);
  const std::u32string cjk = U"的专利申请权利要求所述装置方法一种其特征在于包括第二";
  const std::u32string latin = U"abcdefghij klmnopqrstuvwxyz,.";
  const std::u32string few = U"ab";
  const std::u32string mixed = U"ab 中文 &;<>1";
  std::vector<std::pair<std::u32string, std::u32string>> pairs;
  const std::u32string* alphabets[] = {&cjk, &latin, &few, &mixed};
  for (int n = 0; n < 400; ++n) {
    // n % 4 picks the alphabet and (n / 4) % 4 the way b is made, so 16 values of n in a row cover
    // every combination, and 400 give each of them 25 times.
    const std::u32string& alpha = *alphabets[n % 4];
    const std::size_t len = rng() % 240;
    std::u32string a = random_text(rng, alpha, len);
    std::u32string b;
    switch ((n / 4) % 4) {
      case 0: b = random_text(rng, alpha, rng() % 240); break;           // unrelated
      case 1: b = mutate(rng, a, alpha, 1 + static_cast<int>(rng() % 6)); break;  // close
      case 2: b = mutate(rng, a, alpha, 20 + static_cast<int>(rng() % 40)); break;  // far
      default: {  // repeated characters and runs
        a = std::u32string(len / 2, alpha[0]) + random_text(rng, alpha, 10) +
            std::u32string(len / 3, alpha[1 % alpha.size()]);
        b = mutate(rng, a, alpha, 3);
        break;
      }
    }
    pairs.emplace_back(std::move(a), std::move(b));
  }
  // A large alphabet (the translation-memory shape): few cells agree, so the split search reads
  // the whole-sequence runs once and each window filters them.
  std::u32string wide;
  for (char32_t c = 0x4E00; c < 0x4E00 + 800; ++c) wide += c;
  for (int n = 0; n < 120; ++n) {
    std::u32string a = random_text(rng, wide, 1 + rng() % 400);
    const int edits = n % 3 == 0 ? 1 + static_cast<int>(rng() % 4) : 5 + static_cast<int>(rng() % 40);
    std::u32string b = mutate(rng, a, wide, edits);
    if (n % 10 == 9) b += a;  // the same text twice over: repeated runs
    pairs.emplace_back(std::move(a), std::move(b));
  }
  pairs.emplace_back(U"", U"");
  pairs.emplace_back(U"", U"abc");
  pairs.emplace_back(std::u32string(500, U'a'), std::u32string(300, U'a'));
  return pairs;
}

}  // namespace

TEST(Difflib, SameAsReferenceImplementation) {
  if (!have_python3()) GTEST_SKIP() << "python3 not on PATH";
  const auto pairs = generated_pairs();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("linvo_difflib_" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  const auto input = dir / "pairs.jsonl";
  const auto script = dir / "ref.py";
  {
    // The enclosing block closes both files before python3 starts, so their content is written out
    // by then. One line per pair, in and out, keeps the two sides in step.
    std::ofstream in(input, std::ios::binary);
    for (const auto& [a, b] : pairs)
      in << nlohmann::json::array({u32_to_utf8(a), u32_to_utf8(b)}).dump() << "\n";
    std::ofstream py(script, std::ios::binary);
    // autojunk=False turns off the rule that drops frequent elements, which this matcher does not
    // apply. repr writes a float so that reading it back gives the same double, which the exact
    // comparison below relies on.
    py << "import sys, json, difflib\n"
          "for line in open(sys.argv[1], encoding='utf-8'):\n"
          "    a, b = json.loads(line)\n"
          "    m = difflib.SequenceMatcher(None, a, b, autojunk=False)\n"
          "    print(json.dumps([repr(m.ratio()), repr(m.quick_ratio()), m.get_opcodes()]))\n";
  }
  const std::string cmd = "python3 '" + script.string() + "' '" + input.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the script and returns its status, so a failed script stops the test before
  // partial output is compared. The assertion then returns ahead of remove_all, and the input
  // files stay in place.
  ASSERT_EQ(pclose(p), 0) << out;
  std::filesystem::remove_all(dir);

  std::istringstream lines(out);
  std::string line;
  std::size_t idx = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(idx, pairs.size());
    const auto& [a, b] = pairs[idx];
    const auto ref = nlohmann::json::parse(line);
    auto m = difflib_new(a, b);
    const double ratio = std::strtod(ref[0].get<std::string>().c_str(), nullptr);
    const double quick = std::strtod(ref[1].get<std::string>().c_str(), nullptr);
    EXPECT_EQ(difflib_ratio(m), ratio) << "pair " << idx;  // bit-identical
    EXPECT_EQ(difflib_quick_ratio(m), quick) << "pair " << idx;
    std::string ref_ops;
    for (const auto& o : ref[2])
      ref_ops += o[0].get<std::string>() + "(" + std::to_string(o[1].get<int>()) + "," +
                 std::to_string(o[2].get<int>()) + "," + std::to_string(o[3].get<int>()) + "," +
                 std::to_string(o[4].get<int>()) + ") ";
    EXPECT_EQ(ops_text(difflib_opcodes(m)), ref_ops) << "pair " << idx;
    ++idx;
  }
  // The loop ends with the output, so missing lines would go unnoticed without this count.
  EXPECT_EQ(idx, pairs.size());
}
