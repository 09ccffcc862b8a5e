/*
 * Tests the YAML layer beneath the configuration: resolving single plain scalars, parsing whole
 * documents into ordered JSON and writing JSON back as sorted YAML. The scalar table fixes which
 * texts become numbers, booleans or null and which stay strings. The writer is checked by a round
 * trip, because a string that looks like another type must be quoted to survive it.
 */
#include "sidecar/kestrum/config/yaml_document.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrum::config {
namespace {

using Json = nlohmann::ordered_json;

TEST(YamlScalars, PlainScalarsResolveByYaml11Rules) {
  // Some rows worked out: a leading zero means octal, so 010 is 8. Colons mean base 60, so
  // 190:20:30 is 190*3600 + 20*60 + 30 = 685230, and 12:30.5 is 12*60 + 30.5 = 750.5. An exponent
  // without a dot is no number, so 1e3 stays text. 5124095576030431:0:0 times 3600 just fits an
  // unsigned 64-bit integer, and one more in the first place turns into a double.
  struct Case {
    const char* text;
    Json want;
  } cases[] = {
      {"yes", true},       {"Off", false},         {"~", nullptr},     {"null", nullptr},
      {"12", 12},          {"-3", -3},             {"0x1F", 31},       {"010", 8},
      {"0b101", 5},        {"1_000", 1000},        {"190:20:30", 685230}, {"1.5", 1.5},
      {".5", 0.5},         {"1.0e+3", 1000.0},     {"1e3", "1e3"},     {"y", "y"},
      {"0.1.2", "0.1.2"},  {"http://x:1/y", "http://x:1/y"}, {"-", "-"},
      // Integers have no width: past 64 bits the nearest double, in their own base.
      {"18446744073709551615", 18446744073709551615ull},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x10000000000000000", 18446744073709551616.0},
      {"-0x10000000000000000", -18446744073709551616.0},
      {"0b1_0000000000000000000000000000000000000000000000000000000000000000", 18446744073709551616.0},
      {"02000000000000000000000", 18446744073709551616.0},
      {"99999999999999999999", 1e20},
      {"-99999999999999999999", -1e20},
      {"5124095576030431:0:0", 18446744073709551600ull},
      {"5124095576030432:0:0", 18446744073709555200.0},
      {"1:0:0:0:0:0:0:0:0:0:0:0", 36279705600000000000.0},
      {"12:30.5", 750.5},
      {"12:30.5 UTC", "12:30.5 UTC"},
      {"1:2.3x", "1:2.3x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = resolve_plain_scalar(c.text);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
    // The JSON library compares numbers by value across types, so 1000 equals 1000.0. Only the
    // type check tells an integer from a double.
    EXPECT_EQ(got->type(), c.want.type());
  }
  EXPECT_TRUE(std::isinf(resolve_plain_scalar("-.inf")->get<double>()));
  // NaN is not equal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN")->get<double>()));
  // An integer no JSON number can hold is an error of the document, never a throw or infinity.
  const std::string huge(400, '9');
  EXPECT_EQ(resolve_plain_scalar(huge).error(), "integer out of range: " + huge);
  // 300 hexadecimal digits make 1200 bits, far above the largest double at just under 2 to the
  // power of 1024.
  auto doc = parse_yaml("a: 0x" + std::string(300, 'f') + "\n");
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error(), "integer out of range: 0x" + std::string(300, 'f'));
  // The tag and the base 60 form reach the same limit by other routes and must fail too.
  EXPECT_FALSE(parse_yaml("a: !!int " + huge + "\n").ok());
  EXPECT_FALSE(parse_yaml("a: " + huge + ":00\n").ok());
}

TEST(YamlDocuments, QuotedScalarsStayTextAndForeignTagsAreRefused) {
  auto doc = parse_yaml("a: 'yes'\nb: \"12\"\nc: yes\nd:\n  # only a comment\ne: !!str 5\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  // The quotes decide: 'yes' and "12" stay strings while a bare yes becomes true. A value that
  // consists of a comment alone is null, and the !!str tag keeps 5 as text.
  EXPECT_EQ(doc->dump(), R"({"a":"yes","b":"12","c":true,"d":null,"e":"5"})");
  EXPECT_FALSE(parse_yaml("a: !!python/object:os.system x\n").ok());
  EXPECT_FALSE(parse_yaml("a: [1,\n").ok());
  EXPECT_TRUE(parse_yaml("")->is_null());
}

TEST(YamlDocuments, SortedWriterReadsBackTheSameValues) {
  // The strings under "tricky" would change type, end early or break the syntax if written bare. A
  // new quoting rule in the writer should get its example here.
  Json v = Json::parse(R"({
    "z": {"b": [1, 2.5, {"y": "on", "x": "1e3"}], "a": {}},
    "tricky": ["yes", "no", "~", "", " padded ", "a: b", "#x", "x #y", "- dash", "12", "0x1F", "1.5",
               "multi\nline", "quote\"s", "tab\t", "中文:{user_msg}", "kestrum.sandbox.tools:ls_tool",
               "$LINVO_MODEL_CONNECTOR_TOKEN", "http://127.0.0.1:9/v1", "[x]", "{y}", "@at", "`tick`",
               "...", "... more", "---", "--x", "..a", "\ufeffa", "a\ufeffb", "line\u2028sep", "para\u2029sep",
               "nel\u0085x", "\u0085", "12:30.5 UTC", "12:30.5", "0x10000000000000000", "1:0:0"],
    "n": [null, true, false, 1e16, -0.5, 123, 18446744073709551615, -9223372036854775808,
          1.8446744073709552e19, 1e300, -1e-300],
    "empty": []
  })");
  std::string text = write_yaml_sorted(v);
  auto back = parse_yaml(text);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
  // Keys come back sorted; values unchanged.
  EXPECT_EQ(nlohmann::json::parse(back->dump()), nlohmann::json::parse(v.dump())) << text;
  // The keys were given in another order, so their positions in the text prove the sorting, which
  // a comparison of values would miss.
  EXPECT_LT(text.find("empty:"), text.find("n:"));
  EXPECT_LT(text.find("n:"), text.find("tricky:"));
  EXPECT_EQ(write_yaml_sorted(v), text);
  // Each scalar alone as the whole document, where "..." at the start of a line ends it.
  for (const Json& item : v["tricky"]) {
    SCOPED_TRACE(item.dump());
    const std::string alone = write_yaml_sorted(item);
    auto again = parse_yaml(alone);
    ASSERT_TRUE(again.ok()) << again.error() << "\n" << alone;
    // Compared as ordered JSON including the string itself, so a scalar read back as a number,
    // boolean or null fails here.
    EXPECT_EQ(*again, item) << alone;
  }
}

}  // namespace
}  // namespace kestrum::config
