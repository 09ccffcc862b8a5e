// Log layouts and trace ids with their scopes.
#include "sidecar/gateway/http/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrum::gateway::http {
namespace {

using ::testing::MatchesRegex;

// Covers both sides of the length limit (512 passes, 513 does not), the inner tab and the
// non-ASCII bytes that make an id unusable, and the nesting of scopes on one thread.
TEST(TraceId, NormalisedOrReplaced) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"  abc  ", "abc"}, {std::string(512, 'a'), std::string(512, 'a')}, {std::string(513, 'a'), std::nullopt},
               {"a\tb", std::nullopt}, {"caf\xc3\xa9", std::nullopt}, {"   ", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    EXPECT_EQ(normalize_trace_id(c.in), c.out);
  }
  EXPECT_THAT(generate_trace_id(), MatchesRegex("[0-9a-f]{32}"));
  EXPECT_FALSE(get_current_trace_id());
  {
    TraceScope outer(" req-1 ");
    EXPECT_EQ(get_current_trace_id(), "req-1");
    {
      // The 513-character id is refused, so the inner scope binds a fresh one; its end must bring
      // back "req-1" rather than clear the binding.
      TraceScope inner(std::string(513, 'x'));
      EXPECT_THAT(*get_current_trace_id(), MatchesRegex("[0-9a-f]{32}"));
    }
    EXPECT_EQ(get_current_trace_id(), "req-1");
  }
  EXPECT_FALSE(get_current_trace_id());
}

// A request scope always binds its own id; an ensuring scope keeps the request's unless it is
// given a usable one, and makes one up only outside any request.
TEST(TraceId, RequestAndEnsuringScopes) {
  {
    auto alone = ensure_trace_context();
    EXPECT_THAT(alone.id(), MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(get_current_trace_id(), alone.id());
  }
  EXPECT_FALSE(get_current_trace_id());
  {
    auto request = request_trace_context(" req-9 ");
    EXPECT_EQ(request.id(), "req-9");
    {
      auto inner = ensure_trace_context();
      EXPECT_EQ(inner.id(), "req-9");
      // An unusable id falls back to the bound "req-9", while "job-2" replaces it. The three
      // scopes end in reverse order, each putting back what it found, so "req-9" is bound again
      // after the block.
      auto bad = ensure_trace_context("caf\xc3\xa9");
      EXPECT_EQ(bad.id(), "req-9");
      auto given = ensure_trace_context("job-2");
      EXPECT_EQ(get_current_trace_id(), "job-2");
    }
    EXPECT_EQ(get_current_trace_id(), "req-9");
    {
      // Unlike the ensuring scope, a request scope given an unusable id does not inherit the outer
      // one.
      auto fresh = request_trace_context(std::string(513, 'x'));
      EXPECT_NE(fresh.id(), "req-9");
      EXPECT_THAT(fresh.id(), MatchesRegex("[0-9a-f]{32}"));
    }
    EXPECT_EQ(get_current_trace_id(), "req-9");
    // Left by an error, the scope still gives the binding back.
    try {
      auto failing = request_trace_context("boom");
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(get_current_trace_id(), "req-9");
  }
  EXPECT_FALSE(get_current_trace_id());
}

TEST(Logging, LayoutsFollowTheEnhancementSettings) {
  // The format name is matched after trimming and without regard to case. No scope is open here,
  // so the trace id is shown as "-".
  configure_logging({true, " JSON ", LogLevel::info});
  EXPECT_THAT(format_log_line("kestrum", LogLevel::info, "hi"),
              MatchesRegex(R"(\{"timestamp":"[0-9T:.-]+\+00:00","logger":"kestrum","level":"INFO","trace_id":"-","message":"hi"\})"));
  configure_logging({true, "text", LogLevel::info});
  EXPECT_THAT(format_log_line("k", LogLevel::warning, "m"),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - k - WARNING - \[trace_id=-\] - m)"));
  // With the enhancement off the format setting has no effect: "json" still gives the plain text
  // line, without a trace id.
  configure_logging({false, "json", LogLevel::info});
  EXPECT_THAT(format_log_line("k", LogLevel::error, "m"),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - k - ERROR - m)"));
}

}  // namespace
}  // namespace kestrum::gateway::http
