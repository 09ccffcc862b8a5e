// The start-up environment check: the first failing rule wins, values are never echoed.
#include "sidecar/linvo_kestrum/runtime_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace linvo_kestrum {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// Baseline that passes each rule on POSIX. RefusalTable changes a copy of it row by row, so it has
// to stay fully accepted: a second bad value here could answer first and hide the rule a row is
// meant to reach.
Vars good_posix() {
  // Some values are accepted without being in their plainest form: the token and the lifeline
  // number carry outer blanks, the version has a blank inside, and the docs switch is in capitals.
  // GATEWAY_WORKERS and KESTRUM_AUTH_DISABLED are left out, which is accepted too.
  return {{"KESTRUM_INTERNAL_AUTH_TOKEN", " tok "},
          {"LINVO_BOOT_NONCE", "nonce"},
          {"LINVO_DRIVER_VERSION", "1.2 beta"},
          {"LINVO_KESTRUM_DIGEST", "sha256:" + std::string(64, 'f')},
          {"LINVO_SUPERVISOR_CHANNEL", "fd"},
          {"LINVO_LISTEN_FD", "3"},
          {"LINVO_SUPERVISOR_LIFELINE_FD", " 4 "},
          {"GATEWAY_HOST", "127.0.0.1"},
          {"GATEWAY_ENABLE_DOCS", "FALSE"}};
}

TEST(EmbeddedEnvironment, AcceptedProfile) {
  kestrum::config::MapEnvironment env(good_posix());
  auto s = validate_embedded_environment(env, PlatformFamily::posix);
  // Ends the test on a refusal, so that the lines below never read settings out of a failed
  // result.
  ASSERT_TRUE(s.ok()) << s.error();
  // The outer blanks are trimmed: " tok " comes back as "tok", and below " 4 " becomes the number
  // 4.
  EXPECT_EQ(s->internal_token, "tok");
  EXPECT_EQ(s->supervisor_channel, "fd");
  EXPECT_EQ(s->listen_fd, 3);
  EXPECT_EQ(s->supervisor_lifeline_fd, 4);
  EXPECT_EQ(s->host, "127.0.0.1");
}

// Each row edits the accepted profile and names the one message expected. As the whole text is
// compared, a row also shows which rule answered first: "fd on nt" changes nothing and still has
// both descriptors set, yet the channel rule is the one reported.
TEST(EmbeddedEnvironment, RefusalTable) {
  // 64 digits, the full length of a digest. "no prefix" uses them bare, and "63 hex" drops one
  // with substr(1) to fall just short.
  const std::string hex(64, 'a');
  struct Case {
    std::string name;
    // Only the "-" decides on removal, not the empty value: "workers empty" sets GATEWAY_WORKERS
    // to "" and is refused, while the baseline leaves it unset and passes.
    Vars changes;                 // "" value with name prefixed "-" removes
    PlatformFamily platform;
    // Written without the "InvalidValueError: " prefix, which the comparison below adds.
    std::string message;          // empty: accepted
  } cases[] = {
      {"token", {{"-KESTRUM_INTERNAL_AUTH_TOKEN", ""}}, PlatformFamily::posix, "KESTRUM_INTERNAL_AUTH_TOKEN must be injected by the supervisor"},
      {"blank nonce", {{"LINVO_BOOT_NONCE", "  "}}, PlatformFamily::posix, "LINVO_BOOT_NONCE must be injected by the supervisor"},
      {"128 chars", {{"LINVO_DRIVER_VERSION", std::string(128, 'v')}}, PlatformFamily::posix, ""},
      {"129 chars", {{"LINVO_DRIVER_VERSION", std::string(129, 'v')}}, PlatformFamily::posix, "LINVO_DRIVER_VERSION must be a printable supervisor-injected identifier"},
      {"tab inside", {{"LINVO_DRIVER_VERSION", "a\tb"}}, PlatformFamily::posix, "LINVO_DRIVER_VERSION must be a printable supervisor-injected identifier"},
      {"no-break space", {{"LINVO_DRIVER_VERSION", "a\xc2\xa0" "b"}}, PlatformFamily::posix, "LINVO_DRIVER_VERSION must be a printable supervisor-injected identifier"},
      {"CJK letters", {{"LINVO_DRIVER_VERSION", "\xe7\x81\xb5\xe6\xb2\x83 1"}}, PlatformFamily::posix, ""},
      {"upper hex", {{"LINVO_KESTRUM_DIGEST", "sha256:" + std::string(64, 'A')}}, PlatformFamily::posix, "LINVO_KESTRUM_DIGEST must be a lowercase sha256:<64-hex> digest"},
      {"no prefix", {{"LINVO_KESTRUM_DIGEST", hex}}, PlatformFamily::posix, "LINVO_KESTRUM_DIGEST must be a lowercase sha256:<64-hex> digest"},
      {"63 hex", {{"LINVO_KESTRUM_DIGEST", "sha256:" + hex.substr(1)}}, PlatformFamily::posix, "LINVO_KESTRUM_DIGEST must be a lowercase sha256:<64-hex> digest"},
      {"fd on nt", {}, PlatformFamily::nt, "LINVO_SUPERVISOR_CHANNEL must be exactly stdio on nt"},
      {"stdio on posix", {{"LINVO_SUPERVISOR_CHANNEL", "stdio"}}, PlatformFamily::posix, "LINVO_SUPERVISOR_CHANNEL must be exactly fd on posix"},
      {"stdio with listen fd", {{"LINVO_SUPERVISOR_CHANNEL", "stdio"}, {"-LINVO_SUPERVISOR_LIFELINE_FD", ""}}, PlatformFamily::nt, "LINVO_LISTEN_FD must be unset for stdio handoff"},
      {"stdio clean", {{"LINVO_SUPERVISOR_CHANNEL", "stdio"}, {"-LINVO_LISTEN_FD", ""}, {"-LINVO_SUPERVISOR_LIFELINE_FD", ""}}, PlatformFamily::nt, ""},
      {"negative", {{"LINVO_LISTEN_FD", "-1"}}, PlatformFamily::posix, "LINVO_LISTEN_FD must be non-negative"},
      {"not integer", {{"LINVO_LISTEN_FD", "x"}}, PlatformFamily::posix, "LINVO_LISTEN_FD must be an integer file descriptor"},
      {"no lifeline", {{"-LINVO_SUPERVISOR_LIFELINE_FD", ""}}, PlatformFamily::posix, "LINVO_SUPERVISOR_LIFELINE_FD must be injected by the supervisor"},
      {"host", {{"GATEWAY_HOST", "0.0.0.0"}}, PlatformFamily::posix, "GATEWAY_HOST must be exactly 127.0.0.1"},
      {"docs unset", {{"-GATEWAY_ENABLE_DOCS", ""}}, PlatformFamily::posix, "GATEWAY_ENABLE_DOCS must be false"},
      {"workers 2", {{"GATEWAY_WORKERS", "2"}}, PlatformFamily::posix, "GATEWAY_WORKERS must be 1 for the SQLite sidecar"},
      {"workers empty", {{"GATEWAY_WORKERS", ""}}, PlatformFamily::posix, "GATEWAY_WORKERS must be 1 for the SQLite sidecar"},
      {"workers 1", {{"GATEWAY_WORKERS", "1"}}, PlatformFamily::posix, ""},
      {"auth disabled", {{"KESTRUM_AUTH_DISABLED", "1"}}, PlatformFamily::posix, "KESTRUM_AUTH_DISABLED must be unset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so that no change leaks into the next one.
    Vars v = good_posix();
    for (const auto& [k, val] : c.changes) {
      if (k.front() == '-') {
        v.erase(k.substr(1));
      } else {
        // Adds the variable when the baseline lacks it, as for GATEWAY_WORKERS, and overwrites it
        // otherwise.
        v[k] = val;
      }
    }
    kestrum::config::MapEnvironment env(v);
    auto s = validate_embedded_environment(env, c.platform);
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error();
    } else {
      // An unexpected acceptance leaves the test here, so the later rows do not run; a wrong
      // message only fails its own row.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), "InvalidValueError: " + c.message);
    }
  }
}

}  // namespace
}  // namespace linvo_kestrum
