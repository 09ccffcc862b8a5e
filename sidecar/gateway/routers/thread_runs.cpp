// Module "thread_runs": the run routes the desktop's run driver uses. Handlers run on the HTTP
// server's threads; each hands its runtime work to the runtime's loop in one piece.
#include <cmath>

#include "base/unicode.hpp"
#include "gateway/http/body.hpp"
#include "gateway/routers/caller.hpp"
#include "gateway/routers/routers.hpp"
#include "gateway/services/sse.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::routers {

namespace asio = boost::asio;
using services::RuntimeAccess;

namespace {

http::Response empty(int status) {
  http::Response r;
  r.status = status;
  return r;
}

http::Response run_not_found(const std::string& run_id) { return http::detail_response(404, "Run " + run_id + " not found"); }

void set_stream_headers(http::Response& r) {
  r.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("Connection", "keep-alive");
  r.headers.set("X-Accel-Buffering", "no");
}

http::Response stream_response(const asio::any_io_executor& ex, runtime::StreamBridge* bridge,
                               runtime::RunManager* manager, runtime::RunRecordPtr record, const http::Request& req) {
  http::Response r;
  set_stream_headers(r);
  services::SseSource src;
  src.executor = ex;
  src.bridge = bridge;
  src.manager = manager;
  src.record = std::move(record);
  src.last_event_id = req.headers.get("Last-Event-ID");
  r.stream = services::sse_consumer(std::move(src));
  return r;
}

// The 409 text of a cancel that did not happen, by the status first read.
std::string conflict_text(const std::string& run_id, const std::string& status) {
  if (status == "pending" || status == "running")
    return "Run " + run_id + " is not active on this worker and cannot be cancelled";
  return "Run " + run_id + " is not cancellable (status: " + status + ")";
}

asio::awaitable<http::Response> lease_conflict(runtime::RunManager& manager, runtime::RunRecordPtr first) {
  auto fresh = co_await manager.get(first->run_id, runtime::NO_USER_FILTER);
  const runtime::RunRecordPtr& rec = fresh ? fresh : first;
  http::Response r =
      http::detail_response(409, "Run " + rec->run_id + " is active on another worker; retry after lease expiry.");
  if (auto s = retry_after_seconds(rec->lease_expires_at, manager.grace_seconds(), manager.clock().wall_ms()))
    r.headers.set("Retry-After", std::to_string(*s));
  co_return r;
}

struct Needs {
  asio::any_io_executor ex;
  runtime::RunManager* manager = nullptr;
  runtime::StreamBridge* bridge = nullptr;
};

// The runtime pieces a route needs, or the 503 answer of the first one missing.
std::variant<Needs, http::Response> needs(const RuntimeAccess& rt, bool bridge) {
  Needs n;
  auto m = rt.run_manager();
  if (!m) return http::detail_response(503, m.detail());
  n.manager = *m;
  if (bridge) {
    auto b = rt.stream_bridge();
    if (!b) return http::detail_response(503, b.detail());
    n.bridge = *b;
  }
  auto ex = rt.executor();
  if (!ex) return http::detail_response(503, "Run manager not available");
  n.ex = *ex;
  return n;
}

http::Response stream_run(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  services::RunCreateRequest body;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) services::read_run_create_request(r, body);
  }
  if (!issues.empty()) return http::validation_response(issues);
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& [ex, manager, bridge] = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  auto record = services::block_on(ex, services::start_run(std::move(body), thread_id, run_caller(req), rt));
  if (!record) return services::refusal_response(std::move(record).take_error());
  http::Response r = stream_response(ex, bridge, manager, *record, req);
  r.headers.set("Content-Location", "/api/threads/" + thread_id + "/runs/" + (*record)->run_id);
  return r;
}

http::Response get_run(http::Request& req, const RuntimeAccess& rt) {
  auto n = needs(rt, false);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& need = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  const auto caller = run_caller(req);
  const runtime::UserArg scope = caller.user_id ? runtime::UserArg(*caller.user_id) : runtime::UserArg(runtime::NO_USER_FILTER);
  auto rec = services::block_on(need.ex, need.manager->get(run_id, scope));
  if (!rec || rec->thread_id != thread_id) return run_not_found(run_id);
  return json_answer(200, services::record_to_response(*rec));
}

http::Response stream_existing_run(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  auto action = q.choice("action", {"interrupt", "rollback"});
  auto wait = q.integer("wait");
  if (!issues.empty()) return http::validation_response(issues);
  if (action) {
    // Cancelling through the stream route needs the cancel permission too.
    const auth::AuthContext* ctx = auth::get_auth_context(req);
    if (!ctx || !ctx->has_permission("runs", "cancel")) return http::detail_response(403, "Permission denied: runs:cancel");
  }
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& [ex, manager, bridge] = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");

  std::optional<http::Response> early;
  auto rec = services::block_on(ex, [&]() -> asio::awaitable<runtime::RunRecordPtr> {
    auto r = co_await manager->get(run_id, runtime::NO_USER_FILTER);
    if (!r || r->thread_id != thread_id) {
      early = run_not_found(run_id);
      co_return r;
    }
    if (!action) {
      if (r->store_only && !bridge->supports_cross_process())
        early = http::detail_response(409, "Run " + run_id + " is not active on this worker and cannot be streamed");
      co_return r;
    }
    const std::string first_status = r->status;
    const auto outcome = co_await manager->cancel(run_id, *action);
    switch (outcome) {
      case runtime::CancelOutcome::taken_over: early = empty(202); break;
      case runtime::CancelOutcome::lease_valid_elsewhere: early = co_await lease_conflict(*manager, r); break;
      case runtime::CancelOutcome::cancelled:
        if (wait.value_or(0) != 0 && r->task) {
          co_await r->task->wait(manager->clock());
          early = empty(204);
        }
        break;
      default: early = http::detail_response(409, conflict_text(run_id, first_status)); break;
    }
    co_return r;
  }());
  if (early) return std::move(*early);
  return stream_response(ex, bridge, manager, rec, req);
}

std::vector<std::string> split_types(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t i = 0;
  while (true) {
    const auto j = text.find(',', i);
    out.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

http::Response list_run_events(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const auto types = split_types(q.text("event_types").value_or(""));
  const auto task_id = q.text("task_id");
  const auto limit = q.integer("limit", {.max = 2000});
  const auto after_seq = q.integer("after_seq");
  if (!issues.empty()) return http::validation_response(issues);
  auto store = rt.run_event_store();
  if (!store) return http::detail_response(503, store.detail());
  auto ex = rt.executor();
  if (!ex) return http::detail_response(503, "Run event store not available");
  const auto caller = run_caller(req);
  const runtime::UserArg scope = caller.user_id ? runtime::UserArg(*caller.user_id) : runtime::UserArg(runtime::NO_USER_FILTER);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  auto rows = services::block_on(*ex, [&]() -> asio::awaitable<linvo::base::Result<std::vector<Json>>> {
    co_return (*store)->list_events(thread_id, run_id, types, task_id, static_cast<int>(limit.value_or(500)), after_seq,
                                    scope);
  }());
  if (!rows) throw std::runtime_error(rows.error());  // the framework's generic 500
  Json out = Json::array();
  for (auto& row : *rows) out.push_back(std::move(row));
  return json_answer(200, out);
}

http::Response cancel_run(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const bool wait = q.boolean("wait").value_or(false);
  const std::string action = q.choice("action", {"interrupt", "rollback"}).value_or("interrupt");
  if (!issues.empty()) return http::validation_response(issues);
  auto n = needs(rt, false);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& need = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  runtime::RunManager* manager = need.manager;
  return services::block_on(need.ex, [&]() -> asio::awaitable<http::Response> {
    auto r = co_await manager->get(run_id, runtime::NO_USER_FILTER);
    if (!r || r->thread_id != thread_id) co_return run_not_found(run_id);
    const std::string first_status = r->status;
    const auto outcome = co_await manager->cancel(run_id, action);
    if (outcome == runtime::CancelOutcome::cancelled || outcome == runtime::CancelOutcome::taken_over) {
      if (wait && r->task) {
        co_await r->task->wait(manager->clock());
        co_return empty(204);
      }
      co_return empty(202);
    }
    if (outcome == runtime::CancelOutcome::lease_valid_elsewhere) co_return co_await lease_conflict(*manager, r);
    co_return http::detail_response(409, conflict_text(run_id, first_status));
  }());
}

}  // namespace

std::optional<long long> retry_after_seconds(const std::optional<std::string>& lease_expires_at, double grace,
                                             std::int64_t now_ms) {
  if (!lease_expires_at) return std::nullopt;
  auto expiry = runtime::parse_iso(*lease_expires_at);
  if (!expiry) return std::nullopt;
  const double expiry_s = static_cast<double>(expiry->time_since_epoch().count()) / 1e6;
  const double left = expiry_s - static_cast<double>(now_ms) / 1000.0 + grace;
  const long long whole = static_cast<long long>(std::trunc(left));
  return whole < 1 ? 1 : whole;
}

void mount_thread_runs(http::App& app, const RuntimeAccess& rt) {
  // The route guards' ownership check reads the runtime's thread store, on the runtime's loop.
  auth::set_thread_access_check(
      [rt](const std::string& thread_id, const std::string& user_id, bool require_existing) -> std::optional<bool> {
        auto store = rt.thread_store();
        auto ex = rt.executor ? rt.executor() : std::nullopt;
        if (!store || !ex) return std::nullopt;
        auto allowed = services::block_on(*ex, [&]() -> asio::awaitable<linvo::base::Result<bool>> {
          co_return (*store)->check_access(thread_id, user_id, require_existing);
        }());
        if (!allowed) throw std::runtime_error(allowed.error());
        return *allowed;
      });
  using auth::require_permission;
  auto bind = [rt](http::Response (*f)(http::Request&, const RuntimeAccess&)) {
    return [rt, f](http::Request& req) { return f(req, rt); };
  };
  app.add_route({"POST"}, "/api/threads/{thread_id}/runs/stream",
                require_permission("runs", "create", true, true, bind(stream_run)));
  app.add_route({"GET"}, "/api/threads/{thread_id}/runs/{run_id}",
                require_permission("runs", "read", true, false, bind(get_run)));
  app.add_route({"GET"}, "/api/threads/{thread_id}/runs/{run_id}/stream",
                require_permission("runs", "read", true, false, bind(stream_existing_run)));
  app.add_route({"GET"}, "/api/threads/{thread_id}/runs/{run_id}/events",
                require_permission("runs", "read", true, false, bind(list_run_events)));
  app.add_route({"POST"}, "/api/threads/{thread_id}/runs/{run_id}/cancel",
                require_permission("runs", "cancel", true, true, bind(cancel_run)));
}

}  // namespace kestrum::routers
