// Module "runs": runs without a thread path (the thread comes from the run configuration, or a
// fresh one is made up), and a run's messages and feedback by run id alone, scoped to the
// current user by the stores.
#include "base/random.hpp"
#include "sidecar/gateway/routers/route_support.hpp"

namespace kestrum::routers {

using services::RuntimeAccess;

namespace {

// configurable.thread_id as text when set, else a fresh id.
std::string stateless_thread_id(const services::RunCreateRequest& body) {
  if (body.config.is_object() && body.config.contains("configurable") && body.config["configurable"].is_object()) {
    const Json& c = body.config["configurable"];
    if (c.contains("thread_id") && !c["thread_id"].is_null())
      return c["thread_id"].is_string() ? c["thread_id"].get<std::string>() : c["thread_id"].dump();
  }
  return linvo::base::uuid_v4();
}

std::variant<std::pair<Needs, runtime::RunRecordPtr>, http::Response> start_stateless(http::Request& req,
                                                                                       const RuntimeAccess& rt) {
  services::RunCreateRequest body;
  if (auto bad = read_body(req, body, services::read_run_create_request)) return std::move(*bad);
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) return std::move(*refused);
  auto& need = std::get<Needs>(n);
  const std::string thread_id = stateless_thread_id(body);
  auto record = services::block_on(need.ex, services::start_run(std::move(body), thread_id, run_caller(req), rt));
  if (!record) return services::refusal_response(std::move(record).take_error());
  return std::make_pair(need, *record);
}

http::Response stateless_stream(http::Request& req, const RuntimeAccess& rt) {
  auto started = start_stateless(req, rt);
  if (auto* refused = std::get_if<http::Response>(&started)) return std::move(*refused);
  auto& [need, record] = std::get<0>(started);
  http::Response r = stream_response(need.ex, need.bridge, need.manager, record, req);
  r.headers.set("Content-Location", "/api/threads/" + record->thread_id + "/runs/" + record->run_id);
  return r;
}

http::Response stateless_wait(http::Request& req, const RuntimeAccess& rt) {
  auto started = start_stateless(req, rt);
  if (auto* refused = std::get_if<http::Response>(&started)) return std::move(*refused);
  auto& [need, record] = std::get<0>(started);
  return answer_run_wait(need, record, rt);
}

// The run of the current user, or the 404 answer.
std::variant<std::pair<Json, boost::asio::any_io_executor>, http::Response> user_run(http::Request& req,
                                                                                      const RuntimeAccess& rt) {
  auto got = store_on_loop(rt.run_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) return std::move(*refused);
  auto found = std::get<0>(got);
  auto& store = found.first;
  auto& ex = found.second;
  const std::string run_id = req.path_params.at("run_id");
  auto run = on_loop(ex, [&] { return store->get(run_id, user_scope(req)); });
  if (!run) fail_request(run.error());
  if (!*run) return run_not_found(run_id);
  return std::make_pair(**run, ex);
}

http::Response run_messages(http::Request& req, const RuntimeAccess& rt) {
  PageQuery page_query;
  if (auto bad = read_page_query(req, page_query, {.min = 1, .max = 200})) return std::move(*bad);
  const auto limit = page_query.limit;
  const auto before = page_query.before_seq;
  const auto after = page_query.after_seq;
  auto events = rt.run_event_store();
  if (!events) return http::detail_response(503, events.detail());
  auto run = user_run(req, rt);
  if (auto* refused = std::get_if<http::Response>(&run)) return std::move(*refused);
  auto& [row, ex] = std::get<0>(run);
  auto rows = on_loop(ex, [&, &row = row] {
    return (*events)->list_messages_by_run(row.value("thread_id", ""), req.path_params.at("run_id"),
                                           static_cast<int>(limit + 1), before, after, user_scope(req));
  });
  if (!rows) fail_request(rows.error());
  return json_answer(200, trim_run_message_page(std::move(*rows), limit, after.has_value()));
}

http::Response run_feedback(http::Request& req, const RuntimeAccess& rt) {
  auto got = store_on_loop(rt.feedback_repo, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) return std::move(*refused);
  auto repo = std::get<0>(got).first;
  auto run = user_run(req, rt);
  if (auto* refused = std::get_if<http::Response>(&run)) return std::move(*refused);
  auto& [row, ex] = std::get<0>(run);
  auto rows = on_loop(ex, [&, &row = row] {
    return repo->list_by_run(row.value("thread_id", ""), req.path_params.at("run_id"), 100, user_scope(req));
  });
  if (!rows) fail_request(rows.error());
  return json_answer(200, Json(*rows));
}

}  // namespace

void mount_runs(http::App& app, const RuntimeAccess& rt) {
  using auth::require_auth;
  using auth::require_permission;
  app.add_route({"POST"}, "/api/runs/stream", require_auth(bind_route(rt, stateless_stream)));
  app.add_route({"POST"}, "/api/runs/wait", require_auth(bind_route(rt, stateless_wait)));
  app.add_route({"GET"}, "/api/runs/{run_id}/messages",
                require_permission("runs", "read", false, false, bind_route(rt, run_messages)));
  app.add_route({"GET"}, "/api/runs/{run_id}/feedback",
                require_permission("runs", "read", false, false, bind_route(rt, run_feedback)));
}

}  // namespace kestrum::routers
