// Log layouts, trace ids and the tracing hooks without clients.
#include "gateway/http/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrum::http {
namespace {

using ::testing::MatchesRegex;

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
      TraceScope inner(std::string(513, 'x'));
      EXPECT_THAT(*get_current_trace_id(), MatchesRegex("[0-9a-f]{32}"));
    }
    EXPECT_EQ(get_current_trace_id(), "req-1");
  }
  EXPECT_FALSE(get_current_trace_id());
}

TEST(Logging, LayoutsFollowTheEnhancementSettings) {
  configure_logging({true, " JSON ", LogLevel::info});
  EXPECT_THAT(format_log_line("kestrum", LogLevel::info, "hi"),
              MatchesRegex(R"(\{"timestamp":"[0-9T:.-]+\+00:00","logger":"kestrum","level":"INFO","trace_id":"-","message":"hi"\})"));
  configure_logging({true, "text", LogLevel::info});
  EXPECT_THAT(format_log_line("k", LogLevel::warning, "m"),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - k - WARNING - \[trace_id=-\] - m)"));
  configure_logging({false, "json", LogLevel::info});
  EXPECT_THAT(format_log_line("k", LogLevel::error, "m"),
              MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} - k - ERROR - m)"));
}

TEST(Tracing, EnabledProvidersFailWithoutAClient) {
  EXPECT_TRUE(build_tracing_callbacks({})->empty());
  auto r = build_tracing_callbacks({"langfuse"});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("Langfuse tracing initialization failed: "));
  EXPECT_THAT(build_tracing_callbacks({"langsmith"}).error(), ::testing::HasSubstr("LangSmith tracing initialization failed: "));
}

}  // namespace
}  // namespace kestrum::http
