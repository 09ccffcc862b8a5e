/*
 * Builds the answers and reads the JSON shapes that several route modules have in common. A
 * handler typically gathers its runtime pieces and query values first, and each of those helpers
 * returns either the values or a finished error answer to pass on. The message readers accept
 * loosely shaped JSON and fall back to empty results, so callers can test for emptiness instead of
 * checking shapes. No state is kept between calls.
 */
#include "sidecar/gateway/routers/route_support.hpp"

#include <stdexcept>

namespace kestrum::gateway::routers {

http::Response empty_response(int status) {
  http::Response r;
  r.status = status;
  return r;
}

http::Response run_not_found(const std::string& run_id) { return http::detail_response(404, "Run " + run_id + " not found"); }

http::Response thread_not_found(const std::string& thread_id) {
  return http::detail_response(404, "Thread " + thread_id + " not found");
}

void set_stream_headers(http::Response& r) {
  r.headers.set("Content-Type", "text/event-stream; charset=utf-8");
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("Connection", "keep-alive");
  // Tells nginx not to buffer the answer; buffered events would reach the client late and in
  // bursts.
  r.headers.set("X-Accel-Buffering", "no");
}

// Only prepares the stream: the events are produced later through `r.stream`. `bridge` and
// `manager` are passed on as plain pointers, so they have to outlive the response, not just this
// call.
http::Response stream_response(const boost::asio::any_io_executor& ex, runtime::StreamBridge* bridge,
                               runtime::RunManager* manager, runtime::RunRecordPtr record, const http::Request& req) {
  http::Response r;
  set_stream_headers(r);
  services::SseSource src;
  src.executor = ex;
  src.bridge = bridge;
  src.manager = manager;
  src.record = std::move(record);
  src.last_event_id = req.headers.get("Last-Event-ID");
  r.stream = services::sse_consumer(std::move(src));
  return r;
}

// Checks manager, bridge, then executor, and the first one missing decides the 503 text. Without
// `bridge`, n.bridge stays null and must not be used.
std::variant<Needs, http::Response> needs(const services::RuntimeAccess& rt, bool bridge) {
  Needs n;
  auto m = rt.run_manager();
  if (!m) return http::detail_response(503, m.detail());
  n.manager = *m;
  if (bridge) {
    auto b = rt.stream_bridge();
    if (!b) return http::detail_response(503, b.detail());
    n.bridge = *b;
  }
  auto ex = rt.executor();
  if (!ex) return http::detail_response(503, "Run manager not available");
  n.ex = *ex;
  return n;
}

runtime::UserArg user_scope(const http::Request& req) {
  const auto caller = run_caller(req);
  return caller.user_id ? runtime::UserArg(*caller.user_id) : runtime::UserArg(runtime::NO_USER_FILTER);
}

// All three values are read before the issues are checked, so one 422 can report several bad
// parameters. `out` is filled even then; use it only when nothing is returned.
std::optional<http::Response> read_page_query(const http::Request& req, PageQuery& out,
                                              const linvo::base::IntBounds& limit_bounds) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  out.limit = q.integer("limit", limit_bounds).value_or(50);
  out.before_seq = q.integer("before_seq");
  out.after_seq = q.integer("after_seq");
  if (!issues.empty()) return http::validation_response(issues);
  return std::nullopt;
}

void fail_request(const std::string& error) { throw std::runtime_error(error); }

}  // namespace kestrum::gateway::routers

#include <cmath>

#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::gateway::routers {

namespace messages {

// An id that is not a string is turned into its JSON text, so 7 reads as "7" and can be compared
// with ids from a request.
std::string id_of(const Json& m) {
  if (!m.is_object() || !m.contains("id")) return "";
  const Json& v = m["id"];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A "type" that is a string wins over "role", even an empty one; a "type" of another kind is
// ignored.
std::string type_of(const Json& m) {
  if (!m.is_object()) return "";
  std::string t;
  if (m.contains("type") && m["type"].is_string()) t = m["type"].get<std::string>();
  else if (m.contains("role") && m["role"].is_string()) t = m["role"].get<std::string>();
  return t == "assistant" ? "ai" : t;
}

// Hides removal markers, messages named "summary" and those flagged hide_from_ui. The flag must be
// a real boolean: the string "true" does not hide.
bool hidden(const Json& m) {
  if (type_of(m) == "remove") return true;
  if (m.is_object() && m.contains("name") && m["name"] == "summary") return true;
  if (m.is_object() && m.contains("additional_kwargs") && m["additional_kwargs"].is_object()) {
    const Json& ak = m["additional_kwargs"];
    if (ak.contains("hide_from_ui") && ak["hide_from_ui"].is_boolean() && ak["hide_from_ui"].get<bool>()) return true;
  }
  return false;
}

Json of_checkpoint(const graph::CheckpointTuple& tuple) {
  const Json& cv = tuple.checkpoint.is_object() ? tuple.checkpoint.value("channel_values", Json::object()) : Json::object();
  if (cv.is_object() && cv.contains("messages") && cv["messages"].is_array()) return cv["messages"];
  return Json::array();
}

std::string content_text(const Json& content, const std::string& sep) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    std::string piece;
    if (item.is_string()) piece = item.get<std::string>();
    else if (item.is_object() && item.contains("text") && item["text"].is_string()) piece = item["text"].get<std::string>();
    else continue;
    // Empty pieces are skipped before the separator is added, so no doubled or leading one
    // appears: "a", "", "b" joined by a newline gives two lines, not three.
    if (piece.empty()) continue;
    if (!first) out += sep;
    out += piece;
    first = false;
  }
  return out;
}

}  // namespace messages

std::map<std::string, std::int64_t> compute_run_durations(const std::vector<runtime::RunRecordPtr>& runs) {
  std::map<std::string, std::int64_t> out;
  for (const auto& r : runs) {
    // Runs that lack a time are skipped silently; only times that are present but unreadable are
    // logged.
    if (!r || r->created_at.empty() || r->updated_at.empty()) continue;
    auto c = runtime::parse_iso(r->created_at);
    auto u = runtime::parse_iso(r->updated_at);
    if (!c || !u) {
      http::log_line("kestrum.gateway.routers", http::LogLevel::warning,
                     "Failed to parse timestamps for run " + services::sanitize_log_param(r->run_id));
      continue;
    }
    const double micros = static_cast<double>((*u - *c).count());
    // Truncates toward zero: 2,900,000 microseconds give 2, and -2,900,000 give -2. A run id that
    // occurs twice keeps the later record's value.
    out[r->run_id] = static_cast<std::int64_t>(std::trunc(micros / 1e6));
  }
  return out;
}

void set_turn_duration(Json& message, std::int64_t seconds, bool replace) {
  if (!message.is_object()) return;
  // Kwargs that are missing or not an object are replaced by an empty object, since a key could
  // not be set on them otherwise.
  if (!message.contains("additional_kwargs") || !message["additional_kwargs"].is_object())
    message["additional_kwargs"] = Json::object();
  Json& ak = message["additional_kwargs"];
  if (replace || !ak.contains("turn_duration")) ak["turn_duration"] = seconds;
}

}  // namespace kestrum::gateway::routers
