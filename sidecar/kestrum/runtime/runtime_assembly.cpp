/*
 * Builds the runtime's services from one settings snapshot, settles runs left in flight by an
 * earlier process, and later takes the services down. Opening goes in dependency order: the
 * database comes before the stores that use it, and the run store before the run manager. Recovery
 * then goes through the manager and the stream bridge, and the heartbeat starts last. A step that
 * fails ends the opening with its error, so the caller gets either a complete assembly or none.
 * Closing drains the manager before any store is released.
 */
#include "sidecar/kestrum/runtime/runtime_assembly.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/diagnostic.hpp"
#include "sidecar/kestrum/runtime/run_repository.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

namespace asio = boost::asio;
using linvo::base::make_error;

// Reads the fields at call time; opening leaves graph_executor unset, so setting it later affects
// only contexts made after that.
RunContext RuntimeAssembly::run_context(const nlohmann::json& app_config) const {
  RunContext ctx;
  ctx.checkpointer = checkpointer;
  ctx.event_store = run_event_store;
  ctx.run_events_config = run_events_config;
  ctx.thread_store = thread_store;
  ctx.app_config = app_config;
  ctx.graph_executor = graph_executor;
  return ctx;
}

asio::awaitable<linvo::base::Result<std::unique_ptr<RuntimeAssembly>>> open_runtime_assembly(
    RuntimeSettings s, asio::any_io_executor ex, Clock& clock) {
  using R = linvo::base::Result<std::unique_ptr<RuntimeAssembly>>;
  // With 2 workers on "sqlite" the first check fails; with 2 on "postgres" and no run_ownership
  // section the second does. A count of 1 or less skips both.
  if (s.gateway_workers > 1) {
    const std::string w = std::to_string(s.gateway_workers);
    if (s.database.backend != "postgres")
      co_return R(make_error("GATEWAY_WORKERS",
                             "GATEWAY_WORKERS=" + w + " requires database.backend='postgres', but database.backend is '" +
                                 s.database.backend + "'. SQLite cannot support concurrent multi-process access. Set "
                                 "GATEWAY_WORKERS=1 or switch to Postgres."));
    if (!s.run_ownership || !s.run_ownership->heartbeat_enabled)
      co_return R(make_error("GATEWAY_WORKERS",
                             "GATEWAY_WORKERS=" + w + " requires run_ownership.heartbeat_enabled=true. Without heartbeat, "
                             "every run has a NULL lease, so reconciliation treats all inflight runs as orphans — "
                             "Worker B would kill Worker A's live runs on every rolling update or scale-up. Set "
                             "run_ownership.heartbeat_enabled=true in config.yaml."));
  }
  auto a = std::make_unique<RuntimeAssembly>();
  LINVO_CO_ASSIGN_OR_RETURN(a->stream_bridge, make_stream_bridge(s.stream_bridge, ex, clock));
  LINVO_CO_ASSIGN_OR_RETURN(a->database, init_engine_from_config(s.database));
  ProviderSettings providers{s.checkpointer, s.database, s.base_dir};
  LINVO_CO_ASSIGN_OR_RETURN(a->checkpointer, make_checkpointer(providers));
  LINVO_CO_ASSIGN_OR_RETURN(a->store, make_store(providers, a->database));
  if (a->database) {
    a->run_store = std::make_shared<RunRepository>(a->database);
    a->feedback_repo = std::make_shared<FeedbackRepository>(a->database);
    a->scheduled_task_repo = std::make_shared<ScheduledTaskRepository>(a->database);
    a->scheduled_task_run_repo = std::make_shared<ScheduledTaskRunRepository>(a->database);
  } else {
    a->run_store = std::make_shared<MemoryRunStore>();
  }
  LINVO_CO_ASSIGN_OR_RETURN(a->thread_store, make_thread_store(a->database, a->store));
  a->run_events_config = s.run_events;
  LINVO_CO_ASSIGN_OR_RETURN(a->run_event_store, make_run_event_store(s.run_events, a->database));
  a->run_manager = std::make_unique<RunManager>(ex, clock, a->run_store, s.run_ownership);

  a->recovered = co_await a->run_manager->reconcile_orphaned_inflight_runs(kOrphanedRunError, now_iso());
  const double delay = s.stream_bridge ? s.stream_bridge->recovered_stream_cleanup_delay_seconds : 60.0;
  std::map<std::string, std::set<std::string>> by_thread;
  // A run without a stream still enters by_thread, because its thread may need the error mark
  // below. Cleanup is spawned detached so that start-up does not wait out the delay.
  for (const auto& r : a->recovered) {
    by_thread[r->thread_id].insert(r->run_id);
    if (!a->stream_bridge->stream_exists(r->run_id)) continue;
    a->stream_bridge->publish_end(r->run_id);
    asio::co_spawn(ex, a->stream_bridge->cleanup(r->run_id, delay), asio::detached);
  }
  if (a->thread_store) {
    for (const auto& [thread, runs] : by_thread) {
      auto newest = co_await a->run_manager->list_by_thread(thread, NO_USER_FILTER, 1);
      // An old orphan must not override a later outcome: if r1 was recovered but r2 is the
      // thread's newest run, r2 is not in the set and the thread keeps its status.
      if (newest.empty() || !runs.count(newest.front()->run_id)) continue;
      auto w = a->thread_store->update_status(thread, "error", NO_USER_FILTER);
      // A failed mark is only logged, so one thread cannot stop start-up.
      if (!w.ok()) linvo::base::diagnostic_line("WARNING could not mark thread " + thread + " as error: " + w.error());
    }
  }
  a->run_manager->start_heartbeat();
  co_return R(std::move(a));
}

asio::awaitable<void> close_runtime_assembly(RuntimeAssembly& a, double drain_timeout) {
  if (a.run_manager) co_await a.run_manager->shutdown(drain_timeout);
  linvo::base::diagnostic_line("Persistence engine closed");
  // Each reset drops only the assembly's own reference; an object shared elsewhere lives until its
  // last holder lets go.
  a.run_event_store.reset();
  a.thread_store.reset();
  a.scheduled_task_repo.reset();
  a.scheduled_task_run_repo.reset();
  a.feedback_repo.reset();
  a.store.reset();
  a.checkpointer.reset();
  if (a.stream_bridge) a.stream_bridge->close();
  a.database.reset();
}

}  // namespace kestrum::runtime
