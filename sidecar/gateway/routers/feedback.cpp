// Module "feedback": a user's thumbs up (+1) or down (-1) on a run, with an optional comment,
// one per user and run; reads show the caller's own ratings, the stats count everyone's.
#include "sidecar/gateway/routers/route_support.hpp"

namespace kestrum::gateway::routers {

namespace asio = boost::asio;
using services::RuntimeAccess;

namespace {

// One shape serves both PUT and POST bodies. The default rating of 0 fails the check in
// write_feedback, so a body that leaves it untouched cannot be stored. message_id is set by
// read_create alone and stays empty for an upsert.
struct FeedbackBody {
  std::int64_t rating = 0;
  std::optional<std::string> comment;
  std::optional<std::string> message_id;
};

// Reads the fields both verbs share. read_create calls it first, so a field added here is accepted
// by PUT and POST alike.
void read_upsert(linvo::base::ObjectReader& r, FeedbackBody& out) {
  r.integer("rating", out.rating, {}, true);
  r.string("comment", out.comment);
}
// Adds message_id to the shared fields: a create can tie the rating to one message, while the
// repository's upsert call is given no such argument.
void read_create(linvo::base::ObjectReader& r, FeedbackBody& out) {
  read_upsert(r, out);
  r.string("message_id", out.message_id);
}

// Copies eight named fields, so further columns of the row do not reach the client. The defaults
// cover absent keys only: a present null passes for user_id, message_id and comment, whose default
// is Json(), but makes value() throw for the string and number fields.
Json feedback_response(const Json& row) {
  return Json{{"feedback_id", row.value("feedback_id", "")}, {"run_id", row.value("run_id", "")},
              {"thread_id", row.value("thread_id", "")},     {"user_id", row.value("user_id", Json())},
              {"message_id", row.value("message_id", Json())}, {"rating", row.value("rating", 0)},
              {"comment", row.value("comment", Json())},     {"created_at", row.value("created_at", "")}};
}

// Non-owning store pointers plus the executor that on_loop runs the repository calls on. runs
// stays null unless ctx_of was called with need_runs, so check_run needs a Ctx made that way.
struct Ctx {
  runtime::FeedbackRepository* repo = nullptr;
  runtime::RunStore* runs = nullptr;
  boost::asio::any_io_executor ex;
};
// Resolves the stores before a handler does any work. The result is either a usable Ctx or a
// finished error answer, which the callers test for and return unchanged.
std::variant<Ctx, http::Response> ctx_of(const RuntimeAccess& rt, bool need_runs) {
  auto got = store_on_loop(rt.feedback_repo, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) return std::move(*refused);
  Ctx c{std::get<0>(got).first, nullptr, std::get<0>(got).second};
  if (need_runs) {
    auto s = rt.run_store();
    if (!s) return http::detail_response(503, s.detail());
    c.runs = *s;
  }
  return c;
}

// {"success": true}; outside the coroutines (g++ 12 miscompiles braced JSON literals inside one).
http::Response success_answer() { return json_answer(200, Json{{"success", true}}); }

// A count missing from the aggregate is reported as 0. The braced literal sits in this plain
// function because feedback_stats is a coroutine, as with success_answer.
http::Response stats_answer(const std::string& run_id, const Json& stats) {
  return json_answer(200, Json{{"run_id", run_id},
                               {"total", stats.value("total", 0)},
                               {"positive", stats.value("positive", 0)},
                               {"negative", stats.value("negative", 0)}});
}

// The run as the current user may see it, in the path's thread; else the 404 answer.
asio::awaitable<std::optional<http::Response>> check_run(const Ctx& c, const std::string& thread_id,
                                                         const std::string& run_id, const runtime::UserArg& scope) {
  auto run = co_await on_loop(c.ex, [&] { return c.runs->get(run_id, scope); });
  // The next line dereferences run, so this relies on fail_request not returning; the same holds
  // for the other handlers that call it.
  if (!run) fail_request(run.error());
  if (!*run) co_return run_not_found(run_id);
  // Run "r1" stored under thread "t1" but requested under "t2" ends here, so the two path ids
  // cannot be mixed. A run without a thread_id reads as "" and is compared the same way.
  if ((**run).value("thread_id", "") != thread_id)
    co_return http::detail_response(404, "Run " + run_id + " not found in thread " + thread_id);
  // An empty optional means the run passed; a value is the answer to send.
  co_return std::nullopt;
}

// Shared by PUT and POST. Input errors are answered before a store is touched, and the run is
// checked before the write, so no rating is stored for a run the user cannot see or that belongs
// to another thread.
asio::awaitable<http::Response> write_feedback(http::Request& req, const RuntimeAccess& rt, bool create) {
  FeedbackBody body;
  if (auto bad = create ? read_body(req, body, read_create) : read_body(req, body, read_upsert))
    co_return std::move(*bad);
  // Tests the 64-bit value before it is narrowed to int below: 4294967297 would commonly narrow to
  // 1, but is refused here.
  if (body.rating != 1 && body.rating != -1) co_return http::detail_response(400, "rating must be +1 or -1");
  auto c = ctx_of(rt, true);
  if (auto* refused = std::get_if<http::Response>(&c)) co_return std::move(*refused);
  const Ctx ctx = std::get<Ctx>(c);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string run_id = req.path_params.at("run_id");
  const runtime::UserArg scope = user_scope(req);
  // An asio awaitable starts running when it is awaited, and check_run takes its arguments by
  // reference. They must therefore be locals of this frame, as here, and not temporaries.
  auto checked = check_run(ctx, thread_id, run_id, scope);
  auto missing = co_await std::move(checked);
  if (missing) co_return std::move(*missing);
  const int rating = static_cast<int>(body.rating);
  auto row = co_await on_loop(ctx.ex, [&] {
    return create ? ctx.repo->create(run_id, thread_id, rating, scope, body.message_id, body.comment)
                  : ctx.repo->upsert(run_id, thread_id, rating, scope, body.comment);
  });
  if (!row) fail_request(row.error());  // a second create breaks the one-per-user rule
  co_return json_answer(200, feedback_response(*row));
}

// Not a coroutine itself: it hands on the awaitable of write_feedback, so req and rt must stay
// valid until the caller has finished awaiting it.
asio::awaitable<http::Response> upsert_feedback(http::Request& req, const RuntimeAccess& rt) {
  return write_feedback(req, rt, false);
}
asio::awaitable<http::Response> create_feedback(http::Request& req, const RuntimeAccess& rt) {
  return write_feedback(req, rt, true);
}

// Asks for no run store, so the run itself is not looked up; the answer rests on what the
// repository holds for the path's ids and the user's scope.
asio::awaitable<http::Response> list_feedback(http::Request& req, const RuntimeAccess& rt) {
  auto c = ctx_of(rt, false);
  if (auto* refused = std::get_if<http::Response>(&c)) co_return std::move(*refused);
  const Ctx ctx = std::get<Ctx>(c);
  auto rows = co_await on_loop(ctx.ex, [&] {
    return ctx.repo->list_by_run(req.path_params.at("thread_id"), req.path_params.at("run_id"), 100, user_scope(req));
  });
  if (!rows) fail_request(rows.error());
  // Starting from an explicit array makes a run without ratings answer [] and not null.
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(feedback_response(r));
  co_return json_answer(200, out);
}

asio::awaitable<http::Response> feedback_stats(http::Request& req, const RuntimeAccess& rt) {
  auto c = ctx_of(rt, false);
  if (auto* refused = std::get_if<http::Response>(&c)) co_return std::move(*refused);
  const Ctx ctx = std::get<Ctx>(c);
  const std::string run_id = req.path_params.at("run_id");
  // No user scope is passed, unlike in the other repository calls here; adding one would turn the
  // shared totals into the caller's own.
  auto stats = co_await on_loop(ctx.ex, [&] { return ctx.repo->aggregate_by_run(req.path_params.at("thread_id"), run_id); });
  if (!stats) fail_request(stats.error());
  co_return stats_answer(run_id, *stats);
}

asio::awaitable<http::Response> delete_run_feedback(http::Request& req, const RuntimeAccess& rt) {
  auto c = ctx_of(rt, false);
  if (auto* refused = std::get_if<http::Response>(&c)) co_return std::move(*refused);
  const Ctx ctx = std::get<Ctx>(c);
  auto done = co_await on_loop(ctx.ex, [&] {
    return ctx.repo->delete_by_run(req.path_params.at("thread_id"), req.path_params.at("run_id"), user_scope(req));
  });
  if (!done) fail_request(done.error());
  // False means nothing was deleted, so repeating a successful DELETE gives 404.
  if (!*done) co_return http::detail_response(404, "No feedback found for this run");
  co_return success_answer();
}

asio::awaitable<http::Response> delete_feedback(http::Request& req, const RuntimeAccess& rt) {
  auto c = ctx_of(rt, false);
  if (auto* refused = std::get_if<http::Response>(&c)) co_return std::move(*refused);
  const Ctx ctx = std::get<Ctx>(c);
  const std::string id = req.path_params.at("feedback_id");
  const runtime::UserArg scope = user_scope(req);
  auto row = co_await on_loop(ctx.ex, [&] { return ctx.repo->get(id, scope); });
  if (!row) fail_request(row.error());
  if (!*row) co_return http::detail_response(404, "Feedback " + id + " not found");
  // remove takes just the id and the scope and would not notice a path naming another thread or
  // run, so the stored row is compared with both before deletion.
  if ((**row).value("thread_id", "") != req.path_params.at("thread_id") ||
      (**row).value("run_id", "") != req.path_params.at("run_id"))
    co_return http::detail_response(404, "Feedback " + id + " not found in run " + req.path_params.at("run_id"));
  auto done = co_await on_loop(ctx.ex, [&] { return ctx.repo->remove(id, scope); });
  if (!done) fail_request(done.error());
  // The coroutine suspends between get and remove, so the row may have gone in the meantime; that
  // also reads as 404.
  if (!*done) co_return http::detail_response(404, "Feedback " + id + " not found");
  co_return success_answer();
}

}  // namespace

void mount_feedback(http::App& app, const RuntimeAccess& rt) {
  install_thread_access_check(rt);
  using auth::require_permission;
  const std::string base = "/api/threads/{thread_id}/runs/{run_id}/feedback";
  // The existing flag goes to require_permission: true for the writes and deletes, false for the
  // two reads.
  auto add = [&](const char* method, const std::string& path, const char* action, bool existing, RouteFn f) {
    app.add_route({method}, path, require_permission("threads", action, true, existing, bind_route(rt, f)));
  };
  add("PUT", base, "write", true, upsert_feedback);
  add("POST", base, "write", true, create_feedback);
  add("DELETE", base, "delete", true, delete_run_feedback);
  add("GET", base, "read", false, list_feedback);
  add("GET", base + "/stats", "read", false, feedback_stats);
  add("DELETE", base + "/{feedback_id}", "delete", true, delete_feedback);
}

}  // namespace kestrum::gateway::routers
