#pragma once
// The long-lived objects every run route needs, built once per process before the sidecar
// prints its ready line, and torn down in a safe order at exit.
//
// Wiring in the start-up hook (on the gateway's io_context):
//   auto assembly = co_await open_runtime_assembly(settings, io.get_executor(), clock);
//   if (!assembly.ok()) { report the start-up failure; no ready line }
//   ... print the ready line, serve ...
//   at lifeline close: co_await close_runtime_assembly(**assembly, 2.0); then the ack.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/feedback_repository.hpp"
#include "sidecar/kestrum/runtime/providers.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/scheduled_task_repository.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::runtime {

// The start-up configuration snapshot, as far as the runtime reads it.
struct RuntimeSettings {
  DatabaseSettings database;
  std::optional<CheckpointerSettings> checkpointer;  // the legacy section
  std::string base_dir;                              // for relative SQLite paths
  RunEventsSettings run_events;
  std::optional<StreamBridgeSettings> stream_bridge;
  std::optional<RunOwnershipSettings> run_ownership;
  int gateway_workers = 1;
};

struct RuntimeAssembly {
  std::unique_ptr<StreamBridge> stream_bridge;
  std::shared_ptr<Database> database;  // null for the memory backend
  std::shared_ptr<graph::Checkpointer> checkpointer;
  std::shared_ptr<graph::Store> store;
  std::shared_ptr<RunStore> run_store;
  std::shared_ptr<FeedbackRepository> feedback_repo;  // null without a database
  std::shared_ptr<ThreadMetaStore> thread_store;
  std::shared_ptr<ScheduledTaskRepository> scheduled_task_repo;         // null without a database
  std::shared_ptr<ScheduledTaskRunRepository> scheduled_task_run_repo;  // null without a database
  RunEventsSettings run_events_config;
  std::shared_ptr<RunEventStore> run_event_store;
  std::unique_ptr<RunManager> run_manager;
  std::vector<RunRecordPtr> recovered;  // runs closed as orphans at start-up
  // The loop each run's graph streams on (RunContext::graph_executor), set by the program that
  // runs such loops; unset: the runs' own loop.
  std::function<boost::asio::any_io_executor()> graph_executor;

  // The services of one run (the checkpointer is always present once assembled).
  RunContext run_context(const nlohmann::json& app_config = nullptr) const;
};

inline constexpr const char* kOrphanedRunError =
    "Gateway restarted before this run reached a durable final state.";

// Builds and recovers. Errors: the multi-worker gate, the bridge, the database or the
// checkpointer failing to open.
boost::asio::awaitable<linvo::base::Result<std::unique_ptr<RuntimeAssembly>>> open_runtime_assembly(
    RuntimeSettings settings, boost::asio::any_io_executor ex, Clock& clock);

// Drains in-flight runs (stored as interrupted first, then at most `drain_timeout` seconds),
// then closes the stores and the bridge.
boost::asio::awaitable<void> close_runtime_assembly(RuntimeAssembly& assembly, double drain_timeout = 2.0);

}  // namespace kestrum::runtime
