/*
 * Turns one event payload into an ordered list of timeline messages. The payload is searched depth
 * first for assistant and tool objects, which are kept as pointers into it, so it must stay alive
 * and unchanged until the walk is over. One PayloadWalk then visits them in that order, and its
 * set of seen steps and its counter span the whole payload. Tool results are redacted as JSON
 * values before they are written as text and cut to the limit. The lookup helpers answer null or
 * none for a missing or wrongly typed member, so odd payloads are passed over.
 */
#include "desktop/src/agent/timeline/messages.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/runlog/redaction.hpp"
#include "desktop/src/agent/timeline/event_id.hpp"

namespace linvo::app::agent::timeline {
namespace {

using nlohmann::json;

// Gives null for a value that is not an object, so callers need not check first. A member holding
// JSON null still gives a pointer, which matters where a second key is tried only when the first
// is missing.
const json* member(const json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(std::string(key));
  return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const json& v, std::string_view key) {
  const json* m = member(v, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// The role word: "type" when present, else "role"; none unless a non-empty string.
std::optional<std::string> role_of(const json& m) {
  // A "type" that is present but not a string still blocks "role". is_message_object follows the
  // same rule; keep the two in step, or collected objects would be skipped in the walk.
  const json* r = member(m, "type");
  if (!r) r = member(m, "role");
  if (!r || !r->is_string() || r->get_ref<const std::string&>().empty()) return std::nullopt;
  return base::ascii_lower(r->get_ref<const std::string&>());
}

// The key reduced to its ASCII letters and digits, lower-cased.
std::string normalized_key(std::string_view key) {
  // "planId", "plan_id" and "Plan-ID" all become "planid".
  std::string out;
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += base::ascii_lower(c);
  }
  return out;
}

bool is_handle_key(std::string_view normalized) {
  static const std::unordered_set<std::string_view> keys = {"planid",      "draftid",     "receiptid",
                                                            "libraryid",   "artifactid",  "filehandle",
                                                            "operationid", "outputhandle", "resulthandle"};
  return keys.count(normalized) > 0;
}

// The key is lower-cased but keeps its separators, so both spellings are listed: "threadId"
// matches "threadid" and "Thread_ID" matches "thread_id".
bool is_runtime_id_key(std::string_view lowered) {
  static const std::unordered_set<std::string_view> keys = {
      "runid",        "run_id",        "threadid",       "thread_id",        "driverrunid",
      "checkpointid", "checkpoint_id", "driver_run_id",  "driverthreadid",   "driver_thread_id"};
  return keys.count(lowered) > 0;
}

// A call id from the first of two members that exists; it must be a string. None otherwise.
std::optional<std::string> call_id_of(const json& m, std::string_view first, std::string_view second) {
  const json* v = member(m, first);
  if (!v) v = member(m, second);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string tool_name_of(const json& m) {
  const std::string* n = string_member(m, "name");
  return n ? *n : std::string("tool");
}

// A member of the message, or of its "additional_kwargs", when it is a string.
const std::string* own_or_kwargs_string(const json& m, std::string_view key) {
  // An empty string on the message itself still wins over one in "additional_kwargs"; the callers
  // then treat it as absent.
  if (const std::string* s = string_member(m, key)) return s;
  const json* kw = member(m, "additional_kwargs");
  return kw ? string_member(*kw, key) : nullptr;
}

// The state of one pass over one payload; a second payload needs a fresh one, or its steps could
// be dropped as repeats.
struct PayloadWalk {
  std::vector<TimelineMessage> out;
  std::unordered_set<std::string> seen_steps;
  std::uint64_t assistant_counter = 0;

  void assistant(const json& m) {
    const std::string* id_member = string_member(m, "id");
    // The counter also moves on for messages that have an id, so the number is the message's place
    // among the assistant messages: a third one without an id is "ai:2".
    std::string id = id_member ? *id_member : "ai:" + std::to_string(assistant_counter);
    ++assistant_counter;
    std::string content;
    if (const json* c = member(m, "content"))
      if (auto t = message_content_text(*c)) content = std::move(*t);
    const json* calls = member(m, "tool_calls");
    const bool has_calls = calls && calls->is_array() && !calls->empty();
    // Goes in before the message, under the same id, so the reasoning comes ahead of the answer it
    // led to.
    if (const std::string* r = own_or_kwargs_string(m, "reasoning_content"); r && !r->empty())
      out.push_back(Reasoning{id, *r});
    std::optional<std::string> error_detail;
    if (const std::string* e = own_or_kwargs_string(m, "error_detail"); e && !e->empty()) error_detail = *e;
    // A message with no text is kept when it calls tools; with neither it is left out, though its
    // reasoning may already be in the list.
    if (!content.empty() || has_calls) out.push_back(AssistantMessage{id, std::move(content), error_detail, has_calls});
    if (!calls || !calls->is_array()) return;
    for (const auto& c : *calls) {
      std::string tool = tool_name_of(c);
      std::string call_id;
      // Without an id, one is derived from the tool name and the call's canonical text, so reading
      // the same call again gives the same id. This has to come before the name is moved into the
      // step.
      if (auto cid = call_id_of(c, "id", "tool_call_id"))
        call_id = std::move(*cid);
      else
        call_id = timeline_event_id("tool-call", tool + ":" + canonical_value_text(c));
      // Start and finish have separate keys, so one call can give one step of each; a repeated
      // start is dropped, whatever its arguments.
      if (!seen_steps.insert("tool:" + call_id + ":started").second) continue;
      out.push_back(ToolStep{std::move(call_id), std::move(tool), "started", std::nullopt, std::nullopt, true});
    }
  }

  void tool_result(const json& m) {
    std::string tool = tool_name_of(m);
    std::string call_id;
    // The order is the reverse of the one for calls: "tool_call_id" ties the result to the step
    // its call started, and "id" is the fallback.
    if (auto cid = call_id_of(m, "tool_call_id", "id"))
      call_id = std::move(*cid);
    else
      call_id = timeline_event_id("tool-result", tool + ":" + canonical_value_text(m));
    const std::string* status_member = string_member(m, "status");
    const std::string status = base::ascii_lower(status_member ? std::string_view(*status_member) : "success");
    const json* is_error = member(m, "is_error");
    bool ok = true;
    // Either sign of failure is enough: is_error false does not overrule a status of "failed". A
    // missing status, or one that is not a string, counts as "success".
    if (is_error && is_error->is_boolean() && is_error->get<bool>())
      ok = false;
    else if (status == "error" || status == "failed" || status == "denied")
      ok = false;
    std::optional<std::string> result;
    if (const json* content = member(m, "content")) {
      // Declared out here because v may point to it until the text is made.
      json parsed;
      const json* v = content;
      if (content->is_string()) {
        // Content that is itself JSON text is parsed, so the redaction can see its keys: "run_id"
        // inside such a string is removed like any other member. Text that does not parse is
        // redacted as a plain string.
        if (auto p = base::parse_json(content->get_ref<const std::string&>())) {
          parsed = std::move(*p);
          v = &parsed;
        }
      }
      // Redact first, cut second: a cut JSON text could no longer be parsed, and its keys would be
      // out of reach. The cut counts characters and may end in the middle of the JSON.
      const std::string text = base::to_json_text(redact_tool_result_value(*v));
      result = std::string(base::utf8_first_chars(text, kToolResultLimit));
    }
    // A denied result uses the "finished" key too, so a call gives at most one result, the first
    // one met.
    if (!seen_steps.insert("tool:" + call_id + ":finished").second) return;
    out.push_back(ToolStep{std::move(call_id), std::move(tool), ok ? "finished" : "denied", std::nullopt,
                           std::move(result), ok});
  }
};

}  // namespace

std::vector<TimelineMessage> timeline_messages_from_payload(std::string_view event_type, const json& payload) {
  std::vector<const json*> objects;
  collect_message_objects(payload, objects);
  return timeline_messages_from_objects(event_type, payload, objects);
}

std::vector<TimelineMessage> timeline_messages_from_objects(std::string_view event_type, const json& payload,
                                                            const std::vector<const json*>& objects) {
  PayloadWalk walk;
  // Matches any event type containing "delta", in any letter case. The streamed text goes first
  // and the message objects are still walked after it. "content" is tried only when "delta" is
  // missing or not a string, not when it is empty.
  if (base::ascii_lower(event_type).find("delta") != std::string::npos) {
    const std::string* text = string_member(payload, "delta");
    if (!text) text = string_member(payload, "content");
    if (text && !text->empty()) walk.out.push_back(AssistantDelta{*text});
  }
  for (const json* m : objects) {
    const auto role = role_of(*m);
    if (!role) continue;
    if (*role == "assistant" || *role == "ai")
      walk.assistant(*m);
    else if (*role == "tool")
      walk.tool_result(*m);
  }
  // A member of a local is not moved out by itself; without std::move the list would be copied.
  return std::move(walk.out);
}

void collect_message_objects(const json& value, std::vector<const json*>& out) {
  if (value.is_array()) {
    for (const auto& e : value) collect_message_objects(e, out);
    return;
  }
  if (!value.is_object()) return;
  if (is_message_object(value)) out.push_back(&value);
  // Goes on into a message object just added, so nested messages are found too. nlohmann::json
  // keeps members sorted by key, so siblings come in key order, not in the order of the original
  // text.
  for (const auto& [key, v] : value.items()) collect_message_objects(v, out);
}

bool is_message_object(const json& value) {
  const json* r = member(value, "type");
  if (!r) r = member(value, "role");
  if (!r || !r->is_string()) return false;
  const std::string role = base::ascii_lower(r->get_ref<const std::string&>());
  // The whole word must match: a call entry of type "tool_call" is not a message, and shows up
  // through its parent's "tool_calls" instead.
  return role == "assistant" || role == "tool" || role == "ai";
}

void collect_tool_result_handles(const json& value, std::map<std::string, std::string>& handles) {
  if (value.is_array()) {
    for (const auto& e : value) collect_tool_result_handles(e, handles);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, v] : value.items()) {
    // A key met again overwrites the earlier value, while "planId" and "plan_id" stay two entries,
    // as the map holds the keys as written.
    if (v.is_string() && is_handle_key(normalized_key(key))) handles[key] = v.get<std::string>();
    collect_tool_result_handles(v, handles);
  }
}

std::optional<std::string> message_content_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    // Parts are joined with nothing between them: ["a", {"text": "b"}] gives "ab". Parts without
    // text are skipped, and an empty result counts as none.
    std::string joined;
    for (const auto& e : value)
      if (auto t = message_content_text(e)) joined += *t;
    if (joined.empty()) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    // "text" comes before "content", which is tried only when "text" yields none; an empty string
    // there is still an answer.
    if (const json* t = member(value, "text"))
      if (auto s = message_content_text(*t)) return s;
    if (const json* c = member(value, "content")) return message_content_text(*c);
  }
  return std::nullopt;
}

std::string canonical_value_text(const json& value) {
  std::string compact = base::to_json_text(value);
  if (auto c = base::canonical_json_text(compact)) return std::move(*c);
  return compact;
}

namespace {

// The second step of the tool-result redaction. The run log's redaction already reaches every
// depth, so it runs once, and only the removal of the runtime's ids walks the value.
json without_runtime_ids(json v) {
  if (v.is_array()) {
    for (auto& e : v) e = without_runtime_ids(std::move(e));
    return v;
  }
  if (v.is_object()) {
    json out = json::object();
    for (auto& [key, m] : v.items()) {
      // Drops the whole member, whatever its value holds. The object is rebuilt rather than erased
      // from, so nothing is removed from v while it is being iterated.
      if (is_runtime_id_key(base::ascii_lower(key))) continue;
      out[key] = without_runtime_ids(std::move(m));
    }
    return out;
  }
  return v;
}

}  // namespace

json redact_tool_result_value(const json& value) { return without_runtime_ids(runlog::redact_json_value(value)); }

}  // namespace linvo::app::agent::timeline
