// Module "threads": thread creation, idempotent on the caller's thread id.
#include <algorithm>
#include <filesystem>

#include "base/error_message.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/runtime/goals.hpp"
#include "sidecar/kestrum/runtime/serialization.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::gateway::routers {

namespace asio = boost::asio;
using linvo::base::Result;
using services::sanitize_log_param;

namespace {

constexpr const char* kThreadsLogger = "kestrum.gateway.routers.threads";

// Absent fields keep their defaults: no thread_id means a new one is generated, and metadata stays
// an empty object, so it can be stored and echoed without a null check.
struct ThreadCreateRequest {
  std::optional<std::string> thread_id;
  std::optional<std::string> assistant_id;
  Json metadata = Json::object();
};

// Problems are added to the reader's issue list instead of being thrown. create_thread looks at
// that list after this returns and stops if anything was recorded, so a half-filled request is not
// acted on.
void read_thread_create(linvo::base::ObjectReader& r, ThreadCreateRequest& out) {
  r.string("thread_id", out.thread_id);
  r.string("assistant_id", out.assistant_id);
  if (const auto* m = r.get("metadata")) {
    if (!m->is_object()) {
      r.issues().add(r.at("metadata"), "Input should be a valid dictionary", "dict_type");
    } else {
      // The body reader and the stores use different JSON types. Dumping to text and parsing again
      // converts one to the other, as is also done in read_search, read_patch and
      // update_thread_state.
      out.metadata = Json::parse(m->dump());
      // Ownership is the server's to record.
      out.metadata.erase("owner_id");
      out.metadata.erase("user_id");
    }
  }
}

// "values" and "interrupts" start out as empty objects. get_thread and search_threads replace
// "values" afterwards; "interrupts" is sent as it is here.
Json thread_response(const std::string& thread_id, const std::string& status, const std::string& created,
                     const std::string& updated, const Json& metadata) {
  return Json{{"thread_id", thread_id}, {"status", status},  {"created_at", created}, {"updated_at", updated},
              {"metadata", metadata},   {"values", Json::object()}, {"interrupts", Json::object()}};
}

// Builds the answer from a stored row and tolerates gaps: a missing or non-string status becomes
// "idle", and missing or non-object metadata becomes {}. The contains checks must come before the
// lookups, because operator[] on a const JSON object may not be used with an absent key.
Json existing_response(const std::string& thread_id, const Json& row) {
  const std::string status = row.contains("status") && row["status"].is_string() ? row["status"].get<std::string>() : "idle";
  return thread_response(thread_id, status, runtime::coerce_iso(row.value("created_at", Json())),
                         runtime::coerce_iso(row.value("updated_at", Json())),
                         row.contains("metadata") && row["metadata"].is_object() ? row["metadata"] : Json::object());
}

// Finds the thread as the caller may see it. A row without an owner is claimed by the owner
// that asks first; a row of another owner is never taken over: it is reported as foreign.
struct Resolved {
  // An empty row with foreign false means that no visible row was found and none is known to
  // belong to someone else, so the caller may go on to create one.
  std::optional<Json> row;
  bool foreign = false;
};
// Looks first with the caller's scope, then without any filter. The second lookup tells "does not
// exist" from "exists but is hidden from this caller", which the scoped lookup alone cannot. A
// store error at any step is returned as the Result's error.
Result<Resolved> resolve(runtime::ThreadMetaStore& store, const std::string& thread_id,
                         const std::optional<std::string>& owner, const runtime::UserArg& scope) {
  LINVO_ASSIGN_OR_RETURN(auto row, store.get(thread_id, scope));
  if (row) return Resolved{row, false};
  LINVO_ASSIGN_OR_RETURN(auto any, store.get(thread_id, runtime::NO_USER_FILTER));
  if (!any) return Resolved{};
  // Reached when the scoped lookup missed but the unfiltered one hit. A null user_id marks an
  // unowned row. A row without the key counts as unowned too, because operator[] on a non-const
  // object inserts null for it.
  if (!(*any)["user_id"].is_null()) return Resolved{std::nullopt, true};
  if (!owner) return Resolved{any, false};  // an unowned row is open to every caller
  // The claim is written without a user filter, since the row does not yet belong to the scope and
  // a scoped update would miss it just as the scoped read did.
  LINVO_TRY(store.update_owner(thread_id, *owner, runtime::NO_USER_FILTER));
  // Read again under the caller's scope, so the answer shows the row as it stands after the claim
  // and not the ownerless copy read before it.
  LINVO_ASSIGN_OR_RETURN(auto again, store.get(thread_id, scope));
  return Resolved{again, false};
}

// Answers in a fixed order: body errors first, then 503 for a missing checkpointer, store or
// executor, and after that the work on the loop. Nothing is written before all of these checks
// have passed.
asio::awaitable<http::Response> create_thread(http::Request& req, const services::RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  ThreadCreateRequest body;
  if (auto v = http::read_json_body(req, issues)) {
    linvo::base::ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) read_thread_create(r, body);
  }
  if (!issues.empty()) co_return http::validation_response(issues);

  auto checkpointer = rt.checkpointer();
  if (!checkpointer) co_return http::detail_response(503, checkpointer.detail());
  auto store = rt.thread_store();
  if (!store) co_return http::detail_response(503, store.detail());
  auto ex = rt.executor();
  if (!ex) co_return http::detail_response(503, "Thread metadata store not available");

  // An empty thread_id is treated like an absent one. Without this test, every client that sends
  // "" would share a single thread with an empty id.
  const std::string thread_id =
      body.thread_id && !body.thread_id->empty() ? *body.thread_id : linvo::base::uuid_v4();
  // Taken once, so created_at and updated_at in the answer and created_at in the first checkpoint
  // are the same instant.
  const std::string now = runtime::now_iso();
  const services::RunCaller caller = run_caller(req);
  const std::optional<std::string> owner = caller.owner_user_id;
  const runtime::UserArg scope = request_scope(caller);
  auto fail = [&](const std::string& what) {
    http::log_line(kThreadsLogger, http::LogLevel::error, what + sanitize_log_param(thread_id));
    return http::detail_response(500, "Failed to create thread");
  };
  // A thread of another owner gets the plain 404 for its id, so the answer does not say that the
  // id is taken.
  auto not_found = [&] { return http::detail_response(404, "Thread " + thread_id + " not found"); };

  // Store calls run on the runtime's loop, where the run worker also writes.
  auto work = [&]() -> asio::awaitable<http::Response> {
    // This lookup makes creation idempotent. A second POST with the same thread_id gets the stored
    // row with status 200; the metadata in that second body is not merged, and no new checkpoint
    // is written.
    auto found = resolve(**store, thread_id, owner, scope);
    if (!found) co_return fail("Failed to write thread_meta for ");
    if (found->row) co_return json_answer(200, existing_response(thread_id, *found->row));
    if (found->foreign) co_return not_found();

    // A thread consists of a metadata row and a root checkpoint, and the row comes first. Its
    // create call decides a race between two requests for one id, so the loser stops before it
    // writes a checkpoint.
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
    // The root sits before the first step. update_thread_state adds one to the stored step when
    // as_node is given, so the first such update over this root gets step -1 + 1 = 0.
    // set_thread_goal writes a root with the same values.
    meta["step"] = -1;
    meta["source"] = "input";
    meta["writes"] = nullptr;
    meta["parents"] = Json::object();
    meta["created_at"] = now;
    Json checkpoint = graph::empty_checkpoint();
    auto put = (*checkpointer)->put(graph::checkpoint_config(thread_id, ""), checkpoint, meta, Json::object());
    if (!put) co_return fail("Failed to create checkpoint for thread ");
    http::log_line(kThreadsLogger, http::LogLevel::info, "Thread created: " + sanitize_log_param(thread_id));
    // Echoes body.metadata and not meta, so the checkpoint's own keys such as step and writes do
    // not appear in the answer.
    co_return json_answer(200, thread_response(thread_id, "idle", now, now, body.metadata));
  };
  // The lambda's coroutine reaches its captures through the closure object, so `work` must stay
  // alive until the task has finished. As a local of this awaiting coroutine it does. The other
  // handlers that build a `work` lambda depend on the same thing.
  auto task = work();
  co_return co_await services::on_runtime(*ex, std::move(task));
}


// ---- read, search, patch, delete ----

const Json& config_of(const Json& v) {
  // A static empty object lets the function return a reference in both cases. When "configurable"
  // is found, the reference points into v and is valid only as long as v is.
  static const Json none = Json::object();
  return v.is_object() && v.contains("configurable") && v["configurable"].is_object() ? v["configurable"] : none;
}
// Gives null when the config or the id is absent. A checkpoint without a parent therefore reports
// a null parent id and not an error.
Json checkpoint_id_in(const Json& config) {
  const Json& c = config_of(config);
  return c.contains("checkpoint_id") ? c["checkpoint_id"] : Json(nullptr);
}
// Returns a copy that callers may change freely. The is_object test comes first because value()
// throws on JSON that is not an object.
Json channel_values(const graph::CheckpointTuple& t) {
  return t.checkpoint.is_object() ? t.checkpoint.value("channel_values", Json::object()) : Json::object();
}
// The pending tasks of a checkpoint: the nodes whose interrupts wait on it.
Json pending_tasks(const graph::CheckpointTuple& t) {
  Json tasks = Json::array();
  // One task can leave several interrupt writes, and the set lets it through once. Writes from t1,
  // t1 and t2 give two tasks, t1 and t2, in the order they were first seen. The task id also
  // serves as the name.
  std::set<std::string> seen;
  for (const auto& w : t.pending_writes)
    if (w.channel == "__interrupt__" && seen.insert(w.task_id).second)
      tasks.push_back(Json{{"id", w.task_id}, {"name", w.task_id}});
  return tasks;
}
// An error outranks an interrupt: a checkpoint that has both kinds of pending write is reported as
// "error".
std::string checkpoint_status(const graph::CheckpointTuple& t) {
  for (const auto& w : t.pending_writes)
    if (w.channel == "__error__") return "error";
  return pending_tasks(t).empty() ? "idle" : "interrupted";
}

// What a thread route needs, gathered by thread_call. The pointers are borrowed and are not
// deleted here. store stays null when the route asked for need_store = false, so such a handler
// must not touch it.
struct ThreadCall {
  graph::Checkpointer* checkpointer = nullptr;
  runtime::ThreadMetaStore* store = nullptr;
  asio::any_io_executor ex;
  std::string thread_id;
  services::RunCaller caller;
  runtime::UserArg scope;
};
// Returns either the filled call or the ready 503 answer. Callers test for the Response
// alternative first and return it unchanged; std::get<ThreadCall> would throw if that test were
// left out.
std::variant<ThreadCall, http::Response> thread_call(http::Request& req, const services::RuntimeAccess& rt,
                                                     bool need_store = true) {
  ThreadCall c;
  auto cp = rt.checkpointer();
  if (!cp) return http::detail_response(503, cp.detail());
  c.checkpointer = *cp;
  if (need_store) {
    auto st = rt.thread_store();
    if (!st) return http::detail_response(503, st.detail());
    c.store = *st;
  }
  auto ex = rt.executor();
  if (!ex) return http::detail_response(503, "Checkpointer not available");
  c.ex = *ex;
  auto it = req.path_params.find("thread_id");
  // The id is copied as it stands in the path. It stays empty when the route has no such
  // parameter, and no format check happens here; delete_thread_data makes its own before it builds
  // a path.
  if (it != req.path_params.end()) c.thread_id = it->second;
  c.caller = run_caller(req);
  c.scope = request_scope(c.caller);
  return c;
}

// The id comes from the request, so it goes through sanitize_log_param before it reaches a log
// line.
void log_error(const std::string& what, const std::string& thread_id) {
  http::log_line(kThreadsLogger, http::LogLevel::error, what + sanitize_log_param(thread_id));
}

// The thread's latest checkpoint (none when it has none), or the route's 500 answer: `what` is
// logged with the thread id, `detail` answered.
using Latest = std::variant<std::optional<graph::CheckpointTuple>, http::Response>;
// The result has two levels: a failed read becomes the 500 answer, while a successful read may
// still hold no checkpoint. Each caller decides what the second case means: 404 for the state
// route, a null goal for the goal route. `c` is taken by reference and must outlive the await.
asio::awaitable<Latest> latest_checkpoint(const ThreadCall& c, const char* what, const char* detail) {
  auto latest = co_await on_loop(c.ex, [&] { return c.checkpointer->get_tuple(graph::checkpoint_config(c.thread_id, "")); });
  if (!latest) {
    log_error(what, c.thread_id);
    co_return Latest(http::detail_response(500, detail));
  }
  co_return Latest(std::move(*latest));
}

asio::awaitable<http::Response> get_thread(http::Request& req, const services::RuntimeAccess& rt) {
  auto got = thread_call(req, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  // Both reads happen in one step on the loop. The Response alternative was handled above, so
  // std::get cannot throw here.
  co_return co_await on_loop(c.ex, [&]() -> http::Response {
    auto row = c.store->get(c.thread_id, c.scope);
    // The lines below dereference row, so control must not come back from fail_request when the
    // read has failed.
    if (!row) fail_request(row.error());
    auto latest = c.checkpointer->get_tuple(graph::checkpoint_config(c.thread_id, ""));
    if (!latest) {
      log_error("Failed to get checkpoint for thread ", c.thread_id);
      return http::detail_response(500, "Failed to get thread");
    }
    // Either source is enough to prove that the thread exists; 404 is given only when both the row
    // and the checkpoint are missing.
    if (!*row && !*latest) return thread_not_found(c.thread_id);
    std::string status;
    std::string created, updated;
    Json metadata = Json::object();
    if (*row) {
      status = (**row).contains("status") && (**row)["status"].is_string() ? (**row)["status"].get<std::string>() : "idle";
      created = runtime::coerce_iso((**row).value("created_at", Json()));
      updated = runtime::coerce_iso((**row).value("updated_at", Json()));
      if ((**row).contains("metadata") && (**row)["metadata"].is_object()) metadata = (**row)["metadata"];
    } else {
      // Older than the metadata table: answered from the checkpoint's metadata.
      const Json& m = (*latest)->metadata;
      status = "idle";
      created = runtime::coerce_iso(m.value("created_at", Json()));
      // A checkpoint without updated_at reports its creation time in that place, so the field is
      // filled whenever created_at is known.
      updated = runtime::coerce_iso(m.contains("updated_at") ? m["updated_at"] : m.value("created_at", Json()));
      metadata = m;
      // These keys are the checkpoint's own bookkeeping. What remains is what the caller stored as
      // thread metadata, plus any other keys added to the checkpoint.
      for (const char* k : {"created_at", "updated_at", "step", "source", "writes", "parents"}) metadata.erase(k);
    }
    Json values = Json::object();
    if (*latest) {
      // The checkpoint overrides the status taken from the row, because its pending writes show an
      // error or an interrupt directly. The row's status counts only for a thread that has no
      // checkpoint yet.
      status = checkpoint_status(**latest);
      values = runtime::serialize_channel_values_for_api(channel_values(**latest));
    }
    Json out = thread_response(c.thread_id, status, created, updated, metadata);
    out["values"] = values;
    return json_answer(200, out);
  });
}

struct SearchRequest {
  Json metadata = Json::object();
  std::int64_t limit = 100;
  std::int64_t offset = 0;
  std::optional<std::string> status;
};
// Gives the type word for the filter error message. A list value gives "list" and an object
// "dict"; whatever is not an array, object or integer falls through to "object".
std::string python_type_name(const linvo::base::VJson& v) {
  if (v.is_array()) return "list";
  if (v.is_object()) return "dict";
  if (v.is_number_integer()) return "int";
  return "object";
}
void read_search(linvo::base::ObjectReader& r, SearchRequest& out) {
  if (const auto* m = r.get("metadata")) {
    if (!m->is_object()) {
      r.issues().add(r.at("metadata"), "Input should be a valid dictionary", "dict_type");
    } else {
      // Bad entries are gathered over the whole object, so one answer names them all and the
      // client does not have to find them one at a time.
      std::vector<std::string> bad;
      for (auto it = m->begin(); it != m->end(); ++it) {
        const Json value = Json::parse(it.value().dump());
        // The key is tested before the value, and the else keeps an entry with both problems from
        // being listed twice.
        if (!runtime::validate_metadata_filter_key(it.key()))
          bad.push_back("'" + it.key() + "' (unsafe key)");
        else if (!runtime::validate_metadata_filter_value(value))
          bad.push_back("'" + it.key() + "' (unsupported value type " + python_type_name(it.value()) + ")");
      }
      if (!bad.empty()) {
        std::string text = "Invalid metadata filter entries: ";
        // The separator is added before each entry except the first: two entries a and b give "a,
        // b".
        for (std::size_t i = 0; i < bad.size(); ++i) text += (i ? ", " : "") + bad[i];
        r.issues().add(r.at("metadata"), "Value error, " + text, "value_error");
      }
      out.metadata = Json::parse(m->dump());
    }
  }
  r.integer("limit", out.limit, {.min = 1, .max = 1000});
  r.integer("offset", out.offset, {.min = 0});
  r.string("status", out.status);
}

asio::awaitable<http::Response> search_threads(http::Request& req, const services::RuntimeAccess& rt) {
  SearchRequest body;
  if (auto bad = read_body(req, body, read_search)) co_return std::move(*bad);
  auto got = store_on_loop(rt.thread_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto found = std::get<0>(got);
  auto& store = found.first;
  auto& ex = found.second;
  const runtime::UserArg scope = request_scope(run_caller(req));
  auto rows = co_await on_loop(ex, [&] {
    // An empty filter is passed as null, so a body with "metadata": {} and a body without metadata
    // reach the store in the same form.
    return store->search(body.metadata.empty() ? Json(nullptr) : body.metadata, body.status,
                         static_cast<int>(body.limit), static_cast<int>(body.offset), scope);
  });
  if (!rows) {
    // A filter that the store itself rejects is the caller's mistake and gets a 400. Other errors
    // go to fail_request, which must not return, because rows is dereferenced below.
    if (rows.is("INVALID_METADATA_FILTER")) co_return http::detail_response(400, rows.detail());
    fail_request(rows.error());
  }
  Json out = Json::array();
  for (const auto& row : *rows) {
    Json t = existing_response(row.value("thread_id", ""), row);
    // No checkpoint is read per row, which keeps a page of up to 1000 threads cheap. The title
    // comes from display_name, which update_thread_state keeps in step with the title channel. The
    // status is likewise the row's, so it can differ from what get_thread works out from the
    // checkpoint.
    if (row.contains("display_name") && row["display_name"].is_string())
      t["values"] = Json{{"title", row["display_name"]}};
    out.push_back(t);
  }
  co_return json_answer(200, out);
}

// Ownership keys are dropped here as they are at creation, so a patch cannot move a thread to
// another user. Without a metadata field `out` keeps the empty object it came with.
void read_patch(linvo::base::ObjectReader& r, Json& out) {
  if (const auto* m = r.get("metadata")) {
    if (!m->is_object()) {
      r.issues().add(r.at("metadata"), "Input should be a valid dictionary", "dict_type");
    } else {
      out = Json::parse(m->dump());
      out.erase("owner_id");
      out.erase("user_id");
    }
  }
}

asio::awaitable<http::Response> patch_thread(http::Request& req, const services::RuntimeAccess& rt) {
  Json metadata = Json::object();
  if (auto bad = read_body(req, metadata, read_patch)) co_return std::move(*bad);
  auto got = thread_call(req, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  co_return co_await on_loop(c.ex, [&]() -> http::Response {
    auto row = c.store->get(c.thread_id, c.scope);
    if (!row) fail_request(row.error());
    // The scoped read runs before the update, so a thread outside the caller's scope ends in 404
    // and nothing is written.
    if (!*row) return thread_not_found(c.thread_id);
    if (auto done = c.store->update_metadata(c.thread_id, metadata, c.scope); !done) {
      log_error("Failed to patch thread ", c.thread_id);
      return http::detail_response(500, "Failed to update thread");
    }
    // Read again to answer with the merged metadata and the new timestamps as the store holds
    // them.
    auto again = c.store->get(c.thread_id, c.scope);
    // The update has already been stored, so a failed second read does not fail the request; the
    // row read before the update is answered instead. Both operands are lvalues, so the reference
    // binds to one of the two locals without a copy.
    const Json& fresh = again && *again ? **again : **row;
    return json_answer(200, existing_response(c.thread_id, fresh));
  });
}

// Deletes in an order that can be repeated. The folder goes first, and if that fails the route
// stops with 500 while the row and checkpoints still exist, so the client can call again. Once the
// folder is gone, leftovers in the two stores are only logged and the answer is success.
asio::awaitable<http::Response> delete_thread_data(http::Request& req, const services::RuntimeAccess& rt) {
  auto got = thread_call(req, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  // The id becomes part of a folder path, so it must pass this check before any path is built. An
  // id such as "../x" is refused with 422.
  if (!config::is_valid_path_id(c.thread_id))
    co_return http::detail_response(422, "Invalid thread_id '" + c.thread_id +
                                          "': only alphanumeric characters, hyphens, and underscores are allowed.");
  // The folder belongs to the user the caller acts for, if there is one, and otherwise to the
  // caller. branch_thread and compact_thread choose the user in the same way.
  const std::optional<std::string> user = c.caller.owner_user_id ? c.caller.owner_user_id : c.caller.user_id;
  // The folder goes on the blocking pool: the handler may run on an event loop.
  auto remove_dir = [&] { return config::get_paths()->delete_thread_dir(c.thread_id, user); };
  // remove_dir holds references to c and user. Both live in this coroutine's frame, which stays
  // suspended until the blocking job is done.
  auto removed = co_await http::run_blocking(req, std::move(remove_dir));
  if (!removed) {
    http::log_line(kThreadsLogger, http::LogLevel::error,
                   "Failed to delete local thread data for " + sanitize_log_param(c.thread_id) + ": " + removed.error());
    co_return http::detail_response(500, "Failed to delete local thread data.");
  }
  http::log_line(kThreadsLogger, http::LogLevel::info, "Deleted local thread data for " + sanitize_log_param(c.thread_id));
  co_await on_loop(c.ex, [&] {
    // The two removals are independent: a failure to delete the checkpoints does not keep the row
    // from being removed.
    if (!c.checkpointer->delete_thread(c.thread_id))
      http::log_line(kThreadsLogger, http::LogLevel::debug,
                     "Could not delete checkpoints for thread " + sanitize_log_param(c.thread_id) + " (not critical)");
    if (!c.store->remove(c.thread_id, c.scope))
      http::log_line(kThreadsLogger, http::LogLevel::debug,
                     "Could not delete thread_meta for " + sanitize_log_param(c.thread_id) + " (not critical)");
    return 0;
  });
  co_return json_answer(200, Json{{"success", true}, {"message", "Deleted local thread data for " + c.thread_id}});
}

// ---- state and history ----

Json state_response(const Json& values, const Json& next, const Json& metadata, const Json& checkpoint,
                    const Json& checkpoint_id, const Json& parent_id, const Json& created_at, const Json& tasks) {
  // All eight arguments have the same type, so the compiler will not notice two that are swapped.
  // Check the order at both call sites when changing the list.
  return Json{{"values", values},       {"next", next},
              {"metadata", metadata},   {"checkpoint", checkpoint},
              {"checkpoint_id", checkpoint_id}, {"parent_checkpoint_id", parent_id},
              {"created_at", created_at}, {"tasks", tasks}};
}
// Keeps an unknown time as null in the answer and does not hand null to coerce_iso.
Json coerced_or_null(const Json& v) {
  if (v.is_null()) return nullptr;
  return runtime::coerce_iso(v);
}

// Works from the checkpointer alone and does not consult the metadata store.
asio::awaitable<http::Response> get_thread_state(http::Request& req, const services::RuntimeAccess& rt) {
  auto got = thread_call(req, rt, false);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  auto read = latest_checkpoint(c, "Failed to get state for thread ", "Failed to get thread state");
  auto latest = co_await std::move(read);
  if (auto* refused = std::get_if<http::Response>(&latest)) co_return std::move(*refused);
  // A thread that has a metadata row but no checkpoint has no state to show and gets 404 here,
  // although get_thread would answer it.
  if (!std::get<0>(latest)) co_return thread_not_found(c.thread_id);
  const auto& t = *std::get<0>(latest);
  const Json tasks = pending_tasks(t);
  Json next = Json::array();
  // `next` lists the nodes waiting on an interrupt. pending_tasks uses the task id as the name, so
  // these are task ids. With nothing pending both lists are empty.
  for (const auto& task : tasks) next.push_back(task["name"]);
  const Json created = coerced_or_null(t.metadata.value("created_at", Json()));
  co_return json_answer(200, state_response(runtime::serialize_channel_values_for_api(channel_values(t)), next, t.metadata,
                                         Json{{"id", checkpoint_id_in(t.config)}, {"ts", created}},
                                         checkpoint_id_in(t.config), checkpoint_id_in(t.parent_config), created, tasks));
}

// values is optional so that an update without values can be told from one with an empty object;
// as_node decides whether the update counts as a step.
struct StateUpdate {
  std::optional<linvo::base::VJson> values;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> as_node;
};
void read_state_update(linvo::base::ObjectReader& r, StateUpdate& out) {
  r.mapping("values", out.values);
  r.string("checkpoint_id", out.checkpoint_id);
  // The "checkpoint" field is accepted and read as a mapping, but its content is then dropped.
  // Only checkpoint_id selects the base.
  std::optional<linvo::base::VJson> ignored;
  r.mapping("checkpoint", ignored);
  r.string("as_node", out.as_node);
}

asio::awaitable<http::Response> update_thread_state(http::Request& req, const services::RuntimeAccess& rt) {
  StateUpdate body;
  if (auto bad = read_body(req, body, read_state_update)) co_return std::move(*bad);
  auto got = thread_call(req, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  // Converted once, outside the retry loop. Absent values become null, and the is_object tests
  // below then skip both the merge and the title sync.
  const Json values = body.values ? Json::parse(body.values->dump()) : Json(nullptr);
  co_return co_await on_loop(c.ex, [&]() -> http::Response {
    // Over the thread's newest checkpoint the update is stored only while that is still the one
    // read: a run's duration is written in its conversation's lane, and an update whose id was made
    // before the duration's but stored after it would lie buried under the duration's checkpoint
    // (or leave that one aside). Another checkpoint first: the update is made again over it, and
    // at the last attempt stored as it is. A checkpoint the caller names is branched from as it is.
    constexpr int kAttempts = 3;
    // Three attempts at most. Without a named checkpoint, attempts 1 and 2 use put_over_latest and
    // attempt 3 a plain put. With a named checkpoint the first attempt already uses the plain put.
    for (int attempt = 1;; ++attempt) {
      // The base is read anew on every attempt. Reusing the earlier one would merge the values
      // into a state that has since been replaced and lose what the newer checkpoint added.
      auto base = c.checkpointer->get_tuple(graph::checkpoint_config(c.thread_id, "", body.checkpoint_id));
      if (!base) {
        log_error("Failed to get state for thread ", c.thread_id);
        return http::detail_response(500, "Failed to get thread state");
      }
      if (!*base) return thread_not_found(c.thread_id);
      Json checkpoint = (*base)->checkpoint;
      Json metadata = (*base)->metadata.is_object() ? (*base)->metadata : Json::object();
      Json cv = channel_values(**base);
      // update() replaces whole top-level channels. Over {"title": "A", "goal": {...}} the values
      // {"title": "B"} change the title and keep the goal, while a new "messages" list replaces
      // the old list and is not appended to it.
      if (values.is_object()) cv.update(values);
      checkpoint["channel_values"] = cv;
      metadata["updated_at"] = runtime::now_iso();
      if (body.as_node) {
        metadata["source"] = "update";
        // A missing or non-integer step counts as 0, so the new step is 1 in that case. From a
        // stored step of 4 the result is 5.
        const Json step = metadata.value("step", Json(0));
        metadata["step"] = (step.is_number_integer() ? step.get<std::int64_t>() : 0) + 1;
        metadata["writes"] = Json{{*body.as_node, values}};
      }
      // A fresh id makes this a new checkpoint and leaves the base in place. Version 6 UUIDs sort
      // by time, so the id has to be made after the base was read, and made again on each attempt.
      checkpoint["id"] = graph::uuid6();
      checkpoint["ts"] = graph::checkpoint_timestamp();
      const bool over_latest = !body.checkpoint_id && attempt < kAttempts;
      auto put = over_latest ? c.checkpointer->put_over_latest((*base)->config, checkpoint, metadata, {})
                             : c.checkpointer->put((*base)->config, checkpoint, metadata, Json::object());
      // Success with a null config means nothing was stored because another checkpoint came first.
      // This is tested before the error branch, which handles a put that really failed.
      if (put && put->is_null()) continue;
      if (!put) {
        log_error("Failed to update state for thread ", c.thread_id);
        return http::detail_response(500, "Failed to update thread state");
      }
      // Keeps display_name, the title search_threads shows, equal to the title channel. An empty
      // title leaves the old name. The checkpoint is already stored by now, so a failed sync is
      // only logged.
      if (values.is_object() && values.contains("title") && values["title"].is_string() &&
          !values["title"].get<std::string>().empty()) {
        if (!c.store->update_display_name(c.thread_id, values["title"].get<std::string>(), c.scope))
          http::log_line(kThreadsLogger, http::LogLevel::debug,
                         "Failed to sync title to thread_meta for " + sanitize_log_param(c.thread_id) + " (non-fatal)");
      }
      // The new id is taken from the config that put returned. next and tasks are empty because
      // the new checkpoint has no pending writes yet.
      return json_answer(200, state_response(runtime::serialize_channel_values_for_api(cv), Json::array(), metadata,
                                             Json::object(), checkpoint_id_in(*put), nullptr,
                                             coerced_or_null(metadata.value("created_at", Json())), Json::array()));
    }
  });
}

struct HistoryRequest {
  std::int64_t limit = 10;
  std::optional<std::string> before;
};
void read_history(linvo::base::ObjectReader& r, HistoryRequest& out) {
  r.integer("limit", out.limit, {.min = 1, .max = 100});
  r.string("before", out.before);
}

// Walks the messages keeping the current turn's run (set by a human message's run_id): every
// "ai" and "tool" message gets its run (the mapped run of its id when `by_message` is given, a
// value already there then replaced), every "ai" message of a run with a duration its
// turn_duration. True when some "ai" message still lacks one.
bool attribute_runs(Json& msgs, const std::map<std::string, std::string>* by_message,
                    const std::map<std::string, std::int64_t>& durations) {
  // Example: human (run r1), ai a1, human (run r2), ai a2. current becomes r1, so a1 gets r1, then
  // r2, so a2 gets r2. With durations {r1: 12}, a1 receives a turn_duration of 12, a2 has none,
  // and the result is true.
  std::string current;
  bool missing = false;
  for (auto& m : msgs) {
    if (!m.is_object()) continue;
    const std::string type = messages::type_of(m);
    // A human message without a usable run_id leaves current as it was, so the messages after it
    // still count to the earlier run.
    if (type == "human" && m.contains("additional_kwargs") && m["additional_kwargs"].is_object()) {
      const Json& ak = m["additional_kwargs"];
      if (ak.contains("run_id") && ak["run_id"].is_string() && !ak["run_id"].get<std::string>().empty())
        current = ak["run_id"].get<std::string>();
    }
    if (type != "ai" && type != "tool") continue;
    if (by_message) {
      auto f = by_message->find(messages::id_of(m));
      // The map knows the run of a message by its id and wins over the position in the list. A
      // message that is not in the map falls back to the current turn's run, and if that is empty
      // too it is left untouched.
      const std::string run = f != by_message->end() ? f->second : current;
      if (!run.empty()) m["run_id"] = run;
    } else if (!current.empty() && !m.contains("run_id")) {
      m["run_id"] = current;
    }
    if (type != "ai") continue;
    // Looks up the run_id on the message and not current, since the message may have brought its
    // own or got it from the map.
    if (m.contains("run_id") && m["run_id"].is_string()) {
      auto d = durations.find(m["run_id"].get<std::string>());
      if (d != durations.end()) set_turn_duration(m, d->second);
    }
    // A turn_duration the message already carried counts as well, so messages that were complete
    // before this call do not trigger the second pass.
    const bool has = m.contains("additional_kwargs") && m["additional_kwargs"].is_object() &&
                     m["additional_kwargs"].contains("turn_duration");
    if (!has) missing = true;
  }
  return missing;
}

// Reads the run_durations that an earlier history request saved. Entries that fail
// valid_duration_entry are skipped one by one, so a single bad value does not lose the others.
// Missing or malformed data gives an empty map.
std::map<std::string, std::int64_t> stored_durations(const Json& metadata) {
  std::map<std::string, std::int64_t> out;
  const Json d = metadata.is_object() ? metadata.value("run_durations", Json::object()) : Json::object();
  if (!d.is_object()) return out;
  for (auto it = d.begin(); it != d.end(); ++it)
    if (runtime::valid_duration_entry(it.key(), it.value())) out[it.key()] = it.value().get<std::int64_t>();
  return out;
}

asio::awaitable<http::Response> get_thread_history(http::Request& req, const services::RuntimeAccess& rt) {
  HistoryRequest body;
  if (auto bad = read_body(req, body, read_history)) co_return std::move(*bad);
  auto got = thread_call(req, rt, false);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  // The run manager and the event store are optional here. An unset accessor is turned into an
  // error Result, so the tests below treat "not configured" and "not available" alike, and the
  // history is still answered without them.
  auto manager = rt.run_manager ? rt.run_manager() : linvo::base::Result<runtime::RunManager*>(linvo::base::Error("none"));
  auto events = rt.run_event_store ? rt.run_event_store() : linvo::base::Result<runtime::RunEventStore*>(linvo::base::Error("none"));
  const runtime::UserArg scope = user_scope(req);
  // Declared outside `work` because it is filled on the loop and used after the answer has been
  // made.
  Json to_save = Json::object();
  auto work = [&]() -> asio::awaitable<http::Response> {
    Json config = {{"configurable", {{"thread_id", c.thread_id}}}};
    if (body.before) config["configurable"]["checkpoint_id"] = *body.before;
    graph::CheckpointListOptions opts;
    opts.limit = static_cast<std::size_t>(body.limit);
    auto listed = c.checkpointer->list(config, opts);
    if (!listed) {
      log_error("Failed to get history for thread ", c.thread_id);
      co_return http::detail_response(500, "Failed to get thread history");
    }
    Json out = Json::array();
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const auto& t = (*listed)[i];
      const Json cv = channel_values(t);
      Json values = Json::object();
      // Only these two channels are copied for each checkpoint. The messages are added below for
      // the first one alone.
      for (const char* k : {"title", "thread_data"})
        if (cv.contains(k) && !cv[k].is_null()) values[k] = cv[k];
      Json meta = t.metadata.is_object() ? t.metadata : Json::object();
      // The step is saved before the bookkeeping keys are erased and put back afterwards. An
      // absent step stays absent and does not turn into null.
      const bool has_step = meta.contains("step");
      const Json step = meta.value("step", Json());
      for (const char* k : {"created_at", "updated_at", "step", "source", "writes", "parents", "run_durations"})
        meta.erase(k);
      if (has_step) meta["step"] = step;
      Json next = Json::array();
      for (const auto& task : pending_tasks(t)) next.push_back(task["name"]);
      // Only the first checkpoint listed carries messages. Sending the full conversation with each
      // of up to 100 checkpoints would repeat most of it every time.
      if (i == 0 && cv.contains("messages") && cv["messages"].is_array()) {
        Json msgs = runtime::serialize_channel_values_for_api(Json{{"messages", cv["messages"]}})["messages"];
        // Attribution never fails the answer: what could not be worked out is left out.
        bool missing = attribute_runs(msgs, nullptr, stored_durations(t.metadata));
        // First pass: durations stored in the checkpoint, with no lookup elsewhere. The runs and
        // events are read only if some "ai" message is still without a duration, so the costly
        // path falls away once the durations have been saved.
        if (missing && manager) {
          auto runs = co_await (*manager)->list_by_thread(c.thread_id, runtime::NO_USER_FILTER, 100);
          if (!runs.empty()) {
            const auto computed = compute_run_durations(runs);
            std::map<std::string, std::string> by_message;
            if (events) {
              auto rows = (*events)->list_messages(c.thread_id, 1000, std::nullopt, std::nullopt, scope);
              // A failed event read costs only the exact mapping. by_message stays empty, and the
              // second pass attributes messages by their place in the conversation.
              if (!rows) {
                http::log_line(kThreadsLogger, http::LogLevel::warning,
                               "Failed to inject turn_duration for thread " + sanitize_log_param(c.thread_id));
              } else {
                for (const auto& e : *rows) {
                  const std::string type = e.value("event_type", "");
                  // Two event types carry an "ai" message. If several events name the same message
                  // id, the last one in the list decides its run.
                  if (type != "llm.ai.response" && type != "ai_message") continue;
                  const std::string id = messages::id_of(e.value("content", Json()));
                  if (!id.empty() && e.contains("run_id") && e["run_id"].is_string())
                    by_message[id] = e["run_id"].get<std::string>();
                }
              }
            }
            // The second pass runs over the same messages with the computed durations. Run ids
            // found in the map replace those set by position in the first pass. The return value
            // is not needed, since there is no third source to try.
            attribute_runs(msgs, &by_message, computed);
            // All computed durations are kept for saving, including those of runs whose messages
            // are not in this answer.
            for (const auto& [run, secs] : computed) to_save[run] = secs;
          }
        }
        values["messages"] = msgs;
      }
      const Json id = checkpoint_id_in(t.config);
      // checkpoint_id is sent as a string, "" when unknown, while the parent id may be null, which
      // marks a checkpoint without a parent.
      out.push_back(Json{{"checkpoint_id", id.is_string() ? id : Json("")},
                         {"parent_checkpoint_id", checkpoint_id_in(t.parent_config)},
                         {"metadata", meta},
                         {"values", values},
                         {"created_at", coerced_or_null(t.metadata.value("created_at", Json()))},
                         {"next", next}});
    }
    co_return json_answer(200, out);
  };
  auto task = work();
  auto answer = co_await services::on_runtime(c.ex, std::move(task));
  // Empty unless the second pass computed something, so most repeated reads write nothing. The
  // posted lambda takes copies of the thread id and the durations, because it may run after this
  // coroutine's frame is gone.
  if (!to_save.empty()) {
    // After the answer is made: later reads find the durations in the checkpoint.
    asio::post(c.ex, [cp = c.checkpointer, thread = c.thread_id, to_save] {
      if (!runtime::persist_run_durations(*cp, thread, to_save))
        http::log_line(kThreadsLogger, http::LogLevel::warning,
                       "Failed to persist run durations for thread " + sanitize_log_param(thread));
    });
  }
  co_return answer;
}

// ---- goal and compaction ----

asio::awaitable<http::Response> get_thread_goal(http::Request& req, const services::RuntimeAccess& rt) {
  auto got = thread_call(req, rt, false);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  auto read = latest_checkpoint(c, "Failed to read goal for thread ", "Failed to read thread goal");
  auto latest = co_await std::move(read);
  if (auto* refused = std::get_if<http::Response>(&latest)) co_return std::move(*refused);
  // A thread without a checkpoint, or with a goal channel that is not an object, answers {"goal":
  // null} with status 200. Having no goal is not an error.
  Json g = nullptr;
  if (const auto& goal = std::get<0>(latest)) {
    const Json cv = channel_values(*goal);
    if (cv.contains("goal") && cv["goal"].is_object()) g = cv["goal"];
  }
  co_return json_answer(200, Json{{"goal", g}});
}

struct GoalRequest {
  std::string objective;
  std::int64_t max_continuations = runtime::DEFAULT_MAX_GOAL_CONTINUATIONS;
};
void read_goal(linvo::base::ObjectReader& r, GoalRequest& out) {
  r.string("objective", out.objective, true);
  // The length is tested only when the field was sent; otherwise a missing objective would get a
  // length error on top of the one for the required field.
  if (r.has("objective")) {
    // Counts characters and not bytes: "é" is one character although it takes two bytes in UTF-8.
    // The number 4000 in the message text is written by hand, so it has to be changed along with
    // MAX_GOAL_OBJECTIVE_CHARS.
    const auto n = linvo::base::utf8_count(out.objective);
    if (n < 1) r.issues().add(r.at("objective"), "String should have at least 1 character", "string_too_short");
    if (n > runtime::MAX_GOAL_OBJECTIVE_CHARS)
      r.issues().add(r.at("objective"), "String should have at most 4000 characters", "string_too_long");
  }
  r.integer("max_continuations", out.max_continuations, {.min = 0, .max = 8});
}

// Setting a goal also works on a thread that does not exist yet: the metadata row, then the root
// checkpoint, then the goal are put in place. A failure at a later stage leaves the earlier ones
// stored, and a repeated call finds them and continues.
asio::awaitable<http::Response> set_thread_goal(http::Request& req, const services::RuntimeAccess& rt) {
  GoalRequest body;
  if (auto bad = read_body(req, body, read_goal)) co_return std::move(*bad);
  auto got = thread_call(req, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  const auto owner = c.caller.owner_user_id;
  auto work = [&]() -> asio::awaitable<http::Response> {
    auto found = resolve(*c.store, c.thread_id, owner, c.scope);
    if (found && found->foreign) co_return thread_not_found(c.thread_id);
    // A missing row and a failed lookup both lead to create. If the store is really down, create
    // fails as well and the 500 comes from there.
    if (!found || !found->row) {
      auto made = c.store->create(c.thread_id, std::nullopt, c.scope, std::nullopt, Json::object());
      if (!made) {
        log_error("Failed to create thread_meta for goal thread ", c.thread_id);
        co_return http::detail_response(500, "Failed to create thread");
      }
    }
    // A thread without checkpoints gets an empty root first.
    auto latest = c.checkpointer->get_tuple(graph::checkpoint_config(c.thread_id, ""));
    // Three cases: a checkpoint exists, so rooted is true; the read worked but found none, so the
    // root is written; the read failed, so rooted stays false and the 500 below is sent. In the
    // last case nothing is written, because existing checkpoints may just have been unreadable.
    bool rooted = latest.ok() && latest->has_value();
    if (latest.ok() && !rooted) {
      Json meta = {{"step", -1}, {"source", "input"}, {"writes", nullptr}, {"parents", Json::object()},
                   {"created_at", runtime::now_iso()}};
      rooted = c.checkpointer->put(graph::checkpoint_config(c.thread_id, ""), graph::empty_checkpoint(), meta, Json::object()).ok();
    }
    if (!rooted) {
      log_error("Failed to create goal checkpoint for thread ", c.thread_id);
      co_return http::detail_response(500, "Failed to create thread checkpoint");
    }
    auto state = runtime::build_goal_state(body.objective, body.max_continuations);
    // Objectives that passed the length check can still be refused when the goal state is built.
    // That is a fault in the input, hence 422 and not 500.
    if (!state) co_return http::detail_response(422, linvo::base::error_message(state));
    // Held until this coroutine ends. clear_thread_goal and compact_thread take the same
    // per-thread lock, so their checkpoint writes cannot fall between the read and the write of
    // this goal update.
    auto held = co_await runtime::lock_async(runtime::goal_thread_lock(c.ex, c.thread_id));
    auto written = runtime::write_thread_goal(*c.checkpointer, c.thread_id, *state, "goal");
    if (!written) {
      log_error("Failed to set goal for thread ", c.thread_id);
      co_return http::detail_response(500, "Failed to set thread goal");
    }
    co_return json_answer(200, Json{{"goal", *state}});
  };
  auto task = work();
  co_return co_await services::on_runtime(c.ex, std::move(task));
}

asio::awaitable<http::Response> clear_thread_goal(http::Request& req, const services::RuntimeAccess& rt) {
  auto got = thread_call(req, rt, false);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  auto work = [&]() -> asio::awaitable<http::Response> {
    // Taken before the read below, so the decision whether there is anything to clear still holds
    // when the write happens.
    auto held = co_await runtime::lock_async(runtime::goal_thread_lock(c.ex, c.thread_id));
    auto latest = c.checkpointer->get_tuple(graph::checkpoint_config(c.thread_id, ""));
    // A thread without checkpoints has no goal, so the request succeeds without writing. This
    // keeps a clear from creating a checkpoint.
    if (latest && !*latest) co_return json_answer(200, Json{{"goal", nullptr}});
    // A failed read is carried over into `written` as its error, so the read and the write share
    // the one failure branch below. Passing nullptr as the goal is what clears it.
    auto written = latest ? runtime::write_thread_goal(*c.checkpointer, c.thread_id, nullptr, "goal")
                          : linvo::base::Result<Json>(std::move(latest).take_error());
    if (!written) {
      log_error("Failed to clear goal for thread ", c.thread_id);
      co_return http::detail_response(500, "Failed to clear thread goal");
    }
    co_return json_answer(200, Json{{"goal", nullptr}});
  };
  auto task = work();
  co_return co_await services::on_runtime(c.ex, std::move(task));
}

// keep stays null unless the caller sends a rule for what to preserve; compact_thread hands it on
// to the compactor factory as it is.
struct CompactRequest {
  bool force = true;
  Json keep = nullptr;
  std::optional<std::string> agent_name;
};
void read_compact(linvo::base::ObjectReader& r, CompactRequest& out) {
  r.boolean("force", out.force);
  // "keep": null is treated like an absent field. Otherwise both of its parts are required:
  // {"type": "messages", "value": 20} becomes the same pair, with the value held as a double.
  if (const auto* k = r.get("keep"); k && !k->is_null()) {
    r.object("keep", [&](linvo::base::ObjectReader& kr) {
      std::string type;
      double value = 0;
      kr.choice("type", type, {"fraction", "tokens", "messages"}, true);
      kr.number("value", value, {}, true);
      out.keep = Json{{"type", type}, {"value", value}};
    });
  }
  r.string("agent_name", out.agent_name);
  if (out.agent_name && linvo::base::utf8_count(*out.agent_name) > 128)
    r.issues().add(r.at("agent_name"), "String should have at most 128 characters", "string_too_long");
}

asio::awaitable<http::Response> compact_thread(http::Request& req, const services::RuntimeAccess& rt) {
  CompactRequest body;
  if (auto bad = read_body(req, body, read_compact)) co_return std::move(*bad);
  auto got = thread_call(req, rt, false);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  auto manager = rt.run_manager();
  if (!manager) co_return http::detail_response(503, manager.detail());
  // Without a configured factory the compactor is null and is still passed on;
  // compact_thread_context has to deal with that, and its error code is translated below.
  runtime::StateCompactor compactor = rt.compactor ? rt.compactor(body.keep) : nullptr;
  const std::optional<std::string> user = c.caller.owner_user_id ? c.caller.owner_user_id : c.caller.user_id;
  auto work = [&]() -> asio::awaitable<http::Response> {
    auto held = co_await runtime::lock_async(runtime::goal_thread_lock(c.ex, c.thread_id));
    // Tested while the lock is held and not before it: waiting for the lock can take a while, and
    // a run could start in that time. Compacting under a live run would change the history the run
    // is working from.
    if ((*manager)->has_inflight(c.thread_id))
      co_return http::detail_response(409, "Thread has a run in flight. Compact after the run finishes.");
    auto result = co_await runtime::compact_thread_context(*c.checkpointer, c.thread_id, compactor, user, body.agent_name);
    if (!result) {
      // Known error codes become answers the client can act on, 409 or 404, and are not logged.
      // Whatever is left is logged and sent as 500.
      if (result.is("CONTEXT_COMPACTION_DISABLED")) co_return http::detail_response(409, "Context compaction is disabled.");
      if (result.is("LOOKUP_ERROR")) co_return thread_not_found(c.thread_id);
      log_error("Failed to compact thread ", c.thread_id);
      co_return http::detail_response(500, "Failed to compact thread context.");
    }
    const auto& r = *result;
    co_return json_answer(200, Json{{"thread_id", c.thread_id},
                                    {"compacted", r.compacted},
                                    {"reason", r.reason ? Json(*r.reason) : Json(nullptr)},
                                    {"removed_message_count", r.removed_message_count},
                                    {"preserved_message_count", r.preserved_message_count},
                                    {"summary_updated", r.summary_updated},
                                    {"checkpoint_id", r.checkpoint_id ? Json(*r.checkpoint_id) : Json(nullptr)},
                                    {"total_tokens", r.total_tokens}});
  };
  auto task = work();
  co_return co_await services::on_runtime(c.ex, std::move(task));
}

// ---- branch ----

constexpr std::size_t kBranchScan = 200;

// message_id is the message the user branched from and is required. message_ids may name further
// messages of the same turn; both are matched together.
struct BranchRequest {
  std::string message_id;
  std::vector<std::string> message_ids;
  std::optional<std::string> title;
};
void read_branch(linvo::base::ObjectReader& r, BranchRequest& out) {
  r.string("message_id", out.message_id, true);
  if (r.has("message_id") && out.message_id.empty())
    r.issues().add(r.at("message_id"), "String should have at least 1 character", "string_too_short");
  r.string_list("message_ids", out.message_ids);
  r.string("title", out.title);
  if (out.title && linvo::base::utf8_count(*out.title) > 256)
    r.issues().add(r.at("title"), "String should have at most 256 characters", "string_too_long");
}

// Branch views read only "id", "type" and "additional_kwargs" (no "role").
std::string branch_text(const Json& m, const char* key) {
  // Returns "" for a missing field or one that is not a string. turn_matches relies on this to
  // leave messages without an id out of its index.
  return m.is_object() && m.contains(key) && m[key].is_string() ? m[key].get<std::string>() : std::string();
}
// Only "ai" and "human" messages can count as visible; tool messages do not. hide_from_ui has to
// be the boolean true: the string "true" does not hide a message.
bool branch_visible(const Json& m) {
  const std::string t = branch_text(m, "type");
  if (t != "ai" && t != "human") return false;
  const Json ak = m.is_object() ? m.value("additional_kwargs", Json::object()) : Json::object();
  return !(ak.is_object() && ak.contains("hide_from_ui") && ak["hide_from_ui"] == true);
}

// Every target is an "ai" message of the list and no visible message follows the last of them.
bool turn_matches(const Json& msgs, const std::vector<std::string>& targets) {
  // Maps each id to its position. If an id occurs twice, the later position replaces the earlier
  // one.
  std::map<std::string, std::size_t> by_id;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    const std::string id = branch_text(msgs[i], "id");
    if (!id.empty()) by_id[id] = i;
  }
  std::size_t last = 0;
  // Example: h1, a1, tool t1, a2, h2 with targets a1 and a2 gives last = 3. h2 at index 4 is
  // visible, so this does not match; the same list before h2 was added does. Target a1 alone fails
  // in both, since a2 follows it.
  for (const auto& t : targets) {
    auto it = by_id.find(t);
    if (it == by_id.end() || branch_text(msgs[it->second], "type") != "ai") return false;
    last = std::max(last, it->second);
  }
  for (std::size_t i = last + 1; i < msgs.size(); ++i)
    if (branch_visible(msgs[i])) return false;
  return true;
}

// An explicit title wins and is used as given. Otherwise the source's name is taken over, and ""
// means there is no name, which branch_thread passes to the store as nullopt.
std::string branch_display_name(const BranchRequest& body, const Json& source_row) {
  if (body.title && !body.title->empty()) return *body.title;
  if (!source_row.contains("display_name") || !source_row["display_name"].is_string()) return "";
  std::string name(linvo::base::unicode_trim(source_row["display_name"].get<std::string>()));
  const Json meta = source_row.value("metadata", Json::object());
  // The prefix is stripped only when the source is itself a branch. In an ordinary thread a name
  // that begins with "Branch:" is the user's own text and is kept.
  if (meta.is_object() && meta.contains("kestrum_branch") && meta["kestrum_branch"] == true) {
    // "branch:" has seven characters, and the loop removes it repeatedly in any letter case.
    // "Branch: branch: Notes" becomes "branch: Notes" and then "Notes", so branches of branches do
    // not pile up prefixes.
    while (name.size() >= 7) {
      std::string head = linvo::base::ascii_lower(name.substr(0, 7));
      if (head != "branch:") break;
      name = std::string(linvo::base::unicode_trim(name.substr(7)));
    }
  }
  return name;
}

// Copies the user-data tree, leaving out unfinished uploads and symbolic links.
void copy_user_data(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  // Created up front so that an empty source still gives the branch a folder.
  fs::create_directories(to);
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), from);
    const std::string name = it->path().filename().string();
    // Tested before the other kinds, because is_directory and is_regular_file follow links and
    // would report the target's kind. Copying through a link could bring in files from outside the
    // tree.
    if (it->is_symlink()) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Both ends of the name must match: ".upload-1.part" is skipped, while "notes.part" and
    // ".upload-1" are copied.
    if (name.rfind(".upload-", 0) == 0 && name.size() >= 5 && name.substr(name.size() - 5) == ".part") continue;
    if (it->is_directory()) {
      fs::create_directories(to / rel);
    } else if (it->is_regular_file()) {
      fs::create_directories((to / rel).parent_path());
      // A filesystem error throws and ends the walk, leaving what was copied so far.
      // clone_workspace catches it. Entries that are neither directories nor regular files, such
      // as sockets, are passed over.
      fs::copy_file(it->path(), to / rel, fs::copy_options::overwrite_existing);
    }
  }
}

// Returns the outcome as a word for the workspace_clone_mode field. Failures become "failed" and
// are logged, not thrown, because the branch already exists by then and is usable without the
// files.
std::string clone_workspace(const std::string& from_thread, const std::string& to_thread,
                            const std::optional<std::string>& user) {
  namespace fs = std::filesystem;
  try {
    auto paths = config::get_paths();
    auto from = paths->sandbox_user_data_dir(from_thread, user);
    auto to = paths->sandbox_user_data_dir(to_thread, user);
    if (!from || !to) throw std::runtime_error(!from ? from.error() : to.error());
    // A thread that has no files yet is a normal case and is told apart from a failed copy.
    if (!fs::is_directory(*from)) return "not_found";
    copy_user_data(*from, *to);
    return "current_thread_best_effort";
  } catch (const std::exception&) {
    http::log_line(kThreadsLogger, http::LogLevel::warning,
                   "Failed to copy user-data for branch " + sanitize_log_param(from_thread) + " -> " +
                       sanitize_log_param(to_thread));
    return "failed";
  }
}

// Works in two stages. The loop stage finds the turn's checkpoint and writes the new thread; after
// that the files are copied on the blocking pool. A refusal in the first stage ends the request
// before any file is touched.
asio::awaitable<http::Response> branch_thread(http::Request& req, const services::RuntimeAccess& rt) {
  BranchRequest body;
  if (auto bad = read_body(req, body, read_branch)) co_return std::move(*bad);
  auto got = thread_call(req, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto& c = std::get<ThreadCall>(got);
  // All targets have to be found in one checkpoint. Repeating message_id in message_ids does no
  // harm, as turn_matches just looks it up twice.
  std::vector<std::string> targets{body.message_id};
  targets.insert(targets.end(), body.message_ids.begin(), body.message_ids.end());
  const std::optional<std::string> user = c.caller.owner_user_id ? c.caller.owner_user_id : c.caller.user_id;
  struct Made {
    std::string thread_id, parent_checkpoint_id;
    bool latest = false;
  };
  std::optional<Made> made;
  // Returns nullopt on success and the answer to send otherwise. `made` is filled on the success
  // path alone, so it may be dereferenced once the test after this call has passed.
  auto refused = co_await on_loop(c.ex, [&]() -> std::optional<http::Response> {
    auto row = c.store->get(c.thread_id, c.scope);
    if (!row) fail_request(row.error());
    if (!*row) return thread_not_found(c.thread_id);
    const Json meta = (**row).value("metadata", Json::object());
    // Side conversations are marked in the thread's metadata and cannot be branched; the flag has
    // to be the boolean true.
    if (meta.is_object() && meta.contains("kestrum_sidecar") && meta["kestrum_sidecar"] == true)
      return http::detail_response(409, "Branching is only available in the main conversation.");
    graph::CheckpointListOptions opts;
    opts.limit = kBranchScan;
    auto listed = c.checkpointer->list(graph::checkpoint_config(c.thread_id, ""), opts);
    if (!listed) {
      log_error("Failed to scan branch checkpoint history for thread ", c.thread_id);
      return http::detail_response(500, "Failed to find branch checkpoint");
    }
    // Points into `listed`, which must stay unchanged as long as base is used below. The first
    // match in list order is taken, and the scan covers at most kBranchScan checkpoints, so an
    // older turn gets the 409.
    const graph::CheckpointTuple* base = nullptr;
    for (const auto& t : *listed)
      if (turn_matches(messages::of_checkpoint(t), targets)) {
        base = &t;
        break;
      }
    const Json base_id = base ? checkpoint_id_in(base->config) : Json(nullptr);
    if (!base || !base_id.is_string()) return http::detail_response(409, "This turn can no longer be branched from.");
    // Decides whether the files are copied. The workspace holds the files as they are now, which
    // fits only a branch from the newest turn. If this cannot be determined, the turn is treated
    // as historical and nothing is copied.
    bool latest = false;
    auto again = c.checkpointer->list(graph::checkpoint_config(c.thread_id, ""), opts);
    if (!again) {
      http::log_line(kThreadsLogger, http::LogLevel::warning,
                     "Failed to resolve latest turn for thread " + sanitize_log_param(c.thread_id) +
                         "; treating branch as historical");
    } else {
      for (const auto& t : *again) {
        const Json msgs = messages::of_checkpoint(t);
        // Checkpoints without messages say nothing about the conversation, so the first one that
        // has some decides, and the loop then stops whether it matched or not.
        if (msgs.empty()) continue;
        latest = turn_matches(msgs, targets);
        break;
      }
    }
    const std::string new_id = linvo::base::uuid_v4();
    const std::string now = runtime::now_iso();
    // The same keys go into the checkpoint's metadata and the new thread's row. kestrum_branch is
    // what branch_display_name looks for when this branch is later branched itself.
    const Json branch_meta = {{"kestrum_branch", true},
                              {"branch_parent_thread_id", c.thread_id},
                              {"branch_parent_checkpoint_id", base_id},
                              {"branch_parent_message_id", body.message_id},
                              {"branch_created_at", now}};
    Json checkpoint = base->checkpoint;
    // The content is the base's, but the id is new, so the copy does not share an id with the
    // source thread's checkpoint.
    checkpoint["id"] = graph::uuid6();
    Json cmeta = base->metadata.is_object() ? base->metadata : Json::object();
    cmeta["source"] = "branch";
    cmeta["updated_at"] = now;
    cmeta["created_at"] = now;
    // Applied last, so these keys replace those inherited from a base that was a branch itself;
    // the parent recorded is the direct one.
    cmeta.update(branch_meta);
    // The base's version map is passed on in full, whereas the other put calls here pass an empty
    // object. A base without one gives an empty map as well.
    const Json versions = base->checkpoint.is_object() ? base->checkpoint.value("channel_versions", Json::object()) : Json::object();
    // Written before the row: if this fails, no thread without content shows up in the search
    // results.
    if (!c.checkpointer->put(graph::checkpoint_config(new_id, ""), checkpoint, cmeta, versions)) {
      log_error("Failed to write branch checkpoint for thread ", c.thread_id);
      return http::detail_response(500, "Failed to create branch");
    }
    const std::string display = branch_display_name(body, **row);
    auto created = c.store->create(new_id, (**row).contains("assistant_id") && (**row)["assistant_id"].is_string()
                                               ? std::optional<std::string>((**row)["assistant_id"].get<std::string>())
                                               : std::nullopt,
                                   c.scope, display.empty() ? std::nullopt : std::optional<std::string>(display),
                                   branch_meta);
    if (!created) {
      log_error("Failed to write branch thread_meta for ", new_id);
      return http::detail_response(500, "Failed to create branch");
    }
    made = Made{new_id, base_id.get<std::string>(), latest};
    return std::nullopt;
  });
  if (refused) co_return std::move(*refused);
  // File copies stay off the runtime's loop, on the blocking pool.
  std::string mode = "skipped_historical_turn";
  // For an older turn the copy is left out and the answer says so through the initial value of
  // mode. The clone's own failure changes only this field; the request still answers 200.
  if (made->latest) {
    auto clone = [&] { return clone_workspace(c.thread_id, made->thread_id, user); };
    mode = co_await http::run_blocking(req, std::move(clone));
  }
  co_return json_answer(200, Json{{"thread_id", made->thread_id},
                               {"parent_thread_id", c.thread_id},
                               {"parent_checkpoint_id", made->parent_checkpoint_id},
                               {"branched_from_message_id", body.message_id},
                               {"workspace_clone_mode", mode}});
}

}  // namespace

// Registers the routes. `rt` is bound into each handler by bind_route, and the per-thread routes
// also go through a permission check for the "threads" resource with the action named in the
// table.
void mount_threads(http::App& app, const services::RuntimeAccess& rt) {
  install_thread_access_check(rt);
  using auth::require_permission;
  const std::string thread = "/api/threads/{thread_id}";
  auto add = [&](const char* method, const std::string& path, const char* action, bool existing, RouteFn f) {
    app.add_route({method}, path, require_permission("threads", action, true, existing, bind_route(rt, f)));
  };
  app.add_route({"POST"}, "/api/threads", bind_route(rt, create_thread));
  // There is no thread id in this path for a permission check to look at. The route asks for a
  // signed-in caller, and search_threads narrows the rows with that caller's scope.
  app.add_route({"POST"}, "/api/threads/search", auth::require_auth(bind_route(rt, search_threads)));
  // The fourth argument is handed to require_permission. It is false for the read routes, and
  // get_thread does answer threads that have a checkpoint but no metadata row.
  add("GET", thread, "read", false, get_thread);
  add("PATCH", thread, "write", true, patch_thread);
  add("DELETE", thread, "delete", true, delete_thread_data);
  add("GET", thread + "/state", "read", false, get_thread_state);
  add("POST", thread + "/state", "write", true, update_thread_state);
  add("POST", thread + "/history", "read", false, get_thread_history);
  add("POST", thread + "/branches", "write", true, branch_thread);
  add("GET", thread + "/goal", "read", false, get_thread_goal);
  // Passes false as well, because set_thread_goal creates the row when the thread has none; it
  // does its own ownership test through resolve.
  add("PUT", thread + "/goal", "write", false, set_thread_goal);
  add("DELETE", thread + "/goal", "write", false, clear_thread_goal);
  add("POST", thread + "/compact", "write", true, compact_thread);
}

}  // namespace kestrum::gateway::routers
