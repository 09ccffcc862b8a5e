/*
 * Lets an agent command through and gives it the shared context, or answers with the reason it may
 * not run. A pass goes through the settings switch, the profile lease, the context with its
 * recovery, and the one-time start of the reconcile loop, in that order. What has been set up
 * stays in PetAgentState, in slots that each pair a value with a mutex and a poisoned flag, so
 * later passes find it ready. The end of the file wires the coordinator's periodic cycle to this
 * application through callbacks.
 */
#include "desktop/src/agent/commands/gate.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "base/diagnostic.hpp"
#include "desktop/src/agent/commands/resumes.hpp"
#include "desktop/src/agent/commands/uploads_sweep.hpp"
#include "desktop/src/agent/coordinator/loop.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/runtime_service/assembly.hpp"
#include "desktop/src/agent/runtime_service/periodic.hpp"
#include "desktop/src/agent/runtime_service/resume.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/recovery.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::commands {

namespace {

// Guards loop_slot; hold it for every read or write of that slot.
std::mutex& loop_mu() {
  static std::mutex mu;
  return mu;
}
ReconcileLoop& loop_slot() {
  static ReconcileLoop loop = &pet_reconcile_loop;
  return loop;
}

// A holder that fails midway marks its slot poisoned; the gate then refuses.
template <class Slot, class F>
auto with_slot(Slot& slot, F&& f) -> decltype(f(slot.value)) {
  // Taken outside the try, so the poisoned mark is also written under the lock. An error returned
  // as a Result is a normal return and does not poison the slot.
  std::lock_guard lock(slot.mu);
  try {
    return f(slot.value);
  } catch (...) {
    slot.poisoned = true;
    throw;
  }
}

}  // namespace

base::Result<std::filesystem::path> pet_app_data_dir(shell::App& app) { return shell::app_data_dir(app.config()); }

bool pet_agent_enabled(shell::App& app) {
  auto dir = pet_app_data_dir(app);
  if (!dir) return false;
  return shell::json_pet_agent_enabled(shell::read_settings_text(*dir / "settings.json"));
}

base::Result<std::filesystem::path> agent_db_path(shell::App& app) {
  LINVO_ASSIGN_OR_RETURN(auto dir, pet_app_data_dir(app));
  return dir / "agent.sqlite";
}

std::filesystem::path profile_lease_base(const std::filesystem::path& db_path) {
  std::filesystem::path p = db_path;
  // Another extension is left alone: "x.db" stays "x.db" and its lock file becomes
  // "x.db.pet-lock".
  if (p.extension() == ".sqlite") p.replace_extension(".profile-lease");
  return p;
}

base::Result<LockAttempt> pet_lock_try_acquire(const std::filesystem::path& path) {
  std::filesystem::path lock_path = path;
  // Appends to the file name itself; replace_extension would drop ".profile-lease".
  lock_path += ".pet-lock";
  platform::FileLock lock;
  auto attempt = lock.try_acquire(lock_path);
  switch (attempt.outcome) {
    case platform::FileLock::Outcome::acquired:
      return LockAttempt(std::move(lock));
    case platform::FileLock::Outcome::busy:
      // Busy is a value, not an error, so the caller chooses its own text for it.
      return LockAttempt(LockBusy{});
    case platform::FileLock::Outcome::open_failed:
      return base::Error{"ASSET_LOCK_OPEN: " + attempt.error};
    case platform::FileLock::Outcome::lock_failed:
      break;
  }
  return base::Error{"ASSET_LOCK: " + attempt.error};
}

base::Result<AgentStorePtr> pet_agent_context_init_once(bool enabled, const std::filesystem::path& db_path,
                                                        shell::PetAgentState& state) {
  if (!enabled) return base::Error{kPetAgentDisabled};
  if (state.context.poisoned) return base::Error{kStatePoisoned};
  return with_slot(state.context, [&](AgentStorePtr& ctx) -> base::Result<AgentStorePtr> {
    // Callers after the first successful one leave here, without another recovery.
    if (ctx) return ctx;
    // Held through the recovery: callers arriving meanwhile wait, and it succeeds once.
    LINVO_TRY(store::conversation_store_startup_recovery(db_path));
    // Reached only after a successful recovery; after a failed one the slot is still empty and the
    // next call tries again.
    ctx = std::make_shared<const AgentStore>(AgentStore{db_path});
    return ctx;
  });
}

base::Result<AgentStorePtr> pet_agent_acquire(shell::App& app, shell::PetAgentState& state) {
  // Asked on every pass and before anything else, so a disabled agent creates no directory and
  // takes no lease.
  if (!pet_agent_enabled(app)) return base::Error{kPetAgentDisabled};
  LINVO_ASSIGN_OR_RETURN(auto db_path, agent_db_path(app));

  if (state.profile_lease.poisoned) return base::Error{kStatePoisoned};
  LINVO_TRY(with_slot(state.profile_lease, [&](std::shared_ptr<platform::FileLock>& lease) -> base::Result<void> {
    if (lease) return {};
    std::filesystem::path base = profile_lease_base(db_path);
    std::error_code ec;
    // The lock file needs its directory to exist; one that is already there is no error.
    std::filesystem::create_directories(base.parent_path(), ec);
    if (ec) return base::Error{"PROFILE_LEASE_PARENT: " + ec.message()};
    LINVO_ASSIGN_OR_RETURN(auto attempt, pet_lock_try_acquire(base));
    // Nothing is stored when busy, so a later command tries for the lease again.
    if (std::holds_alternative<LockBusy>(attempt)) return base::Error{kProfileBusy};
    // Kept in the state so that the lock outlives this command.
    lease = std::make_shared<platform::FileLock>(std::get<platform::FileLock>(std::move(attempt)));
    return {};
  }));

  // Must come after the lease: the recovery then runs only in the process that holds the profile.
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_context_init_once(true, db_path, state));

  // A poisoned flag only skips the loop; the command still gets its context.
  if (!state.reconcile_started.poisoned) {
    // Tests and sets the flag under one lock, so of several concurrent callers just one gets true.
    bool start = with_slot(state.reconcile_started, [](bool& started) {
      if (started) return false;
      started = true;
      return true;
    });
    if (start) {
      ReconcileLoop loop;
      {
        // Copied under the mutex but called outside it, so the loop's own work does not hold the
        // mutex.
        std::lock_guard lock(loop_mu());
        loop = loop_slot();
      }
      loop(app, ctx);
    }
  }
  return ctx;
}

// Null means no context yet or a poisoned slot; an unregistered PetAgentState ends the process.
AgentStorePtr pet_agent_state_get(shell::App& app) {
  auto state = app.states().get<shell::PetAgentState>();
  if (!state) {
    base::diagnostic_line("PetAgentState is not managed");
    std::abort();
  }
  if (state->context.poisoned) return nullptr;
  // Waits while a first caller is still in the recovery, which holds this lock.
  std::lock_guard lock(state->context.mu);
  return state->context.value;
}

base::Result<std::pair<std::filesystem::path, std::filesystem::path>> asset_library_roots(shell::App& app) {
  LINVO_ASSIGN_OR_RETURN(auto dir, pet_app_data_dir(app));
  return std::make_pair(dir / "assets" / "termbases", dir / "rulelibs");
}

base::Result<std::shared_ptr<store::HostWriteGrants>> pet_host_write_grants(shell::PetAgentState& state) {
  if (state.save_grants.poisoned) return base::Error{"HOST_WRITE_GRANTS_POISONED"};
  std::lock_guard lock(state.save_grants.mu);
  // Created under the lock, so concurrent first callers share one object.
  if (!state.save_grants.value) state.save_grants.value = std::make_shared<store::HostWriteGrants>();
  return state.save_grants.value;
}

void pet_set_reconcile_loop(ReconcileLoop loop) {
  std::lock_guard lock(loop_mu());
  // Once the gate has started a loop, a new one is stored but not started.
  loop_slot() = std::move(loop);
}

// ---- the reconcile loop: the coordinator's periodic loop, wired to this application ----------
// The loop stands below the commands and the runtime service; what it reaches of them (events,
// the runtime's resume and run driver, the upload sweep) is handed in here.
void pet_reconcile_loop(shell::App& app, AgentStorePtr store) {
  namespace rs = runtime_service;
  // The callbacks keep this pointer after the function returns, so the app must outlive the timer.
  shell::App* a = &app;
  coordinator::ReconcileLoopHost host;
  host.db_path = store->db_path;
  host.library_roots = [a]() -> base::Result<AssetLibraryDirs> {
    LINVO_ASSIGN_OR_RETURN(auto roots, asset_library_roots(*a));
    return AssetLibraryDirs{std::move(roots.first), std::move(roots.second)};
  };
  host.emit = [a](std::string_view event, std::string payload) { a->emit_text(event, std::move(payload)); };
  host.leftover_resume = [a, db = store->db_path](const std::string& batch_id) {
    pet_leftover_resume(*a, db, batch_id);
  };
  // Looks the runtime up at each call, so one that becomes active later is found; without one
  // there is no driver.
  host.run_driver = [a]() -> std::optional<coordinator::BoundRunReconcile> {
    auto runtime = a->states().get<shell::RuntimeService>();
    if (!runtime) return std::nullopt;
    auto d = rs::runtime_state_active_runtime(*runtime);
    if (!d || !*d) return std::nullopt;
    return [d = *d](const DriverContext& context) -> base::Result<bool> {
      LINVO_ASSIGN_OR_RETURN(auto outcome, d->reconcile_run(context));
      // Any outcome but settled gives false; a failure stays an error.
      return outcome == rs::RunReconcileOutcome::settled;
    };
  };
  host.uploads_sweep = [store](const std::filesystem::path& state_dir) {
    (void)sidecar_uploads_sweep(*store, state_dir);
  };
  // A timer of the application's runtime for the life of the process: the first cycle at once,
  // the next ones 30 s after the end of the one before.
  (void)rs::periodic_start(app.runtime(), coordinator::kReconcileLoopInterval, rs::FirstStep::at_once,
                           [host = std::move(host), cycle = std::uint64_t{0}]() mutable {
                             // The counter lives in the closure: the first cycle gets 0, the next
                             // 1.
                             coordinator::reconcile_loop_cycle(host, cycle++);
                             return true;
                           });
}
// ---- end of the reconcile loop ----------------------------------------------------------------

}  // namespace linvo::app::agent::commands
