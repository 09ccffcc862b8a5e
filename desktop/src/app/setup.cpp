#include "desktop/src/app/setup.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "base/diagnostic.hpp"
#include "base/fs.hpp"
#include "desktop/src/agent/commands/sinks.hpp"
#include "desktop/src/agent/commands/turns.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/mcp_server/server.hpp"
#include "desktop/src/agent/runtime_service/assembly.hpp"
#include "desktop/src/auth/account.hpp"
#include "desktop/src/auth/credentials.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/documents/drafts.hpp"
#include "desktop/src/libraries/presets.hpp"
#include "desktop/src/libraries/prompt_libraries.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"
#include "desktop/src/libraries/settings.hpp"
#include "desktop/src/libraries/termbases.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/update/bundle.hpp"
#include "desktop/src/auth/session.hpp"
#include "platform/shell.hpp"

namespace linvo::app {

void frontend_bundle_loader_task(shell::App& app) {
  auto root = update::frontend_bundle_root(app.config());
  if (!root) return;
  // Verifies the bundle in full; a failed verification reports itself and the built-in front
  // end stays.
  if (!update::frontend_active_bundle_or_builtin(*root)) return;
  // The entry page is always index.html under the scheme, whatever entry the record names.
  if (auto* shell = app.shell()) shell->post([&app] { (void)app.navigate("main", "http://linvofe.localhost/index.html"); });
}

namespace {

// An older build left the data folder and its private files readable by every local user
// (0755, 0644): the settings may hold keys, the run log prompts and replies, the memory the
// user's translations. Only what is plainly ours (a folder, regular files) is changed, and only the
// others' access is taken: what the user made read-only stays so.
void tighten_private_files(const std::filesystem::path& data_dir) {
  struct stat st {};
  if (::lstat(data_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  base::restrict_to_owner(data_dir);
  for (const char* name : {"settings.json", "run-logs.jsonl", "tm.sqlite", "tm.sqlite-wal", "tm.sqlite-shm"}) {
    base::restrict_to_owner(data_dir / name);
  }
}

// What writes cut short by an earlier run left in the data folder: the temporary files of the
// settings, the libraries and the drafts, in the folders those live in (and no other: the agent's
// folders hold files of other programs' naming).
void remove_abandoned_writes_in(const std::filesystem::path& data_dir) {
  const std::filesystem::path folders[] = {data_dir,
                                           data_dir / "assets",
                                           libraries::termbases_dir(data_dir),
                                           libraries::categories_dir(data_dir),
                                           libraries::rulelibs_dir(data_dir),
                                           libraries::promptlibs_dir(data_dir),
                                           libraries::presets_dir(data_dir),
                                           documents::drafts_dir(data_dir)};
  std::size_t removed = 0;
  for (const auto& dir : folders) removed += files::remove_abandoned_writes(dir, files::TempFolder::app_data).size();
  if (removed != 0)
    base::diagnostic_line("[app] 清理上次异常退出遗留的临时文件 " + std::to_string(removed) + " 个");
}

}  // namespace

base::Result<void> app_setup_hook(shell::App& app) {
  // The version first: everything after may report it.
  shell::set_client_version_text(app.config().version);

  app.runtime().spawn([&app] { frontend_bundle_loader_task(app); });

  LINVO_ASSIGN_OR_RETURN(auto data_dir, shell::app_data_dir(app.config()));

  // The credential store's back end is chosen (and the choice logged) once, here at start.
  auth::credential_store_init();

  tighten_private_files(data_dir);
  remove_abandoned_writes_in(data_dir);
  // Keys an older build kept in settings.json in the clear move into the credential store now,
  // whether or not the front end ever asks for the move.
  if (std::error_code ec; std::filesystem::exists(data_dir / "settings.json", ec)) {
    if (auto store = auth::login_credential_store(app.config()); store.ok()) (void)libraries::byok_migrate(app.config(), **store);
  }

  // A login kept from an earlier run is taken up again, and the session learns how to renew
  // itself. Without a valid cloud address the program runs logged out.
  if (auto account = auth::account_context(app)) auth::account_session_init(*account, app.state<auth::SessionState>());

  // The translation-memory state for data_dir/"tm.sqlite" (the database is not opened here; the
  // first operation creates or upgrades it).
  app.states().manage<tm::TmState>(tm::tm_setup_state(data_dir));

  // The run-log store task owns data_dir/"run-logs.jsonl"; it loads the file when it first runs.
  app.states().manage<runlog::RunLogStore>(
      std::make_shared<runlog::RunLogStore>(runlog::RunLogStore::start(data_dir / "run-logs.jsonl", app.runtime())));

  auto settings = shell::read_settings_text(data_dir / "settings.json");
  if (!shell::json_pet_agent_enabled(settings)) return {};

  LINVO_ASSIGN_OR_RETURN(auto res_dir, shell::resource_dir());

  // The agent database is brought to the current schema once, here; every store operation later
  // opens its own connection to the migrated file.
  if (auto db = agent::agent_db_open(data_dir / "agent.sqlite"); !db) {
    // A database of a newer build is left as it is, and the workbench runs without the agent
    // rather than not at all.
    if (db.is("AGENT_DB_SCHEMA_TOO_NEW")) {
      base::diagnostic_line("[kestrum] 智能体数据库来自更新版本的灵沃(" + db.error() +
                            "),未作改动;本次启动不开启智能体,请升级后再用");
      return {};
    }
    return std::move(db).take_error();
  }

  // No runtime runs yet, so an admission still ACTIVE is a leftover of an earlier run that ended
  // without closing it: close it, or the first runtime would find the fence open to a dead one.
  // A store still owned by LEGACY is left as it is.
  const agent::RuntimeStore store{data_dir / "agent.sqlite"};
  LINVO_ASSIGN_OR_RETURN(auto control, agent::ledger_read_runtime_control(store));
  if (control.owner == agent::RuntimeOwner::Legacy) return {};
  if (control.admission == agent::RuntimeAdmission::Active) {
    LINVO_TRY(agent::ledger_set_admission(store, agent::RuntimeOwner::Kestrum2, control.epoch,
                                          agent::RuntimeAdmission::Active, agent::RuntimeAdmission::Closed));
  }

  // The agent runtime starts on demand (the agent commands) and once a cloud session exists (the
  // start-up recovery, which settles what an earlier run left unfinished). The sidecar's place
  // is resolved at the first start, off this thread: it reads and hashes the program file.
  namespace rs = agent::runtime_service;
  auto assembly = std::make_shared<rs::RuntimeAssembly>(
      data_dir, res_dir, rs::runtime_assembly_deps(data_dir / "agent.sqlite", agent::mcp_server::mcp_starter(), app.runtime()));
  app.states().manage(assembly);
  // The page's turns start the same runtime: its parts and its launch configuration.
  auto world = agent::commands::turn_world_default();
  world.deps = assembly->deps();
  world.resolve_launch = [weak = std::weak_ptr<rs::RuntimeAssembly>(assembly)](const std::filesystem::path&,
                                                                              const std::filesystem::path&)
      -> base::Result<rs::RuntimeLaunchConfig> {
    auto a = weak.lock();
    if (!a) return base::Error{"KESTRUM_RUNTIME_UNAVAILABLE"};
    return a->launch_config();
  };
  agent::commands::pet_set_turn_world(std::move(world));
  // It may wait up to ten minutes for a login, so it gets a thread of its own rather than one of
  // the blocking pool's.
  // The recovered runs report to the page and renew their token as the page's turns do.
  auto service = app.states().get<shell::RuntimeService>();
  rs::StartPreparation prepare = [a = &app, service = std::weak_ptr<shell::RuntimeService>(service)] {
    auto s = service.lock();
    return s ? agent::commands::pet_runtime_start_sinks(*a, *s) : rs::StartSinks{};
  };
  std::thread([session = std::weak_ptr<auth::SessionState>(app.states().get<auth::SessionState>()),
               service = std::weak_ptr<shell::RuntimeService>(service), weak = std::weak_ptr<rs::RuntimeAssembly>(assembly),
               prepare = std::move(prepare)] { rs::runtime_startup_recovery(session, service, weak, prepare); })
      .detach();
  return {};
}

}  // namespace linvo::app
