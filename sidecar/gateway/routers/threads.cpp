// Module "threads": thread creation, idempotent on the caller's thread id.
#include "base/random.hpp"
#include "gateway/http/body.hpp"
#include "gateway/http/logging.hpp"
#include "gateway/routers/route_support.hpp"
#include "gateway/services/log_params.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::routers {

namespace asio = boost::asio;
using linvo::base::Result;
using services::sanitize_log_param;

namespace {

constexpr const char* kLogger = "kestrum.gateway.routers.threads";

struct ThreadCreateRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> assistant_id;
  Json metadata = Json::object();
};

void read_thread_create(linvo::base::ObjectReader& r, ThreadCreateRequest& out) {
  r.string("thread_id", out.thread_id);
  r.string("assistant_id", out.assistant_id);
  if (const auto* m = r.get("metadata")) {
    if (!m->is_object()) {
      r.issues().add(r.at("metadata"), "Input should be a valid dictionary", "dict_type");
    } else {
      out.metadata = Json::parse(m->dump());
      // Ownership is the server's to record.
      out.metadata.erase("owner_id");
      out.metadata.erase("user_id");
    }
  }
}

Json thread_response(const std::string& thread_id, const std::string& status, const std::string& created,
                     const std::string& updated, const Json& metadata) {
  return Json{{"thread_id", thread_id}, {"status", status},  {"created_at", created}, {"updated_at", updated},
              {"metadata", metadata},   {"values", Json::object()}, {"interrupts", Json::object()}};
}

Json existing_response(const std::string& thread_id, const Json& row) {
  const std::string status = row.contains("status") && row["status"].is_string() ? row["status"].get<std::string>() : "idle";
  return thread_response(thread_id, status, runtime::coerce_iso(row.value("created_at", Json())),
                         runtime::coerce_iso(row.value("updated_at", Json())),
                         row.contains("metadata") && row["metadata"].is_object() ? row["metadata"] : Json::object());
}

// Finds the thread as the caller may see it. A row without an owner is claimed by the owner
// that asks first; a row of another owner is never taken over: it is reported as foreign.
struct Resolved {
  std::optional<Json> row;
  bool foreign = false;
};
Result<Resolved> resolve(runtime::ThreadMetaStore& store, const std::string& thread_id,
                         const std::optional<std::string>& owner, const runtime::UserArg& scope) {
  LINVO_ASSIGN_OR_RETURN(auto row, store.get(thread_id, scope));
  if (row) return Resolved{row, false};
  LINVO_ASSIGN_OR_RETURN(auto any, store.get(thread_id, runtime::NO_USER_FILTER));
  if (!any) return Resolved{};
  if (!(*any)["user_id"].is_null()) return Resolved{std::nullopt, true};
  if (!owner) return Resolved{any, false};  // an unowned row is open to every caller
  LINVO_TRY(store.update_owner(thread_id, *owner, runtime::NO_USER_FILTER));
  LINVO_ASSIGN_OR_RETURN(auto again, store.get(thread_id, scope));
  return Resolved{again, false};
}

http::Response create_thread(http::Request& req, const services::RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  ThreadCreateRequest body;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) read_thread_create(r, body);
  }
  if (!issues.empty()) return http::validation_response(issues);

  auto checkpointer = rt.checkpointer();
  if (!checkpointer) return http::detail_response(503, checkpointer.detail());
  auto store = rt.thread_store();
  if (!store) return http::detail_response(503, store.detail());
  auto ex = rt.executor();
  if (!ex) return http::detail_response(503, "Thread metadata store not available");

  const std::string thread_id =
      body.thread_id && !body.thread_id->empty() ? *body.thread_id : linvo::base::uuid_v4();
  const std::string now = runtime::now_iso();
  const services::RunCaller caller = run_caller(req);
  const std::optional<std::string> owner = caller.owner_user_id;
  const runtime::UserArg scope = request_scope(caller);
  auto fail = [&](const std::string& what) {
    http::log_line(kLogger, http::LogLevel::error, what + sanitize_log_param(thread_id));
    return http::detail_response(500, "Failed to create thread");
  };
  auto not_found = [&] { return http::detail_response(404, "Thread " + thread_id + " not found"); };

  // Store calls run on the runtime's loop, where the run worker also writes.
  return services::block_on(*ex, [&]() -> asio::awaitable<http::Response> {
    auto found = resolve(**store, thread_id, owner, scope);
    if (!found) co_return fail("Failed to write thread_meta for ");
    if (found->row) co_return json_answer(200, existing_response(thread_id, *found->row));
    if (found->foreign) co_return not_found();

    auto made = (*store)->create(thread_id, body.assistant_id, scope, std::nullopt, body.metadata);
    if (!made) {
      // A concurrent creation of the same id: answer with the winner's row.
      auto again = resolve(**store, thread_id, owner, scope);
      if (again && again->row) co_return json_answer(200, existing_response(thread_id, *again->row));
      if (again && again->foreign) co_return not_found();
      co_return fail("Failed to write thread_meta for ");
    }

    // The caller's metadata first, the fixed keys after: they cannot be replaced.
    Json meta = body.metadata;
    meta["step"] = -1;
    meta["source"] = "input";
    meta["writes"] = nullptr;
    meta["parents"] = Json::object();
    meta["created_at"] = now;
    Json checkpoint = graph::empty_checkpoint();
    auto put = (*checkpointer)->put(graph::checkpoint_config(thread_id, ""), checkpoint, meta, Json::object());
    if (!put) co_return fail("Failed to create checkpoint for thread ");
    http::log_line(kLogger, http::LogLevel::info, "Thread created: " + sanitize_log_param(thread_id));
    co_return json_answer(200, thread_response(thread_id, "idle", now, now, body.metadata));
  }());
}

http::Response not_built(http::Request&, const services::RuntimeAccess&) { return http::detail_response(501, "Not Implemented"); }

}  // namespace

void mount_threads(http::App& app, const services::RuntimeAccess& rt) {
  using auth::require_permission;
  const std::string thread = "/api/threads/{thread_id}";
  auto add = [&](const char* method, const std::string& path, const char* action, bool existing, RouteFn f) {
    app.add_route({method}, path, require_permission("threads", action, true, existing, bind_route(rt, f)));
  };
  app.add_route({"POST"}, "/api/threads", bind_route(rt, create_thread));
  app.add_route({"POST"}, "/api/threads/search", auth::require_auth(bind_route(rt, not_built)));
  add("GET", thread, "read", false, not_built);
  add("PATCH", thread, "write", true, not_built);
  add("DELETE", thread, "delete", true, not_built);
  add("GET", thread + "/state", "read", false, not_built);
  add("POST", thread + "/state", "write", true, not_built);
  add("POST", thread + "/history", "read", false, not_built);
  add("POST", thread + "/branches", "write", true, not_built);
  add("GET", thread + "/goal", "read", false, not_built);
  add("PUT", thread + "/goal", "write", false, not_built);
  add("DELETE", thread + "/goal", "write", false, not_built);
  add("POST", thread + "/compact", "write", true, not_built);
}

}  // namespace kestrum::routers
