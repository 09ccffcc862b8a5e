#pragma once
// The two commands of the permission prompt: the listing of a conversation's batches and the
// user's decision on one batch, which is announced to the front end and handed to the runtime to
// resume the interrupted run.
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::shell {
class App;
class CommandTable;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

// What the commands reach of the rest of the companion agent; all three are required.
struct PermissionCommandHooks {
  // The gate of every companion-agent command: the agent database path, or the refusal text.
  std::function<base::Result<std::filesystem::path>(shell::App&)> acquire;
  // Starts the agent runtime unless it runs already (blocks until it has started or failed).
  std::function<base::Result<void>(shell::App&)> ensure_started;
  // Hands the batch's resume to the running runtime without waiting for it
  // ("KESTRUM_RUNTIME_NOT_READY" when no runtime runs).
  std::function<base::Result<void>(shell::App&, const RuntimeStore&, const std::string& conversation_id,
                                   const std::string& batch_id)>
      spawn_resume;
};

// Registers "pet_list_permission_batches" (sync) and "pet_decide_permission_batch" (async).
void register_permission_commands(shell::CommandTable& table, PermissionCommandHooks hooks);

}  // namespace linvo::app::agent::commands
