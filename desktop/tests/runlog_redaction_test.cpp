#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "desktop/src/runlog/redaction.hpp"
#include "desktop/tests/runlog_test_util.hpp"

namespace linvo::app {
namespace {

using testing::llm_entry;
using testing::agent_entry;
using testing::mechanical_entry;

TEST(RunLogRedaction, SensitiveKeysAfterNormalisation) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"token", true},          {"apiKey", true},        {"api_key", true},         {"API-KEY", true},
      {"x-api-key", true},      {"mcpToken", true},      {"credential", true},      {"access_token", true},
      {"bearerToken", true},    {"refresh.token", true}, {"client.secret", true},   {"clientSecret", true},
      {"Authorization", true},  {"internal_token", true}, {"connector-token", true}, {"password", true},
      {"Set-Cookie", true},     {"sms_code", true},      {"idToken", true},         {"api_key密", true},
      {"myApiKey", false},      {"tokens", false},       {"tokenId", false},        {"apikey2", false},
      {"text", false},          {"maxTokens", false},    {"key", false},            {"", false},
      // Around the longest name: separators never count, one more letter or digit does.
      {"CONNECTOR_TOKEN", true}, {"__connector--token__", true}, {"connectortokenx", false}, {"connectortoken1", false},
      {"a.p.i.k.e.y", true},     {"xconnectortokenxconnectortoken", false},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(runlog::is_sensitive_key(key), want);
  }
}

struct RedactCase {
  std::string name;
  std::string input;     // JSON text of the value
  std::string expected;  // JSON text of the redacted value
};

TEST(RunLogRedaction, ValuesKeysAndTexts) {
  const std::vector<RedactCase> cases = {
      {"sensitive key with an object value", R"({"apiKey":{"a":1},"keep":{"b":2}})",
       R"({"apiKey":"[REDACTED]","keep":{"b":2}})"},
      {"sensitive key wins before any pattern", R"({"Authorization":"Bearer abc"})",
       R"({"Authorization":"[REDACTED]"})"},
      {"nested keys of every value kind", R"({"list":[{"Token":5},{"password":null},{"secret":[1]}]})",
       R"({"list":[{"Token":"[REDACTED]"},{"password":"[REDACTED]"},{"secret":"[REDACTED]"}]})"},
      {"bearer header in free text", R"("curl -H 'Authorization: Bearer abc.DEF-123~+/=' x")",
       R"("curl -H 'Authorization: Bearer [REDACTED]' x")"},
      {"bearer header in any case", R"("authorization=bearer   xyz")", R"("authorization=bearer   [REDACTED]")"},
      {"keyed token with a quoted value", R"("cfg \"mcp_token\": \"s3cr3t\", next")",
       R"("cfg \"mcp_token\": \"[REDACTED]\", next")"},
      {"keyed api key without quotes", R"("api-key=abc123 rest")", R"("api-key=[REDACTED] rest")"},
      {"keyed internal token in single quotes", R"("{'internalToken': 'abc'}")",
       R"("{'internalToken': '[REDACTED]'}")"},
      {"JSON object inside a string", R"({"body":"{\"b\":1,\"token\":\"x\",\"a\":{\"mcpToken\":\"y\"}}"})",
       R"({"body":"{\"a\":{\"mcpToken\":\"[REDACTED]\"},\"b\":1,\"token\":\"[REDACTED]\"}"})"},
      {"JSON array inside a string", R"("[1.50, {\"password\":\"p\"}]")", R"("[1.5,{\"password\":\"[REDACTED]\"}]")"},
      {"JSON inside a string inside JSON inside a string",
       R"("{\"inner\":\"{\\\"apiKey\\\":\\\"k\\\"}\"}")", R"("{\"inner\":\"{\\\"apiKey\\\":\\\"[REDACTED]\\\"}\"}")"},
      {"a decimal number text stays", R"("1.50")", R"("1.50")"},
      {"a spaced integer text stays", R"(" 42 ")", R"(" 42 ")"},
      {"an exponent text stays", R"("1e3")", R"("1e3")"},
      {"true stays", R"("true")", R"("true")"},
      {"null stays", R"("null")", R"("null")"},
      {"a JSON string literal takes the pattern path", R"("\"Authorization: Bearer abc\"")",
       R"("\"Authorization: Bearer [REDACTED]\"")"},
      {"broken JSON takes the pattern path", R"("{\"apiKey\": \"k\"")", R"("{\"apiKey\": \"[REDACTED]\"")"},
      {"access and refresh tokens in text", R"("access_token=abc&x=1 refresh_token: r-123 done")",
       R"("access_token=[REDACTED]&x=1 refresh_token: [REDACTED] done")"},
      {"client secret", R"("client_secret=\"abc\"")", R"("client_secret=\"[REDACTED]\"")"},
      {"password", R"("password: hunter2")", R"("password: [REDACTED]")"},
      {"cookie header", R"("Cookie: sid=abc; theme=dark\nnext")", R"("Cookie: [REDACTED]\nnext")"},
      {"SMS code in Chinese", R"("验证码：123456")", R"("验证码：[REDACTED]")"},
      {"SMS code in English", R"("your SMS code is 482913.")", R"("your SMS code is [REDACTED].")"},
      {"URL credentials", R"("GET https://h.test/cb?code=abc&state=1&sig=zz")",
       R"("GET https://h.test/cb?code=[REDACTED]&state=1&sig=[REDACTED]")"},
      {"bare bearer credential in an error", R"("401 invalid: Bearer abcdef0123456789xyz")",
       R"("401 invalid: Bearer [REDACTED]")"},
      {"provider key", R"("key sk-ant-abcdefghijklmnop1234 failed")", R"("key sk-[REDACTED] failed")"},
      {"signed token", R"("got eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2ln end")",
       R"("got [REDACTED] end")"},
      {"telecom prose stays", R"("the radio bearer configuration of the cookie jar")",
       R"("the radio bearer configuration of the cookie jar")"},
      {"translation prompt stays", R"("请将本段翻译为英文。password reset flow")", R"("请将本段翻译为英文。password reset flow")"},
      {"scalars are unchanged", R"({"n":1.5,"b":true,"z":null,"i":-3})", R"({"b":true,"i":-3,"n":1.5,"z":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = base::parse_json(c.input);
    ASSERT_TRUE(in.ok()) << in.error();
    const nlohmann::json before = *in;
    nlohmann::json out = runlog::redact_json_value(*in);
    EXPECT_EQ(base::to_json_text(out), c.expected);
    EXPECT_EQ(*in, before);  // the input stays unchanged
  }
}

// The word test in front of each pattern skips only texts the pattern cannot match: random texts
// of the pieces secrets are made of (in every letter case, with the Kelvin sign and the long s
// that caseless matching takes for "k" and "s") come out as when every pattern runs on every text.
TEST(RunLogRedaction, SkippingPatternsByTheirWordsChangesNoText) {
  const std::vector<std::string> pieces = {
      "Authorization", "AUTHORIZATION", "authori", "zation", ": ", "=", " ", "Bearer ", "bearer", "abcdef0123456789xyz",
      "token", "TOKEN", "to", "ken", "mcp_", "api-", "KEY", "ke\xE2\x84\xAA", "\xE2\x84\xAA" "ey", "\"", "'", "secret",
      "passwd", "pass", "word", "code", "sms ", "SMS", "\xC5\xBFms ", "cookie", "Set-", "CO", "OKIE", "?", "&", "sig",
      "验证码", "短信码", "：", "482913", "sk-", "SK-", "abcdefghijklmnop1234", "eyJ", "EYJ", "hbGciOiJFZERTQSJ9", ".",
      "请翻译", "\n", "[REDACTED]", "x"};
  std::uint32_t seed = 11;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  int changed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    for (std::uint32_t k = 0, n = 1 + next(12); k < n; ++k) text += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
    SCOPED_TRACE(text);
    const std::string reference = runlog::redact_text_every_pattern(text);
    EXPECT_EQ(runlog::redact_text(text), reference);
    changed += reference != text;
  }
  EXPECT_GT(changed, 50);  // the texts do hold secrets the patterns find
}

TEST(RunLogRedaction, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  nlohmann::json in = std::string("a\xff Authorization: Bearer abc");
  nlohmann::json out = runlog::redact_json_value(in);
  EXPECT_EQ(out.get<std::string>(), "a\xEF\xBF\xBD Authorization: Bearer [REDACTED]");
}

TEST(RunLogRedaction, OutputPreparationKeepsOrEmptiesTheReasoning) {
  runlog::RunLogEntry e = llm_entry("1", "Authorization: Bearer tok123");
  auto detail = runlog::runlog_prepare_for_output(e, false);
  ASSERT_TRUE(detail.ok());
  const auto& kept = std::get<runlog::LlmPayload>(detail->payload);
  EXPECT_EQ(kept.response.thinking.text, "reasoning");
  EXPECT_EQ(kept.prompt.user.text, "Authorization: Bearer [REDACTED]");

  auto exported = runlog::runlog_prepare_for_output(e, true);
  ASSERT_TRUE(exported.ok());
  const auto& emptied = std::get<runlog::LlmPayload>(exported->payload);
  EXPECT_EQ(emptied.response.thinking, runlog::Capped{});
  EXPECT_EQ(emptied.response.text.text, "reply");
  EXPECT_EQ(emptied.prompt.system.text, "system text");

  runlog::RunLogEntry m = mechanical_entry("2");
  auto m_out = runlog::runlog_prepare_for_output(m, true);
  ASSERT_TRUE(m_out.ok());
  EXPECT_EQ(*m_out, m);
}

// The entry is redacted member by member; the former road built the entry's whole value,
// redacted that and read it back. Both must give the same entry and the same line, for texts
// that hold secrets, JSON, ill-formed UTF-8 and sensitive map keys in every member of every
// payload.
TEST(RunLogRedaction, MemberByMemberPreparationEqualsTheValueRoundTrip) {
  const std::vector<std::string> texts = {
      "plain text",
      "Authorization: Bearer abc.DEF-123",
      "a\xff\xfe password=hunter2",
      "\xe4\xb8",
      R"({"z":1,"apiKey":"k","inner":"{\"token\":\"t\"}"})",
      R"( [1.50, {"password":"p"}])",
      "1.50",
      "{broken json token=abc",
      "验证码：123456 sk-ant-abcdefghijklmnop1234",
      "",
  };
  std::vector<runlog::RunLogEntry> entries;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    const std::string& u = texts[(i + 3) % texts.size()];
    runlog::RunLogEntry llm = llm_entry(t, u, t);
    llm.kind = u;
    llm.label = t;
    llm.error = u;
    auto& lp = std::get<runlog::LlmPayload>(llm.payload);
    lp.engine = runlog::EngineInfo{t, u, 7};
    lp.prompt = runlog::PromptPart{runlog::capped_text(t), runlog::capped_text(u)};
    lp.response = runlog::ResponsePart{runlog::capped_text(u), runlog::Capped{t, true}, llm::MetaJson{t, u, 500}};
    entries.push_back(llm);

    runlog::RunLogEntry mech = mechanical_entry(u, {t, u});
    auto& mp = std::get<runlog::MechanicalPayload>(mech.payload);
    mp.enabled_rules = {t, u};
    mp.report = nlohmann::json{{"passed", false},
                               {"findings", nlohmann::json::array({{{"source", t}, {"actual", u}, {"spanEnd", 3}},
                                                                   {{"secret", {{"a", t}}}, {"x", nullptr}}})},
                               {"Token", 5},
                               {"text", t}};
    mp.finding_segs.push_back(runlog::SegSnap{t, runlog::Capped{u, true}, runlog::capped_text(t)});
    entries.push_back(mech);

    runlog::RunLogEntry agent = agent_entry(t, u);
    auto& ap = std::get<runlog::AgentPayload>(agent.payload);
    ap.provenance = runlog::AgentProvenance{t, u, t, -2, u, t, {t, u},
                                            {runlog::AgentPermissionDecision{t, 4, u, t}},
                                            t, u, {{"apiKey", t}, {"handle", u}, {t, t}}, u};
    ap.event = runlog::AgentRunEvent{u, 9, t, u};
    agent.error = t;
    entries.push_back(agent);
  }
  int changed = 0;
  for (const auto& e : entries) {
    for (bool redacted : {false, true}) {
      SCOPED_TRACE(runlog::runlog_entry_compact(e) + (redacted ? " redacted" : ""));
      auto reference = runlog::runlog_prepare_for_output_as_value(e, redacted);
      auto prepared = runlog::runlog_prepare_for_output(e, redacted);
      ASSERT_TRUE(reference.ok()) << reference.error();
      ASSERT_TRUE(prepared.ok()) << prepared.error();
      EXPECT_EQ(*prepared, *reference);
      const std::string line = runlog::runlog_entry_compact(*prepared);
      EXPECT_EQ(line, runlog::runlog_entry_compact(*reference));
      changed += line != runlog::runlog_entry_compact(e);
    }
  }
  EXPECT_GT(changed, 40);  // the entries do hold what the redaction changes
}

TEST(RunLogExport, PrettyArrayOfTheSelectedRunOldestFirst) {
  EXPECT_EQ(runlog::runlog_export_json({testing::bare_mechanical_entry()}, std::nullopt, true),
            "[\n" + testing::indented(testing::kBareMechanicalPretty, 2) + "\n]");

  std::vector<runlog::RunLogEntry> entries = {llm_entry("1", "a", "r1"), llm_entry("2", "b", "r2"), llm_entry("3", "c", "r1"),
                                      llm_entry("4", "d", "")};
  struct Case {
    std::string name;
    std::optional<std::string> run;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"every run", std::nullopt, {"1", "2", "3", "4"}},
      {"one run, oldest first", "r1", {"1", "3"}},
      {"the empty run id is a run id", "", {"4"}},
      {"no such run", "r9", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = runlog::runlog_export_json(entries, c.run, true);
    auto v = base::parse_json(text);
    ASSERT_TRUE(v.ok()) << v.error();
    std::vector<std::string> ids;
    for (const auto& e : *v) {
      ids.push_back(e["id"].get<std::string>());
      EXPECT_EQ(e["payload"]["response"]["thinking"]["text"], "");
    }
    EXPECT_EQ(ids, c.ids);
    if (c.ids.empty()) {
      EXPECT_EQ(text, "[]");
    }
    EXPECT_NE(text.back(), '\n');
  }
  auto unredacted = base::parse_json(runlog::runlog_export_json(entries, "r2", false)).value();
  EXPECT_EQ(unredacted[0]["payload"]["response"]["thinking"]["text"], "reasoning");
}

}  // namespace
}  // namespace linvo::app
