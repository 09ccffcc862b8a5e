// The start-up step of the agent database.
#include <gtest/gtest.h>

#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/setup.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/tests/agent_db_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::agent_db_connect;

// Start-up opens and migrates the agent database only when the companion agent is switched on.
TEST(AgentDbSetupHook, OpensTheDatabaseOnlyWithTheAgentEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    TempDir root{"agentdb-setup"};
    ScopedEnv xdg("XDG_DATA_HOME", root.dir.string());
    App app{AppConfig{}, 2, 2};
    register_assembly_states(app.states());
    const auto data = root.dir / app.config().identifier;
    std::filesystem::create_directories(data);
    write_text(data / "settings.json",
               std::string(R"({"state":{"petAgentEnabled":)") + (enabled ? "true" : "false") + "}}");
    ASSERT_OK(app_setup_hook(app));
    EXPECT_EQ(std::filesystem::exists(data / "agent.sqlite"), enabled);
    if (enabled) {
      auto c = agent_db_connect(data / "agent.sqlite");
      EXPECT_EQ(query_int(c->sql(), "SELECT MAX(version) FROM schema_migration"), 11);
    }
  }
}

}  // namespace
}  // namespace linvo::app::testing
