/*
 * Joins the modules' command registrations into one table and gives the agent permission commands
 * the hooks they need from the rest of the program. The table is built on the first call of
 * command_table, which passes an empty table through register_all_commands and logs each failure
 * that comes back; later calls get the same const table. The hooks look up their states in the App
 * when a command runs, so building the table reads no state.
 */
#include "desktop/src/app/registry.hpp"

#include "base/diagnostic.hpp"
#include "desktop/src/acp/commands.hpp"
#include "desktop/src/agent/commands/commands.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/commands/permission_commands.hpp"
#include "desktop/src/agent/commands/resumes.hpp"
#include "desktop/src/agent/commands/turns.hpp"
#include "desktop/src/agent/runtime_service/assembly.hpp"
#include "desktop/src/agent/runtime_service/resume.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/states.hpp"
#include "desktop/src/assisted/commands.hpp"
#include "desktop/src/auth/commands.hpp"
#include "desktop/src/documents/commands.hpp"
#include "desktop/src/jobs/commands.hpp"
#include "desktop/src/libraries/commands.hpp"
#include "desktop/src/app/commands.hpp"
#include "desktop/src/tm/commands.hpp"
#include "desktop/src/update/commands.hpp"
#include "desktop/src/mechanical/commands.hpp"
#include "desktop/src/model_catalog/commands.hpp"
#include "desktop/src/prompts/commands.hpp"
#include "desktop/src/runlog/commands.hpp"
#include "desktop/src/sheets/commands.hpp"

namespace linvo::app {

namespace {

namespace cmd = agent::commands;
namespace rs = agent::runtime_service;

cmd::PermissionCommandHooks permission_hooks() {
  cmd::PermissionCommandHooks h;
  // A missing PetAgentState ends in an error text here, before anything is dereferenced. Of the
  // acquired context only the database path is handed back.
  h.acquire = [](shell::App& app) -> base::Result<std::filesystem::path> {
    auto state = app.states().get<shell::PetAgentState>();
    if (!state) return base::Error{"PET_AGENT_UNAVAILABLE"};
    LINVO_ASSIGN_OR_RETURN(auto ctx, cmd::pet_agent_acquire(app, *state));
    return ctx->db_path;
  };
  // Starting the runtime takes the session as well, so both states must be present; either one
  // missing gives the same error.
  h.ensure_started = [](shell::App& app) -> base::Result<void> {
    auto runtime = app.states().get<shell::RuntimeService>();
    auto session = app.states().get<auth::SessionState>();
    if (!runtime || !session) return base::Error{"KESTRUM_RUNTIME_UNAVAILABLE"};
    // The control value is dropped: the hook reports only whether the start succeeded.
    LINVO_ASSIGN_OR_RETURN(auto control, cmd::pet_runtime_ensure_started(app, *runtime, *session));
    (void)control;
    return {};
  };
  // Unlike ensure_started, this hook does not start the runtime; it only passes the service on.
  h.spawn_resume = [](shell::App& app, const agent::RuntimeStore& store, const std::string& conversation_id,
                      const std::string& batch_id) -> base::Result<void> {
    auto runtime = app.states().get<shell::RuntimeService>();
    if (!runtime) return base::Error{"KESTRUM_RUNTIME_NOT_READY"};
    // The spawner below holds this plain pointer, which keeps nothing alive: the App must outlive
    // every use of it.
    shell::App* a = &app;
    return rs::runtime_spawn_resume(
        *runtime, [a](std::function<void()> task) { a->runtime().spawn_blocking(std::move(task)); },
        cmd::pet_permission_resume_maker(app)(store, conversation_id, batch_id));
  };
  return h;
}

}  // namespace

std::vector<std::string> register_all_commands(shell::CommandTable& table) {
  // Each module's registration function, called once, in this one list.
  register_shell_commands(table);
  documents::register_document_commands(table);
  tm::register_tm_commands(table);
  mechanical::register_mechanical_commands(table);
  libraries::register_library_commands(table);
  runlog::register_runlog_commands(table);
  sheets::register_sheets_commands(table);
  model_catalog::register_model_catalog_commands(table);
  acp::register_acp_commands(table);
  auth::register_auth_commands(table);
  update::register_update_commands(table);
  prompts::register_prompts_commands(table);
  jobs::register_jobs_commands(table);
  assisted::register_assisted_commands(table);
  cmd::register_agent_commands(table);
  cmd::register_permission_commands(table, permission_hooks());
  // Read after the last registration, so the list covers all the modules; a failure in one does
  // not keep the next from registering.
  return table.failures();
}

const shell::CommandTable& command_table() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the first.
  static const shell::CommandTable kTable = [] {
    shell::CommandTable t;
    // A failed registration is logged and does not stop the program; the table serves whatever
    // went in.
    for (const auto& e : register_all_commands(t)) base::diagnostic_line("command registration failed: " + e);
    return t;
  }();
  return kTable;
}

}  // namespace linvo::app
