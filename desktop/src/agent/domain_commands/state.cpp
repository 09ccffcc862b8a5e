/*
 * Derives the asset folders from the configuration folder and assembles the state by moving the
 * paths in.
 */
#include "desktop/src/agent/domain_commands/state.hpp"

namespace linvo::app::agent::domain_commands {

AssetLibraryDirs asset_library_dirs(const std::filesystem::path& config_dir) {
  return AssetLibraryDirs{config_dir / "assets" / "termbases", config_dir / "rulelibs"};
}

McpServerState mcp_state_new(AssetLibraryDirs roots, std::filesystem::path agent_db_path,
                             std::filesystem::path runtime_state_dir) {
  // Must come before the return, which moves agent_db_path away; copied after that, the fallback
  // could be empty.
  if (runtime_state_dir.empty()) runtime_state_dir = agent_db_path;
  return McpServerState{std::move(roots.termbase_root), std::move(roots.rulelib_root), std::move(runtime_state_dir),
                        std::move(agent_db_path)};
}

}  // namespace linvo::app::agent::domain_commands
