#pragma once
// The read-only context of the MCP endpoint and of every domain command it runs: where the rule
// assets lie, where the agent runtime keeps its state, and which agent database the commands use.
#include <filesystem>

namespace linvo::app::agent::domain_commands {

struct McpServerState {
  std::filesystem::path termbase_root;  // <config>/assets/termbases
  std::filesystem::path rulelib_root;   // <config>/rulelibs
  std::filesystem::path runtime_state_dir;
  std::filesystem::path agent_db_path;
};

struct AssetLibraryDirs {
  std::filesystem::path termbase_root, rulelib_root;
};
// The two library roots below the configuration folder; touches no file.
AssetLibraryDirs asset_library_dirs(const std::filesystem::path& config_dir);

// An empty runtime state folder falls back to the database path, so the state is always built.
McpServerState mcp_state_new(AssetLibraryDirs roots, std::filesystem::path agent_db_path,
                             std::filesystem::path runtime_state_dir);

}  // namespace linvo::app::agent::domain_commands
