/*
 * Runs skill content scans against scripted model replies and checks the decision, the reason and
 * the prompt text. Each scan is a coroutine spawned on its own io_context and driven to its end in
 * the calling thread, so the tests need no network. One test feeds in replies that are clean,
 * wrapped, malformed or failed; the other captures the messages handed to the model and compares
 * their wording.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/skillinstall/screening.hpp"

namespace kestrum::skillinstall {
namespace {

using linvo::base::Error;
using linvo::base::Result;

// io.run() returns once the coroutine has finished, so get() finds the result ready and rethrows
// whatever the scan threw. Calling get() first would hang, because nothing else drives this
// context.
ContentScanResult run(ModerationCall model, bool executable = false, std::vector<skillscan::SecurityFinding> findings = {}) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, scan_skill_content("body", executable, "demo/SKILL.md", std::move(findings), std::move(model)),
                                   boost::asio::use_future);
  io.run();
  return fut.get();
}

// The lambda copies the pointer, not the object, so `seen` must outlive the scan.
ModerationCall replying(std::string text, nlohmann::json* seen = nullptr) {
  return [text, seen](nlohmann::json messages) -> boost::asio::awaitable<Result<std::string>> {
    if (seen) *seen = messages;
    co_return text;
  };
}

TEST(SkillScreening, RepliesAreReadOrFailClosed) {
  struct Case {
    std::string name, reply, decision, reason;
  };
  // In "brace in string", stopping at the first closing brace would cut the reason short after "a
  // ".
  const std::vector<Case> cases = {
      {"fenced warn", "```json\n{\"decision\": \"WARN\", \"reason\": \"external API\"}\n```", "warn", "external API"},
      {"prose around", "Sure. {\"decision\": \"allow\"} Thanks.", "allow", "No reason provided."},
      {"brace in string", "x {\"reason\": \"a } b\", \"decision\": \"block\"} y", "block", "a } b"},
      {"unknown decision", "{\"decision\": \"maybe\"}", "block", "Security scan produced unparseable output; manual review required."},
      {"a list", "[{\"decision\": \"allow\"}]", "block", "Security scan produced unparseable output; manual review required."},
      {"unclosed", "{\"decision\": \"allow\"", "block", "Security scan produced unparseable output; manual review required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(replying(c.reply));
    EXPECT_EQ(r.decision, c.decision);
    EXPECT_EQ(r.reason, c.reason);
  }
  // A failed model call must block too, with a reason that depends on the executable flag.
  auto failing = [](nlohmann::json) -> boost::asio::awaitable<Result<std::string>> { co_return Error("boom"); };
  EXPECT_EQ(run(failing, true).reason, "Security scan unavailable for executable content; manual review required.");
  EXPECT_EQ(run(failing, false).reason, "Security scan unavailable for skill content; manual review required.");
  EXPECT_EQ(run(failing, false).decision, "block");
}

TEST(SkillScreening, TheModelSeesTheFindingsAsContext) {
  nlohmann::json seen;
  auto f = skillscan::make_finding("shell-env-dump", "scripts/run.sh", 1, std::string());
  run(replying("{\"decision\":\"allow\"}", &seen), true, {f});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["role"], "system");
  EXPECT_EQ(seen[1]["content"],
            "Location: demo/SKILL.md\nExecutable: true\nDeterministic SkillScan findings:\n"
            "- shell-env-dump (MEDIUM): Shell script dumps the environment. at scripts/run.sh:1. Evidence: <none>. "
            "Remediation: Avoid bulk environment dumps in skills.\n\nReview this content:\n-----\nbody\n-----");
  // This call overwrites `seen`, so the check below reads the prompt built without findings.
  run(replying("{\"decision\":\"allow\"}", &seen));
  EXPECT_THAT(seen[1]["content"].get<std::string>(), ::testing::HasSubstr("findings:\nNone.\n"));
}

}  // namespace
}  // namespace kestrum::skillinstall
