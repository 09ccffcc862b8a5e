// Module "runs": runs without a thread path (the thread comes from the run configuration, or a
// fresh one is made up), and a run's messages and feedback by run id alone, scoped to the
// current user by the stores.
#include "base/random.hpp"
#include "sidecar/gateway/routers/route_support.hpp"

namespace kestrum::gateway::routers {

namespace asio = boost::asio;
using services::RuntimeAccess;

namespace {

// configurable.thread_id as text when set, else a fresh id.
std::string stateless_thread_id(const services::RunCreateRequest& body) {
  // Each level is checked before it is indexed, because a run body may carry no config, or one of
  // another shape; such a body falls through to a fresh id.
  if (body.config.is_object() && body.config.contains("configurable") && body.config["configurable"].is_object()) {
    const Json& c = body.config["configurable"];
    // A JSON null counts as not set. A string is taken without its quotes, and another value as
    // its JSON text: "abc" gives abc and the number 7 gives "7".
    if (c.contains("thread_id") && !c["thread_id"].is_null())
      return c["thread_id"].is_string() ? c["thread_id"].get<std::string>() : c["thread_id"].dump();
  }
  // Without a configured thread, each call gets an id of its own, so two such runs do not share a
  // thread.
  return linvo::base::uuid_v4();
}

using Started = std::variant<std::pair<Needs, runtime::RunRecordPtr>, http::Response>;

// The shared first half of the stream and wait routes. It yields either what the answer needs
// together with the started run, or the response that ends the request, so both callers test for
// the response first.
asio::awaitable<Started> start_stateless(http::Request& req, const RuntimeAccess& rt) {
  services::RunCreateRequest body;
  if (auto bad = read_body(req, body, services::read_run_create_request)) co_return Started(std::move(*bad));
  // This comes before the start, so a missing runtime part refuses the request while no run exists
  // yet.
  auto n = needs(rt, true);
  if (auto* refused = std::get_if<http::Response>(&n)) co_return Started(std::move(*refused));
  const Needs need = std::get<Needs>(n);
  // The id must be read here, before the next statement moves the body away.
  const std::string thread_id = stateless_thread_id(body);
  auto start = services::start_run(std::move(body), thread_id, run_caller(req), rt);
  // The start runs on the runtime's executor, not on the request's; this coroutine resumes with
  // its result.
  auto record = co_await services::on_runtime(need.ex, std::move(start));
  if (!record) co_return Started(services::refusal_response(std::move(record).take_error()));
  co_return Started(std::make_pair(need, *record));
}

asio::awaitable<http::Response> stateless_stream(http::Request& req, const RuntimeAccess& rt) {
  auto start = start_stateless(req, rt);
  auto started = co_await std::move(start);
  if (auto* refused = std::get_if<http::Response>(&started)) co_return std::move(*refused);
  const Needs need = std::get<0>(started).first;
  const runtime::RunRecordPtr record = std::get<0>(started).second;
  http::Response r = stream_response(need.ex, need.bridge, need.manager, record, req);
  // The caller named no run and perhaps no thread, so this header tells where the run lives:
  // thread t1 and run r1 give /api/threads/t1/runs/r1.
  r.headers.set("Content-Location", "/api/threads/" + record->thread_id + "/runs/" + record->run_id);
  co_return r;
}

asio::awaitable<http::Response> stateless_wait(http::Request& req, const RuntimeAccess& rt) {
  auto start = start_stateless(req, rt);
  auto started = co_await std::move(start);
  if (auto* refused = std::get_if<http::Response>(&started)) co_return std::move(*refused);
  const Needs need = std::get<0>(started).first;
  const runtime::RunRecordPtr record = std::get<0>(started).second;
  // Unlike the stream route, the response is built only by awaiting this helper.
  auto answer = answer_run_wait(need, record, rt);
  co_return co_await std::move(answer);
}

using UserRun = std::variant<std::pair<Json, boost::asio::any_io_executor>, http::Response>;

// The run of the current user, or the 404 answer.
asio::awaitable<UserRun> user_run(http::Request& req, const RuntimeAccess& rt) {
  auto got = store_on_loop(rt.run_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return UserRun(std::move(*refused));
  auto found = std::get<0>(got);
  runtime::RunStore* store = found.first;
  const auto ex = found.second;
  const std::string run_id = req.path_params.at("run_id");
  // The lambda captures by reference. That holds because this coroutine stays suspended, with its
  // locals alive, until the call is done.
  auto run = co_await on_loop(ex, [&] { return store->get(run_id, user_scope(req)); });
  // A failed store ends the request here. An empty result is a normal answer and becomes the 404
  // below, the same for an unknown run and for one outside the user's scope.
  if (!run) fail_request(run.error());
  if (!*run) co_return UserRun(run_not_found(run_id));
  // The executor goes back with the row so that the caller's next store read runs on the same
  // loop.
  co_return UserRun(std::make_pair(**run, ex));
}

asio::awaitable<http::Response> run_messages(http::Request& req, const RuntimeAccess& rt) {
  PageQuery page_query;
  // A limit outside 1 to 200 is refused before a store is touched.
  if (auto bad = read_page_query(req, page_query, {.min = 1, .max = 200})) co_return std::move(*bad);
  const auto limit = page_query.limit;
  const auto before = page_query.before_seq;
  const auto after = page_query.after_seq;
  // The event store is obtained before the run is looked up, so its absence answers 503 without a
  // read.
  auto events = rt.run_event_store();
  if (!events) co_return http::detail_response(503, events.detail());
  runtime::RunEventStore* store = *events;
  auto read = user_run(req, rt);
  auto run = co_await std::move(read);
  if (auto* refused = std::get_if<http::Response>(&run)) co_return std::move(*refused);
  const Json row = std::get<0>(run).first;
  const auto ex = std::get<0>(run).second;
  auto rows = co_await on_loop(ex, [&] {
    // One row more than the page is requested: a limit of 50 reads up to 51, and the extra row
    // shows the trimming that the page is not the last. The thread id comes from the run's own
    // row, since the path holds only the run id.
    return store->list_messages_by_run(row.value("thread_id", ""), req.path_params.at("run_id"),
                                       static_cast<int>(limit + 1), before, after, user_scope(req));
  });
  if (!rows) fail_request(rows.error());
  co_return json_answer(200, trim_run_message_page(std::move(*rows), limit, after.has_value()));
}

asio::awaitable<http::Response> run_feedback(http::Request& req, const RuntimeAccess& rt) {
  auto got = store_on_loop(rt.feedback_repo, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto repo = std::get<0>(got).first;
  auto read = user_run(req, rt);
  auto run = co_await std::move(read);
  if (auto* refused = std::get_if<http::Response>(&run)) co_return std::move(*refused);
  const Json row = std::get<0>(run).first;
  const auto ex = std::get<0>(run).second;
  auto rows = co_await on_loop(ex, [&] {
    // At most 100 entries are asked for; this route reads no page query.
    return repo->list_by_run(row.value("thread_id", ""), req.path_params.at("run_id"), 100, user_scope(req));
  });
  if (!rows) fail_request(rows.error());
  co_return json_answer(200, Json(*rows));
}

}  // namespace

void mount_runs(http::App& app, const RuntimeAccess& rt) {
  using auth::require_auth;
  using auth::require_permission;
  // The two starting routes ask only for a signed-in caller, while the two reads below also ask
  // for the permission to read runs.
  app.add_route({"POST"}, "/api/runs/stream", require_auth(bind_route(rt, stateless_stream)));
  app.add_route({"POST"}, "/api/runs/wait", require_auth(bind_route(rt, stateless_wait)));
  app.add_route({"GET"}, "/api/runs/{run_id}/messages",
                require_permission("runs", "read", false, false, bind_route(rt, run_messages)));
  app.add_route({"GET"}, "/api/runs/{run_id}/feedback",
                require_permission("runs", "read", false, false, bind_route(rt, run_feedback)));
}

}  // namespace kestrum::gateway::routers
