#pragma once
// The run runtime inside the sidecar program: the runtime assembly opened before the ready line
// and drained at the lifeline's close, on an event loop of its own (the HTTP server's handlers
// run on a worker pool and hand their asynchronous work to this loop). Each run's agent graph
// streams on one of a few graph loops beside it, so that conversations progress side by side
// while the run manager, the stream bridge and the stores stay on the runtime loop alone.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"
#include "sidecar/kestrum/runtime/runtime_assembly.hpp"

namespace linvo_kestrum {

// The runtime's start-up snapshot from the configuration; `gateway_workers` is the value of
// GATEWAY_WORKERS (gateway_workers_from_env).
kestrum::runtime::RuntimeSettings runtime_settings_from_config(const kestrum::config::AppConfig& config,
                                                               int gateway_workers, const std::string& base_dir);
// GATEWAY_WORKERS, 1 when unset or not an integer.
int gateway_workers_from_env();

class RuntimeHost {
 public:
  explicit RuntimeHost(kestrum::runtime::RuntimeSettings settings) : settings_(std::move(settings)) {}
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  // Starts the loop and opens the assembly (recovering orphaned runs); an error leaves nothing
  // running.
  linvo::base::Result<void> start();
  // Drains in-flight runs (stored as interrupted first, then at most `drain_seconds`) and closes
  // the stores; safe to call twice or without a start.
  void stop(double drain_seconds = 2.0);

  // The runtime loop: the assembly's objects live on it.
  boost::asio::io_context& io() { return io_; }
  kestrum::runtime::RuntimeAssembly* assembly() { return assembly_.get(); }
  const kestrum::runtime::RuntimeAssembly* assembly() const { return assembly_.get(); }
  // The graph loop the next run streams on, taken in turn; the runtime loop before a start.
  boost::asio::any_io_executor graph_executor();
  std::size_t graph_loop_count() const { return graph_loops_.size(); }

 private:
  struct Loop {
    boost::asio::io_context io{1};
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;
  };
  void stop_graph_loops();

  kestrum::runtime::RuntimeSettings settings_;
  kestrum::runtime::RealClock clock_;
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread loop_;
  std::vector<std::unique_ptr<Loop>> graph_loops_;
  std::atomic<std::size_t> next_graph_loop_{0};
  std::unique_ptr<kestrum::runtime::RuntimeAssembly> assembly_;
};

// Accessors for the routes: the object, or an error whose detail is the 503 detail the route
// answers with (unavailable()).
linvo::base::Result<kestrum::runtime::StreamBridge*> get_stream_bridge(RuntimeHost* host);
linvo::base::Result<kestrum::runtime::RunManager*> get_run_manager(RuntimeHost* host);
linvo::base::Result<kestrum::graph::Checkpointer*> get_checkpointer(RuntimeHost* host);
linvo::base::Result<kestrum::runtime::RunEventStore*> get_run_event_store(RuntimeHost* host);
linvo::base::Result<kestrum::runtime::FeedbackRepository*> get_feedback_repo(RuntimeHost* host);
linvo::base::Result<kestrum::runtime::RunStore*> get_run_store(RuntimeHost* host);
linvo::base::Result<kestrum::runtime::ThreadMetaStore*> get_thread_store(RuntimeHost* host);
linvo::base::Result<kestrum::runtime::ScheduledTaskRepository*> get_scheduled_task_repo(RuntimeHost* host);
linvo::base::Result<kestrum::runtime::ScheduledTaskRunRepository*> get_scheduled_task_run_repo(RuntimeHost* host);
kestrum::graph::Store* get_store(RuntimeHost* host);  // null without one; never fails
// The services of one run, with the live configuration; the first missing piece decides the
// error ("Configuration not available" when the configuration cannot be read).
linvo::base::Result<kestrum::runtime::RunContext> get_run_context(RuntimeHost* host);
// The 503 answer for an accessor's error.
kestrum::gateway::http::Response unavailable(const linvo::base::Error& error);

// The routes' view of the runtime held in `slot` (filled by the start-up hook, read per request).
kestrum::gateway::services::RuntimeAccess runtime_access(std::shared_ptr<std::shared_ptr<RuntimeHost>> slot);

}  // namespace linvo_kestrum
