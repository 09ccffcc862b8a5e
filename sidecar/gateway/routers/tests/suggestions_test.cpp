// The input-polish and suggestion routes over a scripted model: the prompts sent, the cleaning
// of replies, and the answers when the model fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;

// Both routers share one scripted model call. A test sets the reply, sends a request and then
// looks at the recorded prompts in seen.
class CompletionRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings(4000, true);
    CompletionAccess access;
    // Records the request before deciding the outcome, so failed calls appear in seen too. An
    // empty optional means that the model is down, while an empty string would be a real reply.
    access.call = [this](const OneShotRequest& rq) -> linvo::base::Result<std::string> {
      seen.push_back(rq);
      if (!reply) return linvo::base::Error("MODEL_DOWN", "no route");
      return *reply;
    };
    mount_input_polish(app_.app, services::RuntimeAccess{}, access);
    mount_suggestions(app_.app, services::RuntimeAccess{}, access);
    // The check is process-wide, so TearDown has to clear it. It refuses only the thread named
    // foreign.
    auth::set_thread_access_check([](std::string t, std::string, bool) -> boost::asio::awaitable<std::optional<bool>> {
      co_return t != "foreign";
    });
    app_.sign_in("alice");
  }
  void TearDown() override {
    auth::set_thread_access_check(nullptr);
    config::reset_app_config();
  }
  // Replaces the whole configuration, and one flag switches both features. Tests call it again
  // after mounting, and the new values apply to the next request.
  void settings(std::int64_t max_chars, bool enabled) {
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->input_polish.max_chars = max_chars;
    cfg->input_polish.enabled = enabled;
    cfg->input_polish.model_name = "polisher";
    cfg->suggestions.enabled = enabled;
    config::set_app_config(cfg);
  }
  stock_testing::Answer polish(const std::string& text) {
    return app_.call("POST", "/api/input-polish", Json{{"text", text}, {"thread_id", "t1"}});
  }
  stock_testing::Answer suggest(const Json& body) { return app_.call("POST", "/api/threads/t1/suggestions", body); }

  std::optional<std::string> reply;
  std::vector<OneShotRequest> seen;
  stock_testing::StockApp app_;
};

TEST_F(CompletionRoutesTest, PolishCleansTheReplyAndSaysWhetherItChanged) {
  struct Case {
    const char* name;
    std::string draft, reply, text;
    bool changed;
  };
  // The tag match ignores case and spans lines, but a think tag that is never closed is kept as
  // ordinary text. In the last case the reply equals the draft once its outer spaces are trimmed,
  // so changed is false.
  const std::vector<Case> cases = {
      {"fenced sentence", "fix it", "```text\nFix the failing claim check.\n```", "Fix the failing claim check.", true},
      {"think block removed", "fix it", "<THINK>plan\nmore</think>  Fix it now.", "Fix it now.", true},
      {"unclosed think tag kept", "fix it", "Explain the <think> tag", "Explain the <think> tag", true},
      {"same as the draft", "  fix it  ", "fix it", "fix it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    auto a = polish(c.draft);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), (Json{{"rewritten_text", c.text}, {"changed", c.changed}}));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].run_name, "input_polish");
  EXPECT_EQ(seen[0].model_name, "polisher");
  EXPECT_EQ(seen[0].thread_id, "t1");
  // Taken from the first case. The request carries no locale, and the hint then asks for the
  // draft's own language.
  EXPECT_EQ(seen[0].user, "Locale hint: same language as the draft\n\nRewrite this draft while preserving its intent:\n"
                          "<draft>\nfix it\n</draft>");
  EXPECT_THAT(seen[0].system, ::testing::StartsWith("You are Kestrum's pre-send prompt optimizer.\n"));
}

// The limit is 5, so six characters are refused. Blank input is refused as missing, and a reply
// that holds nothing but a think block counts as a failure because no text is left after cleaning.
TEST_F(CompletionRoutesTest, PolishRefusals) {
  settings(5, true);
  reply = "ok";
  EXPECT_EQ(polish("  abcde ").status, 200);  // exactly the limit after trimming
  EXPECT_EQ(polish("abcdef").detail(), "Input text exceeds 5 characters");
  EXPECT_EQ(polish("   ").detail(), "Input text is required");
  reply = "<think>only thoughts</think>";
  EXPECT_EQ(polish("abc").detail(), "Failed to polish input");
  reply.reset();
  auto failed = polish("abc");
  EXPECT_EQ(failed.status, 503);
  app_.permissions = {"threads:read"};
  EXPECT_EQ(polish("abc").detail(), "Permission denied: runs:create");
  // Permissions are restored before the feature is switched off, so the next refusal comes from
  // the setting and not from the missing permission.
  app_.permissions = auth::all_permissions();
  settings(5, false);
  EXPECT_EQ(polish("abc").detail(), "Input polishing is disabled");
  EXPECT_EQ(app_.call("GET", "/api/suggestions/config").json(), (Json{{"enabled", false}}));
}

TEST_F(CompletionRoutesTest, SuggestionsAreParsedFromAChattyReply) {
  // The list is taken out of the surrounding chatter. The empty string and the number 7 are
  // dropped, the line break inside the second question becomes a space, and n = 2 cuts off the
  // third.
  reply = "Sure! Here you go: [\"What about claim 2?\", \"\", 7, \"Can you\\ncheck the terms?\", \"Third?\"]";
  auto a = suggest(Json{{"messages", {{{"role", "user"}, {"content", " hi "}},
                                      {{"role", "ai"}, {"content", "hello"}},
                                      {{"role", "system"}, {"content", "rules"}}}},
                        {"n", 2}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["suggestions"], (Json{"What about claim 2?", "Can you check the terms?"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].run_name, "suggest_agent");
  // The roles user and ai get display names while system passes through as it is, and the content
  // " hi " is trimmed.
  EXPECT_EQ(seen[0].user, "Conversation Context:\nUser: hi\nAssistant: hello\nsystem: rules\n\nGenerate 2 follow-up questions");
  EXPECT_THAT(seen[0].system, HasSubstr("produce EXACTLY 2 short questions"));
  EXPECT_EQ(seen[0].thread_id, "t1");
}

// Model trouble gives status 200 with an empty list, so a caller can't tell it from having no
// suggestions. Bad requests and refused threads still give errors.
TEST_F(CompletionRoutesTest, SuggestionsNeverFailBecauseOfTheModel) {
  const Json empty{{"suggestions", Json::array()}};
  const Json one_message{{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    Json body;
  };
  // An unclosed think tag hides the list after it, unlike in polishing, where such a tag is kept.
  // In the last case the scripted reply is usable, yet the answer is empty because there is no
  // conversation.
  for (const auto& c : std::vector<Case>{{"model down", std::nullopt, one_message},
                                         {"no list", "I have no ideas", one_message},
                                         {"unclosed think before the list", "<think>[\"a\"]", one_message},
                                         {"no messages", "[\"a\"]", Json{{"messages", Json::array()}}}}) {
    SCOPED_TRACE(c.name);
    reply = c.reply;
    auto a = suggest(c.body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json(), empty);
  }
  // The same empty conversation gave 200 above, so the 422 comes from n = 6 alone.
  EXPECT_EQ(suggest(Json{{"messages", Json::array()}, {"n", 6}}).status, 422);
  EXPECT_EQ(app_.call("POST", "/api/threads/foreign/suggestions", one_message).detail(), "Thread foreign not found");
}

}  // namespace
}  // namespace kestrum::gateway::routers
