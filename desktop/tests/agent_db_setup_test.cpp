// The start-up step of the agent database.
#include <gtest/gtest.h>

#include "desktop/src/app/states.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/setup.hpp"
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
    // Set before the app is built and the hook runs, so that the data folder resolves inside this
    // round's temporary root and not in the user's real one.
    ScopedEnv xdg("XDG_DATA_HOME", root.path().string());
    shell::App app{shell::AppConfig{}, 2, 2};
    register_assembly_states(app.states());
    const auto data = root.path() / app.config().identifier;
    std::filesystem::create_directories(data);
    write_text(data / "settings.json",
               std::string(R"({"state":{"petAgentEnabled":)") + (enabled ? "true" : "false") + "}}");
    ASSERT_OK(app_setup_hook(app));
    // With the agent off the file must not exist at all, so even an open that creates an empty
    // database fails this check.
    EXPECT_EQ(std::filesystem::exists(data / "agent.sqlite"), enabled);
    if (enabled) {
      // Connecting applies settings but runs no migration, so finding version 11 here proves that
      // the hook itself migrated the file.
      auto c = agent_db_connect(data / "agent.sqlite");
      EXPECT_EQ(query_int(c->sql(), "SELECT MAX(version) FROM schema_migration"), 11);
    }
  }
}

// An admission left ACTIVE by an earlier run is closed at start-up; DRAINING and CLOSED stay, and
// a store still owned by LEGACY is not touched.
TEST(AgentDbSetupHook, ClosesAnAdmissionLeftActive) {
  using agent::RuntimeAdmission;
  // `before` is written into the control row ahead of the hook; `after` is what must be read back
  // once it has run.
  struct Case {
    const char* owner;
    RuntimeAdmission before, after;
  };
  const Case cases[] = {{"KESTRUM2", RuntimeAdmission::Active, RuntimeAdmission::Closed},
                        {"KESTRUM2", RuntimeAdmission::Draining, RuntimeAdmission::Draining},
                        {"KESTRUM2", RuntimeAdmission::Closed, RuntimeAdmission::Closed},
                        {"LEGACY", RuntimeAdmission::Active, RuntimeAdmission::Active}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " " + std::string(agent::runtime_admission_text(c.before)));
    TempDir root{"agentdb-admission"};
    ScopedEnv xdg("XDG_DATA_HOME", root.path().string());
    shell::App app{shell::AppConfig{}, 2, 2};
    register_assembly_states(app.states());
    const auto data = root.path() / app.config().identifier;
    std::filesystem::create_directories(data);
    write_text(data / "settings.json", R"({"state":{"petAgentEnabled":true}})");
    // Opened ahead of the hook so that the control row exists and can be put into the case's
    // state.
    auto store = agent::runtime_store_open(data / "agent.sqlite");
    ASSERT_OK(store);
    {
      auto conn = agent::runtime_store_connect(*store);
      ASSERT_OK(conn);
      // The update has no WHERE because a new database holds a single control row,
      // KESTRUM2|2|ACTIVE; the last case turns it into LEGACY with ACTIVE.
      ASSERT_OK(conn->sql().exec("UPDATE agent_runtime_control SET owner = '" + std::string(c.owner) +
                                 "', admission = '" + std::string(agent::runtime_admission_text(c.before)) + "'"));
    }
    // Read after the update and before the hook, as the baseline for the last check: the update
    // leaves the epoch alone, so it is still the 2 of a new database.
    auto epoch = agent::ledger_read_runtime_control(*store);
    ASSERT_OK(epoch);
    ASSERT_OK(app_setup_hook(app));
    auto control = agent::ledger_read_runtime_control(*store);
    ASSERT_OK(control);
    EXPECT_EQ(control->admission, c.after);
    // Closing an admission must not advance the epoch: in the first case ACTIVE becomes CLOSED
    // while the epoch stays 2.
    EXPECT_EQ(control->epoch, epoch->epoch);
  }
}

}  // namespace
}  // namespace linvo::app::testing
