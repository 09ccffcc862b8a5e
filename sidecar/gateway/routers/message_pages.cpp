// Module "thread_runs", its message pages: the flat list of a thread's message events, the
// backward page that hides middleware rows and superseded turns, and one run's page. Rows get
// the run's duration and the user's feedback on the run's last answer.
#include <algorithm>

#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/services/log_params.hpp"

namespace kestrum::gateway::routers {

namespace asio = boost::asio;
using services::RuntimeAccess;

// The loop hop of the three pages, in a named namespace and taking its work as a function: a
// coroutine frame may hold no type of the anonymous namespace and no caller's lambda
// (-Wsubobject-linkage).
namespace message_pages_parts {

// What a page needs to work on the runtime's loop. The two pointers are borrowed, not owned.
struct Loop {
  asio::any_io_executor ex;
  runtime::RunEventStore* events = nullptr;
  runtime::RunManager* manager = nullptr;
};

using LoopWork = std::function<asio::awaitable<http::Response>(const Loop&, const std::string&, const runtime::UserArg&)>;

// Gives either a complete Loop or the refusal to send. The event store is checked first, so its
// refusal wins when the run manager is missing as well.
std::variant<Loop, http::Response> loop_of(const RuntimeAccess& rt) {
  auto got = store_on_loop(rt.run_event_store, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) return std::move(*refused);
  auto m = rt.run_manager();
  if (!m) return http::detail_response(503, m.detail());
  return Loop{std::get<0>(got).second, std::get<0>(got).first, *m};
}

// Runs `work(loop, thread_id, scope)` on the runtime's loop for the thread the path names and the
// caller's scope; when the stores it needs are not there, their refusal is the answer.
asio::awaitable<http::Response> on_thread_loop(http::Request& req, const RuntimeAccess& rt, LoopWork work) {
  auto l = loop_of(rt);
  if (auto* refused = std::get_if<http::Response>(&l)) co_return std::move(*refused);
  // The loop, thread id and scope are copied into this frame before the hop. The frame stays
  // suspended until the work ends, so the references passed to `work` remain valid throughout.
  const Loop loop = std::get<Loop>(l);
  const std::string thread_id = req.path_params.at("thread_id");
  const runtime::UserArg scope = user_scope(req);
  // Calling `work` only creates the coroutine; its body starts when awaited, and so runs on the
  // loop's executor. The coroutine reads its captures through the function object, which is why
  // `work` is taken by value and lives in this frame.
  auto task = work(loop, thread_id, scope);
  co_return co_await services::on_runtime(loop.ex, std::move(task));
}

}  // namespace message_pages_parts

using message_pages_parts::Loop;
using message_pages_parts::on_thread_loop;

namespace {

constexpr const char* kPagesLogger = "kestrum.gateway.routers.thread_runs";
// One more than the largest limit of 200. A full page plus its look-ahead row therefore fits in
// one batch when no row is hidden.
constexpr int kScanBatch = 201;

// True when metadata.caller is a string that starts with "middleware:"; "middleware:x" matches and
// "x:middleware:" does not. Metadata that is null or not an object counts as an ordinary row.
bool is_middleware_row(const Json& row) {
  const Json meta = row.value("metadata", Json::object());
  if (!meta.is_object() || !meta.contains("caller") || !meta["caller"].is_string()) return false;
  return meta["caller"].get<std::string>().rfind("middleware:", 0) == 0;
}

// Looks at the type inside the content, not at the row's event_type, which the flat list uses to
// find answers.
bool is_ai_typed(const Json& row) {
  return row.contains("content") && row["content"].is_object() && row["content"].value("type", "") == "ai";
}

// An empty string stands for a missing or non-string run id, so callers need no separate check of
// the type.
std::string run_of(const Json& row) { return row.contains("run_id") && row["run_id"].is_string() ? row["run_id"].get<std::string>() : ""; }

// Narrows a stored feedback record to three keys; one that is missing becomes null instead of
// being left out.
Json feedback_object(const Json& fb) {
  return Json{{"feedback_id", fb.value("feedback_id", Json())}, {"rating", fb.value("rating", Json())},
              {"comment", fb.value("comment", Json())}};
}

// The user's feedback of the given runs (none without a feedback store).
std::map<std::string, Json> feedback_of(const RuntimeAccess& rt, const std::string& thread_id,
                                        const std::set<std::string>& runs, const runtime::UserArg& scope) {
  // Feedback is an extra: a missing store or a failed lookup gives an empty map, and the page is
  // still answered, with null feedback.
  if (runs.empty() || !rt.feedback_repo) return {};
  auto repo = rt.feedback_repo();
  if (!repo) return {};
  auto got = (*repo)->list_by_run_ids(thread_id, runs, scope);
  if (!got) return {};
  return *got;
}

// Changes the rows in place. A row whose run has no entry in `durations` is left as it is.
void add_durations(std::vector<Json>& rows, const std::map<std::string, std::int64_t>& durations, bool skip_middleware) {
  for (auto& row : rows) {
    if (!is_ai_typed(row) || (skip_middleware && is_middleware_row(row))) continue;
    auto d = durations.find(run_of(row));
    if (d != durations.end()) set_turn_duration(row["content"], d->second, true);
  }
}

asio::awaitable<http::Response> list_thread_messages(http::Request& req, const RuntimeAccess& rt) {
  PageQuery page_query;
  if (auto bad = read_page_query(req, page_query, {.max = 200})) co_return std::move(*bad);
  const auto limit = page_query.limit;
  const auto before = page_query.before_seq;
  const auto after = page_query.after_seq;
  // Captures this frame's locals by reference, which holds because the frame waits for the work in
  // its last statement. Detaching the work instead would leave those references dangling.
  auto work = [&](const Loop& loop, const std::string& thread_id,
                  const runtime::UserArg& scope) -> asio::awaitable<http::Response> {
    auto* events = loop.events;
    auto* manager = loop.manager;
    auto listed = events->list_messages(thread_id, static_cast<int>(limit), before, after, scope);
    if (!listed) fail_request(listed.error());
    std::vector<Json> rows = std::move(*listed);
    std::map<std::string, std::size_t> last_answer;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Later rows overwrite earlier ones, leaving the index of each run's last answer among the
      // listed rows. With answers of one run at indexes 1 and 4, the entry ends as 4.
      if (rows[i].value("event_type", "") == "llm.ai.response") last_answer[run_of(rows[i])] = i;
    }
    std::set<std::string> answered;
    for (const auto& [run, _] : last_answer) answered.insert(run);
    const auto fb = feedback_of(rt, thread_id, answered, scope);
    // Set on every row first, so the key is present even where there is no feedback to show.
    for (auto& row : rows) row["feedback"] = nullptr;
    for (const auto& [run, i] : last_answer) {
      auto f = fb.find(run);
      if (f != fb.end()) rows[i]["feedback"] = feedback_object(f->second);
    }
    auto runs = co_await manager->list_by_thread(thread_id, scope, 100);
    add_durations(rows, compute_run_durations(runs), false);
    co_return json_answer(200, Json(rows));
  };
  co_return co_await on_thread_loop(req, rt, std::move(work));
}

asio::awaitable<http::Response> list_thread_messages_page(http::Request& req, const RuntimeAccess& rt) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const auto limit = q.integer("limit", {.min = 1, .max = 200}).value_or(50);
  const auto before = q.integer("before_seq", {.min = 1});
  if (!issues.empty()) co_return http::validation_response(issues);
  // Refused openly, since the reader above does not look at this parameter and the caller would
  // otherwise get a page that silently ignores it.
  if (http::parse_query(req.query).count("after_seq"))
    co_return http::detail_response(422, "after_seq is not supported by this backward-only endpoint");
  auto work = [&](const Loop& loop, const std::string& thread_id,
                  const runtime::UserArg& scope) -> asio::awaitable<http::Response> {
    auto* events = loop.events;
    auto* manager = loop.manager;
    // Fetched before the scan because the filter below needs it: rows of these runs are left out
    // of the page.
    auto superseded = co_await manager->list_successful_regenerate_sources(thread_id, scope);
    if (!superseded) fail_request(superseded.error());
    std::vector<Json> selected;  // newest first
    std::optional<std::int64_t> cursor = before;
    // Collects one row more than asked for. The extra row is never sent; it only proves that an
    // older visible row exists. Several batches may be needed, as hidden rows do not count.
    while (static_cast<std::int64_t>(selected.size()) < limit + 1) {
      auto batch = events->list_messages(thread_id, kScanBatch, cursor, std::nullopt, scope);
      if (!batch) fail_request(batch.error());
      if (batch->empty()) break;
      std::size_t bad = 0;
      std::int64_t smallest = 0;
      bool any = false;
      for (const auto& row : *batch) {
        if (!row.contains("seq") || !row["seq"].is_number_integer()) {
          ++bad;
          continue;
        }
        const auto seq = row["seq"].get<std::int64_t>();
        // The minimum is taken over the whole batch, hidden rows included, so a batch made up of
        // hidden rows still moves the cursor back.
        if (!any || seq < smallest) smallest = seq;
        any = true;
      }
      // One row without a sequence value fails the request, because a cursor worked out from the
      // remaining rows could skip or repeat messages.
      if (bad > 0) {
        http::log_line(kPagesLogger, http::LogLevel::error,
                       "Run event message rows are missing sequence values: thread=" +
                           services::sanitize_log_param(thread_id) + " cursor=" +
                           (cursor ? std::to_string(*cursor) : "none") + " batch=" + std::to_string(batch->size()) +
                           " bad=" + std::to_string(bad));
        fail_request("Run event message rows are missing sequence values");
      }
      // Batches come oldest first, so walking backwards keeps `selected` newest first across
      // batches.
      for (auto it = batch->rbegin(); it != batch->rend(); ++it) {
        if (static_cast<std::int64_t>(selected.size()) >= limit + 1) break;
        if (is_middleware_row(*it) || superseded->count(run_of(*it))) continue;
        selected.push_back(*it);
      }
      // Guards against an endless loop. With a cursor of 50, a batch whose smallest value is 50 or
      // more would lead to the same read again. The first batch has no cursor to compare with
      // unless before_seq was given.
      if (cursor && smallest >= *cursor) {
        http::log_line(kPagesLogger, http::LogLevel::error,
                       "Run event message scan did not advance its cursor: thread=" + services::sanitize_log_param(thread_id));
        fail_request("Run event message scan did not advance its cursor");
      }
      cursor = smallest;
      // A batch that is not full means nothing older is left, which saves one more read.
      if (static_cast<int>(batch->size()) < kScanBatch) break;
    }
    // With limit 2 and selected values 9, 7, 4, has_more is true, the 4 is dropped and the page is
    // sent as 7, 9. The next cursor is then 7, and the following page picks up the 4.
    const bool has_more = static_cast<std::int64_t>(selected.size()) > limit;
    if (has_more) selected.resize(static_cast<std::size_t>(limit));
    std::vector<Json> page(selected.rbegin(), selected.rend());

    // Collected after trimming, so durations and feedback are looked up just for runs that appear
    // on this page.
    std::set<std::string> run_ids;
    for (const auto& row : page)
      if (!run_of(row).empty()) run_ids.insert(run_of(row));
    auto records = co_await manager->get_many_by_thread(thread_id, run_ids, scope);
    std::vector<runtime::RunRecordPtr> list;
    for (auto& [_, r] : records) list.push_back(r);
    const auto durations = compute_run_durations(list);
    auto last_seq = events->get_last_visible_ai_seq_by_run(thread_id, run_ids, scope);
    // A failed lookup leaves the map empty: the page is still sent, without feedback.
    std::map<std::string, std::int64_t> last = last_seq ? *last_seq : std::map<std::string, std::int64_t>{};
    std::set<std::string> answered_here;
    for (const auto& row : page) {
      auto it = last.find(run_of(row));
      // Feedback belongs to the row holding the run's last visible answer. If that is number 40
      // and this page ends at 30, the run gets none here.
      if (it != last.end() && row.value("seq", Json()) == Json(it->second)) answered_here.insert(it->first);
    }
    const auto fb = feedback_of(rt, thread_id, answered_here, scope);
    for (auto& row : page) {
      row["feedback"] = nullptr;
      const std::string run = run_of(row);
      // The count test comes first, so last[run] is read only for runs already in the map and
      // operator[] inserts nothing.
      if (!answered_here.count(run) || row.value("seq", Json()) != Json(last[run])) continue;
      auto f = fb.find(run);
      if (f != fb.end()) row["feedback"] = feedback_object(f->second);
    }
    add_durations(page, durations, false);
    Json out = {{"data", page}, {"has_more", has_more}, {"next_before_seq", nullptr}};
    // The page is oldest first by now, so its front row carries the smallest sequence value, which
    // is where the next page back must start.
    if (has_more && !page.empty()) out["next_before_seq"] = page.front()["seq"];
    co_return json_answer(200, out);
  };
  co_return co_await on_thread_loop(req, rt, std::move(work));
}

asio::awaitable<http::Response> list_run_messages(http::Request& req, const RuntimeAccess& rt) {
  PageQuery page_query;
  if (auto bad = read_page_query(req, page_query, {.min = 1, .max = 200})) co_return std::move(*bad);
  const auto limit = page_query.limit;
  const auto before = page_query.before_seq;
  const auto after = page_query.after_seq;
  const std::string run_id = req.path_params.at("run_id");
  auto work = [&](const Loop& loop, const std::string& thread_id,
                  const runtime::UserArg& scope) -> asio::awaitable<http::Response> {
    auto* events = loop.events;
    auto* manager = loop.manager;
    // Asks for one row beyond the limit so that trim_run_message_page can tell whether more exist.
    auto listed = events->list_messages_by_run(thread_id, run_id, static_cast<int>(limit + 1), before, after, scope);
    if (!listed) fail_request(listed.error());
    Json page = trim_run_message_page(std::move(*listed), limit, after.has_value());
    if (!page["data"].empty()) {
      auto record = co_await manager->get(run_id, runtime::NO_USER_FILTER);
      if (record) {
        auto d = compute_run_durations({record});
        // The rows are copied out and written back because add_durations works on a vector.
        // Middleware rows are still in this page, hence the flag that skips them.
        std::vector<Json> rows = page["data"].get<std::vector<Json>>();
        add_durations(rows, d, true);
        page["data"] = rows;
      }
    }
    co_return json_answer(200, page);
  };
  co_return co_await on_thread_loop(req, rt, std::move(work));
}

}  // namespace

// Drops the surplus at the end away from the cursor. With limit 2 and rows 5, 6, 7, reading
// forward from after_seq keeps 5, 6, while the other case keeps the newest, 6, 7. A negative limit
// counts as 0.
Json trim_run_message_page(std::vector<Json> rows, std::int64_t limit, bool after_seq) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (rows.size() <= n) return Json{{"data", rows}, {"has_more", false}};
  std::vector<Json> page = after_seq ? std::vector<Json>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n))
                                     : std::vector<Json>(rows.end() - static_cast<std::ptrdiff_t>(n), rows.end());
  return Json{{"data", page}, {"has_more", true}};
}

void mount_message_pages(http::App& app, const RuntimeAccess& rt) {
  using auth::require_permission;
  // The placeholder names in these paths must match the handlers, which read thread_id and run_id
  // with at() and would throw on a name that is not there.
  app.add_route({"GET"}, "/api/threads/{thread_id}/messages",
                require_permission("runs", "read", true, false, bind_route(rt, list_thread_messages)));
  app.add_route({"GET"}, "/api/threads/{thread_id}/messages/page",
                require_permission("runs", "read", true, false, bind_route(rt, list_thread_messages_page)));
  app.add_route({"GET"}, "/api/threads/{thread_id}/runs/{run_id}/messages",
                require_permission("runs", "read", true, false, bind_route(rt, list_run_messages)));
}

}  // namespace kestrum::gateway::routers
