// The supervisor protocol's lines byte for byte, the hand-off and grant tables, and the
// checks of an inherited socket.
#include "sidecar/linvo_kestrum/supervisor_protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace linvo_kestrum {
namespace {

using kestrum::config::MapEnvironment;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class StringReader final : public LineReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  linvo::base::Result<std::string> read_line(std::size_t max) override {
    reads++;
    std::size_t n = std::min(max, s_.size());
    auto nl = s_.find('\n');
    // The newline is kept in the result, but only if it fits in max. With max 4, "ab\ncd" gives
    // "ab\n" and leaves "cd"; with max 2 it gives "ab" with no newline, which is how an over-long
    // line looks to the caller.
    if (nl != std::string::npos && nl + 1 <= n) n = nl + 1;
    std::string out = s_.substr(0, n);
    s_.erase(0, n);
    return out;
  }
  std::string s_;
  // Counts calls, including those that return nothing, so a test can prove that input was left
  // alone.
  int reads = 0;
};

// Baseline for the tests below. The nonce equals the default in handoff_line() and grant(), so
// messages match unless a test passes another one. Tests of the fd channel override
// supervisor_channel.
EmbeddedRuntimeSettings protocol_settings() {
  EmbeddedRuntimeSettings s;
  s.boot_nonce = "n0nce";
  s.kestrum_digest = "sha256:" + std::string(64, 'a');
  s.driver_version = "drv 1";
  s.internal_token = "tok";
  s.host = "127.0.0.1";
  s.supervisor_channel = "stdio";
  return s;
}

// Compares whole lines, so key order, the blank after each colon and comma, and the line end all
// count. The platform family picks the ending: "\n" for posix, "\r\n" for nt.
TEST(ProtocolLines, GoldenBytes) {
  auto s = protocol_settings();
  s.boot_nonce = "n\xc3\xa9";  // non-ASCII is written as an escape
  EXPECT_EQ(build_ready_line(s, 42, PlatformFamily::posix),
            "{\"boot_nonce\": \"n\\u00e9\", \"driver_version\": \"drv 1\", \"event\": \"linvo_sidecar_ready\", "
            "\"kestrum_digest\": \"sha256:" + std::string(64, 'a') + "\", \"pid\": 42}\n");
  EXPECT_EQ(build_shutdown_ack_line(s, 42, PlatformFamily::nt),
            "{\"boot_nonce\": \"n\\u00e9\", \"driver_version\": \"drv 1\", \"event\": \"linvo_sidecar_shutdown_ack\", "
            "\"kestrum_digest\": \"sha256:" + std::string(64, 'a') + "\", \"pid\": 42}\r\n");
  EXPECT_EQ(build_failure_line("StateError: busy \xf0\x9f\x98\x80", PlatformFamily::posix),
            "{\"error\": \"StateError: busy \\ud83d\\ude00\", \"event\": \"linvo_sidecar_failed\"}\n");
  auto req = build_supervisor_socket_request(protocol_settings(), 7, PlatformFamily::nt);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(*req, "{\"boot_nonce\": \"n0nce\", \"event\": \"linvo_sidecar_socket_request\", \"pid\": 7, "
                  "\"protocol_version\": 1}\r\n");
  // Asking for a socket belongs to the stdio channel only; with "fd" the builder returns an error
  // instead of a line.
  auto fd_settings = protocol_settings();
  fd_settings.supervisor_channel = "fd";
  auto refused = build_supervisor_socket_request(fd_settings, 7, PlatformFamily::posix);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "StateError: socket request requires stdio supervisor handoff");
}

// `secrets` is pasted in as raw JSON, so a case can pass a list or a number where an object or
// string belongs. No line end is added; callers append their own.
std::string handoff_line(const std::string& secrets, const std::string& nonce = "n0nce") {
  return "{\"event\": \"linvo_sidecar_secret_handoff\", \"protocol_version\": 1, \"boot_nonce\": \"" + nonce +
         "\", \"secrets\": " + secrets + "}";
}

// A line padded with blanks inside the object to exactly `size` bytes, CR LF included.
std::string padded(const std::string& secrets, std::size_t size) {
  std::string l = handoff_line(secrets);
  // The blanks go just before the closing brace, so the JSON stays valid. For a 150-byte line and
  // size 4096 that is 3944 blanks, and 150 + 3944 + 2 for CR LF makes 4096. `size` must be at
  // least the line length plus 2, or the unsigned subtraction wraps.
  l.insert(l.size() - 1, std::string(size - l.size() - 2, ' '));
  return l + "\r\n";
}

TEST(SecretHandoff, StdioTable) {
  const std::string bad = "InvalidValueError: invalid supervisor secret handoff: ";
  struct Case {
    // An empty `error` marks a case that must succeed; only then is `names` compared. The names
    // are expected in a fixed order that does not follow the line, as "all three" shows.
    std::string name, input, error;
    std::vector<std::string> names;
  } cases[] = {
      {"exactly 4096 bytes", padded("{\"KESTRUM_INTERNAL_AUTH_TOKEN\": \"t\"}", 4096), "",
       {"KESTRUM_INTERNAL_AUTH_TOKEN"}},
      {"4097 bytes", padded("{\"KESTRUM_INTERNAL_AUTH_TOKEN\": \"t\"}", 4097), bad + "line length is outside the protocol limit", {}},
      {"empty input", "", bad + "line length is outside the protocol limit", {}},
      {"fourth name", handoff_line("{\"KESTRUM_INTERNAL_AUTH_TOKEN\": \"t\", \"OTHER\": \"x\"}") + "\n",
       "InvalidValueError: secret handoff carries unexpected variable 'OTHER'", {}},
      {"no secrets", handoff_line("{}") + "\n", "", {}},
      {"all three", handoff_line("{\"LINVO_MODEL_CONNECTOR_TOKEN\": \"a\", \"LINVO_MCP_TOKEN\": \"b\", \"KESTRUM_INTERNAL_AUTH_TOKEN\": \"c\"}") + "\n",
       "", {"KESTRUM_INTERNAL_AUTH_TOKEN", "LINVO_MCP_TOKEN", "LINVO_MODEL_CONNECTOR_TOKEN"}},
      {"blank value", handoff_line("{\"LINVO_MCP_TOKEN\": \"  \"}") + "\n",
       "InvalidValueError: secret handoff value for LINVO_MCP_TOKEN must be a non-empty string", {}},
      {"number value", handoff_line("{\"LINVO_MCP_TOKEN\": 5}") + "\n",
       "InvalidValueError: secret handoff value for LINVO_MCP_TOKEN must be a non-empty string", {}},
      {"secrets not an object", handoff_line("[]") + "\n", "InvalidValueError: secret handoff payload must be a JSON object", {}},
      {"other nonce", handoff_line("{}", "other") + "\n", bad + "boot nonce does not match", {}},
      {"wrong event", "{\"event\": \"x\", \"protocol_version\": 1}\n", bad + "event is not a secret handoff", {}},
      {"version 2", "{\"event\": \"linvo_sidecar_secret_handoff\", \"protocol_version\": 2}\n", bad + "protocol version is unsupported", {}},
      {"version true", "{\"event\": \"linvo_sidecar_secret_handoff\", \"protocol_version\": true}\n", bad + "protocol version is unsupported", {}},
      {"array", "[1]\n", bad + "payload is not an object", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks around the nonce are deliberate: lines carrying plain "n0nce" must still match,
    // so the variable is trimmed before the comparison.
    MapEnvironment env({{"LINVO_SECRET_HANDOFF_STDIO", "1"}, {"LINVO_BOOT_NONCE", " n0nce "}});
    // A second line follows the hand-off to show that reading stops at the first newline. The
    // empty case gets none, since it has to look like input that has ended.
    StringReader in(c.input.empty() ? "" : c.input + "GRANT\n");
    auto r = consume_secret_handoff(env, PlatformFamily::nt, in);
    // Checked ahead of the error branch because the announcing variable must be gone after a
    // refused hand-off as well as after a good one.
    EXPECT_FALSE(env.get("LINVO_SECRET_HANDOFF_STDIO").has_value());
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.names);
    EXPECT_EQ(in.s_, "GRANT\n");  // the next line is left for the grant
  }
}

TEST(SecretHandoff, ValuesKeepTheirBlanksAndAnnouncementsAreChecked) {
  MapEnvironment env({{"LINVO_SECRET_HANDOFF_STDIO", "1"}, {"LINVO_BOOT_NONCE", "n0nce"}});
  StringReader in(handoff_line("{\"LINVO_MCP_TOKEN\": \" spaced \"}") + "\n");
  ASSERT_TRUE(consume_secret_handoff(env, PlatformFamily::nt, in).ok());
  EXPECT_EQ(env.get("LINVO_MCP_TOKEN"), " spaced ");

  // Each case announces the hand-off in a way that does not fit: both variables at once, a value
  // other than "1", stdio on posix, or a descriptor that is not a number.
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    PlatformFamily platform;
    std::string error;
  } cases[] = {
      {{{"LINVO_SECRET_HANDOFF_STDIO", "1"}, {"LINVO_SECRET_HANDOFF_FD", "3"}}, PlatformFamily::nt,
       "InvalidValueError: LINVO_SECRET_HANDOFF_FD must be unset for stdio handoff"},
      {{{"LINVO_SECRET_HANDOFF_STDIO", "yes"}}, PlatformFamily::nt, "InvalidValueError: LINVO_SECRET_HANDOFF_STDIO must be exactly 1"},
      {{{"LINVO_SECRET_HANDOFF_STDIO", "1"}}, PlatformFamily::posix,
       "InvalidValueError: LINVO_SECRET_HANDOFF_STDIO must be unset for fd handoff"},
      {{{"LINVO_SECRET_HANDOFF_FD", "x"}}, PlatformFamily::posix,
       "InvalidValueError: LINVO_SECRET_HANDOFF_FD must be an inherited file descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    MapEnvironment e(c.vars);
    StringReader r("never read\n");
    auto out = consume_secret_handoff(e, c.platform, r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), c.error);
    EXPECT_EQ(r.reads, 0);  // refused before standard input is touched
  }
  // With neither variable set there is no hand-off to take, which counts as success with no names
  // rather than as an error.
  MapEnvironment none;
  StringReader r("");
  auto out = consume_secret_handoff(none, PlatformFamily::posix, r);
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(*out, IsEmpty());
}

TEST(SecretHandoff, FdChannelReadsTheWholePipeAndClosesIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // On the pipe the payload is the bare secrets object, without event, version or nonce. Its
  // 9000-byte value is well past the 4096 bytes accepted on stdio, so that limit must not be
  // applied here.
  const std::string payload = "{\"KESTRUM_INTERNAL_AUTH_TOKEN\": \"" + std::string(9000, 'k') + "\"}";
  // Writing from a second thread keeps the test from blocking should the pipe hold less than the
  // payload. The writer then closes its end, without which a reader waiting for end of file would
  // never finish.
  std::thread writer([&] {
    (void)::write(p[1], payload.data(), payload.size());
    ::close(p[1]);
  });
  MapEnvironment env({{"LINVO_SECRET_HANDOFF_FD", std::to_string(p[0])}});
  StringReader in("");
  auto r = consume_secret_handoff(env, PlatformFamily::posix, in);
  // Join before the first ASSERT: a failing one returns from the test, and destroying a thread
  // that is still joinable ends the process. The thread also uses p and payload by reference.
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(*r, ElementsAre("KESTRUM_INTERNAL_AUTH_TOKEN"));
  EXPECT_EQ(env.get("KESTRUM_INTERNAL_AUTH_TOKEN")->size(), 9000u);
  EXPECT_FALSE(env.get("LINVO_SECRET_HANDOFF_FD").has_value());
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed: the hand-off window is over

  // An array, not a pointer to a literal, because mkstemp writes the chosen name into it. The
  // descriptor stays usable after the unlink, so the refusal is about it being a regular file.
  char tmpl[] = "/tmp/handoffXXXXXX";
  int file = ::mkstemp(tmpl);
  ::unlink(tmpl);
  MapEnvironment env2({{"LINVO_SECRET_HANDOFF_FD", std::to_string(file)}});
  auto refused = consume_secret_handoff(env2, PlatformFamily::posix, in);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "InvalidValueError: secret handoff must arrive on an anonymous pipe");
  // A refused descriptor is closed too, just like one that was read successfully.
  EXPECT_EQ(::fcntl(file, F_GETFD), -1);
}

// `b64` is raw JSON and must bring its own quotes, which lets a case pass the number 7 instead of
// a string.
std::string grant(const std::string& b64, const std::string& nonce = "n0nce") {
  return "{\"event\": \"linvo_sidecar_socket_grant\", \"protocol_version\": 1, \"boot_nonce\": \"" + nonce +
         "\", \"shared_socket_b64\": " + b64 + "}\n";
}

TEST(SocketGrant, Table) {
  const std::string bad = "InvalidValueError: invalid supervisor socket grant: ";
  const std::string rec = "\"" + linvo::base::base64_encode("record") + "\"";
  struct Case {
    // `error` has three forms: empty expects the decoded record, "?" expects only the common
    // prefix because the rest of the message is not pinned down, and other text must match in
    // full.
    std::string name, line, error;
  } cases[] = {
      {"valid", grant(rec), ""},
      {"other nonce", grant(rec, "old"), bad + "boot nonce does not match"},
      {"line break inside", grant("\"cmVj\\nb3Jk\""), "?"},
      {"missing", "{\"event\": \"linvo_sidecar_socket_grant\", \"protocol_version\": 1, \"boot_nonce\": \"n0nce\"}",
       bad + "shared socket is missing"},
      {"not text", grant("7"), bad + "shared socket is missing"},
      {"empty record", grant("\"\""), bad + "shared socket is empty"},
      {"too long", std::string(65537, ' '), bad + "line length is outside the protocol limit"},
      {"other event", "{\"event\": \"linvo_sidecar_secret_handoff\"}", bad + "event is not a socket grant"},
      {"not utf-8", "{\"event\": \"\xff\"}", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_supervisor_socket_grant(c.line, protocol_settings());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, "record");
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error == "?") {
        EXPECT_THAT(r.error(), ::testing::StartsWith(bad));
      } else {
        EXPECT_EQ(r.error(), c.error);
      }
    }
  }
}

TEST(SocketGrant, StdioChannelAsksThenCannotRebuildHere) {
  // Static so that the lambda below can assign to it without a capture. It outlives one run of the
  // test, hence the clear() when tests are repeated in the same process.
  static std::string written;
  written.clear();
  // The grant is valid, so the expected failure comes from the rebuilding step and not from
  // parsing.
  StringReader in(grant("\"" + linvo::base::base64_encode("record") + "\""));
  auto r = acquire_supervisor_socket(protocol_settings(), PlatformFamily::nt, in, [](std::string_view l) { written = l; });
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("StateError: rebuilding a shared socket"));
  // The request has gone out even though the call as a whole fails.
  EXPECT_THAT(written, ::testing::HasSubstr("\"event\": \"linvo_sidecar_socket_request\""));
}

// Returns a listening TCP socket, or -1 when the address cannot be bound. The port stays zero from
// the initialiser, so the system picks a free one and tests do not collide.
int bound_socket(int family, const char* addr) {
  int fd = ::socket(family, SOCK_STREAM, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, addr, &a.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  ::listen(fd, 1);
  return fd;
}

TEST(SupervisorSocket, OnlyLoopbackIpv4IsTakenOverOthersAreClosed) {
  int good = bound_socket(AF_INET, "127.0.0.1");
  ASSERT_GE(good, 0);
  auto s = protocol_settings();
  s.supervisor_channel = "fd";
  s.listen_fd = good;
  // For the fd channel both descriptors have to be set; the end of this test removes this one to
  // show the refusal.
  s.supervisor_lifeline_fd = 0;
  StringReader in("");
  auto taken = acquire_supervisor_socket(s, PlatformFamily::posix, in);
  ASSERT_TRUE(taken.ok()) << taken.error();
  EXPECT_NE(taken->listen_fd, good);  // a duplicate, close-on-exec
  EXPECT_EQ(::fcntl(taken->listen_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(taken->listen_fd);
  ::close(good);

  for (auto [family, addr] : {std::pair{AF_INET, "127.0.0.2"}, std::pair{AF_INET6, "::1"}}) {
    SCOPED_TRACE(addr);
    int fd = bound_socket(family, addr);
    if (fd < 0) continue;  // no such address here
    auto r = validate_supervisor_socket(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "InvalidValueError: supervisor socket must be a listening IPv4 127.0.0.1 socket");
    // Validation takes charge of the descriptor on failure and closes it, so a caller must not use
    // or close it again.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  }
  // listen_fd still holds a number here, so the missing lifeline alone makes the channel
  // incomplete.
  s.supervisor_lifeline_fd.reset();
  auto incomplete = acquire_supervisor_socket(s, PlatformFamily::posix, in);
  ASSERT_FALSE(incomplete.ok());
  EXPECT_EQ(incomplete.error(), "StateError: fd supervisor channel is incomplete");
}

}  // namespace
}  // namespace linvo_kestrum
