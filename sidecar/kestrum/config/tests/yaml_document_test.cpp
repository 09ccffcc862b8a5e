#include "kestrum/config/yaml_document.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kestrum::config {
namespace {

using Json = nlohmann::ordered_json;

TEST(YamlScalars, PlainScalarsResolveByYaml11Rules) {
  struct Case {
    const char* text;
    Json want;
  } cases[] = {
      {"yes", true},       {"Off", false},         {"~", nullptr},     {"null", nullptr},
      {"12", 12},          {"-3", -3},             {"0x1F", 31},       {"010", 8},
      {"0b101", 5},        {"1_000", 1000},        {"190:20:30", 685230}, {"1.5", 1.5},
      {".5", 0.5},         {"1.0e+3", 1000.0},     {"1e3", "1e3"},     {"y", "y"},
      {"0.1.2", "0.1.2"},  {"http://x:1/y", "http://x:1/y"}, {"-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(resolve_plain_scalar(c.text), c.want);
  }
  EXPECT_TRUE(std::isinf(resolve_plain_scalar("-.inf").get<double>()));
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".NaN").get<double>()));
}

TEST(YamlDocuments, QuotedScalarsStayTextAndForeignTagsAreRefused) {
  auto doc = parse_yaml("a: 'yes'\nb: \"12\"\nc: yes\nd:\n  # only a comment\ne: !!str 5\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc->dump(), R"({"a":"yes","b":"12","c":true,"d":null,"e":"5"})");
  EXPECT_FALSE(parse_yaml("a: !!python/object:os.system x\n").ok());
  EXPECT_FALSE(parse_yaml("a: [1,\n").ok());
  EXPECT_TRUE(parse_yaml("")->is_null());
}

TEST(YamlDocuments, SortedWriterReadsBackTheSameValues) {
  Json v = Json::parse(R"({
    "z": {"b": [1, 2.5, {"y": "on", "x": "1e3"}], "a": {}},
    "tricky": ["yes", "no", "~", "", " padded ", "a: b", "#x", "x #y", "- dash", "12", "0x1F", "1.5",
               "multi\nline", "quote\"s", "tab\t", "中文:{user_msg}", "kestrum.sandbox.tools:ls_tool",
               "$LINVO_MODEL_CONNECTOR_TOKEN", "http://127.0.0.1:9/v1", "[x]", "{y}", "@at", "`tick`"],
    "n": [null, true, false, 1e16, -0.5, 123],
    "empty": []
  })");
  std::string text = write_yaml_sorted(v);
  auto back = parse_yaml(text);
  ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
  // Keys come back sorted; values unchanged.
  EXPECT_EQ(nlohmann::json::parse(back->dump()), nlohmann::json::parse(v.dump())) << text;
  EXPECT_LT(text.find("empty:"), text.find("n:"));
  EXPECT_LT(text.find("n:"), text.find("tricky:"));
  EXPECT_EQ(write_yaml_sorted(v), text);
}

}  // namespace
}  // namespace kestrum::config
