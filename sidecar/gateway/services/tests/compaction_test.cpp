// The compaction summariser follows the live configuration's summarisation switch.
#include <gtest/gtest.h>

#include "sidecar/gateway/services/compaction.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::gateway::services {
namespace {

TEST(ConfiguredCompactor, OnlyWhenSummarisationIsOn) {
  auto c = std::make_shared<config::AppConfig>();
  c->summarization.enabled = false;
  config::set_app_config(c);
  EXPECT_FALSE(configured_state_compactor(nullptr));
  auto on = std::make_shared<config::AppConfig>();
  on->summarization.enabled = true;
  // A second configuration goes in through the same setter, so the calls below show that the
  // switch is read anew at each call.
  config::set_app_config(on);
  EXPECT_TRUE(configured_state_compactor(nullptr));
  EXPECT_TRUE(configured_state_compactor(nlohmann::json{{"type", "messages"}, {"value", 2}}));
  // The configuration set here is process-wide; without the reset a later test would run with it.
  config::reset_app_config();
}

}  // namespace
}  // namespace kestrum::gateway::services
