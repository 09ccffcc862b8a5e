// Modules "models" and "features": the live configuration, never a model's credentials.
#include "sidecar/gateway/routers/tests/route_fixture.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::gateway::routers {
namespace {

using namespace route_testing;

// The application configuration is shared by the whole process. Each test installs its own, or
// makes loading fail, and then asks the routes, which have to follow the change without a restart
// of the sidecar.
class ModelsTest : public ::testing::Test {
 protected:
  // Drops whatever configuration a test installed, so that the next one does not inherit it.
  void TearDown() override { config::reset_app_config(); }
  // Builds a complete new configuration on every call instead of editing the installed one, so
  // nothing carries over from the call before.
  void configure(std::vector<config::ModelConfig> models, bool token_usage, bool agents_api) {
    auto c = std::make_shared<config::AppConfig>();
    c->models = std::move(models);
    c->token_usage.enabled = token_usage;
    c->agents_api.enabled = agents_api;
    // The indexes are derived from the contents, so they are rebuilt after the models are assigned
    // and before the configuration is put to use.
    c->rebuild_indexes();
    config::set_app_config(c);
  }
  runtime::testing::TempDir dir_;
  std::unique_ptr<Sidecar> sc_ = std::make_unique<Sidecar>(dir_.path());
};

TEST_F(ModelsTest, ListsAndFindsConfiguredModelsWithoutTheirSettings) {
  config::ModelConfig m;
  m.name = "Deep";
  m.model = "deepseek-chat";
  m.display_name = "Deep Chat";
  m.supports_thinking = true;
  m.use = "kestrum.models:Client";
  // Set, like use above, only to be missed: the exact comparison below fails if either shows up in
  // the reply.
  m.extra = config::JsonBox(nlohmann::ordered_json{{"api_key", "$SECRET_KEY"}});
  configure({m}, true, true);

  auto list = sc_->call("GET", "/api/models");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.json(), (Json{{"models", Json::array({Json{{"name", "Deep"},
                                                             {"model", "deepseek-chat"},
                                                             {"display_name", "Deep Chat"},
                                                             {"description", nullptr},
                                                             {"supports_thinking", true},
                                                             {"supports_reasoning_effort", false}}})},
                               {"token_usage", {{"enabled", true}}}}));
  EXPECT_EQ(sc_->call("GET", "/api/models/Deep").json()["model"], "deepseek-chat");
  // Names are matched by exact case, so "deep" does not find "Deep".
  auto other_case = sc_->call("GET", "/api/models/deep");
  EXPECT_EQ(other_case.status, 404);
  EXPECT_EQ(other_case.json()["detail"], "Model 'deep' not found");
  EXPECT_EQ(sc_->call("GET", "/api/features").json(), (Json{{"agents_api", {{"enabled", true}}}}));

  configure({}, false, false);  // read afresh on every request
  EXPECT_EQ(sc_->call("GET", "/api/models").json(), (Json{{"models", Json::array()}, {"token_usage", {{"enabled", false}}}}));
  EXPECT_EQ(sc_->call("GET", "/api/features").json()["agents_api"]["enabled"], false);
}

TEST_F(ModelsTest, AConfigurationThatCannotBeLoadedIsUnavailable) {
  // The path names a file that is never created, so loading the configuration has to fail.
  config::MapEnvironment env({{"KESTRUM_CONFIG_PATH", (dir_.path() / "missing.yaml").string()}});
  // env lives on this function's stack, so the previous environment is remembered and put back
  // before env goes away.
  config::Environment* previous = &config::current_environment();
  config::set_current_environment(&env);
  // Without this reset, a configuration already loaded could still answer and the missing file
  // would go unnoticed.
  config::reset_app_config();
  for (const char* target : {"/api/models", "/api/models/x", "/api/features"}) {
    SCOPED_TRACE(target);
    auto a = sc_->call("GET", target);
    // The request for model "x" gets 503 as well, not 404: without a configuration nothing can be
    // said about a name.
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.json(), (Json{{"detail", "Configuration not available"}}));
  }
  config::set_current_environment(previous);
}

}  // namespace
}  // namespace kestrum::gateway::routers
