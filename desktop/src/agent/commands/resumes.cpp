/*
 * Carries decided permission batches into resumed runs by joining the application to the runtime
 * service. The maker bundles what a resume task needs from the application; the two dispatch
 * functions pass that maker, a blocking spawner and a batch id on. The maker's immediate hook
 * calls back into pet_immediate_resume, which builds a fresh maker, so one resume can start the
 * next.
 */
#include "desktop/src/agent/commands/resumes.hpp"

#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/runtime_service/assembly.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::commands {

namespace rs = runtime_service;

namespace {

rs::Spawner blocking_spawner(shell::App& app) {
  // The task can outlive this call, so the closure keeps a pointer to the application, which must
  // stay alive until the task has run.
  shell::App* a = &app;
  return [a](std::function<void()> task) { a->runtime().spawn_blocking(std::move(task)); };
}

}  // namespace

rs::ResumeTaskMaker pet_permission_resume_maker(shell::App& app) {
  shell::App* a = &app;
  rs::PermissionResumeHost host;
  host.emit_permission_batch = [a](const permission::PermissionBatchEvent& e) {
    return permission::emit_permission_batch_event(*a, e);
  };
  host.immediate_resume = [a](const std::string& batch_id) { pet_immediate_resume(*a, batch_id); };
  return rs::permission_resume_task_maker(
      std::move(host), [](const std::shared_ptr<rs::RunDriver>& d) -> std::shared_ptr<driver::KestrumDriver> {
        // A null driver or one of another kind fails the cast and yields nullptr.
        auto kd = std::dynamic_pointer_cast<rs::KestrumRunDriver>(d);
        return kd ? kd->driver() : nullptr;
      });
}

void pet_immediate_resume(shell::App& app, std::string batch_id) {
  auto runtime = app.states().get<shell::RuntimeService>();
  if (!runtime) return;
  auto store = pet_agent_state_get(app);
  if (!store) return;
  rs::kestrum_immediate_resume(*runtime, blocking_spawner(app), store->db_path, std::move(batch_id),
                               pet_permission_resume_maker(app));
}

// The caller names the database, so unlike the immediate resume this one needs no agent context.
void pet_leftover_resume(shell::App& app, const std::filesystem::path& db_path, std::string batch_id) {
  auto runtime = app.states().get<shell::RuntimeService>();
  if (!runtime) return;
  rs::kestrum_leftover_resume(*runtime, blocking_spawner(app), db_path, std::move(batch_id),
                              pet_permission_resume_maker(app));
}

}  // namespace linvo::app::agent::commands
