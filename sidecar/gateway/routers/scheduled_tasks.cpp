// Module "scheduled_tasks": the caller's scheduled agent tasks. The routes validate a task,
// compute its next run and store it; the scheduler's poll loop launches due tasks, and a manual
// trigger asks it to dispatch one now.
#include "base/random.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/scheduler/schedule.hpp"

namespace kestrum::gateway::routers {

namespace scheduled_task_routes {

namespace asio = boost::asio;
using linvo::base::ObjectReader;
using linvo::base::Result;
using linvo::base::ValidationIssues;

constexpr const char* kLogger = "kestrum.gateway.routers.scheduled_tasks";
// Shared by the update, pause and resume routes, which answer 409 with it rather than change a
// task during its run.
constexpr const char* kRunning = "Scheduled task is currently running; retry after the active execution finishes";

http::Response unauthenticated() { return http::detail_response(401, "Authentication required"); }
http::Response task_missing() { return http::detail_response(404, "Scheduled task not found"); }
http::Response unprocessable(std::string_view detail) { return http::detail_response(422, detail); }
// The store's error text goes to the log alone; the client gets a fixed text, so no storage detail
// reaches it.
http::Response store_failed(const linvo::base::Error& e) {
  http::log_line(kLogger, http::LogLevel::error, "Scheduled task store failed: " + e.text());
  return http::detail_response(500, "Internal Server Error");
}

// The two accepted spellings. Create and update both test against this, so a new mode has to be
// added here and in the branches that compare with "reuse_thread".
bool valid_mode(const std::string& mode) { return mode == "reuse_thread" || mode == "fresh_thread_per_run"; }

// Whether the caller may use the thread (it must exist); none when the store is unavailable.
asio::awaitable<Result<std::optional<bool>>> thread_accessible(const services::RuntimeAccess& rt,
                                                               const std::string& thread_id,
                                                               const std::string& user_id) {
  // An accessor that was not set up is turned into an error here, so it takes the same path as one
  // that fails when called.
  auto store = rt.thread_store ? rt.thread_store() : Result<runtime::ThreadMetaStore*>(linvo::base::Error("UNAVAILABLE"));
  auto ex = rt.executor ? rt.executor() : std::nullopt;
  // The empty optional means "could not ask", which differs from false, "asked and refused". The
  // caller turns the first into 503 and the second into 404.
  if (!store || !ex) co_return std::optional<bool>();
  runtime::ThreadMetaStore* threads = *store;
  // The check is run on the runtime's executor; the references it captures stay valid while this
  // coroutine is suspended.
  auto check = on_loop(*ex, [&] { return threads->check_access(thread_id, user_id, true); });
  auto allowed = co_await std::move(check);
  if (!allowed) co_return std::move(allowed).take_error();
  co_return std::optional<bool>(*allowed);
}

// The answer of a thread check that did not pass, or none when it passed.
asio::awaitable<std::optional<http::Response>> check_thread(const services::RuntimeAccess& rt,
                                                            const std::string& thread_id, const std::string& user_id) {
  auto check = thread_accessible(rt, thread_id, user_id);
  auto ok = co_await std::move(check);
  // The result is unwrapped layer by layer, and the order matters because each test makes the next
  // dereference valid: a failed check is 500, an unavailable store 503, a refused thread 404. The
  // 404 does not tell a missing thread from one of another user.
  if (!ok) co_return store_failed(std::move(ok).take_error());
  if (!*ok) co_return http::detail_response(503, "Thread metadata store not available");
  if (!**ok) co_return http::detail_response(404, "Thread not found");
  co_return std::nullopt;
}

// What a valid schedule leaves to store: the timing in the form to keep, and the next run, which
// is empty when a cron schedule yields none. A one-time schedule without a next run is refused
// instead.
struct Evaluated {
  nlohmann::json timing;
  std::optional<std::string> next_run_at;
};

// Validates a schedule and computes its next run after now; a refusal is its 422 detail.
Result<Evaluated> evaluate_schedule(const std::string& type, const nlohmann::json& timing, const std::string& tz,
                                    std::int64_t min_once_delay_seconds) {
  // The zone is checked first, as the next run below is computed in it.
  auto zone = scheduler::validate_timezone(tz);
  if (!zone) return linvo::base::Error(std::string(zone.detail()));
  // The clock is read once, so the next run and the minimum delay are measured from the same
  // instant.
  const runtime::TimePoint now = runtime::utc_now();
  const std::string now_text = runtime::format_iso(now);
  // Any type other than "cron" is handled as a one-time schedule. Create therefore checks the type
  // before it calls, and update passes the type stored with the task.
  if (type == "cron") {
    if (!timing.is_object() || !timing.contains("cron") || !timing["cron"].is_string())
      return linvo::base::Error(std::string("cron schedule requires schedule_spec.cron"));
    auto cron = scheduler::normalize_cron_expression(timing["cron"].get<std::string>());
    if (!cron) return linvo::base::Error(std::string(cron.detail()));
    // Only the normalized expression is kept; other keys sent along with it are dropped from the
    // stored schedule.
    nlohmann::json normalized{{"cron", *cron}};
    auto next = scheduler::next_run_at("cron", normalized, tz, now_text);
    if (!next) return linvo::base::Error(std::string(next.detail()));
    return Evaluated{normalized, *next};
  }
  if (!timing.is_object() || !timing.contains("run_at") || !timing["run_at"].is_string())
    return linvo::base::Error(std::string("once schedule requires run_at"));
  auto next = scheduler::next_run_at("once", timing, tz, now_text);
  if (!next) return linvo::base::Error(std::string(next.detail()));
  // An empty next run here means the moment has already passed.
  if (!*next) return linvo::base::Error(std::string("once schedule must be in the future"));
  auto at = runtime::parse_iso(**next);
  if (!at) return linvo::base::Error(std::string("once schedule requires run_at"));
  // The comparison is strict, so a run exactly at the limit is accepted. With a minimum of 60
  // seconds and a clock at 12:00:00, a run at 12:00:30 is refused and one at 12:01:00 passes.
  if (*at - now < std::chrono::seconds(min_once_delay_seconds))
    return linvo::base::Error("once schedule must be at least " + std::to_string(min_once_delay_seconds) +
                              " seconds in the future");
  // The timing is kept as it was sent, while the next run is written anew from the parsed time, in
  // the format shared with the runtime's other timestamps.
  return Evaluated{timing, runtime::format_iso(*at)};
}

// The configuration is asked on each call, so the value is not fixed when the routes are mounted.
// The callers answer 503 when it cannot be loaded.
Result<std::int64_t> min_once_delay() {
  auto cfg = config::get_app_config();
  if (!cfg) return std::move(cfg).take_error();
  return (*cfg)->scheduler.min_once_delay_seconds;
}

// An absent field passes, so the same check serves an update that leaves the field out; only a
// field sent as an empty string is reported.
void check_not_empty(const std::optional<std::string>& v, const char* key, ValidationIssues& issues) {
  if (v && v->empty())
    issues.add({std::string("body"), std::string(key)}, "String should have at least 1 character", "string_too_short");
}

// One type for both bodies. In an update, a field that is present is one to change; in a create,
// the required fields are filled once the reading has succeeded.
struct TaskBody {
  std::optional<std::string> thread_id, context_mode, title, prompt, schedule_type, timezone;
  std::optional<nlohmann::json> schedule_spec;
};

// The create body (every schedule field required) or the update body (all optional).
std::optional<TaskBody> read_task_body(const http::Request& req, bool create, http::Response& refusal) {
  // Problems are gathered instead of returned one at a time, so a single refusal lists them
  // together.
  ValidationIssues issues;
  TaskBody b;
  if (auto v = http::read_json_body(req, issues)) {
    ObjectReader r(issues, *v, {std::string("body")});
    if (r.is_mapping()) {
      r.string("thread_id", b.thread_id);
      r.string("context_mode", b.context_mode);
      if (create) {
        // The required reads need plain strings as targets. Each is copied into its optional only
        // when the key was sent.
        std::string title, prompt, type, tz;
        r.string("title", title, true);
        r.string("prompt", prompt, true);
        r.string("schedule_type", type, true);
        if (r.has("title")) b.title = title;
        if (r.has("prompt")) b.prompt = prompt;
        if (r.has("schedule_type")) b.schedule_type = type;
        linvo::base::VJson timing;
        // The mapping read below is not told that the field is required, so a missing one is
        // reported by hand. Create relies on this when it dereferences the schedule.
        if (!r.has("schedule_spec")) issues.add(r.at("schedule_spec"), "Field required", "missing");
        r.mapping("schedule_spec", timing);
        // The reader has a JSON type of its own; going through text converts the value to the type
        // the store and the scheduler take.
        if (timing.is_object()) b.schedule_spec = nlohmann::json::parse(timing.dump());
        r.string("timezone", tz, true);
        if (r.has("timezone")) b.timezone = tz;
        // Set for create only, which is why create may dereference the mode without a test. An
        // update must keep "not sent" apart from this default.
        if (!b.context_mode) b.context_mode = "fresh_thread_per_run";
      } else {
        // The schedule type is not read in an update, so a task keeps the type it was created
        // with.
        r.string("title", b.title);
        r.string("prompt", b.prompt);
        std::optional<linvo::base::VJson> timing;
        r.mapping("schedule_spec", timing);
        if (timing) b.schedule_spec = nlohmann::json::parse(timing->dump());
        r.string("timezone", b.timezone);
      }
      check_not_empty(b.title, "title", issues);
      check_not_empty(b.prompt, "prompt", issues);
    }
  }
  // The refusal is written only together with the empty result, so callers use it only when no
  // body came back.
  if (!issues.empty()) {
    refusal = http::validation_response(issues);
    return std::nullopt;
  }
  return b;
}

// The start of each route on tasks: who is asking and where the tasks are. The pointer is borrowed
// from the accessor and not freed here.
struct Scope {
  std::string user_id;
  runtime::ScheduledTaskRepository* tasks = nullptr;
};

// The caller and the task store, or the answer that stops the route.
std::variant<Scope, http::Response> open_scope(const http::Request& req, const SchedulerAccess& sched) {
  // The store is tested before the caller, so a request that lacks both gets 503, not 401. The
  // list route depends on the 401 status set below.
  auto tasks = sched.tasks ? sched.tasks() : Result<runtime::ScheduledTaskRepository*>(linvo::base::Error("x"));
  if (!tasks) return http::detail_response(503, "Scheduled task repo not available");
  auto user = owner_user_id(req);
  if (!user) return unauthenticated();
  return Scope{*user, *tasks};
}

http::Response list_tasks(http::Request& req, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) {
    // Only the list treats a caller without a user as someone with no tasks and answers an empty
    // array. The 503 of a missing store still goes out unchanged.
    if (r->status == 401) return json_answer(200, nlohmann::json::array());
    return *r;
  }
  auto& s = std::get<Scope>(scope);
  auto rows = s.tasks->list_by_user(s.user_id);
  if (!rows) return store_failed(std::move(rows).take_error());
  return json_answer(200, nlohmann::json(*rows));
}

// The steps run from cheap to costly: scope, configuration, body, mode, thread, schedule, and only
// then the store. A refusal at one of them leaves nothing written.
asio::awaitable<http::Response> create_task(http::Request& req, const services::RuntimeAccess& rt, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) co_return *r;
  auto& s = std::get<Scope>(scope);
  auto delay = min_once_delay();
  if (!delay) co_return http::detail_response(503, "Configuration not available");
  http::Response refusal;
  auto body = read_task_body(req, true, refusal);
  if (!body) co_return refusal;
  if (!valid_mode(*body->context_mode)) co_return unprocessable("Unsupported context_mode");
  // The thread is looked up only in this mode, where the runs will go to it; in the other mode an
  // id that was sent is stored unchecked.
  if (*body->context_mode == "reuse_thread") {
    if (!body->thread_id || body->thread_id->empty()) co_return unprocessable("reuse_thread requires thread_id");
    auto check = check_thread(rt, *body->thread_id, s.user_id);
    auto refused = co_await std::move(check);
    if (refused) co_return std::move(*refused);
  }
  // This has to come before the evaluation, which would take an unknown type for a one-time
  // schedule.
  if (*body->schedule_type != "cron" && *body->schedule_type != "once") co_return unprocessable("Unsupported schedule_type");
  auto eval = evaluate_schedule(*body->schedule_type, *body->schedule_spec, *body->timezone, *delay);
  if (!eval) co_return unprocessable(eval.error());

  runtime::NewScheduledTask task;
  // The id is the prefix followed by the 32 hexadecimal digits of a UUID, its hyphens removed.
  std::string hex = linvo::base::uuid_v4();
  std::erase(hex, '-');
  task.task_id = "task-" + hex;
  task.user_id = s.user_id;
  task.thread_id = body->thread_id;  // kept as sent, also for a fresh thread per run
  task.context_mode = *body->context_mode;
  task.assistant_id = "lead_agent";
  task.title = *body->title;
  task.prompt = *body->prompt;
  task.schedule_type = *body->schedule_type;
  // The evaluated form is stored, not the one sent, so a cron task holds the normalized expression
  // its next run was computed from.
  task.schedule_spec = eval->timing;
  task.timezone = *body->timezone;
  task.next_run_at = eval->next_run_at;
  // The task store's statements block: they run on the blocking pool.
  // Each callable is a temporary of its own statement, not a local: a lambda kept in the frame of
  // a coroutine with linkage is a field without linkage to g++ (-Wsubobject-linkage).
  auto create = http::run_blocking(req, [&] { return s.tasks->create(task); });
  // The task and the scope are captured by reference; they live in this suspended coroutine until
  // the blocking call returns.
  auto made = co_await std::move(create);
  if (!made) co_return store_failed(std::move(made).take_error());
  co_return json_answer(200, *made);
}

// The caller's task, or the answer that stops the route.
std::variant<nlohmann::json, http::Response> load_task(const Scope& s, const std::string& task_id) {
  // The user id is part of the lookup, so a task of another user is answered as missing, with the
  // same 404 as an unknown id. Routes that later call something without a user id rely on this
  // check.
  auto row = s.tasks->get(task_id, s.user_id);
  if (!row) return store_failed(std::move(row).take_error());
  if (!*row) return task_missing();
  return **row;
}

// A row without a status compares a JSON null with the text and counts as not running.
bool is_running(const nlohmann::json& task) { return task.value("status", nlohmann::json()) == "running"; }

// Loads the task, builds an object of changed columns from the body and the stored row, and writes
// it once at the end. Checks that fail on the way leave the stored task as it was.
asio::awaitable<http::Response> update_task(http::Request& req, const services::RuntimeAccess& rt, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) co_return *r;
  auto& s = std::get<Scope>(scope);
  // The minimum delay is fetched even when the request changes no schedule, so a configuration
  // that cannot be loaded stops an update of the title too.
  auto delay = min_once_delay();
  if (!delay) co_return http::detail_response(503, "Configuration not available");
  http::Response refusal;
  auto body = read_task_body(req, false, refusal);
  if (!body) co_return refusal;
  // The task store's statements block: they run on the blocking pool.
  auto load = http::run_blocking(req, [&] { return load_task(s, req.path_params["task_id"]); });
  auto loaded = co_await std::move(load);
  if (auto* r = std::get_if<http::Response>(&loaded)) co_return *r;
  // This refers into the loaded variant, which stays alive to the end of the coroutine and must
  // not be reassigned while the row is in use.
  const nlohmann::json& task = std::get<nlohmann::json>(loaded);
  if (is_running(task)) co_return http::detail_response(409, kRunning);
  if (body->context_mode && !valid_mode(*body->context_mode)) co_return unprocessable("Unsupported context_mode");

  nlohmann::json updates = nlohmann::json::object();
  // The mode that will be in force: the one sent, else the stored one, else the default. The
  // thread rules below must follow it even when the request does not mention the mode.
  const std::string mode = body->context_mode.value_or(task.value("context_mode", std::string("fresh_thread_per_run")));
  if (body->context_mode) updates["context_mode"] = mode;
  if (mode == "reuse_thread") {
    std::optional<std::string> thread = body->thread_id;
    // A thread that was sent wins over the stored one. The type test skips a stored null, which a
    // task in the other mode has after an update.
    if (!thread && task["thread_id"].is_string()) thread = task["thread_id"].get<std::string>();
    if (!thread || thread->empty()) co_return unprocessable("reuse_thread requires thread_id");
    // The thread is checked on each update in this mode, even one that only changes the title, so
    // a thread the user can no longer use is noticed here.
    auto check = check_thread(rt, *thread, s.user_id);
    auto refused = co_await std::move(check);
    if (refused) co_return std::move(*refused);
    updates["thread_id"] = *thread;
  } else {
    // A fresh thread per run keeps no thread of its own.
    updates["thread_id"] = nullptr;
  }
  if (body->timezone) {
    auto zone = scheduler::validate_timezone(*body->timezone);
    if (!zone) co_return unprocessable(zone.detail());
  }
  // Either part alone moves the next run, so the missing one is taken from the stored row. With a
  // stored cron of "0 9 * * *", a change of zone from UTC to Europe/Paris keeps the expression but
  // moves the next run to nine o'clock in Paris.
  if (body->schedule_spec || body->timezone) {
    const std::string tz = body->timezone.value_or(task.value("timezone", std::string()));
    const nlohmann::json timing = body->schedule_spec.value_or(task.value("schedule_spec", nlohmann::json::object()));
    // The stored type decides how the timing is read, so a one-time task must be sent a run_at and
    // a cron task a cron expression. For a one-time task, a change of zone alone also tests the
    // stored moment against the clock again.
    auto eval = evaluate_schedule(task.value("schedule_type", std::string()), timing, tz, *delay);
    if (!eval) co_return unprocessable(eval.error());
    updates["schedule_spec"] = eval->timing;
    // An absent next run is written as null rather than left out, which would keep the old time in
    // the row.
    updates["next_run_at"] = eval->next_run_at ? nlohmann::json(*eval->next_run_at) : nlohmann::json();
    if (body->timezone) updates["timezone"] = tz;
    // A task that had ended is enabled again when its new schedule has a next run. Other statuses
    // stay, so a paused task remains paused after its schedule is changed.
    const std::string status = task.value("status", std::string());
    if (eval->next_run_at && (status == "failed" || status == "cancelled" || status == "completed"))
      updates["status"] = "enabled";
  }
  if (body->title) updates["title"] = *body->title;
  if (body->prompt) updates["prompt"] = *body->prompt;
  // The update names the user again, so the row is matched by owner at the write as well as at the
  // load.
  auto update = http::run_blocking(req, [&] { return s.tasks->update(task["id"].get<std::string>(), s.user_id, updates); });
  auto row = co_await std::move(update);
  if (!row) co_return store_failed(std::move(row).take_error());
  // An empty result here is a task that the load still found but the write did not.
  if (!*row) co_return task_missing();
  co_return json_answer(200, **row);
}

// Serves pause and resume, which differ only in the status they pass. Nothing but the status is
// written; the stored next run is not computed anew.
http::Response set_status(http::Request& req, const SchedulerAccess& sched, const char* status) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) return *r;
  auto& s = std::get<Scope>(scope);
  auto loaded = load_task(s, req.path_params["task_id"]);
  if (auto* r = std::get_if<http::Response>(&loaded)) return *r;
  if (is_running(std::get<nlohmann::json>(loaded))) return http::detail_response(409, kRunning);
  // The call takes the same partial object as an update; columns that are not named in it are not
  // passed.
  auto row = s.tasks->update(req.path_params["task_id"], s.user_id, nlohmann::json{{"status", status}});
  if (!row) return store_failed(std::move(row).take_error());
  if (!*row) return task_missing();
  return json_answer(200, **row);
}

// The loaded row itself is handed to the scheduler's service, which dispatches it within this
// request. The stored next run plays no part in the decision made here.
http::Response trigger_task(http::Request& req, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) return *r;
  auto& s = std::get<Scope>(scope);
  // The service is separate from the task store: without it tasks can still be listed and edited,
  // and only the trigger answers 503.
  auto service = sched.service ? sched.service() : Result<scheduler::ScheduledTaskService*>(linvo::base::Error("x"));
  if (!service) return http::detail_response(503, "Scheduled task service not available");
  const std::string id = req.path_params["task_id"];
  auto loaded = load_task(s, id);
  if (auto* r = std::get_if<http::Response>(&loaded)) return *r;
  auto outcome = (*service)->dispatch_task(std::get<nlohmann::json>(loaded), runtime::utc_now(), "manual");
  if (!outcome) return store_failed(std::move(outcome).take_error());
  // A dispatch that worked as a call can still report a refusal: "conflict" becomes 409 and
  // "failed" becomes 502, each with the service's own text when it has one. Any other outcome is
  // answered as triggered.
  if (outcome->outcome == "conflict")
    return http::detail_response(409, outcome->error.value_or("Scheduled task trigger conflicted with an active run"));
  if (outcome->outcome == "failed") return http::detail_response(502, outcome->error.value_or("Scheduled task trigger failed"));
  return json_answer(200, nlohmann::json{{"id", id}, {"triggered", true}});
}

http::Response delete_task(http::Request& req, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) return *r;
  auto& s = std::get<Scope>(scope);
  const std::string id = req.path_params["task_id"];
  // The removal is bound to the user and reports whether a row went, so no load is needed
  // beforehand; false gives the usual 404.
  auto removed = s.tasks->remove(id, s.user_id);
  if (!removed) return store_failed(std::move(removed).take_error());
  if (!*removed) return task_missing();
  return json_answer(200, nlohmann::json{{"id", id}, {"deleted", true}});
}

http::Response get_task(http::Request& req, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) return *r;
  auto loaded = load_task(std::get<Scope>(scope), req.path_params["task_id"]);
  if (auto* r = std::get_if<http::Response>(&loaded)) return *r;
  return json_answer(200, std::get<nlohmann::json>(loaded));
}

http::Response list_runs(http::Request& req, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) return *r;
  // The run history has a store of its own, so it can be missing while the tasks are available,
  // and it gets its own 503.
  auto runs = sched.task_runs ? sched.task_runs() : Result<runtime::ScheduledTaskRunRepository*>(linvo::base::Error("x"));
  if (!runs) return http::detail_response(503, "Scheduled task run repo not available");
  ValidationIssues issues;
  http::QueryReader q(req, issues);
  // Without parameters the answer holds the first 50 runs. The bounds are enforced as validation
  // issues, collected for both parameters before the refusal.
  const auto limit = q.integer("limit", {.min = 1, .max = 200}).value_or(50);
  const auto offset = q.integer("offset", {.min = 0}).value_or(0);
  if (!issues.empty()) return http::validation_response(issues);
  const std::string id = req.path_params["task_id"];
  // This load is the ownership check: the listing below takes only a task id, so without it the
  // runs of another user's task could be read.
  auto loaded = load_task(std::get<Scope>(scope), id);
  if (auto* r = std::get_if<http::Response>(&loaded)) return *r;
  auto rows = (*runs)->list_by_task(id, static_cast<int>(limit), static_cast<int>(offset));
  if (!rows) return store_failed(std::move(rows).take_error());
  return json_answer(200, nlohmann::json(*rows));
}

http::Response thread_tasks(http::Request& req, const SchedulerAccess& sched) {
  auto scope = open_scope(req, sched);
  if (auto* r = std::get_if<http::Response>(&scope)) return *r;
  auto& s = std::get<Scope>(scope);
  // The user id narrows the result as well, so the answer holds only the caller's own tasks on
  // that thread.
  auto rows = s.tasks->list_by_user_and_thread(s.user_id, req.path_params["thread_id"]);
  if (!rows) return store_failed(std::move(rows).take_error());
  return json_answer(200, nlohmann::json(*rows));
}

}  // namespace scheduled_task_routes

void mount_scheduled_tasks(http::App& app, const services::RuntimeAccess& rt, const SchedulerAccess& sched) {
  using namespace scheduled_task_routes;
  using auth::require_permission;
  // Wraps a handler in the read permission on threads; its sibling does so for the write
  // permission. Tasks have no permission of their own.
  auto read = [](auto h) { return require_permission("threads", "read", false, false, std::move(h)); };
  auto write = [](auto h) { return require_permission("threads", "write", false, false, std::move(h)); };
  // The handlers hold copies of the access objects, because they are called long after this
  // function has returned and its references may be gone.
  app.add_route({"GET"}, "/api/scheduled-tasks", read([sched](http::Request& r) { return list_tasks(r, sched); }));
  app.add_route({"POST"}, "/api/scheduled-tasks",
                write([rt, sched](http::Request& r) { return create_task(r, rt, sched); }));
  app.add_route({"GET"}, "/api/scheduled-tasks/{task_id}", read([sched](http::Request& r) { return get_task(r, sched); }));
  app.add_route({"PATCH"}, "/api/scheduled-tasks/{task_id}",
                write([rt, sched](http::Request& r) { return update_task(r, rt, sched); }));
  app.add_route({"POST"}, "/api/scheduled-tasks/{task_id}/pause",
                write([sched](http::Request& r) { return set_status(r, sched, "paused"); }));
  app.add_route({"POST"}, "/api/scheduled-tasks/{task_id}/resume",
                write([sched](http::Request& r) { return set_status(r, sched, "enabled"); }));
  app.add_route({"POST"}, "/api/scheduled-tasks/{task_id}/trigger",
                write([sched](http::Request& r) { return trigger_task(r, sched); }));
  app.add_route({"DELETE"}, "/api/scheduled-tasks/{task_id}",
                write([sched](http::Request& r) { return delete_task(r, sched); }));
  app.add_route({"GET"}, "/api/scheduled-tasks/{task_id}/runs", read([sched](http::Request& r) { return list_runs(r, sched); }));
  // This route passes true where the wrappers above pass false, so it spells out the permission
  // instead of using them. It is also the one path here that names a thread.
  app.add_route({"GET"}, "/api/threads/{thread_id}/scheduled-tasks",
                require_permission("threads", "read", true, false,
                                   [sched](http::Request& r) { return thread_tasks(r, sched); }));
}

}  // namespace kestrum::gateway::routers
