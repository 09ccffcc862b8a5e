// Correction merge and rule distillation (prompts, the one call, the reply read or substituted),
// and the four model-assisted commands through the command table with the run log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/assisted/rule_assist.hpp"
#include "desktop/src/libraries/byok.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/tests/assisted_test_util.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/libraries_test_env.hpp"
#include "desktop/tests/runlog_test_util.hpp"
#include "desktop/tests/support/fake_services.hpp"
#include "desktop/tests/section_names.hpp"

namespace linvo::app {
namespace {

using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeProvider;
using testing::FakeReply;
using testing::RecordingJournal;

TEST(MergePrompt, OneLinePerItemAfterTheCount) {
  // The line break inside "a\nb" comes out as a space, so an item can't spill onto a second line.
  // The id 4294967295 is the largest 32-bit unsigned value and would print as -1 if it were
  // handled as signed.
  EXPECT_EQ(assisted::format_merge_items({{7, "天线", "天线阵", 12}, {4294967295u, "a\nb", "c", 0}}),
            "[7] 天线 → 天线阵 ×12\n[4294967295] a\nb → c ×0\n");
  // An empty list still gives the whole prompt: the count reads 0 and nothing follows the heading
  // line.
  const std::string empty = assisted::merge_corrections_prompt({});
  EXPECT_THAT(empty, StartsWith("你在归并专利/技术翻译的「客户改动」候选。"));
  EXPECT_THAT(empty, EndsWith("不要输出或修改频次。\n输入候选(共 0 条):\n"));
  EXPECT_THAT(assisted::merge_corrections_prompt({{1, "o", "n", 2}}), EndsWith("输入候选(共 1 条):\n[1] o → n ×2\n"));
}

TEST(DistillPrompt, TheThreeTextsUnderTheirHeadings) {
  const std::string p = assisted::distill_rules_prompt({"guide", "a = b", "fb"});
  // The scope name is spliced in from the shared test constant, so the expected text follows that
  // constant.
  EXPECT_THAT(p, HasSubstr("\n- \"termMap\": [{\"source\":英文源词,\"target\":中文译法,\"scope\":\"all\"|\"claims\"|\"" + testing::kDescription + "\","
                           "\"note\":原文出处}] —— 固定 源→目标 术语。\n"));
  EXPECT_THAT(p, HasSubstr("\"scope\":...}] —— 条件「源含A则译文须含B」。\n"));
  EXPECT_THAT(p, EndsWith("原文以便人工审核。\n\n【风格指南】\nguide\n\n【术语表(source = target)】\na = b\n\n"
                          "【客户反馈 / QA notes】\nfb\n"));
  // Empty texts keep their headings. The last one ends in two line breaks, one closing the heading
  // and one closing the empty text.
  EXPECT_THAT(assisted::distill_rules_prompt({"", "", ""}), EndsWith("【客户反馈 / QA notes】\n\n"));
}

// A reply that can't be read is still a successful result: the groups stay empty and one report
// line says why. Only a failed call makes the command fail.
TEST(MergeCorrections, ReplyReadOrSubstituted) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // the written result, or the prefix of its only report line
    bool prefix = false;
  };
  // In the first case the `}` and the escaped quote inside "x}\"y" must not end the object, and
  // the second object after it is dropped. Absent members are filled with empty strings. Member id
  // 0 is kept although the only input item has id 9, so ids are not matched against the input
  // here. In the last case the text "1" is not converted to a number; it costs the whole reply.
  const std::vector<Case> cases = {
      {"preface, object, trailing braces",
       "Here you go:\n{\"groups\":[{\"name\":\"天线\",\"kind\":\"other\",\"memberIds\":[9,0],\"note\":\"x}\\\"y\"}]}\n"
       "Also {\"ignored\":true}.",
       R"({"groups":[{"name":"天线","kind":"other","reprOld":"","reprNew":"","coreOld":"","coreNew":"","memberIds":[9,0],"note":"x}\"y"}],"report":[]})"},
      {"no object", "nothing here", R"({"groups":[],"report":["未从模型输出中找到 JSON 对象"]})"},
      {"unclosed object", "{\"groups\":[", R"({"groups":[],"report":["未从模型输出中找到 JSON 对象"]})"},
      {"text among member ids", R"({"groups":[{"memberIds":["1"]}]})", "合并 JSON 解析失败:invalid type: string", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.script({FakeProvider::anthropic(c.answer)});
    RecordingJournal rec;
    auto r = assisted::run_merge_corrections({{9, "o", "n", 1}}, testing::api_engine(), testing::key_ok(), rec.journal());
    ASSERT_TRUE(r.ok()) << r.error();
    // Only the start of a parse message is compared, which leaves the parser's own detail after it
    // free to vary.
    if (c.prefix) {
      EXPECT_TRUE(r->groups.empty());
      ASSERT_EQ(r->report.size(), 1u);
      EXPECT_THAT(r->report[0], StartsWith(c.want));
    } else {
      EXPECT_EQ(records::serialize_merge_result(*r), c.want);
    }
    // The call is logged once in every case, including those whose reply could not be read.
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_THAT(rec.calls[0].run_id, StartsWith("merge-"));
    EXPECT_EQ(rec.calls[0].kind, "correctionMerge");
    EXPECT_EQ(rec.calls[0].label, "智能合并");
    // api_engine() sets no token limit here, so 16000 is what the request carries when the engine
    // names none.
    EXPECT_EQ(json::parse(fake.server().requests()[0].body)["max_tokens"], 16000);
  }
}

TEST(MergeCorrections, FailedCallsFailTheCommandWithoutSplitting) {
  {
    SCOPED_TRACE("cut answer");
    FakeProvider fake;
    fake.script({FakeProvider::deepseek("partial", "length")});
    RecordingJournal rec;
    // Two items are passed so that halving the batch would be possible; the single request counted
    // below shows that a cut answer is not retried in smaller parts.
    auto r = assisted::run_merge_corrections({{1, "a", "b", 1}, {2, "c", "d", 1}},
                                   llm::Engine{llm::Engine::Api{"deepseek", std::nullopt, 2000}}, testing::key_ok(), rec.journal());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("输出上限截断"));
    EXPECT_EQ(fake.server().request_count(), 1u);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_FALSE(rec.calls[0].outcome.ok());
  }
  {
    SCOPED_TRACE("cloud");
    RecordingJournal rec;
    // The resolver would fail with "unused", yet the error is the cloud refusal, so that text
    // never reaches the caller. The refusal is still logged as a call.
    auto r = assisted::run_distill_rules({"g", "t", "f"}, llm::Engine{llm::Engine::Cloud{}}, testing::key_fails("unused"), rec.journal());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), assisted::kRuleAssistCloudRefusal);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].outcome.error(), assisted::kRuleAssistCloudRefusal);
    EXPECT_EQ(rec.calls[0].kind, "distill");
  }
  {
    SCOPED_TRACE("key");
    RecordingJournal rec;
    // A key that can't be resolved ends the command before anything is logged, unlike the cloud
    // refusal above.
    auto r = assisted::run_merge_corrections({}, testing::api_engine(), testing::key_fails("本版本仅支持灵沃托管模型"), rec.journal());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "本版本仅支持灵沃托管模型");
    EXPECT_TRUE(rec.calls.empty());
  }
}

TEST(DistillRules, ReplyReadOrSubstituted) {
  struct Case {
    std::string name;
    std::string answer;
    std::string want;
    bool prefix = false;
  };
  // A missing `consistency` and an explicit null both come out as null, while missing lists come
  // out as []. nlohmann::json by itself keeps the last of two equal keys without complaint, so the
  // repeated key case pins a stricter reading.
  const std::vector<Case> cases = {
      {"no consistency and no reviewOnly", "```json\n{\"variantAllowed\":[\"a\"],\"report\":[\"ok\"]}\n```",
       R"({"termMap":[],"forbidden":[],"requiredPatterns":[],"consistency":null,"variantAllowed":["a"],"reviewOnly":[],"report":["ok"]})"},
      {"null consistency", R"({"consistency":null})",
       R"({"termMap":[],"forbidden":[],"requiredPatterns":[],"consistency":null,"variantAllowed":[],"reviewOnly":[],"report":[]})"},
      {"repeated key", R"({"report":[],"report":[]})", "规则 JSON 解析失败:duplicate field `report`", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider fake;
    fake.script({FakeProvider::anthropic(c.answer)});
    RecordingJournal rec;
    auto r = assisted::run_distill_rules({"g", "t", "f"}, testing::api_engine(), testing::key_ok(), rec.journal());
    ASSERT_TRUE(r.ok()) << r.error();
    if (c.prefix) {
      ASSERT_EQ(r->report.size(), 1u);
      EXPECT_THAT(r->report[0], StartsWith(c.want));
    } else {
      EXPECT_EQ(records::serialize_distill_draft(*r), c.want);
    }
    // at(0) throws when no call was recorded, which fails the test instead of reading past the
    // end.
    EXPECT_THAT(rec.calls.at(0).run_id, StartsWith("distill-"));
    EXPECT_EQ(rec.calls.at(0).label, "规则蒸馏");
  }
}

// The commands as the front end calls them: arguments, the engine, the run log. The local agent
// serves the successful calls (it echoes the prompt), since whether the user's own keys may be
// used at all depends on the release channel this process was started on.
struct AssistedCommands : ::testing::Test {
  // Members are destroyed in reverse order, so `app` goes first, while `env` and `dir` still
  // exist.
  testing::LibrariesEnv env;
  testing::RunLogDir dir;
  shell::App app{shell::AppConfig{}, 3, 2};

  // The store must be managed before a test runs a command, because run_logs() takes it from the
  // app's state.
  void SetUp() override {
    app.states().manage<runlog::RunLogStore>(std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(dir.log(), app.runtime())));
  }
  // Waits on the store before asking for the log, so a test can compare exact counts right after
  // its commands return.
  json run_logs() {
    runlog::runlog_current_generation_wait(app.state<runlog::RunLogStore>());
    return base::parse_json(testing::call(app, command_table(), "get_run_logs")->json).value();
  }
};

TEST_F(AssistedCommands, EachCommandAnswersAndLogsItsCall) {
  const json engine = {{"kind", "acp"}, {"command", LINVO_FAKE_ACP_AGENT}, {"args", json::array()}, {"timeoutSecs", 20}};
  struct Case {
    std::string command;
    json args;
    std::string member;  // of the result object; empty: the result is the candidate array
  };
  const std::vector<Case> cases = {
      {"mine_terms_llm",
       {{"srcLang", "en"},
        {"tgtLang", "zh"},
        {"pairs", json::array({{{"src", "the antenna"}, {"tgt", "该天线"}, {"provenance", "doc"}, {"weight", 1}}})}},
       ""},
      {"parse_asset", {{"sourceLang", "English"}, {"targetLang", "Chinese"}, {"raw", "antenna = 天线"}}, "asset"},
      {"merge_corrections", {{"items", json::array({{{"id", 1}, {"old", "a"}, {"new", "b"}, {"freq", 2}}})}}, "groups"},
      {"distill_rules", {{"styleGuide", "g"}, {"termsFlat", "t"}, {"clientFeedback", "f"}}, "termMap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    json args = c.args;
    args["engine"] = engine;
    json out = testing::call_ok(app, command_table(), c.command, args);
    // The agent only echoes the prompt, so the content means little and just the shape of the
    // result is checked.
    if (c.member.empty()) EXPECT_TRUE(out.is_array()) << out.dump();
    else EXPECT_TRUE(out.contains(c.member)) << out.dump();
  }
  const json logs = run_logs();
  ASSERT_EQ(logs.size(), cases.size());
  // A multiset ignores the order of the entries but would still show a kind logged twice.
  std::multiset<std::string> kinds;
  for (const auto& e : logs) kinds.insert(e["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::multiset<std::string>{"termMine", "assetImport", "correctionMerge", "distill"}));
}

TEST_F(AssistedCommands, RejectionsAreTheCommandsTexts) {
  EXPECT_EQ(testing::call_rejected(app, command_table(), "distill_rules",
                                   {{"styleGuide", "g"}, {"termsFlat", "t"}, {"clientFeedback", "f"},
                                    {"engine", {{"kind", "cloud"}}}}),
            assisted::kRuleAssistCloudRefusal);
  // The provider key is resolved by the program's own resolver, before any call.
  const auto refused = libraries::byok_resolve_key(app.config(), "openai");
  // The expected text below is taken from this failure, so the test can't go on if a key is found.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(testing::call_rejected(app, command_table(), "mine_terms_llm",
                                   {{"srcLang", "en"}, {"tgtLang", "zh"}, {"pairs", json::array()},
                                    {"engine", {{"kind", "api"}, {"provider", "openai"}}}}),
            refused.error());
  // The kind is case-sensitive: "API" is turned down while the arguments are read, before the
  // command does any work.
  EXPECT_THAT(testing::call_rejected(app, command_table(), "parse_asset",
                                     {{"sourceLang", "en"}, {"targetLang", "zh"}, {"raw", "x"}, {"engine", {{"kind", "API"}}}}),
              StartsWith("invalid args `engine` for command `parse_asset`: "));
  // Of the three rejections, the unresolved key and the bad argument leave no entry.
  EXPECT_EQ(run_logs().size(), 1u);  // only the refused cloud call
}

}  // namespace
}  // namespace linvo::app
