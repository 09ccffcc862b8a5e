// The sidecar's per-request settings costs: get_app_config on every call (it examines and hashes
// the document each time), and a restoration of an untouched policy surface before a run start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <random>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/linvo_kestrum/embedded_documents.hpp"
#include "sidecar/linvo_kestrum/policy_surface.hpp"

namespace {

namespace fs = std::filesystem;

// Sets up a throwaway project folder with its own environment, then times two calls against it.
// Each benchmark builds its own State, which must outlive its timed loop because the configuration
// code reads settings through a pointer into it. The first load and the installs happen before
// timing starts, so the loops see only the repeated case.
struct State {
  State() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kestrum-bench-" + std::to_string(rd()));
    fs::create_directories(dir / "state");
    env.set("KESTRUM_PROJECT_ROOT", dir.string());
    env.set("KESTRUM_HOME", (dir / "state").string());
    env.set("LINVO_MODEL_CONNECTOR_URL", "http://127.0.0.1:4100/v1");
    env.set("LINVO_MODEL_CONNECTOR_TOKEN", "bench-token");
    env.set("LINVO_MCP_URL", "http://127.0.0.1:4200/mcp");
    env.set("LINVO_MCP_TOKEN", "bench-mcp");
    // This passes the address of the member, so a State must not be copied or moved while in use.
    // Later sets, such as KESTRUM_CONFIG_PATH below, go to the same object.
    kestrum::config::set_current_environment(&env);
    auto cfg = linvo_kestrum::write_embedded_config((dir / "state").string());
    if (!linvo_kestrum::write_embedded_extensions_config((dir / "state").string()).ok()) std::abort();
    env.set("KESTRUM_CONFIG_PATH", *cfg);
  }
  ~State() {
    kestrum::config::set_current_environment(nullptr);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      // Removing entries needs write permission on their folder. The permission is given before
      // the iterator steps into it, and links are passed over because the change would reach their
      // target.
      if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all);
    }
    fs::remove_all(dir);
  }
  fs::path dir;
  kestrum::config::MapEnvironment env;
};

void BM_GetAppConfig(benchmark::State& s) {
  State st;
  kestrum::config::reset_app_config();
  if (!kestrum::config::get_app_config().ok()) s.SkipWithError("config did not load");
  // Taken after the first load, so that load is not counted as a reload.
  const auto loads = kestrum::config::TEST_app_config_load_count();
  for (auto _ : s) benchmark::DoNotOptimize(kestrum::config::get_app_config());
  // Every call examines and hashes the file; none may load it again.
  s.counters["reloads"] = static_cast<double>(kestrum::config::TEST_app_config_load_count() - loads);
  kestrum::config::reset_app_config();
}
BENCHMARK(BM_GetAppConfig);

void BM_RestoreCleanSurface(benchmark::State& s) {
  State st;
  const std::string state = (st.dir / "state").string();
  if (!linvo_kestrum::install_bundled_skills(state).ok() || !linvo_kestrum::install_linvo_persona(state).ok()) {
    s.SkipWithError("install failed");
  }
  for (auto _ : s) {
    auto drift = linvo_kestrum::reconcile_model_policy_surface(state);
    // A non-empty drift means the call found something to put right, which is not the case being
    // timed.
    if (!drift.ok() || !drift->empty()) s.SkipWithError("surface was not clean");
  }
}
BENCHMARK(BM_RestoreCleanSurface);

}  // namespace
