// Per-document settings: the side file with kept extra members, partial updates with three-state
// clears, per-term overrides and the consistency policy with its own error texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/records/term_settings.hpp"
#include "desktop/tests/test_support.hpp"
#include "desktop/tests/section_names.hpp"

namespace linvo::app {
namespace {

using testing::err;
using testing::parse;

using nlohmann::json;

// What an untouched settings file looks like on disk. Eight members are written even at their
// defaults; the optional ones and the contribution flag are left out until they are set.
constexpr const char* kDefaultWritten =
    R"({"fingerprint":"","legacyMigrated":false,"libMigrated":false,"libraries":[],"overrides":{},)"
    R"("ruleLibraries":[],"ruleLibMigrated":false,"promptLibMigrated":false})";

TEST(TermSettingsFile, DefaultsAndOmissions) {
  auto f = records::term_settings_file_from_json("{}");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, records::TermSettingsFile{});
  EXPECT_EQ(records::serialize_term_settings_file(*f), kDefaultWritten);
  // The text reader and the value reader must agree on the defaults, so both are held to the same
  // golden.
  EXPECT_EQ(records::serialize_term_settings_file(*records::term_settings_file_from_value(json::object())), kDefaultWritten);

  auto full = records::term_settings_file_from_json(
      R"({"promptLibMigrated":true,"promptTemplateId":"p1","execPolicy":{"consistency":"recommended","x":1},
          "ruleLibMigrated":true,"ruleLibraries":["r"],"tmSourceFiles":[],"tmContributionEnabled":true,
          "tmEnabled":false,"overrides":{"齿轮":{"enforce":true,"scope":"claims"},"k":[]},"libraries":["a","b"],
          "libMigrated":true,"legacyMigrated":true,"fingerprint":"fp"})");
  ASSERT_OK(full);
  // The input lists its members in reverse, and the output returns to the fixed order. Settings
  // that were given are written even when false or empty, as with tmEnabled and tmSourceFiles.
  // Overrides are sorted by key, so k comes before the Chinese name. Unlike unknown members of the
  // file itself, the x inside execPolicy is not kept.
  EXPECT_EQ(records::serialize_term_settings_file(*full),
            R"({"fingerprint":"fp","legacyMigrated":true,"libMigrated":true,"libraries":["a","b"],)"
            R"("overrides":{"k":{"enforce":false,"scope":""},"齿轮":{"enforce":true,"scope":"claims"}},)"
            R"("tmEnabled":false,"tmContributionEnabled":true,"tmSourceFiles":[],"ruleLibraries":["r"],)"
            R"("ruleLibMigrated":true,"execPolicy":{"consistency":"recommended"},"promptTemplateId":"p1",)"
            R"("promptLibMigrated":true})");
  // The written text must read back to an equal record, or settings would change merely by being
  // loaded and saved.
  auto back = records::term_settings_file_from_json(records::serialize_term_settings_file(*full));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *full);

  // Null for an optional member reads as unset; false for the contribution flag is not written.
  auto nulls = records::term_settings_file_from_json(
      R"({"tmEnabled":null,"tmSourceFiles":null,"execPolicy":null,"promptTemplateId":null,"tmContributionEnabled":false})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(records::serialize_term_settings_file(*nulls), kDefaultWritten);
}

// Unknown members survive a load and a save, so a file that holds settings this code does not know
// is not stripped of them.
TEST(TermSettingsFile, ExtraMembersKeptInKeyOrder) {
  auto f = records::term_settings_file_from_json(
      R"({"zeta":1,"fingerprint":"x","mid":{"b":[1,{"d":1,"c":2}],"a":null},"alpha":null,"frac":1.50,"zeta":2})");
  ASSERT_OK(f);
  // Five unknown members are given, but zeta appears twice, which leaves four entries.
  EXPECT_EQ(f->extra.size(), 4u);
  // Kept members follow the known ones and are sorted by key at each depth. They are stored as
  // parsed values, not as text, so 1.50 comes back as 1.5, and zeta has its later value 2.
  EXPECT_EQ(records::serialize_term_settings_file(*f),
            R"({"fingerprint":"x","legacyMigrated":false,"libMigrated":false,"libraries":[],"overrides":{},)"
            R"("ruleLibraries":[],"ruleLibMigrated":false,"promptLibMigrated":false,)"
            R"("alpha":null,"frac":1.5,"mid":{"a":null,"b":[1,{"c":2,"d":1}]},"zeta":2})");
  auto v = records::term_settings_file_from_value(parse(R"({"":true,"Fingerprint":"y"})"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->fingerprint, "");  // keys are exact and case-sensitive
  // The empty key and the capitalised Fingerprint both count as unknown members and are kept.
  EXPECT_EQ(v->extra.size(), 2u);
}

// The file itself must be an object, although the term settings and the policy inside it also
// accept arrays. Optional members take null, while the plain ones refuse it.
TEST(TermSettingsFile, Errors) {
  struct Case {
    const char* input;
    const char* error;
  } value_cases[] = {
      {R"({"fingerprint":null})", "invalid type: null, expected a string"},
      {R"({"legacyMigrated":null})", "invalid type: null, expected a boolean"},
      {R"({"libraries":null})", "invalid type: null, expected a sequence"},
      {R"({"libraries":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"libraries":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"overrides":null})", "invalid type: null, expected a map"},
      {R"({"overrides":[]})", "invalid type: sequence, expected a map"},
      {R"({"overrides":{"k":"x"}})", "invalid type: string \"x\", expected struct TermSetting"},
      {R"({"overrides":{"k":null}})", "invalid type: null, expected struct TermSetting"},
      {R"({"overrides":{"k":[true,"all",1]}})", "invalid length 3, expected fewer elements in array"},
      {R"({"tmContributionEnabled":null})", "invalid type: null, expected a boolean"},
      {R"({"execPolicy":{}})", "missing field `consistency`"},
      {R"({"execPolicy":[]})", "invalid length 0, expected struct ExecPolicy with 1 element"},
      {R"({"execPolicy":["recommended","x"]})", "invalid length 2, expected fewer elements in array"},
      {R"({"execPolicy":"recommended"})", "invalid type: string \"recommended\", expected struct ExecPolicy"},
      {"[]", "invalid type: sequence, expected struct TermSettingsFile"},
      {"null", "invalid type: null, expected struct TermSettingsFile"},
  };
  // In the row with [true,"all",1] a term setting has two elements, so a third is refused. An
  // empty execPolicy object fails because consistency has no default.
  for (const auto& c : value_cases) EXPECT_EQ(err(records::arg_term_settings(parse(c.input))), c.error) << c.input;

  struct TextCase {
    const char* input;
    const char* error;
  } text_cases[] = {
      {"[]", "invalid type: sequence, expected struct TermSettingsFile at line 1 column 0"},
      {" 5", "invalid type: integer `5`, expected struct TermSettingsFile at line 1 column 2"},
      {R"({"tmEnabled":null,"tmEnabled":true})", "duplicate field `tmEnabled` at line 1 column 29"},
      {R"({"overrides":{"k":{"scope":"a","scope":"b"}}})", "duplicate field `scope` at line 1 column 38"},
      {R"({"execPolicy":{"consistency":"recommended","consistency":"recommended"}})",
       "duplicate field `consistency` at line 1 column 56"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // An array is refused before anything of it is consumed, hence column 0, while the number in "
  // 5" is read first and reported at its end, column 2. A null still counts as a first occurrence,
  // so the second tmEnabled is a duplicate. A byte order mark is not skipped.
  for (const auto& c : text_cases) EXPECT_EQ(err(records::term_settings_file_from_json(c.input)), c.error) << c.input;

  // A repeated override name and a repeated unknown key keep their later values.
  auto dup = records::term_settings_file_from_json(R"({"overrides":{"k":[true],"k":[false,")" + testing::kDescription + R"("]},"x":1,"x":2})");
  ASSERT_TRUE(dup.ok());
  // The later entry replaces the earlier one whole: enforce comes out false, not the true of the
  // first array.
  EXPECT_EQ(dup->overrides.at("k"), (records::TermSetting{false, testing::kDescription}));
  EXPECT_EQ(dup->extra.at("x"), json(2));
}

// The policy is either the exact string "recommended" or a configuration object, and recommended()
// tells the two apart. The config is read through the pointer-like member only once that answer is
// false.
TEST(ConsistencyPolicy, ReadsAndItsOwnErrorTexts) {
  auto rec = records::deserialize_consistency_policy(json("recommended"));
  ASSERT_TRUE(rec.ok());
  EXPECT_TRUE(rec->recommended());
  // The recommended policy is written as a bare string, not wrapped in an object.
  EXPECT_EQ(records::serialize_consistency_policy_field(*rec), R"("recommended")");
  auto cfg = records::deserialize_consistency_policy(parse(R"({"enabled":false,"strict":true})"));
  ASSERT_TRUE(cfg.ok());
  ASSERT_FALSE(cfg->recommended());
  // Only enabled was given, so the two numbers come from the defaults 2 and 3. The unknown strict
  // is ignored.
  EXPECT_EQ(*cfg->config, (records::ConsistencyConfig{false, 2, 3}));
  EXPECT_EQ(records::serialize_exec_policy(records::ExecPolicy{*cfg}),
            R"({"consistency":{"enabled":false,"minVariantsToFlag":2,"ignoreSourceShorterThan":3}})");

  // Shared ending of the messages for a wrong string and a wrong type. It names the two accepted
  // forms; errors from inside a configuration object end with the inner reader's text instead.
  const std::string tail = "(仅接受 \"recommended\" 或配置对象)";
  struct Case {
    const char* input;
    // A std::string, unlike the tables above, because most rows are joined with the shared ending
    // at run time.
    std::string error;
  } cases[] = {
      {R"("Recommended")", "execPolicy.consistency 非法字符串 \"Recommended\"" + tail},
      {R"(" recommended")", "execPolicy.consistency 非法字符串 \" recommended\"" + tail},
      {R"("say \"hi\"\\ 中\t\u0001")", "execPolicy.consistency 非法字符串 \"say \\\"hi\\\"\\\\ 中\\t\\u{1}\"" + tail},
      {"3", "execPolicy.consistency 类型非法: 3" + tail},
      {"null", "execPolicy.consistency 类型非法: null" + tail},
      {"[true,2,3]", "execPolicy.consistency 类型非法: [true,2,3]" + tail},
      {R"({"minVariantsToFlag":-1})",
       "execPolicy.consistency 配置对象非法: invalid value: integer `-1`, expected u32"},
      {R"({"minVariantsToFlag":2.5})",
       "execPolicy.consistency 配置对象非法: invalid type: floating point `2.5`, expected u32"},
      {R"({"enabled":null})", "execPolicy.consistency 配置对象非法: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(records::deserialize_consistency_policy(parse(c.input))), c.error) << c.input;

  // From text: one value is read first (its syntax errors are the reader's), then the same rule.
  EXPECT_EQ(err(records::deserialize_consistency_policy_stream("3")), "execPolicy.consistency 类型非法: 3" + tail + " at line 1 column 1");
  // Input that ends inside an array fails while the value is being read, so the policy's own texts
  // do not appear.
  EXPECT_EQ(err(records::deserialize_consistency_policy_stream("[1,")), "EOF while parsing a value at line 1 column 3");
  auto in_file = records::term_settings_file_from_json(R"({"execPolicy":{"consistency":"RECOMMENDED"}})");
  // The position is added behind the policy's text. The refused string, quotes included, fills
  // columns 30 to 42, and its end is reported.
  EXPECT_EQ(err(in_file), "execPolicy.consistency 非法字符串 \"RECOMMENDED\"" + tail + " at line 1 column 42");
  auto arr = records::exec_policy_from_value(parse(R"(["recommended"])"));
  ASSERT_TRUE(arr.ok());
  EXPECT_TRUE(arr->consistency.recommended());
  // From text, the missing element is noticed at the closing bracket, column 2.
  EXPECT_EQ(err(records::exec_policy_from_json("[]")), "invalid length 0, expected struct ExecPolicy with 1 element at line 1 column 2");
  auto none = records::opt_exec_policy_from_json("null");
  ASSERT_TRUE(none.ok());
  // A null is a successful read that yields no policy, which callers must tell apart from an
  // error.
  EXPECT_FALSE(none->has_value());
}

// A patch member can be absent, null or a value. Clearable members use an optional inside an
// optional: an empty outer one leaves the stored setting alone, an empty inner one clears it. The
// other members have one optional, so they can be changed but not cleared.
TEST(FasPatch, ThreeStateReadingAndApplying) {
  auto empty_obj = records::fas_patch_from_value(json::object());
  auto empty_arr = records::arg_file_asset_settings_patch(json::array());
  ASSERT_TRUE(empty_obj.ok());
  ASSERT_TRUE(empty_arr.ok());
  // An empty object and an empty array both give a patch that changes nothing.
  EXPECT_EQ(*empty_obj, records::FasPatch{});
  EXPECT_EQ(*empty_arr, records::FasPatch{});

  auto nulls = records::arg_file_asset_settings_patch(parse(
      R"({"tmEnabled":null,"tmSourceFiles":null,"promptTemplateId":null,"execPolicy":null,"overrides":null,"fingerprint":null,"other":1})"));
  ASSERT_OK(nulls);
  ASSERT_TRUE(nulls->tmEnabled.has_value());
  EXPECT_FALSE(nulls->tmEnabled->has_value());  // clear
  EXPECT_TRUE(nulls->tmSourceFiles.has_value() && !nulls->tmSourceFiles->has_value());
  EXPECT_TRUE(nulls->execPolicy.has_value() && !nulls->execPolicy->has_value());
  EXPECT_FALSE(nulls->overrides.has_value());    // absent: null means nothing for two-state members
  EXPECT_FALSE(nulls->fingerprint.has_value());

  // Four clearable settings start out set, next to a plain list and an unknown member, so that one
  // patch shows both what is removed and what is left alone.
  records::TermSettingsFile stored;
  stored.tmEnabled = true;
  stored.tmSourceFiles = std::vector<std::string>{"a"};
  stored.promptTemplateId = "p";
  stored.execPolicy = records::ExecPolicy{};
  stored.libraries = {"x", "y"};
  stored.extra["keep"] = 1;
  records::apply_fas_patch(stored, *nulls);
  // The four cleared members are no longer written. The libraries and the unknown member keep come
  // through untouched, because the patch did not mention the first and its own unknown member
  // "other" is not carried over.
  EXPECT_EQ(records::serialize_term_settings_file(stored),
            R"({"fingerprint":"","legacyMigrated":false,"libMigrated":false,"libraries":["x","y"],"overrides":{},)"
            R"("ruleLibraries":[],"ruleLibMigrated":false,"promptLibMigrated":false,"keep":1})");

  auto libs = records::arg_file_asset_settings_patch(parse(R"({"libraries":["only"],"tmEnabled":false})"));
  ASSERT_TRUE(libs.ok());
  records::apply_fas_patch(stored, *libs);
  // A list in a patch replaces the stored list; the entries are not merged.
  EXPECT_EQ(stored.libraries, (std::vector<std::string>{"only"}));
  // An explicit false is stored as a value, which differs from the null above that removed the
  // setting.
  EXPECT_EQ(stored.tmEnabled, false);

  // Positional: thirteen elements at most, null as in the member form.
  auto pos = records::arg_file_asset_settings_patch(
      parse(R"(["fp",null,null,null,null,null,null,null,null,null,["recommended"],null,true])"));
  ASSERT_OK(pos);
  EXPECT_EQ(pos->fingerprint, "fp");
  // The policy is the eleventh element, itself in array form, so one positional record can sit
  // inside another.
  EXPECT_TRUE(pos->execPolicy.has_value() && pos->execPolicy->has_value());
  // A null in twelfth place is a request to clear, while a null for libraries, checked next, means
  // absent. The meaning of null depends on the member, not on the form of the patch.
  EXPECT_TRUE(pos->promptTemplateId.has_value() && !pos->promptTemplateId->has_value());
  EXPECT_FALSE(pos->libraries.has_value());
  EXPECT_EQ(pos->promptLibMigrated, true);

  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null]", "invalid length 14, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct FasPatch"},
      {"true", "invalid type: boolean `true`, expected struct FasPatch"},
      {R"({"tmEnabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"tmSourceFiles":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"execPolicy":{}})", "missing field `consistency`"},
      {R"({"overrides":{"k":"x"}})", "invalid type: string \"x\", expected struct TermSetting"},
  };
  // The first row has fourteen nulls, one more than the patch has members. Its length is refused
  // although each null alone would be harmless.
  for (const auto& c : cases) EXPECT_EQ(err(records::arg_file_asset_settings_patch(parse(c.input))), c.error) << c.input;
}

// The nesting limit must hold for unknown members too, since they are parsed and kept and not
// merely skipped.
TEST(TermSettingsFile, DepthLimitCoversKeptMembers) {
  auto nested = [](int levels) {  // the settings object is level 1
    std::string t = "{\"x\":";
    // The object counts as one level, so levels - 1 arrays are opened and then closed: nested(127)
    // holds 126 arrays and nested(128) holds 127.
    for (int i = 1; i < levels; ++i) t += "[";
    for (int i = 1; i < levels; ++i) t += "]";
    return t + "}";
  };
  // 127 levels are the most that are accepted, and one more must fail.
  EXPECT_TRUE(records::term_settings_file_from_json(nested(127)).ok());
  auto deep = records::term_settings_file_from_json(nested(128));
  ASSERT_FALSE(deep.ok());
  // Searching backwards from position 0 can match at the very start and nowhere else, so this is a
  // prefix test. The exact column is left open.
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << deep.error();
}

TEST(TermSetting, Forms) {
  // Both members have defaults, so the array may stop early: no elements give false and an empty
  // scope, and one element sets enforce alone.
  EXPECT_EQ(*records::term_setting_from_array(json::array()), records::TermSetting{});
  EXPECT_EQ(*records::term_setting_from_json(R"([true])"), (records::TermSetting{true, ""}));
  EXPECT_EQ(*records::term_setting_from_map(parse(R"({"scope":")" + testing::kDescription + R"(","x":[]})")), (records::TermSetting{false, testing::kDescription}));
  // The second element ends at column 11. A further element at 13 is trailing characters; in the
  // next check the bracket at 13 follows a comma and is a trailing comma.
  EXPECT_EQ(err(records::term_setting_from_json(R"([true,"all",1])")), "trailing characters at line 1 column 13");
  EXPECT_EQ(err(records::term_setting_from_json(R"([true,"all",])")), "trailing comma at line 1 column 13");
  EXPECT_EQ(records::serialize_term_setting(records::TermSetting{}), R"({"enforce":false,"scope":""})");
  auto m = records::term_setting_map_from_value(parse(R"({"a":[true,"claims"]})"));
  ASSERT_TRUE(m.ok());
  // A setting read from an array is written in the object form with both members named.
  EXPECT_EQ(records::serialize_term_setting_map(*m), R"({"a":{"enforce":true,"scope":"claims"}})");
}

// Normalising edits the record in place and silently drops entries that do not fit, without
// reporting an error. Callers that need to know what was removed must compare before and after.
TEST(TermSettingsFile, NormalisationAndSavePatch) {
  records::TermSettingsFile f;
  // Five overrides go in and three must remain. One of those dropped is c, whose scope is the
  // capitalised section name, so scopes are matched by exact case.
  f.overrides = {{"a", {true, ""}}, {"b", {true, "all"}}, {"c", {false, testing::kDescriptionCapitalised}}, {"d", {false, "claims"}},
                 {"e", {false, testing::kDescription + " "}}};
  // Library ids are checked for characters and length. An id of 64 characters stays and one of 65
  // goes, as do the empty id, the one with a space and the one in Chinese characters.
  f.libraries = {"ok_1", "bad id", "", std::string(64, 'x'), std::string(65, 'x'), "中文"};
  f.ruleLibraries = {"r-1", "r/1"};
  // Source file names are trimmed first, including the ideographic space U+3000, and only then
  // compared. The first entry thus becomes "a.sdlxliff" and the later plain one is its duplicate.
  // Blank names and the one of 4097 characters are dropped, and the order of the rest is kept.
  f.tmSourceFiles = std::vector<std::string>{"  a.sdlxliff\u3000", "", " ", "a.sdlxliff", std::string(4097, 'p'), "b"};
  records::normalise_term_settings(f);
  EXPECT_EQ(f.overrides.size(), 3u);
  EXPECT_FALSE(f.overrides.contains("c"));
  EXPECT_EQ(f.libraries, (std::vector<std::string>{"ok_1", std::string(64, 'x')}));
  EXPECT_EQ(f.ruleLibraries, (std::vector<std::string>{"r-1"}));
  EXPECT_EQ(*f.tmSourceFiles, (std::vector<std::string>{"a.sdlxliff", "b"}));

  // Sets members on both sides of the line that the save patch draws, so that the checks below
  // show which are carried over and which are not.
  records::TermSettingsFile arg;
  arg.fingerprint = "fp";
  arg.tmEnabled = true;
  arg.ruleLibraries = {"r"};
  arg.extra["x"] = 1;
  records::FasPatch p = records::save_term_settings_patch(arg);
  EXPECT_EQ(p.fingerprint, "fp");
  // libraries is present although the argument left it empty, so an empty list is passed on as a
  // value and not taken for a missing one.
  EXPECT_TRUE(p.libraries.has_value());
  // tmEnabled and ruleLibraries stay absent even though the argument sets them. An absent member
  // is left alone when a patch is applied, so a save by this route keeps their stored values.
  EXPECT_FALSE(p.tmEnabled.has_value());
  EXPECT_FALSE(p.ruleLibraries.has_value());
}

}  // namespace
}  // namespace linvo::app
