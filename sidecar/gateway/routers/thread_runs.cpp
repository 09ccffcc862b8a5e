// Module "thread_runs": the run routes the desktop's run driver uses. Handlers run on the HTTP
// server's threads; each hands its runtime work to the runtime's loop in one piece.
#include <cmath>

#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/kestrum/runtime/serialization.hpp"
#include "sidecar/kestrum/runtime/workspace_changes.hpp"

#include "base/unicode.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::routers {

namespace asio = boost::asio;
using services::RuntimeAccess;

namespace {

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
  auto& needed = std::get<Needs>(n);
  auto& ex = needed.ex;
  auto& manager = needed.manager;
  auto& bridge = needed.bridge;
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
    const std::string first_status = runtime::to_text(r->status);
    const auto outcome = co_await manager->cancel(run_id, *action);
    switch (outcome) {
      case runtime::CancelOutcome::taken_over: early = empty_response(202); break;
      case runtime::CancelOutcome::lease_valid_elsewhere: early = co_await lease_conflict(*manager, r); break;
      case runtime::CancelOutcome::cancelled:
        if (wait.value_or(0) != 0 && r->task) {
          co_await r->task->wait(manager->clock());
          early = empty_response(204);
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
    const std::string first_status = runtime::to_text(r->status);
    const auto outcome = co_await manager->cancel(run_id, action);
    if (outcome == runtime::CancelOutcome::cancelled || outcome == runtime::CancelOutcome::taken_over) {
      if (wait && r->task) {
        co_await r->task->wait(manager->clock());
        co_return empty_response(204);
      }
      co_return empty_response(202);
    }
    if (outcome == runtime::CancelOutcome::lease_valid_elsewhere) co_return co_await lease_conflict(*manager, r);
    co_return http::detail_response(409, conflict_text(run_id, first_status));
  }());
}


// The run started from the body, or the answer of its refusal.
std::variant<std::pair<Needs, runtime::RunRecordPtr>, http::Response> start_from_body(http::Request& req,
                                                                                       const RuntimeAccess& rt,
                                                                                       const std::string& thread_id) {
  services::RunCreateRequest body;
  if (auto bad = read_body(req, body, services::read_run_create_request)) return std::move(*bad);
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& need = std::get<Needs>(n);
  auto record = services::block_on(need.ex, services::start_run(std::move(body), thread_id, run_caller(req), rt));
  if (!record) return services::refusal_response(std::move(record).take_error());
  return std::make_pair(need, *record);
}

http::Response create_run(http::Request& req, const RuntimeAccess& rt) {
  auto started = start_from_body(req, rt, req.path_params.at("thread_id"));
  if (auto* refused = std::get_if<http::Response>(&started)) return std::move(*refused);
  return json_answer(200, services::record_to_response(*std::get<0>(started).second));
}

}  // namespace

http::Response answer_run_wait(const Needs& need, const runtime::RunRecordPtr& record, const RuntimeAccess& rt) {
  bool completed = true;
  if (record->task) {
    services::SseSource src;
    src.executor = need.ex;
    src.bridge = need.bridge;
    src.manager = need.manager;
    src.record = record;
    // A plain answer cannot see its client leave before it is sent: the wait ends with the run.
    completed = services::block_on(need.ex, services::wait_for_run_completion(src, [] { return false; }));
  }
  auto status_answer = [&] {
    return json_answer(200, Json{{"status", runtime::to_text(record->status)},
                                 {"error", record->error ? Json(*record->error) : Json(nullptr)}});
  };
  if (!completed) return status_answer();
  auto cp = rt.checkpointer();
  if (!cp) return status_answer();
  auto latest = on_loop(need.ex, [&] { return (*cp)->get_tuple(graph::checkpoint_config(record->thread_id, "")); });
  if (!latest) {
    http::log_line("kestrum.gateway.routers.thread_runs", http::LogLevel::error,
                   "Failed to fetch final state for run " + services::sanitize_log_param(record->run_id));
    return status_answer();
  }
  if (!*latest) return status_answer();
  return json_answer(200, runtime::serialize_channel_values_for_api(
                              (*latest)->checkpoint.value("channel_values", Json::object())));
}

namespace {

http::Response wait_run(http::Request& req, const RuntimeAccess& rt) {
  auto started = start_from_body(req, rt, req.path_params.at("thread_id"));
  if (auto* refused = std::get_if<http::Response>(&started)) return std::move(*refused);
  auto& [need, record] = std::get<0>(started);
  return answer_run_wait(need, record, rt);
}

http::Response list_runs(http::Request& req, const RuntimeAccess& rt) {
  auto n = needs(rt, false);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& need = std::get<Needs>(n);
  auto runs = services::block_on(need.ex, need.manager->list_by_thread(req.path_params.at("thread_id"), user_scope(req), 100));
  Json out = Json::array();
  for (const auto& r : runs) out.push_back(services::record_to_response(*r));
  return json_answer(200, out);
}

http::Response join_run(http::Request& req, const RuntimeAccess& rt) {
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& [ex, manager, bridge] = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  auto rec = services::block_on(ex, manager->get(run_id, runtime::NO_USER_FILTER));
  if (!rec || rec->thread_id != thread_id) return run_not_found(run_id);
  if (rec->store_only && !bridge->supports_cross_process())
    return http::detail_response(409, "Run " + run_id + " is not active on this worker and cannot be streamed");
  return stream_response(ex, bridge, manager, rec, req);
}

http::Response workspace_changes(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const bool files = q.boolean("include_files").value_or(true);
  const bool diff = q.boolean("include_diff").value_or(true);
  if (!issues.empty()) return http::validation_response(issues);
  auto got = store_on_loop(rt.run_event_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) return std::move(*refused);
  auto found = std::get<0>(got);
  auto& store = found.first;
  auto& ex = found.second;
  const auto caller = run_caller(req);
  auto report = on_loop(ex, [&] {
    // The report is read as the request's user; the loop has no user of its own bound.
    runtime::CurrentUserScope as(caller.user_id.value_or(std::string(runtime::DEFAULT_USER_ID)));
    return runtime::get_workspace_changes_response(*store, req.path_params.at("thread_id"), req.path_params.at("run_id"),
                                                   files, diff);
  });
  if (!report) fail_request(report.error());
  return json_answer(200, *report);
}

http::Response thread_token_usage(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const bool active = q.boolean("include_active").value_or(false);
  if (!issues.empty()) return http::validation_response(issues);
  auto got = store_on_loop(rt.run_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) return std::move(*refused);
  auto found = std::get<0>(got);
  auto& store = found.first;
  auto& ex = found.second;
  const std::string thread_id = req.path_params.at("thread_id");
  auto sums = on_loop(ex, [&] { return store->aggregate_tokens_by_thread(thread_id, active); });
  if (!sums) fail_request(sums.error());
  Json out = {{"thread_id", thread_id}};
  for (const char* k : {"total_tokens", "total_input_tokens", "total_output_tokens", "total_runs"})
    out[k] = sums->value(k, Json(0));
  out["by_model"] = sums->value("by_model", Json::object());
  Json caller = {{"lead_agent", 0}, {"subagent", 0}, {"middleware", 0}};
  if (sums->contains("by_caller") && (*sums)["by_caller"].is_object()) caller.update((*sums)["by_caller"]);
  out["by_caller"] = caller;
  return json_answer(200, out);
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

void install_thread_access_check(const RuntimeAccess& rt) {
  // The route guards' ownership check reads the runtime's thread store, on the runtime's loop.
  auth::set_thread_access_check(
      [rt](const std::string& thread_id, const std::string& user_id, bool require_existing) -> std::optional<bool> {
        auto store = rt.thread_store();
        auto ex = rt.executor ? rt.executor() : std::nullopt;
        if (!store || !ex) return std::nullopt;
        auto allowed = on_loop(*ex, [&] { return (*store)->check_access(thread_id, user_id, require_existing); });
        if (!allowed) throw std::runtime_error(allowed.error());
        return *allowed;
      });
}

void mount_thread_runs(http::App& app, const RuntimeAccess& rt) {
  install_thread_access_check(rt);
  using auth::require_permission;
  const std::string runs = "/api/threads/{thread_id}/runs";
  const std::string run = runs + "/{run_id}";
  auto add = [&](const char* method, const std::string& path, const char* perm, bool existing, RouteFn f,
                 const char* resource = "runs") {
    app.add_route({method}, path, require_permission(resource, perm, true, existing, bind_route(rt, f)));
  };
  add("POST", runs + "/stream", "create", true, stream_run);
  add("POST", runs, "create", true, create_run);
  add("POST", runs + "/wait", "create", true, wait_run);
  add("GET", runs, "read", false, list_runs);
  add("GET", run, "read", false, get_run);
  add("GET", run + "/join", "read", false, join_run);
  add("GET", run + "/stream", "read", false, stream_existing_run);
  add("POST", run + "/stream", "read", false, stream_existing_run);
  add("GET", run + "/events", "read", false, list_run_events);
  add("GET", run + "/workspace-changes", "read", false, workspace_changes);
  add("GET", "/api/threads/{thread_id}/token-usage", "read", false, thread_token_usage, "threads");
  add("POST", run + "/cancel", "cancel", true, cancel_run);
  mount_message_pages(app, rt);
  add("POST", runs + "/regenerate/prepare", "create", true, prepare_regenerate_run);
}

}  // namespace kestrum::routers
