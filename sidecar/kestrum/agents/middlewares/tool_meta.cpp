/*
 * Classifies the text of tool results into a small record kept on the message, and supplies
 * helpers for editing assistant messages, reading the run context and logging. A result passes
 * from normalize_tool_result to normalize_tool_message, which picks out the error text, has
 * classify_error_text match it against an ordered rule table and stores the record under
 * TOOL_META_KEY. A record already present wins there, while stamp_exception_meta overwrites it.
 * The only mutable state shared between calls is the log sink, guarded by one mutex.
 */
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"

#include <atomic>
#include <mutex>
#include <sstream>
#include <string_view>

#include "base/diagnostic.hpp"
#include "base/unicode.hpp"

namespace kestrum::agents::middlewares {

namespace {

struct Rule {
  std::vector<const char*> keywords;
  ErrorClass cls;
};

// Order matters, because the first matching rule wins: "403 Forbidden" is "auth" through the
// number, while "Forbidden" alone falls through to "permission". Keywords must be lower case, as
// the text is lowered before the search.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = {
      {{"401", "403", "unauthorized", "authentication", "invalid api key"}, {"auth", false, "stop"}},
      {{"rate limit", "rate limited", "rate_limit"}, {"rate_limited", false, "summarize"}},
      {{"timeout", "timed out", "connection", "network error", "temporarily unavailable"},
       {"transient", false, "try_alternative"}},
      {{"not configured", "not installed", "missing required", "disabled", "no api key"}, {"config", false, "stop"}},
      {{"permission denied", "access denied", "path traversal", "forbidden"}, {"permission", true, "try_alternative"}},
      {{"no results found", "no content found", "no images found", "no results"}, {"no_results", true, "rewrite_query"}},
      {{"not found", "no such file", "does not exist", "404"}, {"not_found", true, "rewrite_query"}},
      {{"unexpected error", "internal error", "500"}, {"internal", false, "stop"}},
  };
  return r;
}

// Bytes from 0x80 up belong to UTF-8 letters and other non-ASCII characters, so a number glued to
// one is not read as a status code. The cast is needed because isalnum is undefined for negative
// values.
bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80;
}

bool all_digits(std::string_view k) {
  for (char c : k)
    if (c < '0' || c > '9') return false;
  return !k.empty();
}

// Text keywords match anywhere, even inside a longer word. Numeric ones must stand alone: "500"
// matches in "HTTP 500:" but not in "1500 rows" or "500ms". The search goes on after a failed hit,
// so "1500 rows, then 500" still matches.
bool has_keyword(const std::string& lower, std::string_view k) {
  if (!all_digits(k)) return lower.find(k) != std::string::npos;
  for (std::size_t p = lower.find(k); p != std::string::npos; p = lower.find(k, p + 1)) {
    const bool left = p == 0 || !is_word_char(lower[p - 1]);
    const bool right = p + k.size() >= lower.size() || !is_word_char(lower[p + k.size()]);
    if (left && right) return true;
  }
  return false;
}

// Null, false, zero and empty strings, arrays or objects mean that no error is reported, so
// {"error": []} is not a failure.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

Json meta_record(const std::string& status, const std::optional<ErrorClass>& cls, const std::string& source) {
  ToolResultMeta m;
  m.status = status;
  m.source = source;
  if (cls) {
    m.error_type = cls->error_type;
    m.recoverable_by_model = cls->recoverable_by_model;
    m.recommended_next_action = cls->recommended_next_action;
  }
  return m.dump();
}

// Works on a copy of the existing entries so that the others survive; a value that is not an
// object is replaced. The message itself must be an object, since value() throws otherwise.
void store_record(Json& message, Json record) {
  Json kw = message.value("additional_kwargs", Json::object());
  if (!kw.is_object()) kw = Json::object();
  kw[TOOL_META_KEY] = std::move(record);
  message["additional_kwargs"] = std::move(kw);
}

std::mutex log_mu;
// A function-local static exists from its first use, so logging during static initialization works
// too. Callers must hold log_mu.
LogSink& log_sink() {
  static LogSink s;
  return s;
}

}  // namespace

// error_type is written even when absent, as null, because from_json refuses a record that lacks
// any key.
Json ToolResultMeta::dump() const {
  Json j = Json::object();
  j["status"] = status;
  j["error_type"] = error_type ? Json(*error_type) : Json();
  j["recoverable_by_model"] = recoverable_by_model;
  j["recommended_next_action"] = recommended_next_action;
  j["source"] = source;
  return j;
}

// The size test together with the five lookups rules out extra keys. All types are checked before
// a value is converted, so a malformed record gives nothing instead of an exception or a
// half-filled result.
std::optional<ToolResultMeta> ToolResultMeta::from_json(const Json& r) {
  if (!r.is_object() || r.size() != 5) return std::nullopt;
  for (const char* k : {"status", "error_type", "recoverable_by_model", "recommended_next_action", "source"})
    if (!r.contains(k)) return std::nullopt;
  if (!r["status"].is_string() || !r["recoverable_by_model"].is_boolean() ||
      !r["recommended_next_action"].is_string() || !r["source"].is_string() ||
      !(r["error_type"].is_null() || r["error_type"].is_string()))
    return std::nullopt;
  ToolResultMeta m;
  m.status = r["status"];
  if (r["error_type"].is_string()) m.error_type = r["error_type"].get<std::string>();
  m.recoverable_by_model = r["recoverable_by_model"];
  m.recommended_next_action = r["recommended_next_action"];
  m.source = r["source"];
  return m;
}

// The table's order decides, not the position in the text: "file not found after timeout" is
// "transient", because that rule stands before "not_found".
ErrorClass classify_error_text(const std::string& text) {
  const std::string lower = linvo::base::unicode_to_lower(text);
  for (const auto& rule : rules())
    for (const char* k : rule.keywords)
      if (has_keyword(lower, k)) return rule.cls;
  return {"unknown", true, "try_alternative"};
}

// Parses without exceptions, so plain text simply gives nothing. A text such as " None " or "OK"
// counts as no error once trimmed and lowered, but a real one is returned untrimmed. Other values
// come back as JSON text, which can still be classified: {"code":404} gives "not_found".
std::optional<std::string> json_error_text(const std::string& content) {
  Json doc = Json::parse(content, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("error") || !truthy(doc["error"])) return std::nullopt;
  const Json& e = doc["error"];
  if (e.is_string()) {
    std::string t = linvo::base::unicode_to_lower(std::string(linvo::base::unicode_trim(e.get<std::string>())));
    for (const char* none : {"n/a", "", "no", "ok", "none", "null", "false", "success"})
      if (t == none) return std::nullopt;
    return e.get<std::string>();
  }
  return e.dump();
}

// The cases are tried in order: an "Error:" prefix, whatever the status; a status of "error"; a
// JSON error member; and then a search for signs of a partial result. Running it twice changes
// nothing.
Json& normalize_tool_message(Json& message) {
  const Json kw = message.value("additional_kwargs", Json::object());
  if (kw.is_object() && kw.contains(TOOL_META_KEY)) return message;
  // Content that is not a string, such as a block list, is read as empty text: it becomes
  // "unknown" under status "error" and "success" otherwise.
  const Json c = message.value("content", Json());
  const std::string text = c.is_string() ? c.get<std::string>() : std::string();
  const bool prefixed = text.rfind("Error:", 0) == 0;
  Json record;
  if (message.value("status", std::string()) == "error" && !prefixed) {
    if (auto je = json_error_text(text)) {
      record = meta_record("error", classify_error_text(*je), "tool_return");
    } else {
      // An object without a usable error member stays "unknown"; its text is not searched, so a
      // field named "disabled" or a value of 404 does not choose the class.
      Json doc = Json::parse(text, nullptr, false);
      if (!doc.is_discarded() && doc.is_object())
        record = meta_record("error", ErrorClass{"unknown", true, "try_alternative"}, "tool_return");
      else
        record = meta_record("error", classify_error_text(text), "tool_return");
    }
  } else if (prefixed) {
    record = meta_record("error", classify_error_text(text.substr(6)), "tool_return");
  } else if (auto je = json_error_text(text)) {
    record = meta_record("error", classify_error_text(*je), "tool_return");
  } else {
    const std::string lower = linvo::base::unicode_to_lower(text);
    bool partial = false;
    for (const char* m : {"partial results", "limited results", "truncated", "results may be incomplete",
                          "no results found", "no content found", "no images found"})
      if (lower.find(m) != std::string::npos) partial = true;
    if (partial) record = meta_record("partial_success", ErrorClass{"", true, "rewrite_query"}, "content_analysis");
    else record = meta_record("success", ErrorClass{"", true, "continue"}, "content_analysis");
    // The class above carries an empty type text, which must become null to match the record's
    // form for results that are not errors.
    record["error_type"] = nullptr;
  }
  store_record(message, std::move(record));
  return message;
}

// The object test comes before value(), which would throw on any other kind.
graph::ToolOutput normalize_tool_result(graph::ToolOutput result) {
  if (!result.command && result.message.is_object() && result.message.value("type", std::string()) == "tool")
    normalize_tool_message(result.message);
  return result;
}

Json& stamp_exception_meta(Json& message, const std::string& error_text) {
  store_record(message, meta_record("error", classify_error_text(error_text), "exception"));
  return message;
}

// With raw calls a and b and a new list holding only b, just the raw b stays. Raw calls without an
// id, or with an empty one, are dropped because they can't be matched. The source message is not
// changed, and the copy gets both metadata objects even if the source had neither.
Json clone_ai_message_with_tool_calls(const Json& message, const Json& tool_calls, const std::optional<Json>& content) {
  Json out = message;
  std::set<std::string> kept;
  for (const auto& c : tool_calls)
    if (c.is_object() && c.contains("id") && c["id"].is_string() && !c["id"].get<std::string>().empty())
      kept.insert(c["id"].get<std::string>());
  out["tool_calls"] = tool_calls;
  if (content) out["content"] = *content;
  Json kw = message.value("additional_kwargs", Json::object());
  if (!kw.is_object()) kw = Json::object();
  if (kw.contains("tool_calls") && kw["tool_calls"].is_array()) {
    Json raw = Json::array();
    for (const auto& r : kw["tool_calls"])
      if (r.is_object() && r.contains("id") && r["id"].is_string() && kept.count(r["id"].get<std::string>()))
        raw.push_back(r);
    // The key is removed instead of being left with an empty list.
    if (raw.empty()) kw.erase("tool_calls");
    else kw["tool_calls"] = raw;
  }
  if (tool_calls.empty()) kw.erase("function_call");
  out["additional_kwargs"] = kw;
  Json rm = message.value("response_metadata", Json::object());
  if (!rm.is_object()) rm = Json::object();
  // Other finish reasons, such as "length", are left alone.
  if (tool_calls.empty() && rm.value("finish_reason", Json()) == "tool_calls") rm["finish_reason"] = "stop";
  out["response_metadata"] = rm;
  return out;
}

Json append_stop_text(const Json& content, const std::string& stop) {
  if (content.is_null()) return stop;
  if (content.is_string()) return content.get<std::string>() + "\n\n" + stop;
  if (content.is_array()) {
    Json out = content;
    out.push_back(Json{{"type", "text"}, {"text", "\n\n" + stop}});
    return out;
  }
  // Any other kind, such as an object or a number, is turned into its JSON text first.
  return content.dump() + "\n\n" + stop;
}

// Empty text is caught before append_stop_text, which would put a blank line in front of it.
Json append_explanation(const Json& content, const std::string& text) {
  if (content.is_null() || (content.is_string() && content.get<std::string>().empty())) return text;
  if (content.is_string() || content.is_array()) return append_stop_text(content, text);
  return content.dump() + "\n\n" + text;
}

std::string text_content(const Json& message) {
  const Json c = message.is_object() ? message.value("content", Json()) : Json();
  return c.is_string() ? c.get<std::string>() : std::string();
}

// The type decides, and role is read only when type is missing or empty. Aliases are translated on
// the message's side only, so callers must ask for "human" or "ai"; asking for "user" matches
// nothing.
bool is_type(const Json& m, const std::string& type) {
  if (!m.is_object()) return false;
  // Text members are read in place (this runs on every message at every model call); any other
  // kind takes the reading below, which throws as it always has.
  const auto ty = m.find("type"), ro = m.find("role");
  if ((ty == m.end() || ty->is_string()) && (ro == m.end() || ro->is_string())) {
    std::string_view t = ty == m.end() ? std::string_view() : std::string_view(ty->get_ref<const std::string&>());
    if (t.empty()) t = ro == m.end() ? std::string_view() : std::string_view(ro->get_ref<const std::string&>());
    if (t == "user") t = "human";
    if (t == "assistant") t = "ai";
    return t == type;
  }
  // Reached only when type or role holds something other than text. A non-empty type text still
  // decides without role being read; in the remaining cases value() throws.
  std::string t = m.value("type", std::string());
  if (t.empty()) t = m.value("role", std::string());
  if (t == "user") t = "human";
  if (t == "assistant") t = "ai";
  return t == type;
}

std::string run_id_of(const graph::RunScope* scope) {
  if (scope && scope->context.is_object() && scope->context.contains("run_id")) {
    const Json& r = scope->context["run_id"];
    if (r.is_string()) return r.get<std::string>();
    if (r.is_null()) return "\x01null";  // a null run id stays apart from any text and from absence
    return r.dump();
  }
  // The token is the object's address, so it identifies the scope only while that object lives.
  // All calls with a null scope share one token.
  std::ostringstream s;
  s << "\x01scope:" << static_cast<const void*>(scope);
  return s.str();
}

// An empty or non-text id counts as absent. The contains test must precede the lookup, since
// operator[] on a const object requires the key to exist.
std::string thread_id_of(const graph::RunScope* scope, const std::string& fallback) {
  if (scope && scope->context.is_object() && scope->context.contains("thread_id") &&
      scope->context["thread_id"].is_string() && !scope->context["thread_id"].get<std::string>().empty())
    return scope->context["thread_id"].get<std::string>();
  return fallback;
}

// Without a scope or an object as context the reason is dropped silently; a later reason replaces
// an earlier one.
void set_stop_reason(graph::RunScope* scope, const std::string& reason) {
  if (scope && scope->context.is_object()) scope->context["stop_reason"] = reason;
}

// The lock is held while the sink runs, so a sink must not call mw_log or set_log_sink itself: the
// mutex is not recursive.
void mw_log(LogLevel level, const std::string& text) {
  std::lock_guard<std::mutex> lock(log_mu);
  if (log_sink()) {
    log_sink()(level, text);
    return;
  }
  // Debug lines reach an installed sink only.
  if (level == LogLevel::debug) return;
  // The names follow the order of LogLevel, whose value is the index.
  static const char* names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
  linvo::base::diagnostic_line(std::string(names[static_cast<int>(level)]) + " kestrum.middlewares: " + text);
}

// Waits for a running sink call to end, so once this returns the old sink is not called again and
// what it refers to may be destroyed.
void set_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(log_mu);
  log_sink() = std::move(sink);
}

Json request_note(const std::string& name, const std::string& text) {
  Json m = graph::make_message("human", text, "");
  m["name"] = name;
  return m;
}

}  // namespace kestrum::agents::middlewares
