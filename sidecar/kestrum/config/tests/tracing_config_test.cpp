/*
 * Tests how tracing settings are read from environment variables, cached and validated. Each test
 * installs its variables through ScopedEnvironment and then asks the global functions, which build
 * the configuration on first use. Since that result is cached, a change of the variables becomes
 * visible only after reset_tracing_config.
 */
#include "sidecar/kestrum/config/tracing_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/tests/test_support.hpp"

namespace kestrum::config {
namespace {

using testing::ScopedEnvironment;

// Clears the cache on both sides of a test. The destructor runs after the test body's own
// environment is gone, so no configuration built from it reaches the next test.
struct Tracing : ::testing::Test {
  Tracing() { reset_tracing_config(); }
  ~Tracing() override { reset_tracing_config(); }
};

TEST_F(Tracing, FirstUsableFlagDecides) {
  struct Case {
    ScopedEnvironment::Vars vars;
    bool enabled;
  } cases[] = {
      {{{"LANGSMITH_TRACING", "  TRUE "}}, true},
      {{{"LANGSMITH_TRACING", "0"}, {"LANGCHAIN_TRACING_V2", "true"}}, false},
      {{{"LANGSMITH_TRACING", "no"}, {"LANGCHAIN_TRACING_V2", "true"}}, false},
      {{{"LANGSMITH_TRACING", "   "}, {"LANGCHAIN_TRACING_V2", "yes"}}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(c.vars);
    // Without this every row would see the configuration built for the first one.
    reset_tracing_config();
    EXPECT_EQ(get_tracing_config()->langsmith.enabled, c.enabled);
  }
}

TEST_F(Tracing, EnabledListsAndValidation) {
  ScopedEnvironment env(ScopedEnvironment::Vars{{"LANGSMITH_TRACING", "1"}, {"LANGFUSE_TRACING", "on"},
                                                {"LANGFUSE_PUBLIC_KEY", "pk"}});
  // Both flags are on but neither provider has all its keys, so this list is empty while the
  // explicit one names both.
  EXPECT_TRUE(get_enabled_tracing_providers().empty());
  EXPECT_EQ(get_explicitly_enabled_tracing_providers(), (std::vector<std::string>{"langsmith", "langfuse"}));
  EXPECT_FALSE(is_tracing_enabled());
  // Both providers are incomplete, and the error is the one for LangSmith because it is checked
  // first.
  EXPECT_THAT(validate_enabled_tracing_providers().error(), ::testing::HasSubstr("LangSmith"));
  EXPECT_EQ(get_tracing_config()->langfuse.validate().error(),
            "Langfuse tracing is enabled but required settings are missing: LANGFUSE_SECRET_KEY");
  // The cache holds until reset.
  env.env().set("LANGSMITH_API_KEY", "k");
  EXPECT_FALSE(is_tracing_enabled());
  reset_tracing_config();
  EXPECT_EQ(get_enabled_tracing_providers(), std::vector<std::string>{"langsmith"});
}

TEST_F(Tracing, MonocleExporters) {
  ScopedEnvironment env(ScopedEnvironment::Vars{{"MONOCLE_TRACING", "true"}, {"MONOCLE_EXPORTERS", " file, ,console "}});
  auto t = get_tracing_config();
  EXPECT_TRUE(is_monocle_tracing_enabled());
  // The blank item between the commas is dropped and the others are trimmed.
  EXPECT_EQ(t->monocle.exporter_list(), (std::vector<std::string>{"file", "console"}));
  EXPECT_TRUE(t->monocle.validate().ok());
  MonocleTracingConfig m{true, "okahu,ftp", std::nullopt};
  // The okahu key is missing as well, but unknown names are reported first. Only when "ftp" is
  // gone does the second message appear.
  EXPECT_EQ(m.validate().error(), "MONOCLE_EXPORTERS has unknown exporter(s): ftp. Allowed: file, console, okahu, s3, blob, gcs.");
  m.exporters = "okahu";
  EXPECT_EQ(m.validate().error(), "Monocle 'okahu' exporter is selected but OKAHU_API_KEY is not set.");
}

}  // namespace
}  // namespace kestrum::config
