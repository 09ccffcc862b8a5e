// The provider model catalog: reading model lists, and the command body against a fake provider
// (key headers, no redirect followed, status texts and the 1 MiB cap).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/model_catalog/catalog.hpp"
#include "desktop/tests/support/fake_services.hpp"

namespace linvo::app {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using json = nlohmann::json;

// Feeds model lists straight to the parser, then runs provider_list_models against a scripted
// provider with a key resolver made by the test. Both return either the ids or a failure text
// meant for the user, and the tests compare that text, so a change of wording must be made here
// too. The fake provider keeps its requests across the cases of a test, so counts are taken as
// differences and the header checks rely on the order of the cases.
constexpr const char* kBadFormat = "服务返回的模型目录格式不正确";
constexpr const char* kTooLarge = "模型目录响应超过 1 MiB，请检查服务地址";

// The ids go through the JSON writer, so a tab in an id becomes an escape and the body stays valid
// JSON. They must be valid UTF-8, as dump() throws on other bytes.
std::string envelope(const std::vector<std::string>& ids) {
  json data = json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"type", "model"}});
  return json({{"data", data}, {"has_more", false}}).dump();
}

TEST(ModelCatalog, IdsKeptTrimmedSortedAndUnique) {
  // These characters take three bytes each in UTF-8, so han200 is 600 bytes long but 200
  // characters. It is kept while 201 characters of either script are dropped, so the limit of 200
  // counts characters.
  std::string han200, han201;
  for (int i = 0; i < 200; ++i) han200 += "模";
  han201 = han200 + "型";
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
    std::string error;
  };
  // Trimming comes before the check for control characters: "\tm0\t" is kept as m0, while "a\tb"
  // still has its tab after trimming and is dropped.
  const std::vector<Case> cases = {
      {"empty data", R"({"data":[]})", {}, ""},
      {"trimmed duplicates", envelope({" m1", "m1\u3000", "\tm0\t"}), {"m0", "m1"}, ""},
      {"prefix first", envelope({"ab", "a", "b"}), {"a", "ab", "b"}, ""},
      {"length in characters", envelope({han200, han201, std::string(201, 'x')}), {han200}, ""},
      {"controls dropped", envelope({"a\tb", "c\x7f", "d\u0085e", "f\u0085", "   ", ""}), {"f"}, ""},  // U+0085 is white space too
      {"unknown members ignored", R"({"data":[{"id":"x","id2":1}],"object":"list","object":"again"})", {"x"}, ""},
      {"missing id", R"({"data":[{"name":"x"}]})", {}, kBadFormat},
      {"data is an object", R"({"data":{"id":"x"}})", {}, kBadFormat},
      {"null id", R"({"data":[{"id":null}]})", {}, kBadFormat},
      {"repeated data", R"({"data":[],"data":[]})", {}, kBadFormat},
      {"trailing text", R"({"data":[]} x)", {}, kBadFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = model_catalog::model_catalog_parse(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.want);
    }
  }
  std::vector<std::string> many;
  // The ids run down from m1600 to m1001. The first 500 in sorted order are m1001 to m1500; a cut
  // made before sorting would keep m1600 to m1101. Adding 1000 gives each number four digits, so
  // text order is number order.
  for (int i = 600; i > 0; --i) many.push_back("m" + std::to_string(1000 + i));
  auto r = model_catalog::model_catalog_parse(envelope(many));
  ASSERT_EQ(r->size(), 500u);
  EXPECT_EQ(r->front(), "m1001");
  EXPECT_EQ(r->back(), "m1500");
  // The body is one byte over 1 MiB and is not JSON either, so this text shows that the size is
  // checked before the parse.
  EXPECT_EQ(model_catalog::model_catalog_parse(std::string(1048577, ' ')).error(), kTooLarge);
}

// A body of exactly `size` bytes that reads as one model list.
std::string padded_envelope(std::size_t size) {
  std::string head = R"({"data":[{"id":"m"}]})";
  // The head is 21 bytes: 20 of them, size - 21 spaces and the closing brace add up to size. A
  // size under 21 would wrap the unsigned subtraction.
  std::string body = head.substr(0, head.size() - 1) + std::string(size - head.size(), ' ') + "}";
  return body;
}

TEST(ModelCatalog, ListsAgainstTheProvider) {
  FakeProvider fake;
  int resolved = 0;
  model_catalog::ProviderKeyResolver resolve = [&](const std::string& p) -> base::Result<std::string> {
    ++resolved;
    // The leading space comes back as the second space after the colon in the raw header checked
    // below.
    return " key-" + p;
  };
  struct Case {
    std::string name;
    std::string provider;
    FakeReply reply;
    std::string want;  // the first id, or the failure text
    bool ok;
  };
  // Chunked and close-delimited replies announce no length, so the cap has to hold on the bytes as
  // they are read.
  FakeReply undeclared_mib = FakeReply::json(200, padded_envelope(1048576));
  undeclared_mib.framing = FakeReply::Framing::chunked;
  FakeReply undeclared_over = FakeReply::json(200, padded_envelope(1048577));
  undeclared_over.framing = FakeReply::Framing::close_delimited;
  const std::vector<Case> cases = {
      {"anthropic list", "anthropic", FakeReply::json(200, envelope({"b", "a"})), "a", true},
      {"deepseek list", "deepseek", FakeReply::json(200, envelope({"deepseek-chat"})), "deepseek-chat", true},
      {"302 not followed", "anthropic", FakeReply::redirect(302, "/elsewhere"),
       "模型服务返回了重定向，为保护 API Key 已停止请求", false},
      {"401", "anthropic", FakeReply::json(401, "{}"), "API Key 未通过验证，请检查后重试", false},
      {"403", "deepseek", FakeReply::json(403, "{}"), "API Key 未通过验证，请检查后重试", false},
      {"404", "deepseek", FakeReply::json(404, "{}"), "读取模型目录失败（HTTP 404）", false},
      {"declared 1 MiB", "anthropic", FakeReply::json(200, padded_envelope(1048576)), "m", true},
      {"declared 1 MiB + 1", "anthropic", FakeReply::json(200, padded_envelope(1048577)), kTooLarge, false},
      {"undeclared 1 MiB", "anthropic", undeclared_mib, "m", true},
      {"undeclared 1 MiB + 1", "anthropic", undeclared_over, kTooLarge, false},
      {"not a list", "anthropic", FakeReply::json(200, "[]"), kBadFormat, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script({c.reply});
    const std::size_t before = fake.server().request_count();
    auto r = model_catalog::provider_list_models(c.provider, resolve);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (c.ok) {
      ASSERT_FALSE(r->empty());
      EXPECT_EQ(r->front(), c.want);
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
    EXPECT_EQ(fake.server().request_count() - before, 1u) << "one request, no redirect followed";
  }
  // Requests are in the order of the cases, so got[0] belongs to the anthropic list and got[1] to
  // the deepseek list. Keep those two cases first.
  auto got = fake.server().requests();
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/v1/models");
  EXPECT_NE(got[0].raw.find("\r\nx-api-key:  key-anthropic\r\n"), std::string::npos) << "the key goes untrimmed";
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].target, "/models");
  EXPECT_NE(got[1].raw.find("\r\nauthorization: Bearer  key-deepseek\r\n"), std::string::npos);
  EXPECT_FALSE(got[1].has_header("anthropic-version"));
  EXPECT_FALSE(got[1].has_header("x-api-key"));
}

// Three refusals from three points: a provider name in other capitals fails before the resolver
// runs, a resolver's error is passed on as it came, and a key with a line break fails as a read
// error. The request count at the end covers all three.
TEST(ModelCatalog, RefusalsBeforeAnyRequest) {
  FakeProvider fake;
  int resolved = 0;
  model_catalog::ProviderKeyResolver refuse = [&](const std::string&) -> base::Result<std::string> {
    ++resolved;
    return base::Error{"本版本仅支持灵沃托管模型"};
  };
  EXPECT_EQ(model_catalog::provider_list_models("DeepSeek", refuse).error(), "该模型服务暂不支持读取模型目录");
  EXPECT_EQ(resolved, 0) << "no key is read for an unsupported provider";
  EXPECT_EQ(model_catalog::provider_list_models("deepseek", refuse).error(), "本版本仅支持灵沃托管模型");
  model_catalog::ProviderKeyResolver bad_key = [](const std::string&) -> base::Result<std::string> { return std::string("k\r\nx"); };
  auto r = model_catalog::provider_list_models("anthropic", bad_key);
  EXPECT_EQ(r.error().rfind("读取模型目录失败：", 0), 0u) << r.error();
  EXPECT_EQ(fake.server().request_count(), 0u);
}

}  // namespace
}  // namespace linvo::app
