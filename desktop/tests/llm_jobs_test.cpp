// What the model jobs share before their first call: the engine descriptor, the job registry with
// its cancel flags, and the limit of jobs on local agents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/src/llm/acp_limit.hpp"
#include "desktop/src/llm/engine.hpp"
#include "desktop/src/llm/job_registry.hpp"

namespace linvo::app {
namespace {

using json = nlohmann::json;

TEST(EngineDescriptor, ReadsTheThreeKindsAndRefusesWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::optional<llm::Engine> want;
    std::string error;  // exact message read from a value
  };
  const std::vector<Case> cases = {
      {R"({"kind":"api"})", llm::Engine{llm::Engine::Api{}}, ""},
      {R"({"provider":"deepseek","kind":"api","maxTokens":8000})", llm::Engine{llm::Engine::Api{"deepseek", std::nullopt, 8000}}, ""},
      {R"({"kind":"api","maxTokens":null,"model":null})", llm::Engine{llm::Engine::Api{}}, ""},
      {R"({"kind":"acp","command":"agent","args":[]})", llm::Engine{llm::Engine::Acp{"agent", {}, std::nullopt, true}}, ""},
      {R"({"kind":"acp","command":"a","args":["-x"],"timeoutSecs":18446744073709551615,"shareSession":false})",
       llm::Engine{llm::Engine::Acp{"a", {"-x"}, 18446744073709551615ull, false}}, ""},
      {R"({"kind":"cloud","command":"x","model":"m"})", llm::Engine{llm::Engine::Cloud{std::nullopt, "m"}}, ""},
      {R"({"provider":"x"})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"API"})", std::nullopt, "unknown variant `API`, expected one of `api`, `acp`, `cloud`"},
      {R"({"kind":"acp","command":"x"})", std::nullopt, "missing field `args`"},
      {R"({"kind":"acp","args":[]})", std::nullopt, "missing field `command`"},
      {R"({"kind":"acp","command":"x","args":[],"shareSession":null})", std::nullopt,
       "invalid type: null, expected a boolean"},
      {R"({"kind":"acp","command":null,"args":[]})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"kind":"acp","command":"x","args":[1]})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"kind":"api","maxTokens":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"api","maxTokens":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"api","maxTokens":-1})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"acp","command":"x","args":[],"timeoutSecs":"5"})", std::nullopt,
       "invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = llm::engine_from_value(json::parse(c.text));
    ASSERT_EQ(e.ok(), c.want.has_value()) << (e.ok() ? "" : e.error());
    if (c.want) {
      EXPECT_EQ(*e, *c.want);
      EXPECT_EQ(*llm::engine_from_value(llm::engine_to_value(*e)), *c.want);  // the checked form reads back
      EXPECT_EQ(*llm::engine_from_json(c.text), *c.want);
    } else {
      EXPECT_EQ(e.error(), c.error);
      auto t = llm::engine_from_json(c.text);
      ASSERT_FALSE(t.ok());
      EXPECT_THAT(t.error(), ::testing::StartsWith(c.error + " at line 1 column "));
    }
  }
  // A member given twice is only visible in text.
  EXPECT_THAT(llm::engine_from_json(R"({"kind":"api","model":"a","model":"b"})").error(),
              ::testing::StartsWith("duplicate field `model`"));
}

TEST(JobRegistry, CancelReachesTheLatestJobOfAnIdOnly) {
  auto reg = std::make_shared<llm::JobRegistry>();
  llm::cancel_job(*reg, "never");  // unknown ids change nothing
  EXPECT_EQ(reg->size(), 0u);
  {
    llm::JobRegistration first(reg, "job");
    EXPECT_FALSE(first.cancelled());
    llm::cancel_job(*reg, "job");
    llm::cancel_job(*reg, "job");  // twice is once
    EXPECT_TRUE(first.cancelled());
    EXPECT_FALSE(reg->contains("JOB"));  // ids are case-sensitive
  }
  EXPECT_FALSE(reg->contains("job"));  // the guard removed it
  llm::cancel_job(*reg, "job");             // the ended job is not reached

  auto earlier = std::make_unique<llm::JobRegistration>(reg, "dup");
  auto later = std::make_unique<llm::JobRegistration>(reg, "dup");
  llm::cancel_job(*reg, "dup");
  EXPECT_FALSE(earlier->cancelled());
  EXPECT_TRUE(later->cancelled());
  later.reset();
  EXPECT_FALSE(reg->contains("dup"));  // the later job held the entry
  // The earlier job ending leaves a later one cancellable.
  auto third = std::make_unique<llm::JobRegistration>(reg, "again");
  auto fourth = std::make_unique<llm::JobRegistration>(reg, "again");
  third.reset();
  EXPECT_TRUE(reg->contains("again"));
  llm::cancel_job(*reg, "again");
  EXPECT_TRUE(fourth->cancelled());
  fourth.reset();
  EXPECT_FALSE(reg->contains("again"));
  earlier.reset();  // removes nothing: the id now names no job of its own
  EXPECT_EQ(reg->size(), 0u);
}

// The exit's cancel reaches every running job, also one whose id a later job took over, and its
// wait ends when the last of them has ended. A job begun after it is not cancelled by it.
TEST(JobRegistry, CancelAllReachesEveryRunningJobAndTheWaitEndsWithTheLast) {
  using Clock = std::chrono::steady_clock;
  auto reg = std::make_shared<llm::JobRegistry>();
  EXPECT_TRUE(reg->wait_all_ended(Clock::now()));  // none runs
  auto earlier = std::make_unique<llm::JobRegistration>(reg, "dup");
  auto later = std::make_unique<llm::JobRegistration>(reg, "dup");
  auto other = std::make_unique<llm::JobRegistration>(reg, "other");
  reg->cancel_all();
  EXPECT_TRUE(earlier->cancelled());
  EXPECT_TRUE(later->cancelled());
  EXPECT_TRUE(other->cancelled());
  EXPECT_FALSE(reg->wait_all_ended(Clock::now()));
  later.reset();
  other.reset();
  EXPECT_FALSE(reg->wait_all_ended(Clock::now())) << "the earlier job of the id still runs";
  std::thread ends([&] { earlier.reset(); });
  EXPECT_TRUE(reg->wait_all_ended(Clock::now() + std::chrono::minutes(1)));
  ends.join();
  llm::JobRegistration fresh(reg, "dup");
  EXPECT_FALSE(fresh.cancelled());
}

TEST(AcpLimit, SevenJobsAgainstSixPermitsAreServedInArrivalOrder) {
  llm::AcpLimit limit;
  std::vector<int> started;
  std::vector<shell::OwnedPermit> held(7);
  for (int job = 0; job < 7; ++job)
    limit.acquire([&, job](shell::OwnedPermit p) {
      started.push_back(job);
      held[job] = std::move(p);
    });
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5}));  // the seventh waits
  EXPECT_EQ(limit.available(), 0u);
  int eighth = 0;
  limit.acquire([&](shell::OwnedPermit) { ++eighth; });  // dropped at once: passes its permit on
  held[3].reset();                                 // one of the six ends
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(eighth, 0);
  held[0].reset();
  EXPECT_EQ(eighth, 1);
  EXPECT_EQ(limit.available(), 1u);
  for (auto& p : held) p.reset();
  EXPECT_EQ(limit.available(), llm::AcpLimit::kPermits);
}

}  // namespace
}  // namespace linvo::app
