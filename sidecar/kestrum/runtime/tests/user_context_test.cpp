#include "sidecar/kestrum/runtime/user_context.hpp"

#include <gtest/gtest.h>

namespace kestrum::runtime {
namespace {

using Json = nlohmann::json;

// What a run stores and echoes of its configuration keeps no secret; the live one is untouched.
TEST(RedactConfigSecrets, StoredConfigurationLosesEverySecretKey) {
  const Json config = {{"configurable", {{"thread_id", "t-1"}}},
                       {"context",
                        {{"secrets", {{"API_KEY", "s1"}}},
                         {"__active_skill_secrets", {{"API_KEY", "s1"}}},
                         {"github_token", "ghs_123"},
                         {"disable_clarification", true},
                         {"agent_name", "a"}}}};
  const Json stored = redact_config_secrets(config);
  EXPECT_EQ(stored["context"], (Json{{"disable_clarification", true}, {"agent_name", "a"}}));
  EXPECT_EQ(stored["configurable"], config["configurable"]);
  EXPECT_EQ(config["context"]["github_token"], "ghs_123");
  EXPECT_EQ(redact_config_secrets(Json{{"context", "not a map"}}), (Json{{"context", "not a map"}}));
}

}  // namespace
}  // namespace kestrum::runtime
