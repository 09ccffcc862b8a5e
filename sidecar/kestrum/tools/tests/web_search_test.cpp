/*
 * Tests the web search tool against a local HTTP server and its pure helpers without one.
 * use_endpoint publishes a configuration whose tool entry points at the fake server, and search()
 * then builds a new tool and runs its synchronous body. The server tests follow a query from the
 * request's encoding to the parsed answer. The format and region tests fix the output text byte
 * for byte and the choice of region.
 */
#include "sidecar/kestrum/tools/builtins/web_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::tools {
namespace {

using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;
using ::testing::HasSubstr;

std::string result_page(int n) {
  std::string page = "<html><body><div class=\"serp\">";
  for (int i = 1; i <= n; ++i) {
    page += "<div class=\"result results_links web-result\"><h2 class=\"result__title\"><a rel=\"nofollow\" "
            "class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fp" +
            std::to_string(i) + "%3Fq%3D1&amp;rut=x\">Title &amp; " + std::to_string(i) +
            "</a></h2><a class=\"result__snippet\" href=\"#\">Snippet <b>" + std::to_string(i) +
            "</b> 专利</a></div>";
  }
  return page + "</div></body></html>";
}

class WebSearchTest : public ::testing::Test {
 protected:
  void use_endpoint(const std::string& endpoint, nlohmann::ordered_json extra = {}) {
    auto cfg = std::make_shared<config::AppConfig>();
    config::ToolConfig t;
    t.name = "web_search";
    t.group = "web";
    t.use = "kestrum.community.ddg_search.tools:web_search_tool";
    // Set after `extra` is passed in, so these two values win over a caller's entries of the same
    // name.
    extra["max_results"] = 5;
    extra["endpoint"] = endpoint;
    t.extra = config::JsonBox(extra);
    cfg->tools = {t};
    // The tool list was just replaced, so the indexes are rebuilt before the configuration is
    // published.
    cfg->rebuild_indexes();
    config::set_app_config(cfg);
  }
  // The configuration belongs to the process; left in place, it would point later tests at a
  // server that is gone.
  void TearDown() override { config::reset_app_config(); }
  std::string search(const Json& args) {
    ToolRuntime rt;
    return make_web_search_tool()->definition().sync_body(rt, args).text;
  }
};

TEST_F(WebSearchTest, AsksTheBackendAndAnswersFiveResults) {
  std::vector<CapturedRequest> seen;
  // The handler writes `seen` under this lock. Both are declared before the server, so they
  // outlive it.
  std::mutex mu;
  FakeHttpServer server([&](const CapturedRequest& r) {
    std::lock_guard l(mu);
    seen.push_back(r);
    // Eight results are served so that the cut to five is visible.
    return net::testing::http_reply(200, "text/html; charset=utf-8", result_page(8));
  });
  use_endpoint("http://127.0.0.1:" + std::to_string(server.port()) + "/html/");
  // The call asks for 20 but the configured `max_results` of 5 decides.
  const std::string answer = search({{"query", "专利 翻译"}, {"max_results", 20}});
  auto parsed = Json::parse(answer);
  EXPECT_EQ(parsed["query"], "专利 翻译");
  EXPECT_EQ(parsed["total_results"], 5);
  ASSERT_EQ(parsed["results"].size(), 5u);
  // Entities are decoded and inner tags removed: `Title &amp; 1` becomes `Title & 1`, and `Snippet
  // <b>1</b>` becomes `Snippet 1`.
  EXPECT_EQ(parsed["results"][0]["title"], "Title & 1");
  EXPECT_EQ(parsed["results"][0]["url"], "https://example.com/p1?q=1");
  EXPECT_EQ(parsed["results"][0]["content"], "Snippet 1 专利");
  ASSERT_EQ(seen.size(), 1u);
  // Neither the call nor the configuration names a region; it follows from the Chinese characters
  // of the query.
  EXPECT_THAT(seen[0].target, HasSubstr("kl=cn-zh"));
  // The query goes out as percent-encoded UTF-8, three bytes for each character, with the space as
  // a plus sign.
  EXPECT_THAT(seen[0].target, HasSubstr("q=%E4%B8%93%E5%88%A9+%E7%BF%BB%E8%AF%91"));
}

TEST_F(WebSearchTest, AFailingBackendGivesNoResults) {
  FakeHttpServer server([](const CapturedRequest&) { return net::testing::http_reply(500, "text/plain", "down"); });
  use_endpoint("http://127.0.0.1:" + std::to_string(server.port()) + "/html/");
  // Quotes in the query are escaped and Chinese text, in the second case below, stays as it is. A
  // server error and a page without results give the same answer.
  EXPECT_EQ(search({{"query", "x \"y\""}}), "{\"error\": \"No results found\", \"query\": \"x \\\"y\\\"\"}");
  FakeHttpServer empty([](const CapturedRequest&) { return net::testing::http_reply(200, "text/html", "<html></html>"); });
  use_endpoint("http://127.0.0.1:" + std::to_string(empty.port()) + "/html/");
  EXPECT_EQ(search({{"query", "中文"}}), "{\"error\": \"No results found\", \"query\": \"中文\"}");
}

TEST(WebSearchFormatTest, BothLayoutsByteForByte) {
  // Three shapes of hit: the first uses `href` and `body`, the second falls back to `link` and
  // `snippet` and has no title, and the third is empty. Even the empty one is counted and written
  // out, with three empty strings.
  const std::vector<SearchHit> hits = {Json{{"title", "标题"}, {"href", "https://a"}, {"body", "正文"}},
                                       Json{{"link", "https://b"}, {"snippet", "s"}}, Json::object()};
  // Results are indented by two spaces with the keys in a fixed order, while the answer without
  // results is a single line.
  EXPECT_EQ(format_search_answer("问", hits),
            "{\n  \"query\": \"问\",\n  \"total_results\": 3,\n  \"results\": [\n    {\n      \"title\": \"标题\",\n"
            "      \"url\": \"https://a\",\n      \"content\": \"正文\"\n    },\n    {\n      \"title\": \"\",\n"
            "      \"url\": \"https://b\",\n      \"content\": \"s\"\n    },\n    {\n      \"title\": \"\",\n"
            "      \"url\": \"\",\n      \"content\": \"\"\n    }\n  ]\n}");
  EXPECT_EQ(format_search_answer("q", {}), "{\"error\": \"No results found\", \"query\": \"q\"}");
}

TEST(WebSearchRegionTest, RegionTable) {
  // With `wt-wt` the script of the query picks the region; kana outweighs Chinese characters, so a
  // mix of both gives jp-ja. Given regions are mapped, jp-jp to jp-ja and tw-tzh to tw-zh, and
  // `fr`, which has no second part, ends at us-en. DuckDuckGo alone keeps `wt-wt` unchanged, but
  // naming Wikipedia beside it, even with stray spaces and a capital letter, brings the script
  // rule back.
  struct Case {
    std::string region, backend, query, want;
  } cases[] = {
      {"wt-wt", "auto", "专利翻译", "cn-zh"},
      {"wt-wt", "auto", "ひらがな漢字", "jp-ja"},
      {"wt-wt", "auto", "한국어", "kr-ko"},
      {"wt-wt", "auto", "привет", "ru-ru"},
      {"wt-wt", "auto", "γεια", "gr-el"},
      {"wt-wt", "auto", "שלום", "il-he"},
      {"wt-wt", "auto", "مرحبا", "xa-ar"},
      {"wt-wt", "auto", "hello", "us-en"},
      {"de-de", "wikipedia", "x", "de-de"},
      {"jp-jp", "all", "x", "jp-ja"},
      {"kr-kr", "auto", "x", "kr-ko"},
      {"tw-tzh", "auto", "x", "tw-zh"},
      {"fr", "auto", "x", "us-en"},
      {"wt-wt", "duckduckgo", "专利", "wt-wt"},
      {"wt-wt", "duckduckgo, Wikipedia ", "专利", "cn-zh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region + " " + c.backend + " " + c.query);
    EXPECT_EQ(search_region(c.region, normalize_backend(c.backend), c.query), c.want);
  }
  EXPECT_EQ(normalize_backend(Json()), "auto");
  // Entries are trimmed, blank ones dropped and the rest joined by a bare comma; when nothing
  // remains, as in the next two cases, the result is `auto`.
  EXPECT_EQ(normalize_backend(Json::array({" bing ", "", "duckduckgo"})), "bing,duckduckgo");
  EXPECT_EQ(normalize_backend(Json::array({" "})), "auto");
  EXPECT_EQ(normalize_backend("  "), "auto");
}

}  // namespace
}  // namespace kestrum::tools
