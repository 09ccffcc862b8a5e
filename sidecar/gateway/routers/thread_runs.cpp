// Module "thread_runs": the run routes the desktop's run driver uses. Handlers are coroutines;
// each hands its runtime work to the runtime's loop in one piece and awaits it.
#include <cmath>

#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"
#include "sidecar/kestrum/runtime/serialization.hpp"
#include "sidecar/kestrum/runtime/workspace_changes.hpp"

#include "base/unicode.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::gateway::routers {

namespace asio = boost::asio;
using services::RuntimeAccess;

namespace {

// The 409 text of a cancel that did not happen, by the status first read.
std::string conflict_text(const std::string& run_id, const std::string& status) {
  // A run can still read as pending or running and yet not be cancelled; then the text blames the
  // worker, not the state. Any other status is quoted: "r1" with status "success" gives "Run r1 is
  // not cancellable (status: success)".
  if (status == "pending" || status == "running")
    return "Run " + run_id + " is not active on this worker and cannot be cancelled";
  return "Run " + run_id + " is not cancellable (status: " + status + ")";
}

// Builds the 409 for a run whose lease is held by another worker. Both cancel paths end here when
// `cancel` returns `lease_valid_elsewhere`. It uses the run manager directly, so it has to be
// awaited from work that is already on the runtime's loop.
asio::awaitable<http::Response> lease_conflict(runtime::RunManager& manager, runtime::RunRecordPtr first) {
  // The record is read again so that Retry-After follows the lease as it stands now, not as it
  // stood before the cancel was tried. If the run is gone by then, the caller's copy serves
  // instead.
  auto fresh = co_await manager.get(first->run_id, runtime::NO_USER_FILTER);
  const runtime::RunRecordPtr& rec = fresh ? fresh : first;
  http::Response r =
      http::detail_response(409, "Run " + rec->run_id + " is active on another worker; retry after lease expiry.");
  // The header is left out when the record has no lease expiry or one that does not parse; the 409
  // itself is sent either way.
  if (auto s = retry_after_seconds(rec->lease_expires_at, manager.grace_seconds(), manager.clock().wall_ms()))
    r.headers.set("Retry-After", std::to_string(*s));
  co_return r;
}

// The run started from `body`, awaited on the runtime's loop.
asio::awaitable<linvo::base::Result<runtime::RunRecordPtr>> start_on_loop(const Needs& need,
                                                                         services::RunCreateRequest body,
                                                                         const std::string& thread_id,
                                                                         const http::Request& req,
                                                                         const RuntimeAccess& rt) {
  // `run_caller(req)` is worked out here, before the work is handed to the loop. `thread_id` and
  // `req` are taken by reference, so the caller has to keep both alive until this coroutine has
  // finished; the handlers do so by awaiting it from their own frame.
  auto start = services::start_run(std::move(body), thread_id, run_caller(req), rt);
  co_return co_await services::on_runtime(need.ex, std::move(start));
}

// Starts a run and answers with its event stream. The checks go from cheap to costly: the body
// first, then the runtime's parts, then the start itself, so a malformed body gets its validation
// answer even when the runtime is not available.
asio::awaitable<http::Response> stream_run(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  services::RunCreateRequest body;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    // A body that is valid JSON but not an object is not read into `body`; the check of `issues`
    // below decides the answer, so nothing may use `body` before it.
    if (r.is_mapping()) services::read_run_create_request(r, body);
  }
  if (!issues.empty()) co_return http::validation_response(issues);
  // `needs` yields either the runtime's parts or a ready refusal, so the response alternative has
  // to be ruled out before `std::get<Needs>`. The flag is true here, where `need.bridge` is used
  // for the stream, and false in handlers such as `get_run` that do not touch the bridge.
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return std::move(*refused);
  const Needs need = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  if (kestrum::graph::run_trace_on()) kestrum::graph::run_trace(thread_id, "request");
  auto started = start_on_loop(need, std::move(body), thread_id, req, rt);
  auto record = co_await std::move(started);
  if (kestrum::graph::run_trace_on()) kestrum::graph::run_trace(thread_id, "run_created");
  // A start that fails is answered as a plain response, since no stream has been opened yet. Past
  // this line `*record` may be dereferenced.
  if (!record) co_return services::refusal_response(std::move(record).take_error());
  http::Response r = stream_response(need.ex, need.bridge, need.manager, *record, req);
  // The body is a stream, so the new run's id is given in this header: thread "t1" and run "r1"
  // give "/api/threads/t1/runs/r1".
  r.headers.set("Content-Location", "/api/threads/" + thread_id + "/runs/" + (*record)->run_id);
  co_return r;
}

// Unlike the cancel and stream handlers, which look the run up with `NO_USER_FILTER`, this read is
// narrowed to the request's user scope. A run outside that scope and a run that does not exist
// both end in the same not-found answer.
asio::awaitable<http::Response> get_run(http::Request& req, const RuntimeAccess& rt) {
  auto n = needs(rt, false);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return std::move(*refused);
  const Needs need = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  const runtime::UserArg scope = user_scope(req);
  auto read = need.manager->get(run_id, scope);
  auto rec = co_await services::on_runtime(need.ex, std::move(read));
  // The run id alone finds the record, so its thread is compared with the one in the path. Without
  // this a run could be read through the URL of a different thread.
  if (!rec || rec->thread_id != thread_id) co_return run_not_found(run_id);
  co_return json_answer(200, services::record_to_response(*rec));
}

// The run of a stream request and, when the request is answered without the stream, that answer;
// on the runtime's loop.
asio::awaitable<runtime::RunRecordPtr> existing_run(const Needs& need, const std::string& thread_id,
                                                    const std::string& run_id, std::optional<std::string> action,
                                                    std::optional<std::int64_t> wait,
                                                    std::optional<http::Response>& early) {
  // Leaves its result in two places: the returned record, and `early`, which is set when no stream
  // is to follow. `early` refers to a variable in the caller's frame, so the caller has to await
  // this to the end before reading it. The returned record may be null, but then `early` is set.
  runtime::RunManager* manager = need.manager;
  auto r = co_await manager->get(run_id, runtime::NO_USER_FILTER);
  if (!r || r->thread_id != thread_id) {
    early = run_not_found(run_id);
    co_return r;
  }
  // With no action this is a plain attach to the run. A `store_only` record can be streamed just
  // when the bridge reaches across processes; otherwise the answer is 409.
  if (!action) {
    if (r->store_only && !need.bridge->supports_cross_process())
      early = http::detail_response(409, "Run " + run_id + " is not active on this worker and cannot be streamed");
    co_return r;
  }
  // Copied before the cancel, because `cancel` may change the status in the record and the
  // conflict text has to name what was found first.
  const std::string first_status = runtime::to_text(r->status);
  const auto outcome = co_await manager->cancel(run_id, *action);
  // Only a `cancelled` outcome can leave `early` empty. A run that was taken over is answered 202
  // at once, whatever `wait` says, while `cancel_on_loop` does honour its wait in that case.
  switch (outcome) {
    case runtime::CancelOutcome::taken_over: early = empty_response(202); break;
    case runtime::CancelOutcome::lease_valid_elsewhere: early = co_await lease_conflict(*manager, r); break;
    case runtime::CancelOutcome::cancelled:
      // `wait` is an integer here and any value but 0 counts as yes. With wait=1 the handler waits
      // for the task to end and answers 204; with wait=0, no `wait`, or a record without a task,
      // `early` stays empty and the caller streams what the cancelled run still sends.
      if (wait.value_or(0) != 0 && r->task) {
        co_await r->task->wait(manager->clock());
        early = empty_response(204);
      }
      break;
    default: early = http::detail_response(409, conflict_text(run_id, first_status)); break;
  }
  co_return r;
}

// Serves both GET and POST on a run's stream path. The optional `action` turns it into
// cancel-then-stream; without it the handler just attaches to the run.
asio::awaitable<http::Response> stream_existing_run(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  auto action = q.choice("action", {"interrupt", "rollback"});
  auto wait = q.integer("wait");
  if (!issues.empty()) co_return http::validation_response(issues);
  if (action) {
    // Cancelling through the stream route needs the cancel permission too.
    const auth::AuthContext* ctx = auth::get_auth_context(req);
    // The route is mounted with the "read" permission only, so the stronger one is checked by
    // hand. A request with no auth context is refused in the same way as one that lacks the
    // permission.
    if (!ctx || !ctx->has_permission("runs", "cancel"))
      co_return http::detail_response(403, "Permission denied: runs:cancel");
  }
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return std::move(*refused);
  const Needs need = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");

  // Has to be declared before `work`, which keeps a reference to it, and must be tested before
  // `rec` is used: for a run that was not found `rec` can be null.
  std::optional<http::Response> early;
  auto work = existing_run(need, thread_id, run_id, action, wait, early);
  auto rec = co_await services::on_runtime(need.ex, std::move(work));
  if (early) co_return std::move(*early);
  co_return stream_response(need.ex, need.bridge, need.manager, rec, req);
}

// Splits at each comma and keeps empty pieces: "a,b" gives "a" and "b", "a,,b" gives "a", "" and
// "b", and "a," gives "a" and "". Nothing is trimmed.
std::vector<std::string> split_types(const std::string& text) {
  std::vector<std::string> out;
  // Without this an empty text would give a list holding one empty string instead of an empty
  // list, which is what `list_run_events` passes on when `event_types` is absent.
  if (text.empty()) return out;
  std::size_t i = 0;
  while (true) {
    const auto j = text.find(',', i);
    // At the last piece `j` is `npos`, and the count is then `npos` too, so `substr` runs to the
    // end. For "a,b" the first pass takes 1 character from 0, and the second takes the rest from
    // 2.
    out.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

asio::awaitable<http::Response> list_run_events(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const auto types = split_types(q.text("event_types").value_or(""));
  const auto task_id = q.text("task_id");
  // A limit above 2000 is a validation error and is not cut down to 2000. When the parameter is
  // absent, 500 is used at the call below.
  const auto limit = q.integer("limit", {.max = 2000});
  const auto after_seq = q.integer("after_seq");
  if (!issues.empty()) co_return http::validation_response(issues);
  auto store = rt.run_event_store();
  if (!store) co_return http::detail_response(503, store.detail());
  auto ex = rt.executor();
  if (!ex) co_return http::detail_response(503, "Run event store not available");
  const runtime::UserArg scope = user_scope(req);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  runtime::RunEventStore* events = *store;
  // The lambda captures the handler's locals by reference. That holds because the handler is
  // suspended at this `co_await`, with its frame alive, until the loop has run the lambda.
  auto rows = co_await on_loop(*ex, [&] {
    return events->list_events(thread_id, run_id, types, task_id, static_cast<int>(limit.value_or(500)), after_seq,
                               scope);
  });
  if (!rows) throw std::runtime_error(rows.error());  // the framework's generic 500
  Json out = Json::array();
  for (auto& row : *rows) out.push_back(std::move(row));
  co_return json_answer(200, out);
}

// The cancel and its answer, on the runtime's loop.
asio::awaitable<http::Response> cancel_on_loop(runtime::RunManager* manager, std::string thread_id, std::string run_id,
                                               std::string action, bool wait) {
  // The lookup has no user filter, so the comparison of threads on the next line is what ties the
  // run to the path.
  auto r = co_await manager->get(run_id, runtime::NO_USER_FILTER);
  if (!r || r->thread_id != thread_id) co_return run_not_found(run_id);
  const std::string first_status = runtime::to_text(r->status);
  const auto outcome = co_await manager->cancel(run_id, action);
  if (outcome == runtime::CancelOutcome::cancelled || outcome == runtime::CancelOutcome::taken_over) {
    // 204 means the run's task has ended, 202 that the cancel was accepted and may still be under
    // way. A record without a task has nothing to wait for here, so it gets 202 even when `wait`
    // is set.
    if (wait && r->task) {
      co_await r->task->wait(manager->clock());
      co_return empty_response(204);
    }
    co_return empty_response(202);
  }
  if (outcome == runtime::CancelOutcome::lease_valid_elsewhere) co_return co_await lease_conflict(*manager, r);
  co_return http::detail_response(409, conflict_text(run_id, first_status));
}

asio::awaitable<http::Response> cancel_run(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const bool wait = q.boolean("wait").value_or(false);
  // A missing action means "interrupt" here, whereas on the stream route a missing action means no
  // cancel at all.
  const std::string action = q.choice("action", {"interrupt", "rollback"}).value_or("interrupt");
  if (!issues.empty()) co_return http::validation_response(issues);
  auto n = needs(rt, false);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return std::move(*refused);
  const Needs need = std::get<Needs>(n);
  auto work = cancel_on_loop(need.manager, req.path_params.at("thread_id"), req.path_params.at("run_id"), action, wait);
  co_return co_await services::on_runtime(need.ex, std::move(work));
}


using Started = std::variant<std::pair<Needs, runtime::RunRecordPtr>, http::Response>;

// The run started from the body, or the answer of its refusal.
asio::awaitable<Started> start_from_body(http::Request& req, const RuntimeAccess& rt, std::string thread_id) {
  // Shared by `create_run` and `wait_run`. Its callers have to test the result for
  // `http::Response` before they take the pair with `std::get<0>`, which throws when the variant
  // holds a refusal.
  services::RunCreateRequest body;
  if (auto bad = read_body(req, body, services::read_run_create_request)) co_return Started(std::move(*bad));
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return Started(std::move(*refused));
  const Needs need = std::get<Needs>(n);
  auto started = start_on_loop(need, std::move(body), thread_id, req, rt);
  auto record = co_await std::move(started);
  if (!record) co_return Started(services::refusal_response(std::move(record).take_error()));
  co_return Started(std::make_pair(need, *record));
}

asio::awaitable<http::Response> create_run(http::Request& req, const RuntimeAccess& rt) {
  auto start = start_from_body(req, rt, req.path_params.at("thread_id"));
  auto started = co_await std::move(start);
  if (auto* refused = std::get_if<http::Response>(&started)) co_return std::move(*refused);
  co_return json_answer(200, services::record_to_response(*std::get<0>(started).second));
}

}  // namespace

namespace {

// {"status", "error"} of the run as it stands; built outside the coroutine (g++ 12 miscompiles
// braced JSON literals inside one).
http::Response run_status_answer(const runtime::RunRecord& record) {
  return json_answer(200, Json{{"status", runtime::to_text(record.status)}, {"error", record.error ? Json(*record.error) : Json(nullptr)}});
}

http::Response final_state_answer(const graph::CheckpointTuple& latest) {
  return json_answer(200, runtime::serialize_channel_values_for_api(latest.checkpoint.value("channel_values", Json::object())));
}

}  // namespace

// Waits for the run if it has a task, then answers with the channel values of the thread's latest
// checkpoint. When the wait reports no completion, or the checkpointer or a checkpoint cannot be
// had, it falls back to the run's status and error, still with status 200. Both `need` and
// `record` are references that have to outlive the whole wait.
asio::awaitable<http::Response> answer_run_wait(const Needs& need, const runtime::RunRecordPtr& record,
                                                const RuntimeAccess& rt) {
  bool completed = true;
  // A record without a task skips the wait and counts as completed, so its answer comes straight
  // from the checkpoint.
  if (record->task) {
    services::SseSource src;
    src.executor = need.ex;
    src.bridge = need.bridge;
    src.manager = need.manager;
    src.record = record;
    // A plain answer cannot see its client leave before it is sent: the wait ends with the run.
    std::function<bool()> never_gone = [] { return false; };
    auto waited = services::wait_for_run_completion(src, std::move(never_gone));
    completed = co_await services::on_runtime(need.ex, std::move(waited));
  }
  if (!completed) co_return run_status_answer(*record);
  auto cp = rt.checkpointer();
  if (!cp) co_return run_status_answer(*record);
  graph::Checkpointer* checkpointer = *cp;
  auto fetch = on_loop(need.ex, [&] { return checkpointer->get_tuple(graph::checkpoint_config(record->thread_id, "")); });
  auto latest = co_await std::move(fetch);
  // Two different empties are told apart: a failed read is logged and answered with the status,
  // while a read that succeeds but finds no checkpoint, tested further down, gives the same answer
  // without a log line.
  if (!latest) {
    http::log_line("kestrum.gateway.routers.thread_runs", http::LogLevel::error,
                   "Failed to fetch final state for run " + services::sanitize_log_param(record->run_id));
    co_return run_status_answer(*record);
  }
  if (!*latest) co_return run_status_answer(*record);
  co_return final_state_answer(**latest);
}

namespace {

asio::awaitable<http::Response> wait_run(http::Request& req, const RuntimeAccess& rt) {
  auto start = start_from_body(req, rt, req.path_params.at("thread_id"));
  auto started = co_await std::move(start);
  if (auto* refused = std::get_if<http::Response>(&started)) co_return std::move(*refused);
  // Copied out of the variant into locals of this frame, since `answer_run_wait` takes them by
  // reference and is suspended for as long as the run lasts.
  const Needs need = std::get<0>(started).first;
  const runtime::RunRecordPtr record = std::get<0>(started).second;
  auto answer = answer_run_wait(need, record, rt);
  co_return co_await std::move(answer);
}

asio::awaitable<http::Response> list_runs(http::Request& req, const RuntimeAccess& rt) {
  auto n = needs(rt, false);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return std::move(*refused);
  const Needs need = std::get<Needs>(n);
  // At most 100 runs are asked for, within the request's user scope.
  auto listed = need.manager->list_by_thread(req.path_params.at("thread_id"), user_scope(req), 100);
  auto runs = co_await services::on_runtime(need.ex, std::move(listed));
  Json out = Json::array();
  for (const auto& r : runs) out.push_back(services::record_to_response(*r));
  co_return json_answer(200, out);
}

asio::awaitable<http::Response> join_run(http::Request& req, const RuntimeAccess& rt) {
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return std::move(*refused);
  const Needs need = std::get<Needs>(n);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  auto read = need.manager->get(run_id, runtime::NO_USER_FILTER);
  auto rec = co_await services::on_runtime(need.ex, std::move(read));
  if (!rec || rec->thread_id != thread_id) co_return run_not_found(run_id);
  // The same rule as for an attach in `existing_run`: a `store_only` run needs a bridge that works
  // across processes.
  if (rec->store_only && !need.bridge->supports_cross_process())
    co_return http::detail_response(409, "Run " + run_id + " is not active on this worker and cannot be streamed");
  co_return stream_response(need.ex, need.bridge, need.manager, rec, req);
}

asio::awaitable<http::Response> workspace_changes(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const bool files = q.boolean("include_files").value_or(true);
  const bool diff = q.boolean("include_diff").value_or(true);
  if (!issues.empty()) co_return http::validation_response(issues);
  auto got = store_on_loop(rt.run_event_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto found = std::get<0>(got);
  auto* store = found.first;
  auto ex = found.second;
  // Worked out before the hop to the loop, where the lambda binds this user for the length of the
  // read. A caller without a user id reads as `DEFAULT_USER_ID`.
  const auto caller = run_caller(req);
  auto report = co_await on_loop(ex, [&] {
    // The report is read as the request's user; the loop has no user of its own bound.
    runtime::CurrentUserScope as(caller.user_id.value_or(std::string(runtime::DEFAULT_USER_ID)));
    return runtime::get_workspace_changes_response(*store, req.path_params.at("thread_id"), req.path_params.at("run_id"),
                                                   files, diff);
  });
  // The next line dereferences `report`, so this relies on `fail_request` not returning.
  if (!report) fail_request(report.error());
  co_return json_answer(200, *report);
}

// The usage answer from the store's sums; outside the coroutine (braced JSON literals).
http::Response token_usage_answer(const std::string& thread_id, const Json& sums) {
  // Every counter is present in the answer: one that the sums lack is written as 0, and a missing
  // `by_model` becomes an empty object, so a thread without runs has the same shape as a busy one.
  Json out = {{"thread_id", thread_id}};
  for (const char* k : {"total_tokens", "total_input_tokens", "total_output_tokens", "total_runs"})
    out[k] = sums.value(k, Json(0));
  out["by_model"] = sums.value("by_model", Json::object());
  Json caller = {{"lead_agent", 0}, {"subagent", 0}, {"middleware", 0}};
  // The store's figures are laid over the zeros. Sums with {"subagent": 12} give lead_agent 0,
  // subagent 12 and middleware 0; a key that is not among the three is added. A `by_caller` that
  // is not an object is ignored.
  if (sums.contains("by_caller") && sums["by_caller"].is_object()) caller.update(sums["by_caller"]);
  out["by_caller"] = caller;
  return json_answer(200, out);
}

asio::awaitable<http::Response> thread_token_usage(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const bool active = q.boolean("include_active").value_or(false);
  if (!issues.empty()) co_return http::validation_response(issues);
  auto got = store_on_loop(rt.run_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto found = std::get<0>(got);
  auto* store = found.first;
  auto ex = found.second;
  const std::string thread_id = req.path_params.at("thread_id");
  auto sums = co_await on_loop(ex, [&] { return store->aggregate_tokens_by_thread(thread_id, active); });
  if (!sums) fail_request(sums.error());
  co_return token_usage_answer(thread_id, *sums);
}

}  // namespace

// Whole seconds until the lease plus its grace runs out, never less than 1. Nothing is returned
// when there is no expiry or it cannot be parsed, and the caller then sends no header.
std::optional<long long> retry_after_seconds(const std::optional<std::string>& lease_expires_at, double grace,
                                             std::int64_t now_ms) {
  if (!lease_expires_at) return std::nullopt;
  auto expiry = runtime::parse_iso(*lease_expires_at);
  if (!expiry) return std::nullopt;
  // The parsed time is counted in microseconds and `now_ms` in milliseconds; both are brought to
  // seconds before they are subtracted.
  const double expiry_s = static_cast<double>(expiry->time_since_epoch().count()) / 1e6;
  const double left = expiry_s - static_cast<double>(now_ms) / 1000.0 + grace;
  // The fraction is dropped and the result raised to 1 if needed. Expiry at 100 s, now 95500 ms
  // and grace 10 leave 14.5, so 14; with now at 120000 ms the rest is -10, so 1.
  const long long whole = static_cast<long long>(std::trunc(left));
  return whole < 1 ? 1 : whole;
}

namespace {
// The parameters are taken by value so that they live in the coroutine's own frame: the lambda
// that calls this returns the awaitable, and its own arguments are gone before the check has run.
asio::awaitable<std::optional<bool>> thread_access(RuntimeAccess rt, std::string thread_id, std::string user_id,
                                                   bool require_existing) {
  auto store = rt.thread_store();
  auto ex = rt.executor ? rt.executor() : std::nullopt;
  // An empty result says that the question could not be asked, as there is no store or no loop. It
  // is distinct from `false`, an access that was refused, and from a failed read, which throws.
  if (!store || !ex) co_return std::nullopt;
  runtime::ThreadMetaStore* threads = *store;
  auto allowed = co_await on_loop(*ex, [&] { return threads->check_access(thread_id, user_id, require_existing); });
  if (!allowed) throw std::runtime_error(allowed.error());
  co_return *allowed;
}
}  // namespace

void install_thread_access_check(const RuntimeAccess& rt) {
  // The route guards' ownership check reads the runtime's thread store, on the runtime's loop.
  auth::set_thread_access_check([rt](std::string thread_id, std::string user_id, bool require_existing) {
    return thread_access(rt, std::move(thread_id), std::move(user_id), require_existing);
  });
}

// Registers the routes with their guards. The access check is installed first, so it is in place
// before any of these routes can be called.
void mount_thread_runs(http::App& app, const RuntimeAccess& rt) {
  install_thread_access_check(rt);
  using auth::require_permission;
  const std::string runs = "/api/threads/{thread_id}/runs";
  const std::string run = runs + "/{run_id}";
  // `existing` is handed to the guard: the routes that create or cancel pass true, the reads pass
  // false. `resource` is "runs" unless given; the token usage route gives "threads".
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
  // Registered under "read" like the GET form, although it may carry an `action`;
  // `stream_existing_run` asks for the cancel permission itself in that case.
  add("POST", run + "/stream", "read", false, stream_existing_run);
  add("GET", run + "/events", "read", false, list_run_events);
  add("GET", run + "/workspace-changes", "read", false, workspace_changes);
  add("GET", "/api/threads/{thread_id}/token-usage", "read", false, thread_token_usage, "threads");
  add("POST", run + "/cancel", "cancel", true, cancel_run);
  mount_message_pages(app, rt);
  add("POST", runs + "/regenerate/prepare", "create", true, prepare_regenerate_run);
}

}  // namespace kestrum::gateway::routers
