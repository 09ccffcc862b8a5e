// The call arguments' parser against the generic one: the same value, of the same kinds, where
// the generic one reads a text, and a failure where it fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "desktop/src/shell/call_arguments.hpp"

namespace linvo::app {
namespace {

using shell::Json;

// Equal values of equal kinds, numbers too (the generic operator== takes 1u for 1 and 0.0 for
// -0.0, which a command reading kinds would not).
bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t k = 0; k < a.size(); ++k)
        if (!same(a[k], b[k])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>(), y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

// Checks one text against the generic parser; the trace names it.
void expect_as_generic(const std::string& text) {
  const Json generic = Json::parse(text, nullptr, false);
  const std::optional<Json> ours = shell::parse_json_value(text);
  if (generic.is_discarded()) {
    EXPECT_FALSE(ours.has_value()) << "taken: " << ours->dump();
    return;
  }
  ASSERT_TRUE(ours.has_value()) << "refused, the generic parser read " << generic.dump();
  EXPECT_TRUE(same(*ours, generic)) << "ours " << ours->dump() << " generic " << generic.dump();
}

// The text read in pieces, cut at `cuts` (offsets in order; two equal ones make an empty piece).
// Each piece is memory of its own, freed once the next one is asked for: a reader that kept a
// view of a piece past that reads freed memory (which the sanitizer reports).
std::optional<Json> streamed(const std::string& text, const std::vector<std::size_t>& cuts) {
  std::vector<std::pair<std::unique_ptr<char[]>, std::size_t>> pieces;
  std::size_t from = 0;
  auto cut_to = [&](std::size_t to) {
    auto bytes = std::make_unique<char[]>(std::max<std::size_t>(to - from, 1));
    std::memcpy(bytes.get(), text.data() + from, to - from);
    pieces.emplace_back(std::move(bytes), to - from);
    from = to;
  };
  for (std::size_t c : cuts) cut_to(c);
  cut_to(text.size());
  std::size_t at = 0;
  const shell::NextPiece next = [&]() -> std::optional<std::string_view> {
    if (at > 0) pieces[at - 1].first.reset();
    if (at == pieces.size()) return std::nullopt;
    const auto& piece = pieces[at++];
    return std::string_view(piece.first.get(), piece.second);
  };
  return shell::parse_json_pieces(next);
}

// The ways a text is cut for the streamed reads: at one place (a boundary of every kind: inside a
// string, an escape, a UTF-8 sequence, a number or a literal, between tokens), each place of a
// text of up to 512 bytes and a few hundred places spread over a longer one (those of the table,
// nested brackets, repeat themselves); a byte a piece; and a byte a piece with empty pieces between.
std::vector<std::vector<std::size_t>> cuttings(std::size_t size) {
  std::vector<std::vector<std::size_t>> out;
  const std::size_t stride = std::max<std::size_t>(1, size / 256);
  for (std::size_t at = 0; at <= size; at += stride) out.push_back({at});
  std::vector<std::size_t> bytes, with_empty;
  for (std::size_t at = 1; at < size; ++at) {
    bytes.push_back(at);
    with_empty.insert(with_empty.end(), {at, at});
  }
  out.push_back(bytes);
  out.push_back(with_empty);
  return out;
}

// A text read in pieces makes the value the whole text's parse makes, or is left to that parse
// (none); never a value where the generic parser fails. With `must_take`, it is never left.
void expect_streamed_as_whole(const std::string& text, const std::vector<std::size_t>& cuts, bool must_take) {
  const std::optional<Json> got = streamed(text, cuts);
  if (!got) {
    EXPECT_FALSE(must_take) << "left to the whole parse, cut at " << ::testing::PrintToString(cuts);
    return;
  }
  const std::optional<Json> whole = shell::parse_json_value(text);
  ASSERT_TRUE(whole.has_value()) << "taken in pieces, refused whole: " << got->dump();
  EXPECT_TRUE(same(*got, *whole)) << "in pieces " << got->dump() << " whole " << whole->dump() << ", cut at "
                                  << ::testing::PrintToString(cuts);
}

std::string nested(int depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string s;
  for (int k = 0; k < depth; ++k) s += open;
  s += inner;
  for (int k = 0; k < depth; ++k) s += close;
  return s;
}

TEST(CallArguments, ReadsAsTheGenericParserOverATableOfTexts) {
  const std::vector<std::string> texts = {
      // literals and white space
      "true", "false", "null", " \t\r\nnull \n", "tru", "nul", "truex", "nullnull", "", "   ", "True",
      // strings and their escapes
      R"("")", R"("plain")", R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u00e9\u4E2D\u0041")", R"("\u0000")",
      R"("\x")", R"("\u12")", R"("\u12G4")", R"("unterminated)", R"("ends with \)", "\"tab\tinside\"",
      "\"nl\ninside\"", "\"\x01\"", "\"\x1f\"", "\"\x7f\"", "\"中文段落 with text\"",
      // surrogates
      R"("\ud83d\ude00")", R"("\uD83D\uDE00")", R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")",
      R"("\ud83d\ud83d")", R"("\ude00")", R"("\ude00\ud83d")", R"("\udbff\udfff")", R"("\ud800\udc00")",
      R"("\ud83d\")", R"("\ud83d\u")",
      // UTF-8: well-formed and not, in strings and outside
      "\"\xf0\x9f\x98\x80\"", "\"\xef\xbf\xbf\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xc2\"", "\"\xe4\xb8\"",
      "\"\xed\xa0\x80\"", "\"\xed\x9f\xbf\"", "\"\xf4\x8f\xbf\xbf\"", "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"", "\"\xe0\x80\x80\"", "\"\xf0\x80\x80\x80\"", "\xff", "[\xe4\xb8\xad]",
      "{\"\xe4\xb8\xad\":\"\xe6\x96\x87\"}", "{\"\xff\":1}",
      // numbers of every kind
      "0", "-0", "1", "-1", "42", "9007199254740993", "18446744073709551615", "18446744073709551616",
      "99999999999999999999", "-9223372036854775808", "-9223372036854775809", "-18446744073709551616",
      "123456789012345678901234567890", "1.5", "-1.5", "0.1", "1.0", "-0.0", "0.0", "1e5", "1E5", "1e+5",
      "1e-5", "-1e-5", "1.25e3", "2.2250738585072011e-308", "4.9e-324", "1e-400", "-1e-400", "1e308",
      "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "-1e309", "1e99999999999",
      "0e99999999999", "0.000000000000000000000000000001", "01", "-01", "00", "1.", ".5", "-", "+1", "1e",
      "1e+", "1e-", "0x10", "NaN", "Infinity", "-Infinity", "1.5.5", "--1", "1-", "[1e5,-0,0]",
      // objects: order, repeated keys, form
      "{}", "{ }", R"({"a":1})", R"({ "a" : 1 , "b" : [ ] })", R"({"b":1,"a":2})", R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"a":3})", R"({"b":1,"a":2,"b":3,"a":4,"c":5})", R"({"1":1,"10":2,"2":3,"11":4})",
      R"({"a":{"b":{"c":[1,{"d":null}]}}})", R"({"a\u0000b":1,"a":2})", R"({"\u00e9":1,"e":2,"é":3})",
      R"({"a":1,})", R"({,"a":1})", R"({a:1})", R"({"a"})", R"({"a":})", R"({"a" 1})", R"({"a":1 "b":2})",
      R"({"a":1)", R"({"a)", "{1:2}", R"({"a":1}})",
      // arrays
      "[]", "[ ]", "[1,2,3]", "[1,]", "[,1]", "[1 2]", "[[],[[]],{}]", "[1", "[\"a\",", "]", "[}",
      // what follows the value
      "{} x", "{}{}", "[] []", "1 2", "{}\n\n", std::string("{}\0", 3), std::string("{}\0x", 4),
      std::string("\0", 1), std::string("[1,\0]", 5), std::string("\"a\0b\"", 5),
      // a byte-order mark
      "\xef\xbb\xbf{}", "\xef\xbb\xbf[1]", "\xef\xbb{}", "\xef\xbb\xbf",
      // nesting past the parser's own depth, and within it
      nested(100, "[", "1", "]"), nested(511, "[", "", "]"), nested(512, "[", "", "]"), nested(513, "[", "", "]"),
      nested(2000, "[", "", "]"), nested(600, "{\"k\":", "null", "}"), nested(2000, "[", "", ""),
      nested(700, "[", "", "]") + "x",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    expect_as_generic(text);
    for (const auto& cuts : cuttings(text.size())) expect_streamed_as_whole(text, cuts, false);
  }
}

// The shapes of a check's two runs (plain texts of both scripts; texts of tags alone, whose
// attributes' quotes are escaped) and of every kind of token, read in pieces cut anywhere: each
// is read as it comes, never left to the whole parse, and makes the whole text's value.
TEST(CallArguments, ReadsATextInPiecesAsItsJoin) {
  const std::string text_run =
      R"({"segs":[{"mid":"1","src":"第1项权利要求所述的紧固装置,其特征在于底座设有螺孔。","tgt":"The fastening )"
      R"(device of claim 1, wherein the base has a threaded hole."},{"mid":"3","src":"第3项","tgt":"Claim 3"}],)"
      R"("sectionMap":null,"sourceLang":"zh-CN","targetLang":"en-US","terms":[],"consistency":null})";
  const std::string tag_run =
      R"({"segs":[{"mid":"1","src":"<g id=\"1\"></g><x id=\"x1\"/>","tgt":"<g id=\"1\"></g><x id=\"x1\"/>"},)"
      R"({"mid":"23","src":"<g id=\"23\"><bpt id=\"b\"/>","tgt":""}],"terms":[],"forbidden":[],)"
      R"("requiredPatterns":[],"consistency":null,"variantAllowed":[]})";
  const std::vector<std::string> texts = {
      text_run, tag_run,
      R"(["a\"b\\c\/d\b\f\n\r\t","\u00e9\u4E2D\u0041","\ud83d\ude00","\uDBFF\uDFFF",""])",
      "[\"\xf0\x9f\x98\x80\xe4\xb8\xad\xc3\xa9\",\"\xe6\x96\x87\"]",
      "[0,-0,1,-1,42,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"
      "1.5,-0.0,1e5,1E+5,1e-5,1.25e3,2.2250738585072011e-308,4.9e-324,123456789012345678901234567890]",
      "12345678", "-0.5e-7", "true", " \n\t null \r\n ", R"("just a string with an \u00e9 escape")",
      R"({"b":1,"a":2,"b":3,"c":{"d":[true,false,null,[],{}]}})",
      nested(40, "[", "{\"k\":\"v\"}", "]"),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 80)));
    ASSERT_TRUE(shell::parse_json_value(text).has_value());
    for (const auto& cuts : cuttings(text.size())) expect_streamed_as_whole(text, cuts, true);
  }
}

// Each byte that ends a string's run (quote, backslash, a control character) at every place of
// the eight-byte words the parser scans, in texts of both scripts.
TEST(CallArguments, FindsEveryRunEndWhereverItFallsInAWord) {
  const std::vector<std::string> marks = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\x01", "\t", "\"", "中"};
  for (const std::string& filler : {std::string("abcdefghijklmnopqrstuvwxyz"), std::string("段落文本测试内容")}) {
    for (const std::string& mark : marks) {
      for (std::size_t at = 0; at <= 20; ++at) {
        const std::string inner = std::string(at, 'x') + mark + filler;
        SCOPED_TRACE(::testing::PrintToString(inner));
        expect_as_generic("\"" + inner + "\"");
        expect_as_generic("{\"" + inner + "\":[\"" + inner + "\"]}");
      }
    }
  }
}

// A save's arguments (a map by segment id in the page's order, tags and quotes in the targets)
// and the same text with bytes changed at random: every change is read, or refused, as the
// generic parser does.
TEST(CallArguments, ReadsChangedArgumentsAsTheGenericParser) {
  std::string text = R"({"path":"/tmp/专利.sdlxliff","trans":{)";
  for (int i = 1; i <= 60; ++i) {
    if (i > 1) text += ',';
    text += "\"" + std::to_string(i) + "\":\"The <g id=\\\"" + std::to_string(i) +
            "\\\">装置</g> of claim " + std::to_string(i) + ", \\u00e9\\ud83d\\ude00\\n\"";
  }
  text += R"(},"confMap":{"3":"Translated","1":"Draft"},"unlockedMids":["7","2"],"n":-12,"f":1.5e-3})";
  expect_as_generic(text);
  const std::string alphabet = std::string("{}[]\",:\\u0123456789.eE-+ tfnrx") + "\xe4\xb8\xad\xff\x01";
  std::mt19937 random(20261218);
  for (int k = 0; k < 3000; ++k) {
    std::string changed = text;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % changed.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: changed[at] = c; break;
        case 1: changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: changed.erase(at, 1); break;
      }
    }
    SCOPED_TRACE(k);
    expect_as_generic(changed);
    // In pieces, cut at a few places anywhere.
    std::vector<std::size_t> cuts;
    for (int c = static_cast<int>(random() % 6); c > 0; --c) cuts.push_back(random() % (changed.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    expect_streamed_as_whole(changed, cuts, false);
  }
}

TEST(CallArguments, ATextThatIsNoJsonReadsAsNoArguments) {
  struct Case {
    std::string text;
    Json want;
  };
  const std::vector<Case> cases = {
      {R"({"path":"a"})", Json{{"path", "a"}}},
      {"not json", Json::object()},
      {"", Json::object()},
      {R"({"path":)", Json::object()},
      {"[1]", Json::array({1u})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(same(shell::call_arguments(c.text), c.want)) << shell::call_arguments(c.text).dump();
  }
}

}  // namespace
}  // namespace linvo::app
