#include "sidecar/linvo_kestrum/runtime_host.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "base/diagnostic.hpp"
#include "platform/thread_role.hpp"
#include "sidecar/gateway/services/compaction.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/workspace_changes.hpp"

namespace linvo_kestrum {

namespace asio = boost::asio;
namespace rt = kestrum::runtime;
using linvo::base::make_error;
using linvo::base::Result;

rt::RuntimeSettings runtime_settings_from_config(const kestrum::config::AppConfig& c, int gateway_workers,
                                                 const std::string& base_dir) {
  rt::RuntimeSettings s;
  s.database.backend = c.database.backend;
  s.database.sqlite_dir = std::filesystem::path(c.database.sqlite_path()).parent_path().string();
  s.database.postgres_url = c.database.postgres_url;
  s.database.echo_sql = c.database.echo_sql;
  s.database.pool_size = static_cast<int>(c.database.pool_size);
  if (c.checkpointer) s.checkpointer = rt::CheckpointerSettings{c.checkpointer->type, c.checkpointer->connection_string};
  s.base_dir = base_dir;
  s.run_events.backend = c.run_events.backend;
  s.run_events.max_trace_content = static_cast<std::size_t>(std::max<std::int64_t>(c.run_events.max_trace_content, 0));
  s.run_events.track_token_usage = c.run_events.track_token_usage;
  if (c.stream_bridge) {
    rt::StreamBridgeSettings b;
    b.type = c.stream_bridge->type;
    b.queue_maxsize = static_cast<std::size_t>(std::max<std::int64_t>(c.stream_bridge->queue_maxsize, 1));
    b.recovered_stream_cleanup_delay_seconds = c.stream_bridge->recovered_stream_cleanup_delay_seconds;
    s.stream_bridge = b;
  }
  rt::RunOwnershipSettings o;
  o.lease_seconds = static_cast<int>(c.run_ownership.lease_seconds);
  o.grace_seconds = static_cast<int>(c.run_ownership.grace_seconds);
  o.heartbeat_enabled = c.run_ownership.heartbeat_enabled;
  s.run_ownership = o;
  s.gateway_workers = gateway_workers;
  return s;
}

int gateway_workers_from_env() {
  const char* v = std::getenv("GATEWAY_WORKERS");
  if (!v || !*v) return 1;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 1 || n > 1024) return 1;
  return static_cast<int>(n);
}

RuntimeHost::~RuntimeHost() { stop(); }

namespace {

// One graph loop per core, at least two and at most eight: a run's graph is mostly CPU between
// its model calls, and each loop keeps its own SQLite connection to the checkpoints.
std::size_t graph_loops_wanted() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores == 0 ? 2 : cores, 2, 8);
}

}  // namespace

asio::any_io_executor RuntimeHost::graph_executor() {
  if (graph_loops_.empty()) return io_.get_executor();
  const std::size_t i = next_graph_loop_.fetch_add(1, std::memory_order_relaxed) % graph_loops_.size();
  return graph_loops_[i]->io.get_executor();
}

// The loops are kept, stopped, until the host goes: a graph a drain left waiting is destroyed
// with them, and it may still hold its run's frame on the runtime loop.
void RuntimeHost::stop_graph_loops() {
  for (auto& l : graph_loops_) {
    l->work.reset();
    l->io.stop();
  }
  for (auto& l : graph_loops_)
    if (l->thread.joinable()) l->thread.join();
}

Result<void> RuntimeHost::start() {
  if (assembly_) return {};
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_.get_executor());
  loop_ = std::thread([this] { linvo::platform::run_event_loop(io_); });
  graph_loops_.clear();
  for (std::size_t i = graph_loops_wanted(); i > 0; --i) {
    auto l = std::make_unique<Loop>();
    l->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(l->io.get_executor());
    l->thread = std::thread([io = &l->io] { linvo::platform::run_event_loop(*io); });
    graph_loops_.push_back(std::move(l));
  }
  std::promise<Result<std::unique_ptr<rt::RuntimeAssembly>>> opened;
  asio::co_spawn(
      io_,
      [this, &opened]() -> asio::awaitable<void> {
        auto assembly = co_await rt::open_runtime_assembly(settings_, io_.get_executor(), clock_);
        // Set on the loop, where the assembly's own tasks (the lease heartbeat) read it.
        if (assembly.ok()) assembly.value()->run_manager->make_store_calls_in_lanes(true);
        opened.set_value(std::move(assembly));
      },
      [&opened](std::exception_ptr e) {
        if (e) opened.set_value(make_error("RUNTIME_START", "the runtime assembly failed to open"));
      });
  auto r = opened.get_future().get();
  if (!r.ok()) {
    stop_graph_loops();
    work_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
    return std::move(r).take_error();
  }
  assembly_ = std::move(r).value();
  assembly_->graph_executor = [this] { return graph_executor(); };
  return {};
}

void RuntimeHost::stop(double drain_seconds) {
  if (assembly_) {
    std::promise<void> closed;
    asio::co_spawn(io_, rt::close_runtime_assembly(*assembly_, drain_seconds),
                   [&closed](std::exception_ptr) { closed.set_value(); });
    closed.get_future().wait();
  }
  work_.reset();
  io_.stop();
  stop_graph_loops();
  if (loop_.joinable()) loop_.join();
  // A run the drain gave up on may still be writing its rows in its conversation's lane with the
  // assembly's stores. With the loops stopped no run goes on to give its lane another job, and the
  // one under way ends before the stores go (as a write made on the loop ended before its thread
  // was joined).
  if (assembly_) {
    rt::wait_for_thread_lanes();
    assembly_.reset();
  }
  // The translator's texts copied for a run's changes leave the temporary folder before the exit.
  rt::wait_for_workspace_cache_removals();
}

namespace {

template <class T>
Result<T*> present(T* p, const char* detail) {
  if (!p) return make_error("SERVICE_UNAVAILABLE", detail);
  return p;
}

rt::RuntimeAssembly* of(RuntimeHost* host) { return host ? host->assembly() : nullptr; }

}  // namespace

Result<rt::StreamBridge*> get_stream_bridge(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->stream_bridge.get() : nullptr, "Stream bridge not available");
}
Result<rt::RunManager*> get_run_manager(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->run_manager.get() : nullptr, "Run manager not available");
}
Result<kestrum::graph::Checkpointer*> get_checkpointer(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->checkpointer.get() : nullptr, "Checkpointer not available");
}
Result<rt::RunEventStore*> get_run_event_store(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->run_event_store.get() : nullptr, "Run event store not available");
}
Result<rt::FeedbackRepository*> get_feedback_repo(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->feedback_repo.get() : nullptr, "Feedback not available");
}
Result<rt::RunStore*> get_run_store(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->run_store.get() : nullptr, "Run store not available");
}
Result<rt::ThreadMetaStore*> get_thread_store(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->thread_store.get() : nullptr, "Thread metadata store not available");
}
Result<rt::ScheduledTaskRepository*> get_scheduled_task_repo(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->scheduled_task_repo.get() : nullptr, "Scheduled task repo not available");
}
Result<rt::ScheduledTaskRunRepository*> get_scheduled_task_run_repo(RuntimeHost* h) {
  auto* a = of(h);
  return present(a ? a->scheduled_task_run_repo.get() : nullptr, "Scheduled task run repo not available");
}
kestrum::graph::Store* get_store(RuntimeHost* h) {
  auto* a = of(h);
  return a ? a->store.get() : nullptr;
}

// The two folders of a thread whose changes a run records; uploads are not tracked.
Result<std::vector<rt::WorkspaceRoot>> thread_workspace_roots(const std::string& thread_id, const std::string& user) {
  const kestrum::config::Paths paths;
  LINVO_ASSIGN_OR_RETURN(std::string work, paths.sandbox_work_dir(thread_id, user));
  LINVO_ASSIGN_OR_RETURN(std::string outputs, paths.sandbox_outputs_dir(thread_id, user));
  return std::vector<rt::WorkspaceRoot>{{"workspace", work, std::string(kestrum::config::VIRTUAL_PATH_PREFIX) + "/workspace"},
                                        {"outputs", outputs, std::string(kestrum::config::VIRTUAL_PATH_PREFIX) + "/outputs"}};
}

Result<rt::RunContext> get_run_context(RuntimeHost* h) {
  LINVO_TRY(get_checkpointer(h));
  LINVO_TRY(get_run_event_store(h));
  LINVO_TRY(get_thread_store(h));
  auto config = kestrum::config::get_app_config();
  if (!config.ok()) {
    linvo::base::diagnostic_line("ERROR configuration not available: " + config.error());
    return make_error("SERVICE_UNAVAILABLE", "Configuration not available");
  }
  // The configuration is read afresh here so that a broken file is answered before a run starts;
  // the agent factory reads it again through get_app_config, and the stores stay bound to the
  // start-up snapshot.
  auto ctx = of(h)->run_context();
  ctx.workspace_roots = thread_workspace_roots;
  return ctx;
}

kestrum::gateway::http::Response unavailable(const linvo::base::Error& error) {
  return kestrum::gateway::http::detail_response(503, error.detail());
}

kestrum::gateway::services::RuntimeAccess runtime_access(std::shared_ptr<std::shared_ptr<RuntimeHost>> slot) {
  kestrum::gateway::services::RuntimeAccess a;
  a.executor = [slot]() -> std::optional<asio::any_io_executor> {
    RuntimeHost* h = slot->get();
    if (!h || !h->assembly()) return std::nullopt;
    return h->io().get_executor();
  };
  a.stream_bridge = [slot] { return get_stream_bridge(slot->get()); };
  a.run_manager = [slot] { return get_run_manager(slot->get()); };
  a.checkpointer = [slot] { return get_checkpointer(slot->get()); };
  a.run_event_store = [slot] { return get_run_event_store(slot->get()); };
  a.run_store = [slot] { return get_run_store(slot->get()); };
  a.thread_store = [slot] { return get_thread_store(slot->get()); };
  a.feedback_repo = [slot] { return get_feedback_repo(slot->get()); };
  a.compactor = kestrum::gateway::services::configured_state_compactor;
  a.run_context = [slot] { return get_run_context(slot->get()); };
  return a;
}

}  // namespace linvo_kestrum
