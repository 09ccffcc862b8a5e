// Module "thread_runs", regenerate preparation: what a new run of the thread's latest answer
// needs (the user message again, the checkpoint before it, the link to the run it replaces).
// Nothing is written.
#include "base/unicode.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/services/log_params.hpp"

namespace kestrum::gateway::routers {

namespace asio = boost::asio;
using services::RuntimeAccess;

namespace {

constexpr const char* kRegenerateLogger = "kestrum.gateway.routers.thread_runs";
constexpr int kHistoryLimit = 200;
// Twice the limit, because checkpoints that only record a run's duration are dropped after the
// listing. If every second one is of that kind, 400 listed still leave 200 to search.
constexpr int kCheckpointScan = 2 * kHistoryLimit;

bool visible_of(const Json& m, const char* type) { return messages::type_of(m) == type && !messages::hidden(m); }

// The reference points into `m` or to one shared empty object, so it must not outlive `m`. Callers
// can look up keys without testing the shape first.
const Json& kwargs_of(const Json& m) {
  static const Json none = Json::object();
  return m.is_object() && m.contains("additional_kwargs") && m["additional_kwargs"].is_object() ? m["additional_kwargs"] : none;
}

// The user's own text: the pre-middleware text when kept, else the content.
std::string user_text(const Json& m) {
  const Json& ak = kwargs_of(m);
  // A kept text wins even when it is empty; only a missing or non-string value falls back to the
  // content.
  if (ak.contains("original_user_content") && ak["original_user_content"].is_string())
    return ak["original_user_content"].get<std::string>();
  return messages::content_text(m.value("content", Json()), "\n");
}

// Rebuilds the message as input for a new run. The kwargs are copied first because two keys are
// erased: the kept original text, which becomes the content itself, and the hide flag. The other
// kwargs are carried over.
Json cleaned_user_message(const Json& m) {
  Json ak = kwargs_of(m);
  ak.erase("original_user_content");
  ak.erase("hide_from_ui");
  Json out = {{"type", "human"},
              {"content", Json::array({Json{{"type", "text"}, {"text", user_text(m)}}})},
              {"additional_kwargs", ak}};
  // The stored value is copied, not its text form, so a numeric id stays a number.
  if (!messages::id_of(m).empty()) out["id"] = m["id"];
  if (m.contains("name") && !m["name"].is_null()) out["name"] = m["name"];
  return out;
}

bool duration_only(const graph::CheckpointTuple& t) {
  const Json& w = t.metadata.is_object() ? t.metadata.value("writes", Json()) : Json();
  return w.is_object() && w.contains("runtime_run_duration");
}

// An empty `id` would match messages that have none, so the caller has to refuse an empty id
// before it searches.
bool holds_message(const graph::CheckpointTuple& t, const std::string& id) {
  for (const auto& m : messages::of_checkpoint(t))
    if (messages::id_of(m) == id) return true;
  return false;
}

// An id that is missing, not a string or empty counts as none, which makes the checkpoint unusable
// as a starting point.
std::optional<std::string> checkpoint_id_of(const Json& config) {
  const Json c = config.is_object() ? config.value("configurable", Json::object()) : Json::object();
  if (c.contains("checkpoint_id") && c["checkpoint_id"].is_string() && !c["checkpoint_id"].get<std::string>().empty())
    return c["checkpoint_id"].get<std::string>();
  return std::nullopt;
}

// A 409 refusal of the regenerate request.
http::Response conflict(const std::string& text) { return http::detail_response(409, text); }

}  // namespace

// Outside the anonymous namespace: the body is a local of the route's coroutine, whose frame g++
// gives linkage (-Wsubobject-linkage).
namespace regenerate_parts {
struct RegenerateRequest {
  std::string message_id;
};
}  // namespace regenerate_parts
using regenerate_parts::RegenerateRequest;

namespace {

void read_regenerate_request(linvo::base::ObjectReader& r, RegenerateRequest& out) {
  r.string("message_id", out.message_id, true);
  // Length is tested only when the field is present. The body starts out empty, so a missing field
  // would otherwise be reported as too short as well.
  if (r.has("message_id") && out.message_id.empty())
    r.issues().add(r.at("message_id"), "String should have at least 1 character", "string_too_short");
}

}  // namespace

// Checks the body and fetches the store, event store and run manager first, each with its own
// early answer. Only then does the lookup run as one task on the runtime's loop: find the message
// and its user message, find the checkpoint before that, find the run that produced the answer.
asio::awaitable<http::Response> prepare_regenerate_run(http::Request& req, const RuntimeAccess& rt) {
  RegenerateRequest body;
  if (auto bad = read_body(req, body, read_regenerate_request)) co_return std::move(*bad);
  auto got = store_on_loop(rt.checkpointer, rt);
  if (auto* refused = std::get_if<http::Response>(&got)) co_return std::move(*refused);
  auto on_loop = std::get<0>(got);
  auto& cp = on_loop.first;
  auto& ex = on_loop.second;
  auto events = rt.run_event_store();
  if (!events) co_return http::detail_response(503, events.detail());
  auto manager = rt.run_manager();
  if (!manager) co_return http::detail_response(503, manager.detail());
  const std::string thread_id = req.path_params.at("thread_id");
  const runtime::UserArg scope = user_scope(req);

  // Held as a std::function: the lambda, a type without linkage, would otherwise be a field of
  // this coroutine's frame, which g++ gives linkage (-Wsubobject-linkage). It outlives its task.
  std::function<asio::awaitable<http::Response>()> work = [&]() -> asio::awaitable<http::Response> {
    auto latest = cp->get_tuple(graph::checkpoint_config(thread_id, ""));
    // Two layers: a failed read is a 500, while a read that worked but found no checkpoint is a
    // 404.
    if (!latest) {
      http::log_line(kRegenerateLogger, http::LogLevel::error,
                     "Failed to read latest checkpoint for regenerate thread " + services::sanitize_log_param(thread_id));
      co_return http::detail_response(500, "Failed to read latest checkpoint");
    }
    if (!*latest) co_return http::detail_response(404, "Thread " + thread_id + " has no checkpoint");
    // A copy held for the whole task: `ai` and `user` below are references into it and are still
    // used after the wait on the run manager.
    const Json msgs = messages::of_checkpoint(**latest);
    std::optional<std::size_t> target;
    for (std::size_t i = 0; i < msgs.size(); ++i)
      if (messages::id_of(msgs[i]) == body.message_id) {
        target = i;
        break;
      }
    if (!target) co_return http::detail_response(404, "Message " + body.message_id + " not found");
    const Json& ai = msgs[*target];
    if (!visible_of(ai, "ai")) co_return conflict("Only visible assistant messages can be regenerated");
    // Finds the last visible answer. With human 0, ai 1, human 2, ai 3, a request for message 1
    // gives last_ai 3 and is refused. Hidden messages after the target do not count.
    std::optional<std::size_t> last_ai;
    for (std::size_t i = 0; i < msgs.size(); ++i)
      if (visible_of(msgs[i], "ai")) last_ai = i;
    if (last_ai != target) co_return conflict("Only the latest assistant message can be regenerated");
    std::optional<std::size_t> source;
    // The nearest visible user message before the answer wins, since later hits overwrite earlier
    // ones. With human 0, ai 1, human 2, hidden human 3, ai 4, the source is 2.
    for (std::size_t i = 0; i < *target; ++i)
      if (visible_of(msgs[i], "human")) source = i;
    if (!source) co_return conflict("Could not find the user message for this assistant response");
    const Json& user = msgs[*source];
    const std::string user_id = messages::id_of(user);
    // The history walk recognises the user message by its id alone, so without one there is
    // nothing to search for.
    if (user_id.empty()) co_return conflict("The source user message is missing an id");

    graph::CheckpointListOptions opts;
    opts.limit = kCheckpointScan;
    auto listed = cp->list(graph::checkpoint_config(thread_id, ""), opts);
    if (!listed) {
      http::log_line(kRegenerateLogger, http::LogLevel::error,
                     "Failed to list checkpoints for regenerate thread " + services::sanitize_log_param(thread_id));
      co_return http::detail_response(500, "Failed to inspect checkpoint history");
    }
    std::vector<graph::CheckpointTuple> history;
    for (auto& t : *listed)
      if (!duration_only(t)) history.push_back(std::move(t));
    std::optional<graph::CheckpointTuple> remembered, base;
    bool found = false;
    // Walks from the end of the listing to its front, which relies on the listing being newest
    // first. It stops at the oldest checkpoint that holds the user message; the one remembered
    // before it is the base. For c4, c3, c2, c1 with the message first in c3, the walk remembers
    // c1, then c2, and takes c2.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (holds_message(*it, user_id)) {
        found = true;
        base = remembered;
        break;
      }
      // A checkpoint without an id is passed over and the earlier remembered one stays. If the
      // very first checkpoint walked holds the message, nothing is remembered and the request ends
      // in the 409 below.
      if (checkpoint_id_of(it->config)) remembered = *it;
    }
    if (!found) {
      // Warns only when the searched history was long enough for the message to lie beyond it; a
      // shorter history that lacks the message is answered without a log line.
      if (history.size() >= static_cast<std::size_t>(kHistoryLimit))
        http::log_line(kRegenerateLogger, http::LogLevel::warning,
                       "Could not locate message " + services::sanitize_log_param(user_id) + " of thread " +
                           services::sanitize_log_param(thread_id) + " within " + std::to_string(kHistoryLimit) +
                           " checkpoints");
      co_return conflict("Could not locate target user message in recent checkpoint history (limit=" +
                         std::to_string(kHistoryLimit) + ")");
    }
    if (!base) co_return conflict("Could not find an addressable checkpoint before the target user message");

    std::string source_run;
    auto rows = (*events)->list_messages(thread_id, kHistoryLimit, std::nullopt, std::nullopt, scope);
    // A failed read of the events is not fatal: the search by text below is tried instead.
    if (rows) {
      for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
        const std::string t = it->value("event_type", "");
        if (t != "ai_message" && t != "llm.ai.response") continue;
        if (messages::id_of(it->value("content", Json())) != body.message_id) continue;
        // A matching row without a usable run id does not end the search; an earlier row may still
        // name the run.
        if (it->contains("run_id") && (*it)["run_id"].is_string() && !(*it)["run_id"].get<std::string>().empty()) {
          source_run = (*it)["run_id"].get<std::string>();
          break;
        }
      }
    }
    // Fallback when no event names the run: compares the answer's text with the last text kept by
    // successful runs, asking for at most 10.
    if (source_run.empty()) {
      const std::string wanted(linvo::base::unicode_trim(messages::content_text(ai.value("content", Json()), "")));
      auto runs = co_await manager.value()->list_by_thread(thread_id, scope, 10);
      for (const auto& r : runs) {
        if (r->status != runtime::RunStatus::success || !r->last_ai_message) continue;
        const std::string text(linvo::base::unicode_trim(*r->last_ai_message));
        // The run's text only has to be a prefix, so a shortened copy still matches: "Hello" fits
        // "Hello world", but a longer text does not. Empty text is excluded because it is a prefix
        // of everything.
        if (!text.empty() && wanted.compare(0, text.size(), text) == 0) {
          source_run = r->run_id;
          break;
        }
      }
    }
    if (source_run.empty()) {
      // Only a full page of events suggests that the row may be older than the page, hence the
      // test for exactly the limit.
      if (rows && rows->size() == static_cast<std::size_t>(kHistoryLimit))
        http::log_line(kRegenerateLogger, http::LogLevel::warning,
                       "Source run of message " + services::sanitize_log_param(body.message_id) + " of thread " +
                           services::sanitize_log_param(thread_id) + " not within the newest " +
                           std::to_string(kHistoryLimit) + " message events");
      co_return conflict("Could not find source run for assistant message");
    }

    const Json c = base->config.value("configurable", Json::object());
    auto base_id = checkpoint_id_of(base->config);
    if (!base_id) co_return conflict("Checkpoint is missing checkpoint_id");
    Json checkpoint = {{"checkpoint_ns", c.contains("checkpoint_ns") && c["checkpoint_ns"].is_string() ? c["checkpoint_ns"] : Json("")},
                       {"checkpoint_id", *base_id},
                       {"checkpoint_map", c.value("checkpoint_map", Json())}};
    Json out = {{"input", {{"messages", Json::array({cleaned_user_message(user)})}}},
                {"checkpoint", checkpoint},
                {"metadata",
                 {{"regenerate_from_message_id", body.message_id},
                  {"regenerate_from_run_id", source_run},
                  {"regenerate_checkpoint_id", *base_id}}},
                {"target_run_id", source_run}};
    co_return json_answer(200, out);
  };
  // Calling `work` only creates the task; it runs once awaited. It uses this frame's locals by
  // reference, so it must be awaited here and not detached.
  auto task = work();
  co_return co_await services::on_runtime(ex, std::move(task));
}

}  // namespace kestrum::gateway::routers
