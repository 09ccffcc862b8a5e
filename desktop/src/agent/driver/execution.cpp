#include "desktop/src/agent/driver/execution.hpp"

#include "base/diagnostic.hpp"
#include "base/json.hpp"
#include "desktop/src/agent/driver/run.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/ledger/wal_checkpointer.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/src/agent/store/run_options.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::agent::driver {

namespace {

// Settled for the driver: ended for good, or given up as UNKNOWN.
bool final_state(ExecutionState s) {
  return s == ExecutionState::Completed || s == ExecutionState::Failed || s == ExecutionState::Cancelled ||
         s == ExecutionState::Unknown;
}

void forget_execution(KestrumDriver& d, std::string_view execution_id) {
  run_flag_remove(d, execution_id);
  run_binding_remove(d, execution_id);
  driver_run_options_forget(execution_id);
}

base::Result<void> create_thread(KestrumDriver& d, const std::string& thread_id) {
  auto req = build_request(d, "POST", "/api/threads");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = base::to_json_text(nlohmann::json{{"thread_id", thread_id}});
  req.timeout = std::chrono::seconds(30);
  LINVO_ASSIGN_OR_RETURN(auto reply, send_request(d, req, "DRIVER_CREATE_THREAD_TRANSPORT"));
  if (reply.status < 200 || reply.status > 299)
    return base::Error(error_body_detail(reply.body, "DRIVER_CREATE_THREAD_REJECTED", reply.status));
  auto body = base::parse_json(reply.body);
  if (!body) return base::Error("DRIVER_CREATE_THREAD_BODY", body.error());
  if (!body->is_object()) return base::Error("DRIVER_CREATE_THREAD_ID_MISMATCH");
  auto it = body->find("thread_id");
  if (it == body->end() || !it->is_string() || *it != thread_id) return base::Error("DRIVER_CREATE_THREAD_ID_MISMATCH");
  return {};
}

std::optional<std::filesystem::path> state_dir_of(const DriverHost& host) {
  auto dir = host.runtime_state_dir ? host.runtime_state_dir() : shell::kestrum_runtime_state_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

bool runtime_stopping(const RuntimeStore& store) {
  auto control = ledger_read_runtime_control(store);
  return control && control->admission != RuntimeAdmission::Active;
}

void settle(const DriverHost& host, const ExecutionTask& task, const base::Result<void>& outcome) {
  const std::string& execution_id = task.ticket.execution_id;
  // 1. Re-announce this execution's permission batches only: the conversation's older batches
  // were announced when their own execution settled.
  if (auto batches = permission::batches_for_execution(task.store, execution_id)) {
    for (const auto& batch : *batches) {
      if (!host.emit_permission_batch) break;
      if (auto e = host.emit_permission_batch(batch); !e) {
        base::diagnostic_line("[kestrum] execution=" + execution_id + " permission emit failed: " + e.error());
        break;
      }
    }
  }
  // 2. Drain the resumes that are ready.
  if (auto drained = ledger_reconcile_pending_resumes(task.store); !drained) {
    base::diagnostic_line("[kestrum] execution=" + execution_id + " resume drain failed: " + drained.error());
  } else if (host.immediate_resume) {
    for (const auto& batch_id : drained->resumable) host.immediate_resume(batch_id);
  }
  // 3. Surface a failure.
  if (!outcome) {
    bool surfaced = false;
    if (auto notice = attachment_stage_failure_notice(outcome)) {
      auto blocked = ledger_block_turn_before_dispatch(task.store, execution_id, notice->code, notice->message);
      surfaced = blocked.ok() && *blocked;
    }
    if (!surfaced) (void)ledger_reap_unbound_attempts(task.store, execution_id);
    // A run bound before the failure (the reconcile or the follow failed) would otherwise stay
    // RUNNING until the next runtime start, the conversation busy and the user told nothing: its
    // chain is failed now, which the page shows as a failed turn. An attempt already reaped,
    // finished or waiting for permission is left as it is (the finish conflicts).
    // Not while the runtime stops (its admission closed, at exit or logout): the sidecar is
    // going away under the run, so its lost stream and refused status say nothing about the run
    // itself. The run stays RUNNING for the recovery at the next start, which asks the sidecar
    // what became of it; failing it here would make its end depend on whether this task or the
    // end of the program came first.
    if (!surfaced && !runtime_stopping(task.store))
      surfaced = ledger_finish_run(task.store, task.ticket.run_attempt_id, false).ok();
    base::diagnostic_line("[kestrum] execution=" + execution_id + " start failed (surfaced=" + (surfaced ? "true" : "false") +
                "): " + outcome.error());
    // An execution that has settled for good keeps nothing; one still RUNNING (left to the
    // recovery) or waiting for permission keeps its entries for what comes next.
    if (auto conn = runtime_store_connect(task.store)) {
      auto state = store::execution_state_by_id(conn->sql(), execution_id);
      if (state && final_state(*state)) forget_execution(*task.driver, execution_id);
    }
  }
}

}  // namespace

base::Result<void> execution_main_line(const DriverHost& host, const ExecutionTask& task) {
  KestrumDriver& d = *task.driver;
  const auto& t = task.ticket;
  // 1.
  run_binding_put(d, t.execution_id, task.turn_text);
  if (task.thinking) run_flag_put(d, t.execution_id, *task.thinking);
  // 2. One ledger session per conversation, so both ways give a conversation one thread.
  LINVO_ASSIGN_OR_RETURN(auto mapped, ledger_session_thread_id(task.store, t.session_id));
  const std::string thread_id = mapped ? *mapped : thread_id_for_session(t.session_id);
  // 3, 4.
  LINVO_TRY(create_thread(d, thread_id));
  LINVO_TRY(ledger_bind_session_thread(task.store, t.session_id, thread_id, d.driver_version(), d.harness_digest()));
  // 5, 6.
  const auto state_dir = state_dir_of(host);
  std::string note;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(task.store));
    LINVO_ASSIGN_OR_RETURN(auto grant, store::intake_grant_issue(conn.sql(), task.store.path, state_dir, t.execution_id));
    note = intake_note(grant.token, grant.created_at);
  }
  // 7.
  LINVO_ASSIGN_OR_RETURN(auto copies, stage_attachments(task.store, t.execution_id, thread_id, state_dir,
                                                               task.turn_text, host.copy_staged_files));
  // 8.
  UserTurnInput turn;
  turn.turn_text = task.turn_text;
  turn.intake_note = std::move(note);
  turn.copies = std::move(copies);
  turn.message_attributes = task.message_attributes;
  const auto options = driver_run_options_of(t.execution_id);
  turn.skill_activation = options && options->skill_run;
  turn.title = translator_title(task.store, t.execution_id);
  // 9.
  LINVO_ASSIGN_OR_RETURN(auto started, start_run(user_turn_body(turn), task.store, t.execution_id,
                                                        t.run_attempt_id, thread_id, std::nullopt, d));
  // 10.
  DriverContext ctx;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(task.store));
    LINVO_ASSIGN_OR_RETURN(ctx, ledger_driver_context_find(conn.sql(), DriverContextSelector::ByRunAttempt,
                                                           t.run_attempt_id));
  }
  if (ctx.driver_run_id != started.run_id) return base::Error("DRIVER_RUN_BINDING_CHANGED");
  // 11, 12.
  LINVO_ASSIGN_OR_RETURN(auto reconciled, reconcile_run(d, task.store, ctx));
  LINVO_ASSIGN_OR_RETURN(auto followed, follow_run(std::move(reconciled), started.last_event_id, d,
                                                          task.store, ctx));
  if (!followed) return base::Error("DRIVER_RUN_VANISHED_AT_START");
  // 13.
  retire_run(d, t.execution_id, followed);
  return {};
}

void run_execution(const DriverHost& host, ExecutionTask task) {
  // Every ledger write of the task (a run's stream journals each of its events, one transaction
  // each) goes through one connection of the task's thread instead of a new one per write. A
  // stream of whole-state snapshots fills the log's checkpoint mark every few frames; its commits
  // leave the copy into the file (and its two flushes) to the shared checkpointer, off the road
  // of the agent's reply.
  const auto checkpointer = LedgerCheckpointer::shared_for(task.store);
  LedgerThreadConnections kept(checkpointer.get());
  auto outcome = execution_main_line(host, task);
  settle(host, task, outcome);
  if (task.in_flight) task.in_flight->fetch_sub(1);
}

void retire_run(KestrumDriver& d, std::string_view execution_id, const std::optional<ReconcileOutcome>& outcome) {
  if (!outcome || outcome->batches > 0) return;
  if (!run_status_is_terminal(outcome->status)) return;
  forget_execution(d, execution_id);
}

base::Result<RecoveryReport> recover_unfinished_runs(KestrumDriver& d, const RuntimeStore& store) {
  const auto checkpointer = LedgerCheckpointer::shared_for(store);  // as in run_execution
  LedgerThreadConnections kept(checkpointer.get());
  LINVO_ASSIGN_OR_RETURN(auto candidates, ledger_recovery_candidates(store));
  RecoveryReport report;
  for (const auto& attempt : candidates) {
    auto state = ledger_attempt_recovery_state(store, attempt);
    if (!state) {
      ++report.failed;
      continue;
    }
    if (attempt_recovery_done(state->state)) {
      if (ledger_mark_cursor_recovered(store, attempt)) ++report.settled;
      continue;
    }
    DriverContext ctx;
    {
      auto conn = runtime_store_connect(store);
      if (!conn) {
        ++report.failed;
        continue;
      }
      auto found = ledger_driver_context_find(conn->sql(), DriverContextSelector::ByRunAttempt, attempt);
      if (!found) {
        ++report.failed;
        continue;
      }
      ctx = std::move(*found);
    }
    auto pass = reconcile_run(d, store, ctx);
    if (!pass) {
      if (pass.is("RUN_ATTEMPT_FINISH_CONFLICT")) {
        auto again = ledger_attempt_recovery_state(store, attempt);
        if (again && attempt_recovery_done(again->state, true) &&
            ledger_mark_cursor_recovered(store, attempt)) {
          ++report.settled;
          continue;
        }
      }
      warn("[kestrum] recovery pass failed for attempt " + attempt + ": " + pass.error());
      ++report.failed;
      continue;
    }
    if (!*pass) {
      (void)ledger_abort_run_unknown(store, attempt, "DRIVER_RUN_NOT_FOUND");
      forget_execution(d, ctx.execution_id);
      delta_state_remove(d, attempt);
      ++report.given_up;
      continue;
    }
    ++report.reconciled;
    if (run_status_is_terminal((*pass)->status)) {
      retire_run(d, ctx.execution_id, *pass);
      delta_state_remove(d, attempt);
    }
  }
  return report;
}

}  // namespace linvo::app::agent::driver
