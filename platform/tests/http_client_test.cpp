// The HTTP client's address handling and its abort signal (exchanges are tested against a fake
// server in the desktop tests).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/http_client.hpp"

namespace linvo::platform {
namespace {

TEST(HttpUrl, PartsOfHttpAddresses) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host;
    int port;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"https://API.Example.test/v1", true, "https", "api.example.test", 443, "/v1"},
      {"http://127.0.0.1:8080", true, "http", "127.0.0.1", 8080, "/"},
      {"http://[::1]:9/x?q=1", true, "http", "::1", 9, "/x"},
      {"ftp://example.test/", false, "", "", 0, ""},
      {"file:///etc/passwd", false, "", "", 0, ""},
      {"example.test/v1", false, "", "", 0, ""},
      {"https://", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = parse_http_url(c.url);
    ASSERT_EQ(p.ok(), c.ok) << (p.ok() ? "" : p.error());
    if (!c.ok) {
      EXPECT_EQ(p.error().rfind("URL_INVALID:", 0), 0u);
      continue;
    }
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->path, c.path);
  }
}

TEST(HttpUrl, LoopbackHostsAreNeverProxied) {
  for (const char* h : {"localhost", "::1", "127.0.0.1", "127.1.2.3", "127.255.255.255"}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(is_loopback_host(h));
  }
  for (const char* h : {"127.0.0.1.example.test", "127.0.0", "127.0.0.256", "128.0.0.1", "localhost.test",
                        "::2", "", "127..0.1"}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(is_loopback_host(h));
  }
}

TEST(HttpUrl, RedirectTargetsAndOrigins) {
  EXPECT_EQ(*resolve_url("http://h.test:1/a/b?x", "/c"), "http://h.test:1/c");
  EXPECT_EQ(*resolve_url("http://h.test:1/a/b", "c"), "http://h.test:1/a/c");
  EXPECT_EQ(*resolve_url("http://h.test:1/a", "https://o.test/z"), "https://o.test/z");
  const std::vector<std::tuple<std::string, std::string, bool>> origins = {
      {"https://h.test/a", "https://H.TEST:443/b", true},
      {"http://h.test/a", "https://h.test/a", false},
      {"http://127.0.0.1:1/a", "http://127.0.0.1:2/a", false},
      {"http://h.test/a", "http://h.test.evil.test/a", false},
      {"http://h.test/a", "not a url", false},
  };
  for (const auto& [a, b, same] : origins) {
    SCOPED_TRACE(a + " vs " + b);
    EXPECT_EQ(same_origin(a, b), same);
  }
}

TEST(HttpUrl, ReasonPhrases) {
  EXPECT_EQ(http_reason_phrase(401), "Unauthorized");
  EXPECT_EQ(http_reason_phrase(200), "OK");
  EXPECT_EQ(http_reason_phrase(529), "");
}

TEST(AbortSignal, WakesWatchersOnceAndNeverAfterUnwatch) {
  AbortSignal s;
  int a = 0, b = 0;
  auto ida = s.watch([&] { ++a; });
  auto idb = s.watch([&] { ++b; });
  s.unwatch(idb);
  EXPECT_FALSE(s.aborted());
  s.abort();
  EXPECT_TRUE(s.aborted());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  s.unwatch(ida);
  int late = 0;
  auto idl = s.watch([&] { ++late; });  // already aborted: woken at once
  EXPECT_EQ(late, 1);
  s.unwatch(idl);
}

}  // namespace
}  // namespace linvo::platform
