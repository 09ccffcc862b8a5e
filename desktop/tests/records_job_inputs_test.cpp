// Prompt preview input, eager migration input, argument extraction and distillation replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/records/job_inputs.hpp"
#include "desktop/src/records/model_replies.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app {
namespace {

using testing::err;
using testing::parse;

using nlohmann::json;

TEST(PreviewPromptInput, MemberForm) {
  // The segment is given positionally inside a keyed object, and the unknown key holds a nested
  // value that must be skipped whole. Members left out take defaults, so the term list is empty
  // and the TM block is not shown.
  auto p = records::preview_prompt_input_from_value(
      parse(R"({"mode":"Review","seg":["1","a","a"],"sourceLang":"zh","targetLang":"en","unknown":{"x":[1]}})"));
  ASSERT_OK(p);
  EXPECT_FALSE(p->is_review());  // only "review" exactly
  EXPECT_EQ(p->seg, (records::Seg{"1", "a", "a"}));
  EXPECT_TRUE(p->terms.empty());
  EXPECT_FALSE(p->shows_tm_block());

  // When several required members are missing, the order `mode`, `seg`, `sourceLang`, `targetLang`
  // decides which is named: the second row lacks three and reports `mode`. Optional members may be
  // absent but not null, as `target` and `reviewOnlyRules` show. Errors from nested segments,
  // terms and style references come through unchanged, without the path to the member.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"mode":"review","seg":{"mid":"1","src":"a"},"targetLang":"en"})", "missing field `sourceLang`"},
      {R"({"seg":{"mid":"1","src":"a"}})", "missing field `mode`"},
      {R"({"mode":"t","sourceLang":"zh"})", "missing field `seg`"},
      {R"({"mode":"t","seg":"1","sourceLang":"zh","targetLang":"en"})", "invalid type: string \"1\", expected struct Seg"},
      {R"({"mode":"t","seg":["1"],"sourceLang":"zh","targetLang":"en"})", "invalid length 1, expected struct Seg with 3 elements"},
      {R"({"mode":"t","seg":["1","a"],"sourceLang":"zh","targetLang":"en","tmEnabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"mode":"t","seg":["1","a"],"sourceLang":"zh","targetLang":"en","target":null})",
       "invalid type: null, expected a string"},
      {R"({"mode":"t","seg":["1","a"],"sourceLang":"zh","targetLang":"en","styleRefs":[{"mid":"1","srcPlain":"a"}]})",
       "missing field `tgtPlain`"},
      {R"({"mode":"t","seg":["1","a"],"sourceLang":"zh","targetLang":"en","terms":[{"source":"a"}]})",
       "missing field `target`"},
      {R"({"mode":"t","seg":["1","a"],"sourceLang":"zh","targetLang":"en","reviewOnlyRules":null})",
       "invalid type: null, expected a sequence"},
      {R"("x")", "invalid type: string \"x\", expected struct PreviewPromptInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(records::preview_prompt_input_from_value(parse(c.input))), c.error) << c.input;
}

TEST(PreviewPromptInput, PositionalLengths) {
  const std::string seg = R"(["1","a"])";
  // Builds an array of n elements with a value of the right type at each position: a segment at
  // index 1, empty lists at 6, 10 and 13, booleans at 12 and 14, and strings elsewhere. For n = 3
  // the result is ["t",["1","a"],"t"]. Since the types fit, a failure in the table can only come
  // from the length. Moving a member of the struct means changing these indices.
  auto array_of = [&](std::size_t n) {
    std::string a = "[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) a += ",";
      if (i == 1) a += seg;
      else if (i == 6 || i == 10 || i == 13) a += "[]";
      else if (i == 12 || i == 14) a += "true";
      else a += "\"t\"";
    }
    return a + "]";
  };
  const char* len = "expected struct PreviewPromptInput with 16 elements";
  // Indices 2 and 3 are optional but 4 and 5 are required, so lengths 2, 3 and 4 all report 4, the
  // index of the first required element that is absent. Five elements fail at index 5, and six are
  // the shortest accepted form. Seventeen is one too many and gets the other wording.
  struct Case {
    std::size_t n;
    std::string error;
  } cases[] = {
      {0, std::string("invalid length 0, ") + len},  {1, std::string("invalid length 1, ") + len},
      {2, std::string("invalid length 4, ") + len},  {3, std::string("invalid length 4, ") + len},
      {4, std::string("invalid length 4, ") + len},  {5, std::string("invalid length 5, ") + len},
      {6, "<ok>"},                                     {11, "<ok>"},
      {16, "<ok>"},                                    {17, "invalid length 17, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(records::preview_prompt_input_from_value(parse(array_of(c.n)))), c.error) << c.n;
  // With all 16 positions filled, the two `true` values must land in `tmEnabled` and
  // `styleEnabled`, and a "t" in `engineKind`. A shifted index would show up as a type error or a
  // wrong member.
  auto full = records::preview_prompt_input_from_value(parse(array_of(16)));
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->tmEnabled);
  EXPECT_TRUE(full->styleEnabled);
  EXPECT_FALSE(full->shows_style_refs());  // enabled, but no references
  EXPECT_EQ(full->engineKind, "t");
}

TEST(EagerInput, Forms) {
  // No member is required, so an empty object and an empty array both equal a default-constructed
  // input.
  auto empty = records::eager_input_from_value(json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, records::EagerInput{});
  EXPECT_EQ(*records::eager_input_from_value(json::array()), records::EagerInput{});
  // A null `global` means no global asset. The category is positional with two of its three
  // elements, so `enabled`, the last, falls back to false, while its asset is a keyed object: the
  // two forms can nest in each other.
  auto g = records::eager_input_from_value(parse(R"({"global":null,"cats":[["机械",{"name":"c"}]]})"));
  ASSERT_OK(g);
  EXPECT_FALSE(g->global.has_value());
  ASSERT_EQ(g->cats.size(), 1u);
  EXPECT_EQ(g->cats[0].name, "机械");
  EXPECT_FALSE(g->cats[0].enabled);
  // Null is accepted for `global` only; `cats` and a category's `asset` refuse it. The
  // four-element array fails on length, since the input has three members, even though its first
  // three elements fit.
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"cats":null})", "invalid type: null, expected a sequence"},
      {R"({"global":"x"})", "invalid type: string \"x\", expected struct Asset"},
      {R"({"cats":[{"name":"c"}]})", "missing field `asset`"},
      {R"({"cats":[{"name":"c","asset":null}]})", "invalid type: null, expected struct Asset"},
      {R"({"cats":[5]})", "invalid type: integer `5`, expected struct EagerCatInput"},
      {R"({"cats":[["c"]]})", "invalid length 1, expected struct EagerCatInput with 3 elements"},
      {R"([null,false,[],1])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(records::eager_input_from_value(parse(c.input))), c.error) << c.input;
}

// The function returns a draft, never an error: a reply that cannot be used gives an empty draft
// whose single report line holds the reason. A reply with no complete object gets a fixed message,
// and one that fails to parse gets a prefix followed by the parser's error and position.
TEST(DistillReply, TrickyReplies) {
  // `consistency` records whether the optional is filled, not what it says: {"enabled":false}
  // expects true, while null or an absent key expects false. Columns point to where the reader
  // noticed the problem. A missing `target` shows at column 26, the closing brace of the entry,
  // because only there is it certain that the key will not come.
  struct Case {
    const char* reply;
    std::size_t terms;
    bool consistency;
    std::vector<std::string> report;
  } cases[] = {
      {"结果如下\n```json\n{\"termMap\":[[\"齿轮\",\"gear\"]],\"consistency\":{\"enabled\":false}}\n```", 1, true, {}},
      {"{\"consistency\":null,\"report\":[\"模型说明\"]}", 0, false, {"模型说明"}},
      {"{}", 0, false, {}},
      {"", 0, false, {records::kReplyNoJsonObject}},
      {"{\"termMap\":[", 0, false, {records::kReplyNoJsonObject}},
      {"{\"termMap\":[{\"source\":\"a\"}]}", 0, false,
       {std::string(records::kDistillParseFailed) + "missing field `target` at line 1 column 26"}},
      {"{\"forbidden\":[null]}", 0, false,
       {std::string(records::kDistillParseFailed) + "invalid type: null, expected struct ForbiddenTerm at line 1 column 18"}},
      {"{\"variantAllowed\":{}}", 0, false,
       {std::string(records::kDistillParseFailed) + "invalid type: map, expected a sequence at line 1 column 18"}},
      {"{\"reviewOnly\":[[\"only label\"]]}", 0, false,
       {std::string(records::kDistillParseFailed) + "invalid length 1, expected struct ReviewOnlyRule with 6 elements at line 1 column 29"}},
      {"{\"consistency\":{\"minVariantsToFlag\":-1}}", 0, false,
       {std::string(records::kDistillParseFailed) + "invalid value: integer `-1`, expected u32 at line 1 column 38"}},
  };
  // The report is compared as a whole, so an extra line fails as well as a missing one.
  for (const auto& c : cases) {
    records::DistillDraft d = records::distill_reply_to_draft(c.reply);
    EXPECT_EQ(d.termMap.size(), c.terms) << c.reply;
    EXPECT_EQ(d.consistency.has_value(), c.consistency) << c.reply;
    EXPECT_EQ(d.report, c.report) << c.reply;
  }
  // Writing back is stricter than reading: all seven keys appear even for an empty draft, and an
  // absent `consistency` is written as null instead of being left out.
  EXPECT_EQ(records::serialize_distill_draft(records::distill_reply_to_draft("{}")),
            R"({"termMap":[],"forbidden":[],"requiredPatterns":[],"consistency":null,"variantAllowed":[],)"
            R"("reviewOnly":[],"report":[]})");
}

}  // namespace
}  // namespace linvo::app
