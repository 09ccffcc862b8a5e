#pragma once
// What the router modules share: the runtime pieces a handler needs (or the 503 of the first one
// missing), the stream answer of a run, the caller's store scope, and running one piece of work
// on the runtime's loop.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <map>
#include <set>

#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/gateway/services/sse.hpp"

namespace kestrum::gateway::routers {

http::Response empty_response(int status);
http::Response run_not_found(const std::string& run_id);
http::Response thread_not_found(const std::string& thread_id);

// The headers of every streaming route.
void set_stream_headers(http::Response& r);
// The run's event stream as server-sent events, replaying after the request's Last-Event-ID.
http::Response stream_response(const boost::asio::any_io_executor& ex, runtime::StreamBridge* bridge,
                               runtime::RunManager* manager, runtime::RunRecordPtr record, const http::Request& req);

struct Needs {
  boost::asio::any_io_executor ex;
  runtime::RunManager* manager = nullptr;
  runtime::StreamBridge* bridge = nullptr;
};
// The run manager (and the bridge when asked), or the 503 answer of the first one missing.
std::variant<Needs, http::Response> needs(const services::RuntimeAccess& rt, bool bridge);

// The store of `accessor` and the runtime's loop, or the 503 answer.
template <class T>
std::variant<std::pair<T*, boost::asio::any_io_executor>, http::Response> store_on_loop(
    const services::Accessor<T>& accessor, const services::RuntimeAccess& rt) {
  if (!accessor) return http::detail_response(503, "Service not available");
  auto s = accessor();
  if (!s) return http::detail_response(503, s.detail());
  auto ex = rt.executor ? rt.executor() : std::nullopt;
  if (!ex) return http::detail_response(503, s.detail());
  return std::make_pair(*s, *ex);
}

// The current user's scope of store reads: the user's id, else no filter.
runtime::UserArg user_scope(const http::Request& req);

// A handler bound to the runtime view: a coroutine, or a synchronous body that runs on the
// server's blocking pool.
using RouteFn = boost::asio::awaitable<http::Response> (*)(http::Request&, const services::RuntimeAccess&);
using SyncRouteFn = http::Response (*)(http::Request&, const services::RuntimeAccess&);
inline http::Handler bind_route(const services::RuntimeAccess& rt, RouteFn f) {
  return [rt, f](http::Request& req) { return f(req, rt); };
}
inline http::Handler bind_route(const services::RuntimeAccess& rt, SyncRouteFn f) {
  return http::blocking([rt, f](http::Request& req) { return f(req, rt); });
}

// The JSON body read through the validation layer into `read`, or the 422 answer.
template <class Body, class Read>
std::optional<http::Response> read_body(const http::Request& req, Body& out, Read read) {
  linvo::base::ValidationIssues issues;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) read(r, out);
  }
  if (!issues.empty()) return http::validation_response(issues);
  return std::nullopt;
}

// The cursor query of a message page: `limit` (default 50, within `limit_bounds`), and
// `before_seq` and `after_seq`; the 422 answer when one is out of its bounds.
struct PageQuery {
  std::int64_t limit = 50;
  std::optional<std::int64_t> before_seq, after_seq;
};
std::optional<http::Response> read_page_query(const http::Request& req, PageQuery& out,
                                              const linvo::base::IntBounds& limit_bounds);

// A store failure that the route does not answer itself: the framework's generic 500.
[[noreturn]] void fail_request(const std::string& error);

}  // namespace kestrum::gateway::routers

namespace kestrum::gateway::routers {

namespace on_loop_parts {
template <class R>
boost::asio::awaitable<R> call(std::function<R()> fn) {
  co_return fn();
}
}  // namespace on_loop_parts

// Runs the plain function `fn` on the runtime's loop, where the run worker writes too, and
// awaits its result. `fn` may capture the caller's locals by reference: they outlive the wait.
// `fn` (a caller's lambda, a type without linkage) is erased before it enters a coroutine frame,
// which g++ gives linkage (-Wsubobject-linkage).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_loop(const boost::asio::any_io_executor& ex, F fn) {
  using R = std::invoke_result_t<F&>;
  return services::on_runtime(ex, on_loop_parts::call<R>(std::function<R()>(std::move(fn))));
}

// Runs the coroutine `work`, whose steps between its waits block (disk), on the server's
// blocking pool, so that no event loop waits on them; outside a server, where it is.
template <class T>
boost::asio::awaitable<T> off_loop(const http::Request& req, boost::asio::awaitable<T> work) {
  auto pool = http::blocking_executor(req);
  if (!pool) co_return co_await std::move(work);
  co_return co_await services::on_runtime(*pool, std::move(work));
}

// Message rows and checkpoint messages, read the same way by the page, history, regenerate and
// branch routes.
namespace messages {
// The message's "id" as text; empty means none.
std::string id_of(const Json& message);
// "type", else "role"; "assistant" reads as "ai".
std::string type_of(const Json& message);
bool hidden(const Json& message);
// The checkpoint's "messages" channel when it is a list, else an empty list.
Json of_checkpoint(const graph::CheckpointTuple& tuple);
// The content as text: a string as is; list items (strings, "text" of objects) joined by `sep`.
std::string content_text(const Json& content, const std::string& sep);
}  // namespace messages

// Whole seconds between each run's creation and last update (runs whose times do not parse are
// skipped with a warning).
std::map<std::string, std::int64_t> compute_run_durations(const std::vector<runtime::RunRecordPtr>& runs);
// Sets content.additional_kwargs.turn_duration when absent (or always with `replace`).
void set_turn_duration(Json& message, std::int64_t seconds, bool replace = false);

}  // namespace kestrum::gateway::routers

namespace kestrum::gateway::routers {

// The answer of a create-and-wait: the final channel values when the run completed and the
// thread has a checkpoint, else {"status", "error"}.
boost::asio::awaitable<http::Response> answer_run_wait(const Needs& need, const runtime::RunRecordPtr& record,
                               const services::RuntimeAccess& rt);
// The trimmed run message page: {"data", "has_more"} from `limit` + 1 rows.
Json trim_run_message_page(std::vector<Json> rows, std::int64_t limit, bool after_seq);

// Parts of module "thread_runs" kept in files of their own.
void mount_message_pages(http::App& app, const services::RuntimeAccess& rt);
boost::asio::awaitable<http::Response> prepare_regenerate_run(http::Request& req, const services::RuntimeAccess& rt);

}  // namespace kestrum::gateway::routers
