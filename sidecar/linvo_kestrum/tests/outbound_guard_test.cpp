// The outbound guard's decisions over an injected underlying call, and the guard over the
// process's own connect() and sendto(). No test sends to a non-loopback address: where a refused
// destination reaches the layer, the system calls behind it are stand-ins.
#include "sidecar/linvo_kestrum/outbound_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "platform/http_client.hpp"
#include "platform/socket_interpose.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"
#include "sidecar/kestrum/tools/builtins/web_search.hpp"

namespace linvo_kestrum {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("guard-" + linvo::base::random_hex(8));
  fs::path log = dir / "state" / "outbound-connects.jsonl";
  std::vector<std::string> passed;
  ~Fixture() { fs::remove_all(dir); }
  OutboundSocketGuard::Calls calls() {
    OutboundSocketGuard::Calls c;
    c.connect = [this](int, int, const SocketDestination& d) {
      passed.push_back("connect " + d.host);
      return 0;
    };
    c.sendto = [this](int, std::string_view data, int, const SocketDestination& d) -> linvo::base::Result<long long> {
      passed.push_back("sendto " + d.host);
      return static_cast<long long>(data.size());
    };
    return c;
  }
  std::string log_text() {
    auto t = linvo::base::read_file(log);
    return t ? *t : std::string("<none>");
  }
};

TEST(OutboundGuard, DecisionsAndLedgerOverAnInjectedCall) {
  Fixture f;
  OutboundSocketGuard g(f.log, f.calls());
  // Allowed destinations pass on every port and write nothing.
  for (const auto& [family, d] : std::vector<std::pair<int, SocketDestination>>{
           {AF_INET, {true, "127.0.0.1", {80}}},
           {AF_INET, {true, "127.5.6.7", {1}}},
           {AF_INET6, {true, "::1", {65535, 0, 0}}},
           {AF_UNIX, {false, "/tmp/x.sock", {}}}}) {
    SCOPED_TRACE(d.host);
    EXPECT_TRUE(g.connect(3, family, d).ok());
  }
  EXPECT_EQ(f.log_text(), "<none>");
  EXPECT_EQ(f.passed.size(), 4u);

  auto named = g.connect(3, AF_INET, {true, "localhost", {80}});
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), "OSError: [Errno 1] linvo-embedded denied external connect: [\"localhost\", 80]");
  EXPECT_EQ(g.connect_ex(3, AF_INET, {true, "10.0.0.1", {443}}), EPERM);
  auto dgram = g.sendto(3, "q", AF_INET, {true, "8.8.8.8", {53}});
  ASSERT_FALSE(dgram.ok());
  EXPECT_THAT(dgram.error(), HasSubstr("linvo-embedded denied external datagram"));
  EXPECT_FALSE(g.connect(3, AF_PACKET, {true, "127.0.0.1", {1}}).ok());  // other families
  EXPECT_FALSE(g.connect(3, AF_INET, {false, "127.0.0.1", {}}).ok());    // not a tuple
  EXPECT_EQ(f.passed.size(), 4u);  // nothing refused reached the underlying call
  EXPECT_EQ(f.log_text(),
            "{\"address\": [\"localhost\", 80], \"family\": 2, \"result\": \"denied\"}\n"
            "{\"address\": [\"10.0.0.1\", 443], \"family\": 2, \"result\": \"denied\"}\n"
            "{\"address\": [\"8.8.8.8\", 53], \"family\": 2, \"result\": \"denied\"}\n"
            "{\"address\": [\"127.0.0.1\", 1], \"family\": 17, \"result\": \"denied\"}\n"
            "{\"address\": \"127.0.0.1\", \"family\": 2, \"result\": \"denied\"}\n");
}

TEST(OutboundGuard, AFailedLedgerWriteReachesTheCaller) {
  Fixture f;
  fs::create_directories(f.log);  // a directory where the ledger file should go
  OutboundSocketGuard g(f.log, f.calls());
  auto r = g.connect(3, AF_INET, {true, "10.0.0.1", {80}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::Not(HasSubstr("denied external")));
  // The system's errno, named in the text, is the one the non-raising call hands back.
  const std::string n(r.field("errno"));
  ASSERT_FALSE(n.empty());
  EXPECT_THAT(r.error(), HasSubstr("[Errno " + n + "] "));
  EXPECT_EQ(g.connect_ex(3, AF_INET, {true, "10.0.0.1", {80}}), std::stoi(n));
  EXPECT_NE(std::stoi(n), 0);
  EXPECT_TRUE(f.passed.empty());
}

int g_stand_in_calls = 0;
int stand_in_connect(int, const sockaddr*, socklen_t) {
  ++g_stand_in_calls;
  errno = ECONNREFUSED;
  return -1;
}
ssize_t stand_in_sendto(int, const void*, size_t n, int, const sockaddr*, socklen_t) {
  ++g_stand_in_calls;
  return static_cast<ssize_t>(n);
}

sockaddr_in v4(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

TEST(OutboundGuard, GuardsTheProcessSocketLayer) {
  Fixture f;
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = v4("127.0.0.1", 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  auto before = linvo::platform::socket_check();
  OutboundSocketGuard g(f.log);
  g.install();
  g.install();
  EXPECT_TRUE(g.installed());

  // Loopback goes to the real system call and connects.
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(c);
  EXPECT_EQ(f.log_text(), "<none>");

  // Refused destinations: stand-ins behind the layer, so a broken guard still sends nothing.
  linvo::platform::TEST_set_system_socket_calls(stand_in_connect, stand_in_sendto);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in far = v4("10.0.0.1", 80);
  errno = 0;
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&far), sizeof far), -1);
  EXPECT_EQ(errno, EPERM);
  ::close(s);
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in dns = v4("8.8.8.8", 53);
  EXPECT_EQ(::sendto(u, "q", 1, 0, reinterpret_cast<sockaddr*>(&dns), sizeof dns), -1);
  EXPECT_EQ(errno, EPERM);
  ::close(u);
  linvo::platform::TEST_set_system_socket_calls(nullptr, nullptr);
  EXPECT_EQ(g_stand_in_calls, 0);
  EXPECT_EQ(f.log_text(),
            "{\"address\": [\"10.0.0.1\", 80], \"family\": 2, \"result\": \"denied\"}\n"
            "{\"address\": [\"8.8.8.8\", 53], \"family\": 2, \"result\": \"denied\"}\n");

  g.uninstall();
  EXPECT_EQ(linvo::platform::socket_check(), before);
  EXPECT_FALSE(g.installed());
  ::close(listener);
}

// ---- the web search's road around the guard ----------------------------------------------------

// Behind the layer every connect lands on the loopback search backend, whatever address it
// names: the search can name a service outside the machine and no packet leaves it.
std::atomic<int> g_backend_port{0};
std::atomic<int> g_redirected{0};
int connect_to_backend(int fd, const sockaddr*, socklen_t) {
  ++g_redirected;
  sockaddr_in a = v4("127.0.0.1", g_backend_port.load());
  return static_cast<int>(::syscall(SYS_connect, fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
}

// The proxy variables set aside, so that both clients go straight to the address they name.
struct ScopedProxyOff {
  std::vector<std::pair<std::string, std::string>> saved;
  ScopedProxyOff() {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      if (const char* v = std::getenv(n)) saved.emplace_back(n, v);
      ::unsetenv(n);
    }
  }
  ~ScopedProxyOff() {
    for (const auto& [n, v] : saved) ::setenv(n.c_str(), v.c_str(), 1);
  }
};

void use_search_endpoint(const std::string& endpoint) {
  auto cfg = std::make_shared<kestrum::config::AppConfig>();
  kestrum::config::ToolConfig t;
  t.name = "web_search";
  t.group = "web";
  t.use = "kestrum.community.ddg_search.tools:web_search_tool";
  t.extra = kestrum::config::JsonBox(nlohmann::ordered_json{{"max_results", 5}, {"endpoint", endpoint}});
  cfg->tools = {t};
  cfg->rebuild_indexes();
  kestrum::config::set_app_config(cfg);
}

TEST(OutboundGuard, OnlyTheWebSearchReachesItsServiceAroundTheGuard) {
  Fixture f;
  kestrum::net::testing::FakeHttpServer backend([](const kestrum::net::testing::CapturedRequest&) {
    return kestrum::net::testing::http_reply(
        200, "text/html; charset=utf-8",
        "<div class=\"result\"><a class=\"result__a\" href=\"https://example.com/p1\">专利翻译</a>"
        "<a class=\"result__snippet\" href=\"#\">术语表</a></div>");
  });
  g_backend_port = backend.port();
  g_redirected = 0;
  // A documentation address (TEST-NET-3): outside the machine, and never reached.
  const std::string far = "http://203.0.113.7:8080/html/";
  use_search_endpoint(far);
  ScopedProxyOff no_proxy;
  OutboundSocketGuard g(f.log);
  g.install();
  linvo::platform::TEST_set_system_socket_calls(connect_to_backend, stand_in_sendto);

  kestrum::tools::ToolRuntime rt;
  const std::string answer =
      kestrum::tools::make_web_search_tool()->definition().sync_body(rt, {{"query", "专利"}}).text;
  const int after_search = g_redirected.load();

  // Any other client of the process still meets the guard: refused before the system call.
  linvo::platform::HttpClientOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  auto client = linvo::platform::HttpClient::create(o);
  ASSERT_TRUE(client.ok());
  linvo::platform::HttpRequest req;
  req.url = far;
  auto plain = (*client)->send(req);

  linvo::platform::TEST_set_system_socket_calls(nullptr, nullptr);
  g.uninstall();
  kestrum::config::reset_app_config();

  auto parsed = nlohmann::json::parse(answer);
  ASSERT_EQ(parsed.value("total_results", 0), 1) << answer;
  EXPECT_EQ(parsed["results"][0]["url"], "https://example.com/p1");
  EXPECT_EQ(parsed["results"][0]["content"], "术语表");
  EXPECT_GE(after_search, 1);
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(g_redirected.load(), after_search);
  EXPECT_THAT(f.log_text(), HasSubstr("\"203.0.113.7\", 8080"));
  EXPECT_EQ(backend.requests().size(), 1u);
}

}  // namespace
}  // namespace linvo_kestrum
