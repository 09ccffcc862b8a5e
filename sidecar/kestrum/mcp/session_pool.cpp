/*
 * Keeps MCP sessions alive between calls and provides the tool that calls through them. A call
 * prepares the thread's workspace on a blocking thread, hops onto the pool's loop to find or open
 * the session of its (server, scope) key, sends the request there, and converts the result on a
 * blocking thread again. Each session belongs to a detached owner task that opens it, sleeps until
 * told to close, and closes it. The maps of live and nascent sessions are shared between threads
 * under one mutex, while timers and sessions are handled on the loop; closers therefore take
 * owners out of the maps first and signal them on the loop afterwards.
 */
#include "sidecar/kestrum/mcp/session_pool.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/thread_role.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/mcp/blocking.hpp"
#include "sidecar/kestrum/mcp/mcp_stdio.hpp"
#include "sidecar/kestrum/mcp/path_rewrite.hpp"
#include "sidecar/kestrum/sandbox/middleware.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace {

void pool_log(int level, const std::string& message) { config::config_log(level, message); }

using Key = std::pair<std::string, std::string>;  // (server, scope key)

// Cancelling the timer is the wake-up signal. The error code absorbs the resulting
// operation_aborted, which would otherwise be thrown into the waiting coroutine.
asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

namespace session_pool_parts {

// One session and its owner task. Touched on the pool's loop only, but for `ended`, which a
// synchronous closer waits for from another thread. Not in the anonymous namespace: the pool's
// Impl, a class with linkage, and the frames of its coroutines hold them, which g++ warns of
// where this file is not the main one (-Wsubobject-linkage).
struct Owner {
  // The three timers serve as events: set to the end of time, they end a wait by being cancelled.
  // A cancel with nobody waiting leaves no trace, so each has a flag (`closing`, `ready`, `ended`)
  // that must be set before the cancel and tested before the wait.
  explicit Owner(asio::io_context& io) : close_signal(io), ready_wake(io), ended_wake(io) {
    close_signal.expires_at(asio::steady_timer::time_point::max());
    ready_wake.expires_at(asio::steady_timer::time_point::max());
    ended_wake.expires_at(asio::steady_timer::time_point::max());
  }
  Key key;
  std::shared_ptr<McpSession> session;
  // Empty while open() is still running; afterwards it holds the outcome, including the error that
  // the creator and all joiners report.
  std::optional<Result<void>> ready;  // filled once by the owner task
  bool closing = false;
  asio::steady_timer close_signal;
  asio::steady_timer ready_wake;
  asio::steady_timer ended_wake;

  // Guards `ended` alone; `cv` goes with it for the blocking wait in close_all_sync, while
  // coroutines use ended_wake instead.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  bool has_ended() {
    std::lock_guard<std::mutex> lock(mu);
    return ended;
  }
  // Asks the owner to close; one still initialising cannot see the signal, so it is cut.
  void signal_close() {
    closing = true;
    close_signal.cancel();
    // Without a result the owner task is still inside open() and not waiting on close_signal. A
    // stdio session is aborted; another kind finishes opening first, and own_session then sees
    // `closing` and goes straight to the close.
    if (!ready)
      if (auto* stdio = dynamic_cast<McpStdioSession*>(session.get())) stdio->abort();
  }
};

}  // namespace session_pool_parts

using session_pool_parts::Owner;

namespace {

// The task holds its own reference to the Owner, so the session outlives its removal from the maps
// until the close is done.
asio::awaitable<void> own_session(std::shared_ptr<Owner> owner) {
  auto opened = co_await owner->session->open();
  owner->ready = opened;
  // One cancel ends all pending waits on a timer, so the creator and the joiners of this session
  // wake together.
  owner->ready_wake.cancel();
  // A close signal that came during open() found no waiter on the timer; without the test of
  // `closing` this would sleep forever.
  if (opened.ok() && !owner->closing) co_await wait_on(owner->close_signal);
  // Left in this same task, whatever happened.
  co_await owner->session->close();
  {
    // Set under the mutex so that a closer in close_all_sync cannot test the flag, miss the
    // notification, and then sleep until its time-out.
    std::lock_guard<std::mutex> lock(owner->mu);
    owner->ended = true;
  }
  owner->cv.notify_all();
  owner->ended_wake.cancel();
}

// Must run on the pool's loop, as it touches the timers. Several callers may close the same owner:
// the signal can be repeated, and a session that has already ended is not waited for.
asio::awaitable<void> close_and_wait(std::shared_ptr<Owner> owner) {
  owner->signal_close();
  if (!owner->has_ended()) co_await wait_on(owner->ended_wake);
}

}  // namespace

struct MCPSessionPool::Impl {
  explicit Impl(std::size_t max) : max_sessions(max), guard(io.get_executor()) {}

  const std::size_t max_sessions;
  asio::io_context io;
  // Keeps the loop running while no session exists; the destructor releases it.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;

  mutable std::mutex mu;  // guards the two maps and the order; never held while waiting
  std::list<Key> order;   // least recently used first
  // Each entry stores its position in `order`, so it can be moved or erased without a search. List
  // iterators stay valid when other nodes change, but an entry and its node must be added and
  // removed together.
  std::map<Key, std::pair<std::shared_ptr<Owner>, std::list<Key>::iterator>> entries;
  // Sessions being opened. The creator moves its owner from here to `entries`; finding it gone
  // tells the creator that a closer took it.
  std::map<Key, std::shared_ptr<Owner>> creating;

  // On the pool's loop.
  asio::awaitable<Result<std::shared_ptr<McpSession>>> get_session(Key key, ServerParams params) {
    // Past the locked block exactly one of these is set: `own` for the call that starts the
    // session, `join` for one that found the creation under way.
    std::shared_ptr<Owner> own, join;
    std::vector<std::shared_ptr<Owner>> evicted;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (auto it = entries.find(key); it != entries.end()) {
        // Marks the key as most recently used; splice moves the node without invalidating the
        // stored iterator. `params` is not looked at here: a live session keeps the parameters it
        // was created with.
        order.splice(order.end(), order, it->second.second);
        co_return it->second.first->session;
      }
      if (auto it = creating.find(key); it != creating.end()) {
        join = it->second;
      } else {
        own = std::make_shared<Owner>(io);
        own->key = key;
        own->session = make_session(params);
        // Registered under the same lock as the lookups, so a second call for this key joins
        // instead of starting another server.
        creating[key] = own;
        asio::co_spawn(io, own_session(own), asio::detached);
      }
      // Leaves room for one more: with a maximum of 2 and A, B live, a call for C takes out A, the
      // least recently used. Testing `order` for empty ends the loop when the maximum is 0.
      while (entries.size() >= max_sessions && !order.empty()) {
        auto victim = entries.find(order.front());
        evicted.push_back(victim->second.first);
        entries.erase(victim);
        order.pop_front();
      }
    }
    // The lock is released before this wait. The victims have already left the maps, so a new call
    // for one of their keys opens a fresh session rather than getting one that is closing.
    for (auto& e : evicted) co_await close_and_wait(e);
    std::shared_ptr<Owner> waited = join ? join : own;
    // The owner may have finished opening while the victims were closing; its wake-up would then
    // be past, hence the test first.
    if (!waited->ready) co_await wait_on(waited->ready_wake);
    if (!waited->ready->ok()) {
      if (own) {
        std::lock_guard<std::mutex> lock(mu);
        // Compares the owner as well as the key: after a close took this one out, another call may
        // have registered a new creation under the same key.
        if (auto it = creating.find(key); it != creating.end() && it->second == own) creating.erase(it);
      }
      co_return Error(waited->ready->error());
    }
    // A joiner leaves the maps alone; moving the owner to `entries` is the creator's task.
    if (join) co_return join->session;
    bool stored = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Moving from `creating` to `entries` in one locked step means a concurrent take_out finds
      // the owner in one map or the other, never in neither.
      if (auto it = creating.find(key); it != creating.end() && it->second == own) {
        creating.erase(it);
        order.push_back(key);
        entries[key] = {own, std::prev(order.end())};
        stored = true;
      }
    }
    // A closer removed the creation while it was opening. The session is closed here too, so the
    // error is returned once it has ended.
    if (!stored) {
      co_await close_and_wait(own);
      co_return Error("MCP_POOL_CLOSED", "MCP session pool was closed while the session was being created");
    }
    pool_log(20, "Created persistent MCP session for " + key.first + "/" + key.second);
    co_return own->session;
  }

  // Removes the matching owners, live or still opening, and hands them to the caller to close
  // after the lock is gone. It touches the maps but no timer or session, so it may run on any
  // thread.
  template <class Match>
  std::vector<std::shared_ptr<Owner>> take_out(Match match) {
    std::vector<std::shared_ptr<Owner>> out;
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = entries.begin(); it != entries.end();) {
      if (!match(it->first)) {
        ++it;
        continue;
      }
      out.push_back(it->second.first);
      order.erase(it->second.second);
      it = entries.erase(it);
    }
    for (auto it = creating.begin(); it != creating.end();) {
      if (!match(it->first)) {
        ++it;
        continue;
      }
      out.push_back(it->second);
      it = creating.erase(it);
    }
    return out;
  }
};

namespace {

// The time-out covers the request, not the opening of the session. `impl` is a bare pointer, kept
// valid by the shared pointer in MCPSessionPool::request.
asio::awaitable<Result<Json>> request_on_loop(MCPSessionPool::Impl* impl, Key key, ServerParams params, std::string method,
                                              Json call_params, std::optional<std::chrono::milliseconds> timeout) {
  LINVO_CO_ASSIGN_OR_RETURN(std::shared_ptr<McpSession> s, co_await impl->get_session(std::move(key), std::move(params)));
  co_return co_await s->request(method, std::move(call_params), timeout);
}

asio::awaitable<void> close_owners(MCPSessionPool::Impl* impl, std::vector<std::shared_ptr<Owner>> owners) {
  (void)impl;
  // Closes one after the other, so the total wait is the sum of the single closes.
  for (auto& o : owners) co_await close_and_wait(o);
}

// Passes the result through a slot, so the spawned coroutine returns nothing and T needs no
// default constructor.
template <class T>
asio::awaitable<void> await_into(std::optional<T>* slot, asio::awaitable<T> task) {
  slot->emplace(co_await std::move(task));
}

// Runs `task` on the pool's loop and resumes the caller on its own executor.
template <class T>
asio::awaitable<T> on_pool(MCPSessionPool::Impl& impl, asio::awaitable<T> task) {
  // The slot lives in this coroutine's frame, which stays suspended until the spawned task has
  // written it. An exception from the task is rethrown by the await, before the slot is read.
  std::optional<T> slot;
  // Named before they are awaited: GCC 12 mishandles temporaries in a co_await.
  auto into = await_into<T>(&slot, std::move(task));
  auto op = asio::co_spawn(impl.io, std::move(into), asio::use_awaitable);
  co_await std::move(op);
  co_return std::move(*slot);
}

// The same hop for tasks without a result.
asio::awaitable<void> on_pool_void(MCPSessionPool::Impl& impl, asio::awaitable<void> task) {
  auto op = asio::co_spawn(impl.io, std::move(task), asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace

MCPSessionPool::MCPSessionPool(std::size_t max_sessions) : impl_(std::make_shared<Impl>(max_sessions)) {
  // The thread holds its own reference to Impl, so the loop it runs stays valid even if the pool
  // object goes first.
  impl_->thread = std::thread([impl = impl_] { linvo::platform::run_event_loop(impl->io); });
}

// The order matters: the sessions need a running loop to close, so the loop is stopped after
// close_all_sync and joined last.
MCPSessionPool::~MCPSessionPool() {
  close_all_sync();
  impl_->guard.reset();
  impl_->io.stop();  // what did not close in time is dropped, and with it its process
  // A thread cannot join itself. Detached, it returns from the stopped loop and then drops its
  // reference to Impl.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
    return;
  }
  impl_->thread.join();
}

asio::awaitable<Result<Json>> MCPSessionPool::request(std::string server, std::string scope_key, ServerParams params,
                                                      std::string method, Json call_params,
                                                      std::optional<std::chrono::milliseconds> timeout) {
  // A copy in the coroutine's frame keeps the loop and the maps alive across the waits, even if
  // the pool object is destroyed meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  auto task = request_on_loop(impl.get(), Key{std::move(server), std::move(scope_key)}, std::move(params), std::move(method),
                              std::move(call_params), timeout);
  auto hop = on_pool<Result<Json>>(*impl, std::move(task));
  co_return co_await std::move(hop);
}

asio::awaitable<void> MCPSessionPool::close_scope(std::string scope_key) {
  std::shared_ptr<Impl> impl = impl_;
  // Matches the scope on all servers. The owners leave the maps on the caller's thread, before the
  // hop, so a request arriving from then on opens a new session.
  auto owners = impl->take_out([&](const Key& k) { return k.second == scope_key; });
  auto task = close_owners(impl.get(), std::move(owners));
  auto hop = on_pool_void(*impl, std::move(task));
  co_await std::move(hop);
}

asio::awaitable<void> MCPSessionPool::close_server(std::string server) {
  std::shared_ptr<Impl> impl = impl_;
  // The counterpart of close_scope: one server in all scopes.
  auto owners = impl->take_out([&](const Key& k) { return k.first == server; });
  auto task = close_owners(impl.get(), std::move(owners));
  auto hop = on_pool_void(*impl, std::move(task));
  co_await std::move(hop);
}

asio::awaitable<void> MCPSessionPool::close_all() {
  std::shared_ptr<Impl> impl = impl_;
  // The pool stays usable; sessions requested after this point are not affected.
  auto owners = impl->take_out([](const Key&) { return true; });
  auto task = close_owners(impl.get(), std::move(owners));
  auto hop = on_pool_void(*impl, std::move(task));
  co_await std::move(hop);
}

void MCPSessionPool::close_all_sync() {
  auto owners = impl_->take_out([](const Key&) { return true; });
  const bool on_own_thread = impl_->thread.get_id() == std::this_thread::get_id();
  // Posted because the timers may be touched on the loop only. All are signalled before the first
  // wait, so the sessions can close side by side.
  for (auto& o : owners) asio::post(impl_->io, [o] { o->signal_close(); });
  // Blocking on our own loop would deadlock: the teardown completes once that loop runs on.
  if (on_own_thread) return;
  // The limit applies to each session in turn: three that hang hold the caller for up to 15
  // seconds. One that has already ended passes at once, as the predicate is tested before
  // sleeping.
  for (auto& o : owners) {
    std::unique_lock<std::mutex> lock(o->mu);
    if (!o->cv.wait_for(lock, SESSION_CLOSE_TIMEOUT, [&] { return o->ended; }))
      pool_log(10, "MCP session of " + o->key.first + "/" + o->key.second + " did not close in time");
  }
}

std::size_t MCPSessionPool::size() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->entries.size();
}

int MCPSessionPool::TEST_pid(const std::string& server, const std::string& scope_key) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->entries.find(Key{server, scope_key});
  if (it == impl_->entries.end()) return 0;
  // A session of another transport has no process here and gives 0.
  auto* stdio = dynamic_cast<McpStdioSession*>(it->second.first->session.get());
  return stdio ? stdio->pid() : 0;
}

namespace {

std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}
// Read and written under pool_mutex only. Empty until the first get_session_pool, and again after
// a reset.
std::shared_ptr<MCPSessionPool>& pool_slot() {
  static std::shared_ptr<MCPSessionPool> p;
  return p;
}

}  // namespace

// Creation happens under the lock, so simultaneous first callers get the same pool.
std::shared_ptr<MCPSessionPool> get_session_pool() {
  std::lock_guard<std::mutex> lock(pool_mutex());
  if (!pool_slot()) pool_slot() = std::make_shared<MCPSessionPool>();
  return pool_slot();
}

// The next get_session_pool makes a new pool. A caller still holding the old one keeps it alive
// until it lets go.
void reset_session_pool() {
  std::shared_ptr<MCPSessionPool> old;
  {
    std::lock_guard<std::mutex> lock(pool_mutex());
    old.swap(pool_slot());
  }
  // Dropped outside the lock: its end waits for its sessions.
}

// Closes the sessions explicitly because other holders may keep the pool object alive past the
// reset. The lock is not held during the close, which may take seconds.
void close_pool_and_reset() {
  std::shared_ptr<MCPSessionPool> pool;
  {
    std::lock_guard<std::mutex> lock(pool_mutex());
    pool = pool_slot();
  }
  if (pool) pool->close_all_sync();
  reset_session_pool();
}

// ---- the pooled tool ----

namespace {

// Null counts as absent, but an empty string counts as present. Other values become their JSON
// text, so 42 gives "42".
std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

namespace session_pool_parts {
// What a stdio call prepares in the thread's tree before it runs. Not in the anonymous namespace:
// it is the value of a job on the blocking pool, which that job's coroutine frame holds, and g++
// warns of a frame member without linkage (-Wsubobject-linkage).
struct Workspace {
  std::optional<std::string> dir;
  std::optional<std::string> user_data_root;
  std::optional<std::string> tmp;
  std::optional<WorkspaceSnapshot> snapshot;
};
}  // namespace session_pool_parts

namespace {

using session_pool_parts::Workspace;

// Does disk work, so it is run as a blocking job. Failures are logged and do not stop the call:
// without directories the fields stay empty, and the call then runs with no default working
// directory and no path translation.
Workspace prepare_workspace(const std::string& thread_id, const std::string& user_id) {
  Workspace w;
  auto paths = config::get_paths();
  if (auto made = paths->ensure_thread_dirs(thread_id, user_id); !made.ok()) {
    pool_log(30, "Failed to prepare MCP workspace for thread " + thread_id + ": " + made.error());
    return w;
  }
  auto dir = paths->sandbox_work_dir(thread_id, user_id);
  auto root = paths->sandbox_user_data_dir(thread_id, user_id);
  if (!dir.ok() || !root.ok()) return w;
  w.dir = *dir;
  w.user_data_root = *root;
  const fs::path tmp = fs::path(*dir) / ".mcp" / "tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec || ::chmod(tmp.c_str(), 0700) != 0) pool_log(30, "Failed to prepare MCP temp dir: " + tmp.string());
  w.tmp = tmp.string();
  // Has to be taken before the request is sent, so that files the call writes stand out as changed
  // afterwards.
  w.snapshot = take_workspace_snapshot(*dir);
  return w;
}

// Decides whether the second scan of the workspace is worth doing: the changed files serve to
// resolve bare names in texts. An embedded resource counts when it carries a "text" member.
bool has_text_content(const Json& result) {
  const Json content = result.is_object() ? result.value("content", Json::array()) : Json::array();
  if (!content.is_array()) return false;
  for (const auto& item : content) {
    if (!item.is_object()) continue;
    const std::string type = item.value("type", "");
    if (type == "text") return true;
    if (type == "resource" && item.contains("resource") && item["resource"].is_object() && item["resource"].contains("text"))
      return true;
  }
  return false;
}

// Takes tool name, arguments and headers from the request it is handed, not from the tool, so
// changes made on the way here take effect. The pool is looked up per call, so calls after a reset
// reach the new one.
asio::awaitable<Result<Json>> pooled_send(std::string server, std::string scope_key, ServerParams params,
                                          std::optional<std::chrono::milliseconds> timeout, McpCallRequest request) {
  Json call_params = {{"name", request.tool_name}, {"arguments", request.arguments}};
  if (request.headers) call_params["_meta"] = {{"headers", *request.headers}};
  auto pool = get_session_pool();
  co_return co_await pool->request(std::move(server), std::move(scope_key), std::move(params), "tools/call",
                                   std::move(call_params), timeout);
}

class PooledMcpTool : public graph::Tool {
 public:
  PooledMcpTool(std::string name, std::string server, std::string server_tool, std::string description, Json schema,
                ServerParams params, std::vector<McpInterceptor> interceptors, std::optional<double> timeout)
      : name_(std::move(name)),
        server_(std::move(server)),
        server_tool_(std::move(server_tool)),
        description_(std::move(description)),
        schema_(std::move(schema)),
        params_(std::move(params)),
        interceptors_(std::move(interceptors)) {
    // Seconds to milliseconds: 1.5 becomes 1500. A missing, zero or negative value leaves the
    // time-out unset.
    if (timeout && *timeout > 0)
      timeout_ = std::chrono::milliseconds(static_cast<long long>(*timeout * 1000.0));
  }

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json args_schema() const override { return schema_; }

  // Three stages: prepare the workspace, send through the interceptors and the pool, convert the
  // result. The disk work of the first and last runs through run_blocking, so it does not hold up
  // the caller's loop.
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope& scope) override {
    const std::string thread_id = pooled_thread_id(&scope);
    const std::string user_id = sandbox::resolve_runtime_user_id(&scope);
    // User "u1" in thread "t1" gives "u1:t1", so the same thread id under two users does not share
    // a session.
    const std::string scope_key = user_id + ":" + thread_id;
    // A copy per call: the directory and variables added below belong to one thread, while params_
    // serves all calls of the tool.
    ServerParams conn = params_;
    const bool stdio = conn.transport.empty() || conn.transport == "stdio";
    Workspace ws;
    if (stdio) {
      std::function<Workspace()> prepare = [thread_id, user_id] { return prepare_workspace(thread_id, user_id); };
      ws = co_await run_blocking(std::move(prepare));
      // A configured working directory takes precedence over the thread's own; likewise emplace
      // below keeps temp variables that are already set.
      if (!conn.cwd && ws.dir) conn.cwd = ws.dir;
      if (ws.tmp)
        for (const char* name : {"TMPDIR", "TMP", "TEMP"}) conn.env.emplace(name, *ws.tmp);
    }
    McpCallRequest req{server_, server_tool_, call.args.is_object() ? call.args : Json::object(), std::nullopt, &scope};
    // Captures copies, as the handler is a coroutine source that must not depend on locals of this
    // frame.
    McpCallHandler handler = [server = server_, scope_key, conn, timeout = timeout_](McpCallRequest r) {
      return pooled_send(server, scope_key, conn, timeout, std::move(r));
    };
    handler = chain_interceptors(interceptors_, std::move(handler));
    LINVO_CO_ASSIGN_OR_RETURN(auto result, co_await handler(std::move(req)));

    PathRewrite rewrite;
    const Json raw = std::move(result);
    const std::optional<std::string> workspace = ws.dir;
    const std::optional<WorkspaceSnapshot> snapshot = ws.snapshot;
    rewrite.user_data_root = ws.user_data_root.value_or("");
    rewrite.base_dir = stdio ? conn.cwd : std::nullopt;
    // The job owns copies of its data because it runs on another thread; it is mutable because
    // changed_files is filled in there, after the call has written its files.
    std::function<Result<McpToolResult>()> convert = [raw, rewrite, workspace, snapshot]() mutable {
      if (workspace && snapshot && has_text_content(raw)) rewrite.changed_files = changed_files_since(*workspace, *snapshot);
      auto out = convert_call_result(raw);
      // The root is empty for other transports and after a failed preparation; paths then stay as
      // the server gave them.
      if (out.ok() && !rewrite.user_data_root.empty()) out->content = rewrite_content_paths(std::move(out->content), rewrite);
      return out;
    };
    LINVO_CO_ASSIGN_OR_RETURN(auto converted, co_await run_blocking(std::move(convert)));
    co_return mcp_tool_output(converted, call.id, name_);
  }

 private:
  std::string name_, server_, server_tool_, description_;
  Json schema_;
  ServerParams params_;
  std::vector<McpInterceptor> interceptors_;
  std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace

// An id in the context wins over the configuration. Calls without any id share "default", and so
// one session per user and server.
std::string pooled_thread_id(const graph::RunScope* scope) {
  if (!scope) return "default";
  if (auto t = text_at(scope->context, "thread_id")) return *t;
  if (scope->config.is_object() && scope->config.contains("configurable"))
    if (auto t = text_at(scope->config["configurable"], "thread_id")) return *t;
  return "default";
}

// Opens nothing: the server is started by the first call that needs it.
std::shared_ptr<graph::Tool> make_pooled_tool(std::string name, std::string server, std::string server_tool,
                                              std::string description, Json schema, ServerParams params,
                                              std::vector<McpInterceptor> interceptors,
                                              std::optional<double> tool_call_timeout) {
  return std::make_shared<PooledMcpTool>(std::move(name), std::move(server), std::move(server_tool), std::move(description),
                                         std::move(schema), std::move(params), std::move(interceptors), tool_call_timeout);
}

}  // namespace kestrum::mcp
