// The provider API client against a fake provider on loopback: request bytes and headers, reply
// reading, status, truncation and redirect failures, and a cancelled call that does not wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "desktop/src/llm/call_limits.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/llm/provider_api.hpp"
#include "desktop/tests/support/fake_services.hpp"

namespace linvo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::FakeProvider;
using testing::FakeReply;
using json = nlohmann::json;

constexpr const char* kTruncated = "响应被输出上限截断,请在设置里调小批大小后重试";

llm::ProviderCall call_for(std::string provider, std::optional<std::string> model = std::nullopt) {
  llm::ProviderCall c;
  c.key = " sk-key ";
  c.provider = std::move(provider);
  c.model = std::move(model);
  c.max_tokens = 4096;
  c.system = "sys";
  c.user = "用户";
  return c;
}

TEST(ProviderApi, RequestsCarryTheProvidersBodyAndHeaders) {
  FakeProvider fake;
  fake.script({FakeProvider::anthropic("a"), FakeProvider::deepseek("d"), FakeProvider::deepseek("e")});
  auto client = llm::provider_http_client().value();
  ASSERT_TRUE(llm::provider_api_call(*client, call_for("anthropic")).ok());
  ASSERT_TRUE(llm::provider_api_call(*client, call_for("deepseek", "")).ok());
  auto blank = call_for("deepseek");
  blank.system = " \n\t\u3000";
  ASSERT_TRUE(llm::provider_api_call(*client, blank).ok());
  auto got = fake.server().requests();
  ASSERT_EQ(got.size(), 3u);

  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/messages");
  EXPECT_EQ(got[0].body,
            R"({"model":"claude-opus-4-8","max_tokens":4096,"system":"sys","messages":[{"role":"user","content":"用户"}]})");
  EXPECT_NE(got[0].raw.find("\r\nx-api-key:  sk-key \r\n"), std::string::npos) << "the key goes untrimmed";
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("accept"), "*/*");
  EXPECT_FALSE(got[0].has_header("authorization"));
  // The provider's headers in their order.
  const std::string& raw = got[0].raw;
  EXPECT_LT(raw.find("x-api-key:"), raw.find("anthropic-version:"));
  EXPECT_LT(raw.find("anthropic-version:"), raw.find("content-type:"));

  EXPECT_EQ(got[1].target, "/v1/chat/completions");
  EXPECT_EQ(got[1].body,
            R"({"model":"","max_tokens":4096,"messages":[{"role":"system","content":"sys"},{"role":"user","content":"用户"}],"stream":false,"thinking":{"type":"enabled"}})");
  EXPECT_NE(got[1].raw.find("\r\nauthorization: Bearer  sk-key \r\n"), std::string::npos);
  EXPECT_FALSE(got[1].has_header("x-api-key"));
  EXPECT_EQ(json::parse(got[2].body)["messages"], json::parse(R"([{"role":"user","content":"用户"}])"));
  EXPECT_EQ(json::parse(got[2].body)["model"], "deepseek-v4-flash");
}

TEST(ProviderApi, RepliesAndFailures) {
  FakeProvider fake;
  std::string mib(1048576, 'x');
  struct Case {
    std::string name;
    std::string provider;
    FakeReply reply;
    bool ok;
    std::string text, thinking, stop, finish;  // when ok
    std::string error;                         // exact, or the prefix when `prefix`
    bool prefix = false;
  };
  FakeReply chunked_mib = FakeProvider::anthropic(mib);
  chunked_mib.framing = FakeReply::Framing::chunked;
  FakeReply bad_utf8 = FakeReply::json(200, "{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\xe4\xb8z\"}]}");
  const std::vector<Case> cases = {
      {"anthropic text and thinking", "anthropic", FakeProvider::anthropic("译文", "end_turn", "想"), true, "译文", "想",
       "end_turn", "", ""},
      {"anthropic blocks joined, other blocks ignored", "anthropic",
       FakeReply::json(200, R"({"content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t"},{"type":"text"},)"
                            R"({"type":"thinking","thinking":"hidden"},{"type":"text","text":"b"}]})"),
       true, "ab", "", "", "", ""},
      {"anthropic null stop_reason", "anthropic", FakeReply::json(200, R"({"content":[],"stop_reason":null})"), false, "",
       "", "", "", "resp json: invalid type: null, expected a string at line 1 column ", true},
      {"anthropic max_tokens", "anthropic", FakeProvider::anthropic("partial", "max_tokens"), false, "", "", "", "",
       kTruncated},
      {"anthropic 401", "anthropic", FakeReply::json(401, R"({"type":"error","error":{"type":"authentication_error"}})"),
       false, "", "", "", "",
       R"(anthropic 401 Unauthorized: {"type":"error","error":{"type":"authentication_error"}})"},
      {"anthropic 529", "anthropic", FakeReply::json(529, R"({"type":"error"})"), false, "", "", "", "",
       R"(anthropic 529 <unknown status code>: {"type":"error"})"},
      {"empty 200 body", "anthropic", FakeReply::json(200, ""), false, "", "", "", "",
       "resp json: EOF while parsing a value at line 1 column 0 -- "},
      {"trailing characters", "deepseek", FakeReply::json(200, R"({"choices":[]} x)"), false, "", "", "", "",
       R"(resp json: trailing characters at line 1 column 16 -- {"choices":[]} x)"},
      {"invalid UTF-8 replaced", "anthropic", bad_utf8, true, "a\uFFFD\uFFFDz", "", "", "", ""},
      {"deepseek content and reasoning", "deepseek", FakeProvider::deepseek("t", "stop", "r"), true, "t", "r", "",
       "stop", ""},
      {"deepseek length", "deepseek", FakeProvider::deepseek("t", "length"), false, "", "", "", "", kTruncated},
      {"deepseek no choices", "deepseek", FakeReply::json(200, R"({"choices":[]})"), false, "", "", "", "",
       "no choices"},
      {"deepseek second choice ignored", "deepseek",
       FakeReply::json(200, R"({"choices":[{"message":{"content":"1"}},{"message":{"content":"2"},"finish_reason":"length"}]})"),
       true, "1", "", "", "", ""},
      {"deepseek null reasoning", "deepseek",
       FakeReply::json(200, R"({"choices":[{"message":{"content":"1","reasoning_content":null}}]})"), false, "", "", "",
       "", "resp json: invalid type: null, expected a string", true},
      {"deepseek repeated listed key", "deepseek",
       FakeReply::json(200, R"({"choices":[],"choices":[]})"), false, "", "", "", "", "resp json: duplicate field `choices`",
       true},
      {"body of 1 MiB text", "anthropic", chunked_mib, true, mib, "", "end_turn", "", ""},
      {"body cut after the head", "anthropic",
       [] {
         FakeReply r = FakeProvider::anthropic("abc");
         r.cut_body_after = 5;
         return r;
       }(),
       false, "", "", "", "", "body: ", true},
      {"same-origin redirect followed", "anthropic", FakeReply::redirect(307, "/v1/messages?again"), true, "after",
       "", "end_turn", "", ""},
      {"redirect to another origin refused", "anthropic", FakeReply::redirect(307, "http://127.0.0.2:9/v1/messages"),
       false, "", "", "", "", "request: redirect to another origin refused", true},
  };
  auto client = llm::provider_http_client().value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeReply> script = {c.reply};
    if (c.name == "same-origin redirect followed") script.push_back(FakeProvider::anthropic("after"));
    fake.script(script);
    const std::size_t before = fake.server().request_count();
    auto r = llm::provider_api_call(*client, call_for(c.provider));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->text.substr(0, 80) : r.error().substr(0, 200));
    if (c.ok) {
      EXPECT_EQ(r->text, c.text);
      EXPECT_EQ(r->thinking, c.thinking);
      EXPECT_EQ(r->meta.stopReason, c.stop);
      EXPECT_EQ(r->meta.finishReason, c.finish);
      EXPECT_EQ(r->meta.status, 200);
    } else if (c.prefix) {
      EXPECT_THAT(r.error(), StartsWith(c.error));
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    if (c.name == "same-origin redirect followed") {
      auto got = fake.server().requests();
      ASSERT_EQ(got.size() - before, 2u);
      EXPECT_EQ(got.back().target, "/v1/messages?again");
      EXPECT_EQ(got.back().method, "POST");  // 307 keeps the method, body and key
      EXPECT_EQ(got.back().body, got[got.size() - 2].body);
      EXPECT_EQ(got.back().header("x-api-key"), "sk-key");  // value as received, blanks around it dropped
    }
  }
}

TEST(ProviderApi, RefusedProviderSendsNothing) {
  FakeProvider fake;
  auto client = llm::provider_http_client().value();
  for (const char* p : {"Anthropic", "DEEPSEEK", "openai", ""}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(llm::provider_api_call(*client, call_for(p)).error(), "该模型服务尚未启用，请先在“模型与服务”中完成配置");
  }
  EXPECT_EQ(fake.server().request_count(), 0u);
}

TEST(ProviderApi, CancellingTheJobAbortsItsCallInFlight) {
  FakeProvider fake;
  FakeReply hang;
  hang.hang = true;
  fake.script({hang});
  auto registry = std::make_shared<llm::JobRegistry>();
  llm::JobRegistration job(registry, "job-1");
  auto client = llm::provider_http_client().value();
  auto pending = std::async(std::launch::async, [&] { return llm::provider_api_call(*client, call_for("deepseek"), job.flag().get()); });
  ASSERT_TRUE(fake.server().wait_for_requests(1));
  llm::cancel_job(*registry, "job-1");
  auto r = pending.get();  // returns although the provider never answers
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "request: request aborted");
  EXPECT_TRUE(fake.server().wait_for_abandoned(1));
}

TEST(ProviderApi, ASilentProviderEndsWithTheClientsTimeOutText) {
  ScopedEnv stall("LINVO_ENGINE_STALL_TIMEOUT_SECS", std::string("1"));
  FakeProvider fake;
  FakeReply before_head;
  before_head.hang = true;
  FakeReply within_body = FakeProvider::anthropic("never finished");
  within_body.cut_body_after = 5;
  within_body.stall_after_cut = true;
  fake.script({before_head, within_body});
  auto client = llm::provider_http_client().value();
  for (const char* stage : {"request: ", "body: "}) {
    SCOPED_TRACE(stage);
    auto r = llm::provider_api_call(*client, call_for("anthropic"));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith(stage));
    EXPECT_THAT(r.error(), HasSubstr("Timeout was reached"));
  }
  EXPECT_TRUE(fake.server().wait_for_abandoned(2));
}

TEST(ProviderApi, AReplyBodyPastTheCapFailsInsteadOfBeingKept) {
  ScopedEnv cap("LINVO_ENGINE_MAX_REPLY_BYTES", std::string("65536"));
  FakeProvider fake;
  FakeReply declared = FakeProvider::anthropic(std::string(70000, 'x'));
  FakeReply chunked = declared;
  chunked.framing = FakeReply::Framing::chunked;
  FakeReply endless = FakeReply::json(200, std::string(8192, ' '));
  endless.framing = FakeReply::Framing::chunked;
  endless.endless = true;
  FakeReply at_cap = FakeProvider::anthropic(std::string(60000, 'y'));
  fake.script({declared, chunked, endless, at_cap});
  auto client = llm::provider_http_client().value();
  for (const char* name : {"declared length", "chunked", "endless"}) {
    SCOPED_TRACE(name);
    auto r = llm::provider_api_call(*client, call_for("anthropic"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "body: response body larger than 65536 bytes");
  }
  auto ok = llm::provider_api_call(*client, call_for("anthropic"));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->text.size(), 60000u);
}

TEST(ProviderApi, TheKeyNeverComesBackInAnErrorText) {
  FakeProvider fake;
  const std::string key = "sk-ant-api03-Zx9QwErTyUiOp";
  auto quoted_401 = FakeReply::json(401, R"({"error":"invalid x-api-key )" + key + R"("})");
  auto partial = FakeReply::json(403, R"({"error":"key sk-ant-api03-Zx9...UiOp is revoked"})");
  auto bad_json = FakeReply::json(200, "not json " + key);
  fake.script({quoted_401, partial, bad_json});
  auto client = llm::provider_http_client().value();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    llm::ProviderCall c = call_for("anthropic");
    c.key = key;
    auto r = llm::provider_api_call(*client, c);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("[REDACTED]"));
    EXPECT_THAT(r.error(), Not(HasSubstr("api03")));
    EXPECT_THAT(r.error(), Not(HasSubstr("Zx9Q")));
  }
}

TEST(ProviderApi, AnErrorQuotesOnlyTheStartOfALongBody) {
  FakeProvider fake;
  fake.script({FakeReply::json(500, std::string(1 << 20, 'e'))});
  auto client = llm::provider_http_client().value();
  auto r = llm::provider_api_call(*client, call_for("deepseek"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("deepseek 500 Internal Server Error: eeee"));
  EXPECT_LT(r.error().size(), 5000u);
  EXPECT_THAT(r.error(), HasSubstr("(1048576 bytes)"));
}

// The key goes wherever the endpoint is: an address put in its place is taken only where the key
// cannot be read on the way, and any other fails the call (never swapped for the public endpoint,
// where the translator chose not to send the text). Only the addresses are compared.
TEST(ProviderApi, AnEndpointInPlaceOfTheProvidersIsTakenOnlyOverHttpsOrOnThisMachine) {
  const struct {
    const char* set;
    const char* url;  // "" : refused
  } cases[] = {
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/messages"},
      {"http://localhost:9", "http://localhost:9/v1/messages"},
      {"https://gateway.example.com/anthropic", "https://gateway.example.com/anthropic/v1/messages"},
      {"http://gateway.example.com", ""},
      {"http://10.0.0.2:8080", ""},
      {"ftp://127.0.0.1", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ScopedEnv env("LINVO_ANTHROPIC_BASE_URL", std::string(c.set));
    auto url = llm::provider_call_url(llm::ApiProvider::Anthropic);
    if (*c.url) {
      EXPECT_EQ(url.value(), c.url);
    } else {
      ASSERT_FALSE(url.ok());
      EXPECT_THAT(url.error(), testing::StartsWith("PROVIDER_ENDPOINT_REFUSED: "));
      EXPECT_THAT(url.error(), testing::HasSubstr("LINVO_ANTHROPIC_BASE_URL"));
    }
  }
}

TEST(CallLimits, RedactSecretBlotsTheKeyAndEveryRunOfMoreThanFourOfItsCharacters) {
  struct Case {
    std::string text, secret, want;
  } cases[] = {
      {"no key here", "sk-abcdef", "no key here"},
      {"key=sk-abcdef!", "sk-abcdef", "key=[REDACTED]!"},
      {"sk-abcdef sk-abcdef", "sk-abcdef", "[REDACTED] [REDACTED]"},
      {"hint sk-ab...cdef", "sk-abcdef", "hint [REDACTED]...cdef"},  // four characters stay
      {"tail bcdef.", "sk-abcdef", "tail [REDACTED]."},
      {"abcd", "sk-abcdef", "abcd"},
      {"xkeyx", "key", "x[REDACTED]x"},  // a short secret: the whole of it
      {"anything", "", "anything"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(llm::redact_secret(c.text, c.secret), c.want);
  }
}

TEST(CallLimits, QuotedBodyCutsAtACharacterBoundary) {
  EXPECT_EQ(llm::quoted_body("short"), "short");
  std::string chinese;
  while (chinese.size() < 10000) chinese += "译";
  std::string q = llm::quoted_body(chinese);
  EXPECT_LE(q.size(), llm::kQuotedBodyBytes + 20);
  EXPECT_TRUE(base::utf8_valid(q));
}

}  // namespace
}  // namespace linvo::app
