// The sidecar client: which origins it accepts, how it names itself, how it checks the sidecar's
// identity on a reply and words a refusal, and its name-based ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop/src/agent/driver/client.hpp"
#include "desktop/tests/agent_driver_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::driver::DriverSettings;
using agent::driver::create;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fields are filled by position: base URL, token, boot nonce, version, digest.
DriverSettings settings(std::string url) { return {std::move(url), "tok", "nonce", "1.0.0", kDigest}; }

TEST(AgentDriverClient, BaseUrlRules) {
  struct Case {
    const char* url;
    const char* error;  // empty: accepted
    const char* normalised;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123/", "", "http://127.0.0.1:8123/"},
      {"http://127.0.0.1:8123", "", "http://127.0.0.1:8123/"},
      {"HTTP://127.9.8.7:1", "", "http://127.9.8.7:1/"},
      {"http://localhost:8123/", "DRIVER_BASE_URL_MUST_USE_IP_LOOPBACK", ""},
      {"http://sidecar.example:8123/", "DRIVER_BASE_URL_MUST_USE_IP_LOOPBACK", ""},
      {"http://[::1]:8123/", "DRIVER_BASE_URL_MUST_USE_IP_LOOPBACK", ""},
      {"https://localhost:8123/", "DRIVER_BASE_URL_MUST_USE_IP_LOOPBACK", ""},
      {"http://10.0.0.1:8123/", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://8.8.8.8:8123/", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"https://127.0.0.1:8123/", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://127.0.0.1/", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://127.0.0.1:80/", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://127.0.0.1:8123/api", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://127.0.0.1:8123/?", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://127.0.0.1:8123/#", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://127.0.0.1:8123/?a=1", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://user@127.0.0.1:8123/", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"http://user:pw@127.0.0.1:8123/", "DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN", ""},
      {"not a url", "DRIVER_BASE_URL_INVALID:", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto d = create(settings(c.url));
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(d.ok()) << d.error();
      EXPECT_EQ((*d)->base_url(), c.normalised);
    } else {
      ASSERT_FALSE(d.ok());
      // An expected text ending in a colon is only a prefix, because the message goes on with
      // detail; the others must match exactly. back() needs a non-empty string, which the branch
      // above ensures.
      if (std::string(c.error).back() == ':')
        EXPECT_THAT(d.error(), StartsWith(c.error));
      else
        EXPECT_EQ(d.error(), c.error);
    }
  }
}

// Most rows leave several fields bad at once, so the error returned reveals which check runs
// first: URL, token, nonce, version, then digest.
TEST(AgentDriverClient, LaunchTextsAreCheckedInOrder) {
  struct Case {
    DriverSettings s;
    const char* error;
  };
  const std::string url = "http://127.0.0.1:9/";
  // The second row gets past the token check with blanks and fails on the nonce, so only an empty
  // token is refused. U+3000, the ideographic space, counts as blank too. The digest rows fail on
  // upper-case hex, on 63 digits instead of 64, and on another algorithm prefix.
  const Case cases[] = {
      {{url, "", "", "", ""}, "DRIVER_INTERNAL_TOKEN_EMPTY"},
      {{url, "   ", "   ", "", ""}, "DRIVER_BOOT_NONCE_EMPTY"},
      {{url, "t", "\u3000\n", "", ""}, "DRIVER_BOOT_NONCE_EMPTY"},
      {{url, "t", "n", " ", ""}, "DRIVER_VERSION_EMPTY"},
      {{url, "t", "n", "1", "sha256:" + std::string(64, 'A')}, "DRIVER_DIGEST_INVALID"},
      {{url, "t", "n", "1", "sha256:" + std::string(63, 'a')}, "DRIVER_DIGEST_INVALID"},
      {{url, "t", "n", "1", "sha512:" + std::string(64, 'a')}, "DRIVER_DIGEST_INVALID"},
      {{"http://localhost:9/", "", "", "", ""}, "DRIVER_BASE_URL_MUST_USE_IP_LOOPBACK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto d = create(c.s);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), c.error);
  }
  // A token of blanks is taken as given; nonce and version are kept untrimmed.
  auto d = create({url, "   ", " n ", " 1 ", kDigest});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ((*d)->boot_nonce(), " n ");
  // The kind is not among the settings given to create(), while version and digest come back
  // exactly as passed in.
  auto id = agent::driver::identity(**d);
  EXPECT_EQ(id.kind, "kestrum2");
  EXPECT_EQ(id.version, " 1 ");
  EXPECT_EQ(id.digest, kDigest);
}

// The base URL ends with a slash and the path begins with one, so plain concatenation would give
// "8123//api/threads".
TEST(AgentDriverClient, RequestJoinsOriginAndPathWithOneSlash) {
  auto d = create(settings("http://127.0.0.1:8123/"));
  ASSERT_TRUE(d.ok());
  auto r = agent::driver::build_request(**d, "POST", "/api/threads");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:8123/api/threads");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].name, "X-Kestrum-Internal-Token");
  EXPECT_EQ(r.headers[0].value, "tok");
}

TEST(AgentDriverClient, IdentityHeadersAreComparedByteForByte) {
  auto d = create(settings("http://127.0.0.1:8123/"));
  ASSERT_TRUE(d.ok());
  using H = std::vector<platform::HttpHeader>;
  // The first name is in mixed case and the others in lower case, which shows that header names
  // match regardless of case although values do not.
  const H good = {{"X-Linvo-Boot-Nonce", "nonce"}, {"x-linvo-driver-version", "1.0.0"}, {"x-linvo-kestrum-digest", kDigest}};
  struct Case {
    const char* name;
    H headers;
    int status;
    const char* error;
  };
  // Copies the good set and replaces one value by index: 0 is the nonce, 1 the version, 2 the
  // digest.
  auto with = [&](std::size_t i, std::string value) {
    H h = good;
    h[i].value = std::move(value);
    return h;
  };
  // The same conflicting nonce is appended here and inserted in front below, so the pair shows
  // that only the first occurrence decides.
  H twice = good;
  twice.push_back({"x-linvo-boot-nonce", "other"});
  H twice_wrong_first = good;
  twice_wrong_first.insert(twice_wrong_first.begin(), {"x-linvo-boot-nonce", "other"});
  // Errors read code, header name, HTTP status. The status itself is not judged, so a 404 with the
  // right identity passes. With no headers at all the nonce is the one reported, as it is checked
  // first.
  const Case cases[] = {
      {"all right", good, 200, ""},
      {"404 with identity passes", good, 404, ""},
      {"first of two counts", twice, 200, ""},
      {"first of two counts (wrong)", twice_wrong_first, 200, "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:200"},
      {"trailing blank", with(0, "nonce "), 200, "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:200"},
      {"case differs", with(0, "NONCE"), 200, "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:200"},
      {"byte above 0x7e", with(1, "1.0.0\xc3\xa9"), 200, "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-driver-version:200"},
      {"wrong version", with(1, "1.0.1"), 200, "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-driver-version:200"},
      {"no headers on a 500", {}, 500, "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:500"},
      {"digest missing", H(good.begin(), good.begin() + 2), 201,
       "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-kestrum-digest:201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::HttpResponseHead head;
    head.status = c.status;
    head.headers = c.headers;
    auto r = agent::driver::check_identity(**d, head);
    if (std::string(c.error).empty())
      EXPECT_TRUE(r.ok()) << r.error();
    else
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
  }
}

// The limit counts characters, not bytes: each of the 600 characters takes three bytes in UTF-8,
// so keeping 512 of them leaves 512 * 3 = 1536 bytes. A cut at 512 bytes would split a character.
TEST(AgentDriverClient, RefusalDetailKeeps512Characters) {
  std::string chinese;
  for (int i = 0; i < 600; ++i) chinese += "译";
  const std::string d = agent::driver::error_body_detail(chinese, "DRIVER_CREATE_RUN_REJECTED", 409);
  const std::string prefix = "DRIVER_CREATE_RUN_REJECTED:409:";
  ASSERT_THAT(d, StartsWith(prefix));
  EXPECT_EQ(d.size() - prefix.size(), 1536u);
  // The literal is split because a hex escape would otherwise swallow the following "b" as another
  // digit. The invalid byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(agent::driver::error_body_detail("a\xff" "b", "C", 500), "C:500:a\xef\xbf\xbd" "b");
  // An empty body still leaves the trailing colon.
  EXPECT_EQ(agent::driver::error_body_detail("", "C", 502), "C:502:");
}

// The ids depend only on their inputs, so they can be pinned as literals; a change in the
// derivation would map the same session to another thread id. An empty session id still yields an
// id.
TEST(AgentDriverClient, NameBasedIds) {
  EXPECT_EQ(agent::driver::thread_id_for_session("session-1"), "aa45d045-17f7-5f67-94b4-1a034705a05f");
  EXPECT_EQ(agent::driver::thread_id_for_session(""), "9e58d174-4752-5103-a2e2-935e6af579e5");
  EXPECT_EQ(agent::driver::permission_batch_id("attempt-1", "int-1"), "04403949-614f-5ecf-9b6b-b0d1e01967fa");
}

// The driver's requests carry the internal token; a proxy named by the environment would see it,
// so the driver never uses one.
TEST(AgentDriverClient, ReachesTheSidecarPastAProxySetting) {
  // The client is built from the fake's own identity values, since otherwise the reply would fail
  // the identity check.
  FakeSidecar sidecar(test_sidecar_identity());
  const auto id = sidecar.identity();
  auto d = create({sidecar.base_url(), id.internal_token, id.boot_nonce, id.driver_version, id.harness_digest});
  ASSERT_TRUE(d.ok());
  const char* old = std::getenv("http_proxy");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  auto reply = agent::driver::send_request(**d, agent::driver::build_request(**d, "GET", "/health"), "T");
  // The variable belongs to the whole process, so it is restored before the assertions: a failing
  // ASSERT returns at once and would leave the proxy set for later tests.
  if (old)
    ::setenv("http_proxy", saved.c_str(), 1);
  else
    ::unsetenv("http_proxy");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_THAT(reply->body, HasSubstr("ok"));
}

// Covers the two ways an exchange fails. An identity mismatch keeps its own error text and sets
// the optional flag, while a transport failure starts with the label the caller passed.
TEST(AgentDriverClient, ExchangeReportsTransportAndIdentity) {
  FakeSidecar sidecar(test_sidecar_identity());
  const auto id = sidecar.identity();
  auto d = create({sidecar.base_url(), id.internal_token, id.boot_nonce, id.driver_version, id.harness_digest});
  ASSERT_TRUE(d.ok());
  sidecar.set_wrong_identity(true);
  bool identity_failed = false;
  auto r = agent::driver::send_request(**d, agent::driver::build_request(**d, "GET", "/health"), "T",
                                          &identity_failed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:200");
  EXPECT_TRUE(identity_failed);

  // create() succeeds although no server is expected on port 1, so the failure only shows when the
  // request is sent.
  auto closed = create({"http://127.0.0.1:1/", "t", "n", "v", kDigest});
  ASSERT_TRUE(closed.ok());
  auto t = agent::driver::send_request(**closed, agent::driver::build_request(**closed, "GET", "/health"),
                                          "DRIVER_RUN_STATUS_TRANSPORT");
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error(), StartsWith("DRIVER_RUN_STATUS_TRANSPORT:"));
}

}  // namespace
}  // namespace linvo::app::testing
