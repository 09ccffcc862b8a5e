#pragma once
// The world of the agent commands' tests: a private data folder (XDG_DATA_HOME) and runtime
// state folder, the program's managed states, a shell that records the events, the agent switch
// on, and a reconcile loop that only counts its starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/app/states.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/tests/test_support.hpp"
#include "desktop/tests/support/headless_shell.hpp"

namespace linvo::app::testing {

class RecordingShell final : public HeadlessShell {
 public:
  void emit(std::string name, std::string payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(std::move(name), std::move(payload));
  }

  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

// The text `s` written `n` times.
inline std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

inline std::atomic<int> g_reconcile_starts{0};

struct CommandsEnv {
  TempDir temp{"agentcmds"};
  std::filesystem::path data_dir;
  std::filesystem::path state_dir;
  // Declared before the app, so it outlives the app's runtime: a task still running when a test
  // ends may emit until the runtime has joined its threads. Detaching it instead would write the
  // app's window pointer while such a task reads it.
  RecordingShell shell;
  shell::App app{shell::AppConfig{}, 2, 2};

  CommandsEnv() {
    ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    state_dir = temp.path() / "kestrum-state";
    std::filesystem::create_directories(state_dir);
    ::setenv("LINVO_KESTRUM_RUNTIME_STATE_DIR", state_dir.c_str(), 1);
    data_dir = *shell::app_data_dir(app.config());
    std::filesystem::create_directories(data_dir);
    register_assembly_states(app.states());
    app.attach_shell(&shell);
    g_reconcile_starts = 0;
    // A waiter sleeps on the counter until it is notified: an increment alone would leave it asleep.
    agent::commands::pet_set_reconcile_loop([](shell::App&, agent::commands::AgentStorePtr) {
      ++g_reconcile_starts;
      g_reconcile_starts.notify_all();
    });
    set_settings(R"({"state":{"petAgentEnabled":true}})");
  }
  ~CommandsEnv() {
    ::unsetenv("LINVO_KESTRUM_RUNTIME_STATE_DIR");
  }

  void set_settings(const std::string& text) {
    std::ofstream(data_dir / "settings.json", std::ios::binary | std::ios::trunc) << text;
  }
  std::filesystem::path db_path() const { return data_dir / "agent.sqlite"; }
  shell::PetAgentState& pet() { return app.state<shell::PetAgentState>(); }
  shell::RuntimeService& runtime() { return app.state<shell::RuntimeService>(); }
};

template <class R>
std::string error_of(const R& r) {
  return r.ok() ? std::string("<ok>") : r.error();
}

}  // namespace linvo::app::testing
