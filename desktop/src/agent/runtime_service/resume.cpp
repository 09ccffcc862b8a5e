#include "desktop/src/agent/runtime_service/resume.hpp"

#include "base/diagnostic.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/driver/execution.hpp"
#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/src/agent/driver/run.hpp"
#include "desktop/src/agent/driver/run_body.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/permissions.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/src/agent/ledger/wal_checkpointer.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"

namespace linvo::app::agent::runtime_service {

namespace {

void dispatch(const char* label, const shell::RuntimeService& service, const Spawner& spawn,
              const std::filesystem::path& db_path, std::string batch_id, const ResumeTaskMaker& make) {
  {
    auto conn = agent_db_open(db_path);
    if (!conn.ok()) {
      base::diagnostic_line(std::string("[kestrum] ") + label + " resume store open failed: " + conn.error());
      return;
    }
  }
  RuntimeStore store{db_path};
  auto conversation = ledger_batch_conversation(store, batch_id);
  if (!conversation.ok()) {
    base::diagnostic_line(std::string("[kestrum] ") + label + " resume conversation lookup failed: " + conversation.error());
    return;
  }
  auto r = runtime_spawn_resume(service, spawn, make(store, *conversation, std::move(batch_id)));
  if (!r.ok()) base::diagnostic_line(std::string("[kestrum] ") + label + " resume dispatch skipped: " + r.error());
}

base::Result<DriverContext> context_of(const RuntimeStore& store, const std::string& run_attempt_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  return ledger_driver_context_find(conn.sql(), DriverContextSelector::ByRunAttempt, run_attempt_id);
}

// Reconciles the resume attempt's run and follows it to its end.
base::Result<void> follow_resume(const RuntimeStore& store, const PermissionResumeClaim& claim,
                                 std::optional<std::string> last_event_id, driver::KestrumDriver& d) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, context_of(store, claim.resume_run_attempt_id));
  LINVO_ASSIGN_OR_RETURN(auto reconciled, driver::reconcile_run(d, store, ctx));
  LINVO_ASSIGN_OR_RETURN(auto followed,
                         driver::follow_run(std::move(reconciled), std::move(last_event_id), d, store, ctx));
  if (!followed) return base::Error("DRIVER_RESUME_RUN_MISSING");
  driver::retire_run(d, claim.execution_id, followed);
  return {};
}

// Steps 2 to 6: the claim and the resume run.
base::Result<void> resume_batch(const RuntimeStore& store, const std::string& batch_id, driver::KestrumDriver& d) {
  LINVO_ASSIGN_OR_RETURN(auto claimed, ledger_claim_permission_resume(store, batch_id));
  if (!claimed) return {};  // claimed by another task, cancelled, or never queued
  const auto& claim = *claimed;
  LINVO_ASSIGN_OR_RETURN(auto source, context_of(store, claim.source_run_attempt_id));
  LINVO_ASSIGN_OR_RETURN(auto body, driver::build_resume_command(claim));
  auto started = driver::start_run(std::move(body), store, claim.execution_id, claim.resume_run_attempt_id,
                                          source.thread_id, claim.batch_id, d);
  // The start reads the run's stream but does not settle the attempt; a lost start (its stream
  // broke, the run may well exist) is settled the same way, from the sidecar's own record.
  std::optional<std::string> last_event_id;
  if (started) last_event_id = started->last_event_id;
  return follow_resume(store, claim, std::move(last_event_id), d);
}

}  // namespace

void permission_resume_task(const PermissionResumeHost& host, const RuntimeStore& store,
                            const std::string& conversation_id, const std::string& batch_id,
                            driver::KestrumDriver& d) {
  // Every ledger write of the resume (its run's stream journals each event, one transaction each)
  // goes through one connection of the task's thread instead of a new one per write, which leaves
  // its checkpoints of the log to the shared checkpointer (as a turn's task does).
  const auto checkpointer = LedgerCheckpointer::shared_for(store);
  LedgerThreadConnections kept(checkpointer.get());
  // Unknown when it cannot be read: then there is nothing to give up at the end.
  auto execution = ledger_batch_execution(store, batch_id);
  const auto outcome = resume_batch(store, batch_id, d);
  // The front end sees the outcome in the batch states.
  if (auto batches = permission::batches_for_conversation(store, conversation_id)) {
    for (const auto& batch : *batches) {
      if (!host.emit_permission_batch) break;
      if (auto e = host.emit_permission_batch(batch); !e) {
        base::diagnostic_line("[kestrum] permission resume emit failed: " + e.error());
        break;
      }
    }
  }
  // Other batches that became ready get a task of their own.
  if (auto swept = ledger_reconcile_pending_resumes(store); !swept) {
    base::diagnostic_line("[kestrum] permission resume drain failed: " + swept.error());
  } else if (host.immediate_resume) {
    for (const auto& id : swept->resumable) host.immediate_resume(id);
  }
  // A failed resume gives up the attempts it left unbound.
  if (!outcome) {
    if (execution) (void)ledger_reap_unbound_attempts(store, *execution);
    base::diagnostic_line("[kestrum] permission resume failed: " + outcome.error());
  }
}

ResumeTaskMaker permission_resume_task_maker(PermissionResumeHost host, KestrumOf kestrum_of) {
  auto shared_host = std::make_shared<const PermissionResumeHost>(std::move(host));
  return [shared_host, kestrum_of = std::move(kestrum_of)](RuntimeStore store, std::string conversation_id,
                                                           std::string batch_id) -> DriverTask {
    return [shared_host, kestrum_of, store = std::move(store), conversation_id = std::move(conversation_id),
            batch_id = std::move(batch_id)](std::shared_ptr<RunDriver> runtime_driver) {
      auto d = kestrum_of ? kestrum_of(runtime_driver) : nullptr;
      if (!d) {
        base::diagnostic_line("[kestrum] permission resume failed: DRIVER_UNAVAILABLE");
        return;
      }
      permission_resume_task(*shared_host, store, conversation_id, batch_id, *d);
    };
  };
}

void kestrum_leftover_resume(const shell::RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                             std::string batch_id, const ResumeTaskMaker& make) {
  dispatch("leftover", service, spawn, db_path, std::move(batch_id), make);
}

void kestrum_immediate_resume(const shell::RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                              std::string batch_id, const ResumeTaskMaker& make) {
  dispatch("immediate", service, spawn, db_path, std::move(batch_id), make);
}

base::Result<std::vector<std::pair<std::string, std::string>>> kestrum_thread_mappings(
    base::SqliteConnection& conn, const std::optional<std::string>& conversation_id) {
  std::vector<std::pair<std::string, std::string>> out;
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT s.conversation_id, m.driver_id FROM acl_driver_mapping m JOIN acl_session s ON s.session_id = m.acl_id "
      "WHERE m.acl_kind = 'session' AND m.driver_kind = 'thread' AND (?1 IS NULL OR s.conversation_id = ?1)",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto c, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto t, st.get_text(1));
        out.emplace_back(std::move(c), std::move(t));
        return {};
      },
      conversation_id));
  return out;
}

}  // namespace linvo::app::agent::runtime_service
