#include "desktop/src/agent/model_connector/endpoint.hpp"

#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core/error.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/read_connection.hpp"
#include "desktop/src/agent/ledger/wal_checkpointer.hpp"
#include "desktop/src/agent/model_connector/access.hpp"
#include "desktop/src/agent/model_connector/ledger_lanes.hpp"
#include "desktop/src/agent/model_connector/request_body.hpp"
#include "desktop/src/agent/model_connector/upstream.hpp"
#include "desktop/src/agent/model_connector/usage.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "platform/http_server.hpp"

namespace linvo::app::agent::model_connector {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// ---- small pure pieces ----------------------------------------------------------------------

namespace {

// The error body in the form OpenAI's clients read; param is always null.
struct ConnectorError {
  std::string code;
  std::string message;
  std::optional<std::string> param;
  std::string type;
};
const base::RecordMembers<ConnectorError>& record_members(const ConnectorError*) {
  using R = ConnectorError;
  static const auto members = base::RecordMembers<R>("ConnectorError")
                                  .required("code", &R::code)
                                  .required("message", &R::message)
                                  .optional("param", &R::param, base::Emit::always)
                                  .required("type", &R::type)
                                  .build();
  return members;
}

struct ConnectorErrorBody {
  ConnectorError error;
};
const base::RecordMembers<ConnectorErrorBody>& record_members(const ConnectorErrorBody*) {
  static const auto members = base::RecordMembers<ConnectorErrorBody>("ConnectorErrorBody")
                                  .required("error", &ConnectorErrorBody::error)
                                  .build();
  return members;
}

}  // namespace

std::string connector_error_body(int status, std::string_view code, std::string_view message) {
  return base::to_compact(ConnectorErrorBody{ConnectorError{std::string(code), std::string(message), std::nullopt,
                                                            (status >= 400 && status <= 499) ? "invalid_request_error"
                                                                                             : "server_error"}});
}

bool connector_token_matches(const std::optional<std::string_view>& authorization,
                             const std::array<unsigned char, 32>& digest) {
  if (!authorization) return false;
  const auto got = base::sha256(*authorization);
  unsigned char diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ digest[i]);
  return diff == 0;
}

namespace {

bool header_bytes_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> connector_binding_header(const std::optional<std::string_view>& raw) {
  if (!raw || !header_bytes_ok(*raw)) return std::nullopt;
  auto v = trim_ws(*raw);
  if (v.empty() || v.size() > 256) return std::nullopt;
  return std::string(v);
}

base::Result<std::string> connector_call_kind(const std::optional<std::string_view>& raw) {
  if (!raw) return std::string("main");
  if (!header_bytes_ok(*raw)) return base::Error{"X-Linvo-Call-Kind must be ASCII"};
  const std::string v = base::ascii_lower(trim_ws(*raw));
  if (v == "main" || v == "title" || v == "summarize") return v;
  std::string quoted = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') quoted.push_back('\\'), quoted.push_back(c);
    else if (c == '\t') quoted.append("\\t");
    else quoted.push_back(c);
  }
  quoted.push_back('"');
  return base::Error{"unknown X-Linvo-Call-Kind " + quoted + " (want main/title/summarize)"};
}

std::string connector_already_charged_message(std::string_view detail) {
  std::string m = "本次模型调用已计费并已在服务端定案,不得重发同一次调用;可以发起新的请求继续。";
  if (!detail.empty()) m.append("(").append(detail).append(")");
  return m;
}

// The connector's state and what it holds are not in the anonymous namespace: the server's Impl,
// a class with linkage, holds the state, which g++ warns of where this file is not the main one
// (-Wsubobject-linkage).
namespace endpoint_parts {

// ---- wake-ups on the event loop ---------------------------------------------------------------

// Coroutines that wait for something another party signals: each waits on a timer of its own,
// which a wake cancels. Used only on the event-loop thread.
struct WaitList {
  std::list<asio::steady_timer*> timers;
  void wake_all() {
    for (auto* t : timers) t->cancel();
  }
};

// Posts to the event loop from other threads for as long as the loop exists.
struct LoopGate {
  std::mutex mu;
  asio::io_context* io = nullptr;
  template <class F>
  void post(F&& f) {
    std::lock_guard lk(mu);
    if (io) asio::post(*io, std::forward<F>(f));
  }
  void close() {
    std::lock_guard lk(mu);
    io = nullptr;
  }
};

}  // namespace endpoint_parts

using endpoint_parts::LoopGate;
using endpoint_parts::WaitList;

namespace {

awaitable<void> wait_until(WaitList& wl, Clock::time_point deadline) {
  asio::steady_timer t(co_await asio::this_coro::executor, deadline);
  auto it = wl.timers.insert(wl.timers.end(), &t);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
  wl.timers.erase(it);
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(use_awaitable));
}

// ---- the cloud exchange, on its own thread ------------------------------------------------------

struct UpEvent {
  enum class Kind { head, chunk, done } kind = Kind::done;
  UpstreamHead head;
  std::string data;
  std::optional<UpstreamFailure> failure;
};

// What the exchange thread hands to the handler: at most 16 events wait, so the cloud is read no
// faster than the handler takes its pieces.
struct ReaderWake {
  WaitList waiters;
};

struct PipeCore : std::enable_shared_from_this<PipeCore> {
  static constexpr std::size_t kCapacity = 16;
  std::mutex mu;
  std::condition_variable room;
  std::deque<UpEvent> queue;
  bool closed = false;
  // The loop of the coroutine that takes the events (it may change between the reply's head and
  // its streamed body) and what wakes it there.
  std::optional<asio::any_io_executor> reader_loop;
  std::weak_ptr<ReaderWake> reader;

  bool push(UpEvent e) {
    std::unique_lock lk(mu);
    room.wait(lk, [&] { return closed || queue.size() < kCapacity; });
    if (closed) return false;
    queue.push_back(std::move(e));
    // Posted under the lock: once the handler has closed the pipe, nothing is posted to a loop
    // that may be gone.
    if (reader_loop) post_wake(*reader_loop);
    return true;
  }

 private:
  // Called with `mu` held. The reader's timers are touched only on the loop it names in
  // `reader_loop` before it waits, and it moves from the handler's loop to the server's between
  // the reply's head and its body: a wake posted to the loop it has left would cancel and walk
  // its timers from a second thread while it waits on the first. Such a wake is passed on to the
  // loop the reader waits on now, and wakes nobody once the pipe is closed.
  void post_wake(const asio::any_io_executor& loop) {
    asio::post(loop, [self = weak_from_this(), loop] {
      auto core = self.lock();
      if (!core) return;
      std::lock_guard lk(core->mu);
      if (core->closed || !core->reader_loop) return;
      if (*core->reader_loop != loop) {
        core->post_wake(*core->reader_loop);
        return;
      }
      if (auto s = core->reader.lock()) s->waiters.wake_all();
    });
  }
};

// The handler's end of one exchange. Dropping it closes the pipe, which stops the exchange at its
// next piece.
class Exchange {
 public:
  Exchange(std::shared_ptr<PipeCore> core, std::shared_ptr<ReaderWake> wake)
      : core_(std::move(core)), wake_(std::move(wake)) {}
  Exchange(Exchange&&) = default;
  ~Exchange() { close(); }

  awaitable<UpEvent> next() {
    const auto loop = co_await asio::this_coro::executor;
    for (;;) {
      if (abandoned_) co_return abandoned_event();
      {
        std::lock_guard lk(core_->mu);
        core_->reader_loop = loop;
        if (!core_->queue.empty()) {
          UpEvent e = std::move(core_->queue.front());
          core_->queue.pop_front();
          core_->room.notify_all();
          co_return e;
        }
      }
      co_await wait_until(wake_->waiters, Clock::time_point::max());
    }
  }
  // The agent hung up: the waiting handler gets a broken-off exchange at once, and the cloud
  // exchange stops even while the cloud sends nothing. Called on the reader's loop.
  void abandon() {
    abandoned_ = true;
    close();
    if (wake_) wake_->waiters.wake_all();
  }
  void close() {
    if (!core_) return;
    std::lock_guard lk(core_->mu);
    core_->closed = true;
    core_->queue.clear();
    core_->room.notify_all();
  }

 private:
  static UpEvent abandoned_event() {
    UpEvent e;
    e.kind = UpEvent::Kind::done;
    e.failure = UpstreamFailure{UpstreamFailure::Kind::transport, false, "the agent hung up"};
    return e;
  }
  std::shared_ptr<PipeCore> core_;
  std::shared_ptr<ReaderWake> wake_;
  bool abandoned_ = false;
};

}  // namespace

// ---- shared state ---------------------------------------------------------------------------

namespace endpoint_parts {

// The threads the cloud exchanges run on. Each exchange blocks its thread for as long as the
// cloud answers (a stream can last minutes), so there are as many threads as exchanges under
// way; a thread done with one waits a while for the next instead of ending, so that a call does
// not pay for a thread's start and end. One of them, started with the connector, waits for as
// long as the connector lives: the first call, and the first after a pause, find it waiting.
// Shared with the threads, which may outlive the state.
class ExchangeThreads : public std::enable_shared_from_this<ExchangeThreads> {
 public:
  static constexpr std::chrono::seconds kIdleLife{30};

  // Starts the thread that never ends for want of work.
  void stand_by() {
    std::thread([self = shared_from_this()] { self->serve(true); }).detach();
  }

  void post(std::function<void()> work) {
    std::unique_lock lk(mu_);
    work_.push_back(std::move(work));
    if (idle_ >= work_.size()) {  // a waiting thread takes it
      lk.unlock();
      cv_.notify_one();
      return;
    }
    lk.unlock();
    std::thread([self = shared_from_this()] { self->serve(false); }).detach();
  }
  // The waiting threads end now, the others once their exchange is over.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  void serve(bool standing) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (work_.empty()) {
        if (stopping_) return;
        ++idle_;
        const auto more_or_stop = [&] { return stopping_ || !work_.empty(); };
        const bool more = standing ? (cv_.wait(lk, more_or_stop), true) : cv_.wait_for(lk, kIdleLife, more_or_stop);
        --idle_;
        if (!more || work_.empty()) return;
      }
      std::function<void()> work = std::move(work_.front());
      work_.pop_front();
      lk.unlock();
      work();
      work = nullptr;  // what the exchange holds goes before the thread waits again
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct State {
  ConnectorOptions options;
  std::string upstream_url;
  std::shared_ptr<UpstreamClient> client;
  std::array<unsigned char, 32> digest{};
  ConnectorAccess access;
  std::shared_ptr<LoopGate> gate = std::make_shared<LoopGate>();

  // The loop every request's handling runs on, up to its reply's head; a streamed body is
  // relayed on the server's own loop.
  asio::io_context io{1};
  // The lanes' kept connections leave their checkpoints of the log to this thread; made before
  // the lanes, so that it outlives their last commit.
  LedgerCheckpointer checkpointer{options.store};
  LedgerLanes ledger_lanes;

  // Event-loop thread only.
  WaitList access_waiters;
  bool refresh_locked = false;
  WaitList refresh_waiters;

  // Exchange threads still running; shared with them, as they may outlive the state.
  struct ThreadCount {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t live = 0;
  };
  std::shared_ptr<ThreadCount> threads = std::make_shared<ThreadCount>();
  std::shared_ptr<ExchangeThreads> exchange_threads = std::make_shared<ExchangeThreads>();

  State(ConnectorOptions o) : options(std::move(o)), access(options.cloud_access_token, options.access_generation) {}
  ~State() { exchange_threads->stop(); }

  void diag(const std::string& line) const {
    if (options.diagnostic) return options.diagnostic(line);
    base::diagnostic_line(line);
  }
};

}  // namespace endpoint_parts

using endpoint_parts::State;

namespace {

// A call makes three ledger steps and more; each lane's thread keeps one connection to the agent
// database for all the steps it runs, closed when the lanes' threads end. A lane serves one
// connector, whose checkpointer the first step of the thread names.
void keep_ledger_connections_on_this_thread(LedgerCheckpointer* checkpointer) {
  thread_local LedgerThreadConnections kept(checkpointer);
  (void)kept;
}

// Makes the kept connection of the lane that calls one after another go to, with their steps'
// statements compiled, so that the connector's first call waits for neither: a new connection
// first loads the whole schema, and the steps' statements carry the tables' triggers. The lane's
// thread also draws its first random bytes here: a thread's first draw sets up its own generator,
// which the first attempt's id would otherwise wait for. Returns once it is made; when it cannot
// be, the first call makes it as before.
void open_first_lane_connection(State& st) {
  std::error_code ec;
  if (st.options.store.path.empty() || !std::filesystem::exists(st.options.store.path, ec)) return;
  auto done = std::make_shared<std::promise<void>>();
  auto opened = done->get_future();
  st.ledger_lanes.post([&st, done](const auto& leave) {
    try {
      keep_ledger_connections_on_this_thread(&st.checkpointer);
      if (auto read = LedgerReadConnection::open(st.options.store)) (void)ledger_model_call_prepare(read->sql());
      (void)base::random_bytes(16);
    } catch (...) {
      // the first call opens its own
    }
    leave();
    done->set_value();
  });
  opened.wait();
}

}  // namespace

namespace endpoint_parts {

// A ledger step's result, or the failure of a step that threw. A step whose result is not one
// Result (several steps in one visit) guards each of its parts itself.
template <class F>
auto guarded_ledger_step(F& f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (!std::is_constructible_v<R, base::Error>) {
    return f();
  } else {
    try {
      return f();
    } catch (const std::exception& e) {
      return base::Error{std::string("MODEL_CONNECTOR_LEDGER_TASK_FAILED:") + e.what()};
    } catch (...) {
      return base::Error{"MODEL_CONNECTOR_LEDGER_TASK_FAILED:unknown failure"};
    }
  }
}

// Starts a ledger step on a lane: a plain function posted there, and its result posted back to
// `ex`. A function object of a named namespace, not a lambda: it is a temporary of the co_await
// that waits for the step, which the coroutine frame holds (-Wsubobject-linkage).
template <class R>
struct LedgerStepStart {
  LedgerLanes& lanes;
  LedgerCheckpointer* checkpointer;
  asio::any_io_executor ex;
  std::function<R()> f;

  template <class Handler>
  void operator()(Handler handler) {
    lanes.post([handler = std::move(handler), ex = ex, f = std::move(f), c = checkpointer](const auto& leave) mutable {
      keep_ledger_connections_on_this_thread(c);
      std::optional<R> r;
      r.emplace(guarded_ledger_step(f));
      leave();
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
    });
  }
};

// Runs one ledger step on a lane and comes back to the event loop: the step's captures never
// live in a coroutine frame.
template <class R>
awaitable<R> run_ledger_step(LedgerLanes& lanes, LedgerCheckpointer* checkpointer, std::function<R()> f) {
  auto ex = co_await asio::this_coro::executor;
  // Named before they are awaited: g++ 12 destroys temporaries of a co_await expression twice.
  LedgerStepStart<R> start{lanes, checkpointer, ex, std::move(f)};
  auto step = asio::async_initiate<decltype(use_awaitable), void(std::optional<R>)>(std::move(start), use_awaitable);
  auto out = co_await std::move(step);
  co_return std::move(*out);
}

}  // namespace endpoint_parts

namespace {

// The same for a step on the state's lanes. Not a coroutine: the caller's lambda (a type without
// linkage) is erased before it enters a coroutine frame, where g++ warns of it
// (-Wsubobject-linkage).
template <class F>
awaitable<std::invoke_result_t<F&>> ledger_step(State& st, F f) {
  using R = std::invoke_result_t<F&>;
  return endpoint_parts::run_ledger_step<R>(st.ledger_lanes, &st.checkpointer, std::function<R()>(std::move(f)));
}

bool database_busy(const std::string& error) {
  return error == sqlite3_errstr(SQLITE_BUSY) || error == sqlite3_errstr(SQLITE_LOCKED);
}

// The settlement of an attempt. Its result never changes the reply; a busy database is tried
// again a few times, because an attempt left "DISPATCHING" would hold the call although the agent
// already has its answer.
awaitable<void> settle(State& st, std::string request_id, std::int64_t attempt_no, ModelAttemptFinish finish) {
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    // By reference: the frame outlives the step, and copies of a coroutine's own parameters
    // made inside it are not safe with this compiler.
    auto r = co_await ledger_step(st, [&st, &request_id, attempt_no, &finish] {
      return ledger_model_call_finish(st.options.store, request_id, attempt_no, finish);
    });
    if (r.ok() || !database_busy(r.error()) || i + 1 == kTries) co_return;
    st.diag("MODEL_CONNECTOR_SETTLE_RETRY:" + request_id + ":attempt=" + std::to_string(attempt_no) + ":" +
            r.error());
    co_await sleep_for(std::chrono::milliseconds(100 * (i + 1)));
  }
}

Exchange start_exchange(State& st, platform::HttpRequest request) {
  auto core = std::make_shared<PipeCore>();
  auto wake = std::make_shared<ReaderWake>();
  core->reader = wake;
  {
    std::lock_guard lk(st.threads->mu);
    ++st.threads->live;
  }
  st.exchange_threads->post([threads = st.threads, client = st.client, core, request = std::move(request)]() mutable {
    UpstreamHandlers h;
    h.on_head = [&](const UpstreamHead& head) {
      UpEvent e;
      e.kind = UpEvent::Kind::head;
      e.head = head;
      return core->push(std::move(e));
    };
    h.on_body = [&](std::string_view piece) {
      UpEvent e;
      e.kind = UpEvent::Kind::chunk;
      e.data.assign(piece);
      return core->push(std::move(e));
    };
    h.keep_going = [&] {
      std::lock_guard lk(core->mu);
      return !core->closed;
    };
    auto failure = client->exchange(std::move(request), h);
    UpEvent done;
    done.kind = UpEvent::Kind::done;
    done.failure = std::move(failure);
    core->push(std::move(done));
    std::lock_guard lk(threads->mu);
    --threads->live;
    threads->cv.notify_all();
  });
  return Exchange(std::move(core), std::move(wake));
}

// ---- replies to the agent --------------------------------------------------------------------

using platform::http::Response;

Response full_reply(int status, const std::optional<std::string>& content_type,
                    const std::optional<std::string>& retry_after, std::string body) {
  Response res;
  res.status = status;
  if (content_type) res.headers.set("Content-Type", *content_type);
  if (retry_after) res.headers.set("Retry-After", *retry_after);
  res.body = std::move(body);
  return res;
}

Response error_reply(int status, std::string_view code, std::string_view message) {
  return full_reply(status, std::string("application/json"), std::nullopt, connector_error_body(status, code, message));
}

// How the handler learns that the agent went away while it works (the server watches the
// connection meanwhile); empty when the server gives no such word.
using ClientGone = std::function<void(std::function<void()>)>;

// While the handler waits for the cloud (its reply head, or a body read whole) nothing goes to
// the agent, so a hang-up would go unseen and a silent cloud would hold the call open for good.
// This watch hears of the agent's end of the connection and abandons the exchange; the call is
// then settled as a failure after the request went out. Made and dropped on the handler's loop,
// where the abandon then runs too.
class AgentWatch {
 public:
  AgentWatch(const ClientGone& gone, const asio::any_io_executor& loop, Exchange& ex)
      : gone_(gone), active_(std::make_shared<bool>(true)) {
    if (!gone_) return;
    gone_([loop, active = active_, exp = &ex] {
      asio::post(loop, [active, exp] {
        if (!*active) return;
        *active = false;
        exp->abandon();
      });
    });
  }
  ~AgentWatch() {
    *active_ = false;
    if (gone_) gone_({});
  }
  AgentWatch(const AgentWatch&) = delete;
  AgentWatch& operator=(const AgentWatch&) = delete;

 private:
  const ClientGone& gone_;
  std::shared_ptr<bool> active_;
};

// ---- admission ------------------------------------------------------------------------------

struct AdmittedCall {
  std::string execution_id;
  std::string run_attempt_id;
  std::string call_kind;
  AdmittedBody body;
};

struct Refusal {
  int status;
  std::string code;
  std::string message;
};

std::optional<std::string_view> header_of(const platform::http::Request& req, std::string_view name) {
  for (const auto& [n, v] : req.headers.fields())
    if (base::ascii_iequal(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::variant<AdmittedCall, Refusal> admit(const State& st, const platform::http::Request& req) {
  auto refuse = [](int status, std::string code, std::string message) {
    return Refusal{status, std::move(code), std::move(message)};
  };
  if (!connector_token_matches(header_of(req, "authorization"), st.digest))
    return refuse(401, "invalid_loopback_token", "invalid connector credential");
  auto execution = connector_binding_header(header_of(req, "x-linvo-execution-id"));
  auto run_attempt = connector_binding_header(header_of(req, "x-linvo-run-attempt-id"));
  if (!execution || !run_attempt)
    return refuse(403, "missing_run_binding", "execution and run-attempt headers are required");
  auto kind = connector_call_kind(header_of(req, "x-linvo-call-kind"));
  if (!kind) return refuse(400, "invalid_call_kind", kind.error());
  auto body = connector_admit_body(req.body);
  if (auto* r = std::get_if<BodyRefusal>(&body)) return refuse(400, std::move(r->code), std::move(r->message));
  return AdmittedCall{std::move(*execution), std::move(*run_attempt), std::move(*kind),
                      std::move(std::get<AdmittedBody>(body))};
}

// ---- reply facts ------------------------------------------------------------------------------

std::optional<std::string> connector_request_id(const UpstreamHead& head) {
  auto v = head.header("x-linvo-request-id");
  if (!v) v = head.header("x-request-id");
  if (!v || v->empty() || v->size() > 256 || !header_bytes_ok(*v)) return std::nullopt;
  return v;
}

bool charged_flag(const UpstreamHead& head) {
  auto v = head.header("x-linvo-charged");
  return v && header_bytes_ok(*v) && trim_ws(*v) == "1";
}

bool not_charged_status(int s) { return s == 400 || s == 401 || s == 402 || s == 403 || s == 422 || s == 429; }

bool is_2xx(int s) { return s >= 200 && s <= 299; }

bool connector_is_unauthorized(std::string_view body) {
  auto v = base::parse_json(body);
  if (!v || !v->is_object()) return false;
  auto e = v->find("error");
  if (e == v->end() || !e->is_object()) return false;
  auto c = e->find("code");
  return c != e->end() && c->is_string() && c->get_ref<const std::string&>() == "unauthorized";
}

// A header value the reply can carry (no control bytes but tab).
bool relayable(const std::optional<std::string>& v) {
  if (!v) return true;
  for (unsigned char c : *v)
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  return true;
}

struct WholeBody {
  std::string bytes;
  std::uint64_t received = 0;
  std::optional<std::string> broke;  // "timeout" or "stream_drop"
  bool too_large = false;
};

std::string break_kind(const UpstreamFailure& f) {
  return f.kind == UpstreamFailure::Kind::timeout ? "timeout" : "stream_drop";
}

awaitable<WholeBody> connector_read_body(const ClientGone& gone, Exchange& ex, std::size_t cap) {
  AgentWatch watch(gone, co_await asio::this_coro::executor, ex);
  WholeBody out;
  for (;;) {
    UpEvent e = co_await ex.next();
    if (e.kind == UpEvent::Kind::chunk) {
      out.received += e.data.size();
      if (out.bytes.size() + e.data.size() > cap) {
        out.too_large = true;
        ex.close();
        co_return out;
      }
      out.bytes.append(e.data);
    } else if (e.kind == UpEvent::Kind::done) {
      if (e.failure) out.broke = break_kind(*e.failure);
      co_return out;
    }
  }
}

ModelAttemptFinish transport_phase(const UpstreamFailure& f, Clock::time_point started,
                                   std::chrono::milliseconds window) {
  ModelAttemptFinish o;
  using Kind = UpstreamFailure::Kind;
  switch (f.kind) {
    case Kind::connect_timeout:
      o.outcome = ModelAttemptOutcome::DefinitelyNotSent, o.error_code = "connect_timeout";
      break;
    case Kind::connect:
      if (Clock::now() - started < window)
        o.outcome = ModelAttemptOutcome::DefinitelyNotSent, o.error_code = "connect";
      else
        o.outcome = ModelAttemptOutcome::TransportError, o.error_code = "connect_late";
      break;
    case Kind::timeout:
      o.outcome = ModelAttemptOutcome::TransportError, o.error_code = "timeout";
      break;
    case Kind::transport:
      o.outcome = ModelAttemptOutcome::TransportError, o.error_code = "transport";
      break;
  }
  return o;
}

// ---- the refresh wait ---------------------------------------------------------------------------

// Asks the desktop process for a fresh token and waits, until `deadline`, for a generation above
// `used`. Requests wait their turn one at a time; one that finds the generation already raised
// goes on without asking again.
awaitable<bool> connector_access_refresh(State& st, std::uint64_t used, Clock::time_point deadline) {
  while (st.refresh_locked) {
    if (Clock::now() >= deadline) co_return false;
    co_await wait_until(st.refresh_waiters, deadline);
  }
  st.refresh_locked = true;
  struct Release {
    State& st;
    ~Release() {
      st.refresh_locked = false;
      st.refresh_waiters.wake_all();
    }
  } release{st};
  if (st.access.generation() > used) co_return true;
  if (!st.options.on_access_expired) co_return false;
  st.options.on_access_expired(used);
  for (;;) {
    if (st.access.generation() > used) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await wait_until(st.access_waiters, deadline);
  }
}

// ---- one call ---------------------------------------------------------------------------------

platform::HttpRequest cloud_request(const State& st, const AccessSnapshot& snap, const LogicalModelCall& call,
                                    const ModelCallAttempt& attempt, const AdmittedCall& c) {
  platform::HttpRequest r;
  r.method = "POST";
  r.url = st.upstream_url;
  r.headers = {
      {"Authorization", "Bearer " + snap.token},
      {"X-Linvo-Client-Version", shell::client_version_text()},
      {"Idempotency-Key", attempt.request_id},
      {"X-Linvo-Logical-Call-Id", call.logical_call_id},
      {"X-Linvo-Attempt-No", std::to_string(attempt.attempt_no)},
      {"X-Linvo-Execution-Id", c.execution_id},
      {"X-Linvo-Run-Attempt-Id", c.run_attempt_id},
      {"x-linvo-call-kind", c.call_kind},
      {"Content-Type", "application/json"},
  };
  r.body = c.body.upstream();
  return r;
}

awaitable<Response> relay_whole(State& st, const LogicalModelCall& call, const ModelCallAttempt& attempt,
                                const UpstreamHead& head, const WholeBody& body, bool always_relay = false) {
  const int status = head.status;
  const auto content_type = head.header("content-type");
  const auto retry_after = head.header("retry-after");
  const auto upstream_id = connector_request_id(head);
  const bool charged = charged_flag(head);
  const bool ok2xx = is_2xx(status);
  const bool complete = !body.broke && !body.too_large;

  ModelAttemptFinish f;
  if (!charged && not_charged_status(status)) {
    f.outcome = ModelAttemptOutcome::DefinitelyNotSent;
    f.error_code = "http_" + std::to_string(status) + "_not_charged";
    f.upstream_request_id = upstream_id;
  } else {
    f.upstream_request_id = upstream_id;
    f.headers_received = true;
    f.response_bytes = body.received;
    if (!ok2xx)
      f.outcome = ModelAttemptOutcome::HttpError;
    else
      f.outcome = complete ? ModelAttemptOutcome::ResponseComplete : ModelAttemptOutcome::StreamDropped;
    f.saw_done = f.outcome == ModelAttemptOutcome::ResponseComplete;
    if (body.broke) f.error_code = body.broke;
    if (body.too_large) f.error_code = "response_too_large";
    if (ok2xx && complete) {
      if (auto v = base::parse_json(body.bytes); v && v->is_object()) {
        if (auto u = v->find("usage"); u != v->end()) f.usage = connector_usage_parse(*u);
      }
    }
  }
  co_await settle(st, attempt.request_id, attempt.attempt_no, f);

  if (ok2xx && body.broke) co_return error_reply(502, "connector_stream_dropped", "cloud response stream dropped");
  if (body.too_large)
    co_return error_reply(502, "connector_response_too_large", "cloud response exceeds the connector's limit");
  if (ok2xx && body.bytes.empty()) co_return error_reply(502, "connector_empty_response", "cloud response was empty");
  if (!charged || always_relay) {
    if (!relayable(content_type) || !relayable(retry_after))
      co_return error_reply(500, "connector_response_build_failed", "connector response build failed");
    co_return full_reply(status, content_type, retry_after, body.bytes);
  }
  st.diag("MODEL_CONNECTOR_ALREADY_CHARGED:" + call.logical_call_id + ":cloud_status=" + std::to_string(status));
  co_return error_reply(400, "already_charged",
                        connector_already_charged_message("cloud_status=" + std::to_string(status)));
}

// The streamed reply, relayed by the server's own loop once its head is out: every piece goes to
// the agent as received (while it listens) and through the usage observer; the attempt is settled
// before the agent's reply ends. With `sink` null the agent already has an error reply, and the
// cloud's stream is only read to its end for the settlement.
struct StreamedCall {
  std::shared_ptr<State> st;
  Exchange ex;
  ModelCallAttempt attempt;
  std::optional<std::string> upstream_id;
  bool relayed = false;
};

awaitable<void> connector_sse_relay(std::shared_ptr<StreamedCall> call, platform::http::StreamSink* sink);

// What the reply's producer holds. A producer the server never runs (the agent was gone before
// the reply's head was out) still owes the call its settlement: the stream is then read to its
// end on the connector's loop, as it is for an agent that hangs up halfway.
struct StreamedReply {
  explicit StreamedReply(std::shared_ptr<StreamedCall> c) : call(std::move(c)) {}
  StreamedReply(const StreamedReply&) = delete;
  StreamedReply& operator=(const StreamedReply&) = delete;
  std::shared_ptr<StreamedCall> call;
  ~StreamedReply() {
    if (!call || call->relayed) return;
    State& st = *call->st;
    asio::co_spawn(st.io, connector_sse_relay(std::move(call), nullptr), asio::detached);
  }
};

awaitable<void> connector_sse_relay(std::shared_ptr<StreamedCall> call, platform::http::StreamSink* sink) {
  call->relayed = true;
  State& st = *call->st;
  UsageObserver observer(st.options.max_event_bytes);
  std::uint64_t bytes = 0;
  std::optional<std::string> error_code;
  bool agent = sink != nullptr;
  for (;;) {
    UpEvent e = co_await call->ex.next();
    if (e.kind == UpEvent::Kind::chunk) {
      bytes = e.data.size() > std::numeric_limits<std::uint64_t>::max() - bytes
                  ? std::numeric_limits<std::uint64_t>::max()
                  : bytes + e.data.size();
      observer.feed(e.data);
      if (agent) agent = co_await sink->write(e.data);
    } else if (e.kind == UpEvent::Kind::done) {
      if (e.failure) error_code = break_kind(*e.failure);
      break;
    }
  }
  observer.finish();
  ModelAttemptFinish f;
  f.outcome = error_code ? ModelAttemptOutcome::StreamDropped : ModelAttemptOutcome::ResponseComplete;
  f.headers_received = true;
  f.saw_done = observer.saw_done();
  f.response_bytes = bytes;
  f.upstream_request_id = call->upstream_id;
  f.error_code = error_code;
  if (!error_code && observer.overflowed()) f.error_code = "usage_event_too_large";
  if (!observer.invalid()) f.usage = observer.usage();
  co_await settle(st, call->attempt.request_id, call->attempt.attempt_no, f);
}

awaitable<Response> connector_sse_response(const std::shared_ptr<State>& st, Exchange ex, const ModelCallAttempt& attempt,
                                           const UpstreamHead& head) {
  const auto content_type = head.header("content-type").value_or("text/event-stream");
  const auto retry_after = head.header("retry-after");
  auto call = std::make_shared<StreamedCall>(StreamedCall{st, std::move(ex), attempt, connector_request_id(head)});
  if (!relayable(content_type) || !relayable(retry_after)) {
    co_await connector_sse_relay(call, nullptr);
    co_return error_reply(500, "connector_response_build_failed", "connector response build failed");
  }
  Response res = full_reply(head.status, content_type, retry_after, "");
  res.stream = [reply = std::make_shared<StreamedReply>(call)](platform::http::StreamSink& sink) {
    return connector_sse_relay(reply->call, &sink);
  };
  co_return res;
}

awaitable<Response> forward_call(const std::shared_ptr<State>& shared, const ClientGone& gone, AdmittedCall c) {
  State& st = *shared;
  // Allocation, waiting while the run is not yet bound in the ledger.
  const auto alloc_deadline = Clock::now() + st.options.allocation_deadline;
  LogicalModelCall call;
  std::optional<base::Result<ModelCallAttempt>> opened;
  // The body's hash, taken on the lane at the call's first step and used by every later one: the
  // steps run one after the other, each awaited before the next is handed over.
  std::optional<ModelCallBodyHash> hashed;
  auto body_hash = [&hashed, &c]() -> const ModelCallBodyHash& {
    if (!hashed) hashed.emplace(ledger_model_call_body_hash_of_canonical_text(c.body.canonical));
    return *hashed;
  };
  for (;;) {
    // The allocation and, when it succeeds, the attempt's opening on the same visit of the lane:
    // two transactions, one after the other as before, without a round trip through the loop
    // between them.
    auto step = co_await ledger_step(st, [&st, &c, &body_hash] {
      auto begin = [&] { return ledger_model_call_begin_hashed(st.options.store, c.execution_id, c.run_attempt_id, body_hash()); };
      auto begun = endpoint_parts::guarded_ledger_step(begin);
      std::optional<base::Result<ModelCallAttempt>> attempt;
      if (begun) {
        auto dispatch = [&] { return ledger_model_call_dispatch_hashed(st.options.store, begun->logical_call_id, body_hash()); };
        attempt.emplace(endpoint_parts::guarded_ledger_step(dispatch));
      }
      return std::make_pair(std::move(begun), std::move(attempt));
    });
    auto& r = step.first;
    if (r) {
      call = std::move(r.value());
      opened = std::move(step.second);
      break;
    }
    const std::string& e = r.error();
    if (r.is("MODEL_CALL_ALLOCATION_PENDING")) {
      if (Clock::now() < alloc_deadline) {
        co_await sleep_for(st.options.allocation_retry);
        continue;
      }
      co_return error_reply(409, "model_call_allocation_failed", e);
    }
    if (r.is("MODEL_CALL_ALREADY_CHARGED")) {
      st.diag("MODEL_CONNECTOR_ALREADY_CHARGED_LOCAL:" + e);
      co_return error_reply(400, "already_charged", connector_already_charged_message(e));
    }
    co_return error_reply(r.is("MODEL_CALL_BINDING_MISMATCH") ? 403 : 409,
                               "model_call_allocation_failed", e);
  }

  if (!*opened) co_return error_reply(409, "model_attempt_begin_failed", opened->error());
  ModelCallAttempt attempt = std::move(opened->value());

  bool resent_for_access = false;
  for (;;) {
    const AccessSnapshot snap = st.access.snapshot();
    const auto started = Clock::now();
    Exchange ex = start_exchange(st, cloud_request(st, snap, call, attempt, c));
    UpEvent first;
    {
      AgentWatch watch(gone, co_await asio::this_coro::executor, ex);
      first = co_await ex.next();
    }

    if (first.kind == UpEvent::Kind::done) {
      // No reply at all: a failed connection cannot have reached the cloud and is sent once more.
      const UpstreamFailure failure =
          first.failure.value_or(UpstreamFailure{UpstreamFailure::Kind::transport, false, "no reply"});
      ModelAttemptFinish f = transport_phase(failure, started, st.options.connect_window);
      co_await settle(st, attempt.request_id, attempt.attempt_no, f);
      if (f.outcome == ModelAttemptOutcome::DefinitelyNotSent && attempt.attempt_no == 1) {
        co_await sleep_for(st.options.resend_delay);
        auto again = co_await ledger_step(st, [&st, &call, &body_hash] {
          return ledger_model_call_dispatch_hashed(st.options.store, call.logical_call_id, body_hash());
        });
        if (!again) co_return error_reply(502, "connector_retry_failed", again.error());
        attempt = std::move(again.value());
        continue;
      }
      co_return error_reply(502, "connector_transport_error", "cloud transport failed");
    }

    const UpstreamHead head = std::move(first.head);
    if (head.status == 401 && !resent_for_access) {
      WholeBody body = co_await connector_read_body(gone, ex, st.options.max_whole_reply_bytes);
      if (!body.broke && !body.too_large && connector_is_unauthorized(body.bytes)) {
        bool newer = st.access.generation() > snap.generation;
        if (!newer)
          newer = co_await connector_access_refresh(st, snap.generation, Clock::now() + st.options.refresh_deadline);
        if (newer) {
          st.diag("MODEL_CONNECTOR_ACCESS_EXPIRED_RETRY:" + call.logical_call_id +
                  ":attempt=" + std::to_string(attempt.attempt_no));
          resent_for_access = true;
          continue;
        }
      }
      // The one charged reply that is relayed as it came: the cloud refused the token.
      co_return co_await relay_whole(st, call, attempt, head, body, true);
    }
    if (c.body.stream && is_2xx(head.status)) co_return co_await connector_sse_response(shared, std::move(ex), attempt, head);
    WholeBody body = co_await connector_read_body(gone, ex, st.options.max_whole_reply_bytes);
    co_return co_await relay_whole(st, call, attempt, head, body);
  }
}

// One request, up to its reply (whose streamed body, if any, follows on the server's loop).
awaitable<Response> connector_answer(std::shared_ptr<State> st, const platform::http::Request& req) {
  std::string_view target = req.target;
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target != "/v1/chat/completions") co_return error_reply(404, "connector_route_not_found", "route not found");
  if (req.method != "POST") co_return full_reply(405, std::nullopt, std::nullopt, "");
  auto admitted = admit(*st, req);
  if (auto* r = std::get_if<Refusal>(&admitted)) co_return error_reply(r->status, r->code, r->message);
  ClientGone gone;
  if (auto it = req.state.find("client_gone"); it != req.state.end())
    if (const auto* f = std::any_cast<ClientGone>(&it->second)) gone = *f;
  co_return co_await forward_call(st, gone, std::move(std::get<AdmittedCall>(admitted)));
}

}  // namespace

// ---- the server ---------------------------------------------------------------------------------

namespace {

// Beast's own bound on a request head, which the endpoint has always had.
constexpr std::size_t kConnectorHeaderLimit = 8 * 1024;
// A stop lets the calls under way end, streams included; the parent bounds how long it waits.
constexpr std::chrono::hours kConnectorDrainBound{24};

}  // namespace

struct ConnectorServer::Impl {
  std::shared_ptr<State> state;
  std::uint16_t port = 0;
  int listen_fd = -1;  // until run() hands it to the server
  platform::http::App app;
  std::unique_ptr<platform::http::Server> server;
};

ConnectorServer::ConnectorServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConnectorServer::~ConnectorServer() {
  if (!impl_) return;
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
  impl_->state->gate->close();
  impl_->state->access.set_watcher({});
  impl_->state->ledger_lanes.join();
}

base::Result<std::unique_ptr<ConnectorServer>> ConnectorServer::create(ConnectorOptions options) {
  auto impl = std::make_unique<Impl>();
  std::string token = std::move(options.loopback_token);
  auto st = std::make_shared<State>(std::move(options));
  st->digest = base::sha256("Bearer " + token);
  std::fill(token.begin(), token.end(), '\0');
  st->upstream_url = st->options.cloud_base_url + "/v1/chat/completions";
  auto client = UpstreamClient::create(st->options.connect_timeout, std::chrono::milliseconds(0));
  if (!client) return base::Error{"MODEL_CONNECTOR_CLIENT_BUILD_FAILED:" + client.error()};
  st->client = std::move(client.value());
  if (st->options.prepare_first_call) {
    open_first_lane_connection(*st);
    st->exchange_threads->stand_by();
  }
  st->gate->io = &st->io;
  st->access.set_watcher([gate = st->gate, weak = std::weak_ptr<State>(st)](std::uint64_t) {
    gate->post([weak] {
      if (auto s = weak.lock()) s->access_waiters.wake_all();
    });
  });

  asio::io_context bind_io;
  tcp::acceptor acceptor(bind_io);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error{"BIND_FAILED:" + ec.message()};
  auto local = acceptor.local_endpoint(ec);
  if (ec) return base::Error{"ADDRESS_FAILED:" + ec.message()};
  impl->port = local.port();
  impl->listen_fd = acceptor.release(ec);
  if (ec) return base::Error{"BIND_FAILED:" + ec.message()};

  // Every request is the connector's own: no route of the server's answers for it. Its handling
  // runs on the connector's loop itself, not on a worker of the server that would wait there for
  // it: a call then crosses two threads fewer on its way in and out.
  impl->app.executor = [ex = st->io.get_executor()]() -> std::optional<asio::any_io_executor> { return ex; };
  impl->app.add_middleware(
      [st](platform::http::Request& request, const platform::http::Handler&) -> asio::awaitable<platform::http::Response> {
        co_return co_await connector_answer(st, request);
      });
  platform::http::ServerOptions so;
  so.header_limit = kConnectorHeaderLimit;
  so.body_limit = kConnectorBodyLimit;
  so.max_connections = st->options.max_connections;
  // No call holds a worker of the server: each waits on the connector's loop.
  so.worker_threads = 1;
  so.idle_timeout = std::max(st->options.idle_timeout, std::chrono::milliseconds(1));
  // The agent reads the refusal's text as the reason its turn failed: it says that the request is
  // too large, which sending it again cannot mend.
  so.body_limit_text = "request body over the connector's limit of " + std::to_string(kConnectorBodyLimit) + " bytes";
  so.silent_on_malformed = true;
  so.reply_in_request_version = true;
  so.watch_client = true;
  so.drain_timeout = kConnectorDrainBound;
  impl->server = std::make_unique<platform::http::Server>(impl->app, std::move(so));
  impl->state = std::move(st);
  return std::unique_ptr<ConnectorServer>(new ConnectorServer(std::move(impl)));
}

std::uint16_t ConnectorServer::port() const { return impl_->port; }

bool ConnectorServer::update_access(std::string token, std::uint64_t generation) {
  return impl_->state->access.update(std::move(token), generation);
}

std::uint64_t ConnectorServer::access_generation() const { return impl_->state->access.generation(); }

void ConnectorServer::shutdown() { impl_->server->request_exit(); }

base::Result<void> ConnectorServer::run() {
  auto& st = impl_->state;
  auto work = asio::make_work_guard(st->io);
  std::exception_ptr loop_failure;
  std::thread loop([&] {
    try {
      st->io.run();
    } catch (...) {
      loop_failure = std::current_exception();
    }
  });
  const int fd = std::exchange(impl_->listen_fd, -1);
  base::Result<void> served;
  try {
    served = impl_->server->serve(fd);
  } catch (const std::exception& e) {
    served = base::Error{std::string("SERVE_FAILED:") + e.what()};
  }
  // Every handler has ended with serve(); what is left on the loop (the settlement of a stream
  // whose agent was gone before its head) runs to its end.
  work.reset();
  loop.join();
  if (served.is("SERVE_FAILED")) return std::move(served).take_error();
  if (!served) return base::Error{"SERVE_FAILED:" + served.error()};
  if (loop_failure) {
    try {
      std::rethrow_exception(loop_failure);
    } catch (const std::exception& e) {
      return base::Error{std::string("SERVE_FAILED:") + e.what()};
    }
  }
  // Exchanges whose handler went away early end at their next piece; give them a moment.
  auto threads = st->threads;
  std::unique_lock lk(threads->mu);
  threads->cv.wait_for(lk, std::chrono::seconds(5), [&] { return threads->live == 0; });
  return {};
}

}  // namespace linvo::app::agent::model_connector
