/*
 * Turns a subagent's outcome and its captured messages into the JSON and text that others consume.
 * Finished tasks take two routes: one builds checked metadata fields, the other a sentence for the
 * reader, and both draw on the same stop reason names. While a task runs, streamed histories are
 * reduced to a list of distinct steps, with the caller keeping the list, the seen ids and the
 * cursor between calls. Stream chunks become run events, whose step content is built by the same
 * code that cuts long text and tool arguments. Nothing here holds mutable shared state, so callers
 * must do their own locking around the capture arguments.
 */
#include "sidecar/kestrum/subagents/result_contract.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/agents/middlewares/durable_context.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"
#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::subagents {

using linvo::base::Error;
using linvo::base::Result;
using linvo::base::utf8_count;
using linvo::base::utf8_first_chars;
using linvo::base::utf8_offset_of_char;

namespace {

// The accepted vocabulary, also quoted in this order by the error text. "polling_timed_out" has no
// counterpart in SubagentStatus, and no run event below produces it.
const std::vector<std::string>& statuses() {
  static const std::vector<std::string> v = {"completed", "failed", "cancelled", "timed_out", "polling_timed_out"};
  return v;
}
// A name added here also needs a case in stop_reason_label; without one it passes validation but
// the result message shows no cap.
const std::vector<std::string>& stop_reasons() {
  static const std::vector<std::string> v = {"token_capped", "turn_capped", "loop_capped"};
  return v;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string trimmed(const std::string& s) { return std::string(linvo::base::unicode_trim(s)); }
bool blank(const std::string& s) { return trimmed(s).empty(); }

// Reading a non-string JSON value as a string would throw, so a null, missing or mistyped field
// becomes empty text instead.
std::string text_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The unsigned test comes first so that values above the signed 64-bit maximum are accepted
// without being converted to long long, where they could turn negative.
bool is_nonnegative_int(const Json& v) {
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<long long>() >= 0;  // a JSON boolean is no number here
}

}  // namespace

bool is_contract_status(const std::string& s) {
  return std::find(statuses().begin(), statuses().end(), s) != statuses().end();
}
bool is_stop_reason(const std::string& s) {
  return std::find(stop_reasons().begin(), stop_reasons().end(), s) != stop_reasons().end();
}
std::string stop_reason_label(const std::string& r) {
  if (r == "token_capped") return "token budget";
  if (r == "turn_capped") return "turn budget";
  if (r == "loop_capped") return "repeated tool-call loop";
  return "";
}

// Keeps the start and end of a long text, with lengths counted in characters after trimming. With
// cap 100 the head gets 66, the marker 5 and the tail 29, exactly 100 together. The marker is
// ASCII, so its byte size equals its character count.
std::string bounded_contract_text(const std::string& text, std::size_t cap) {
  static const std::string marker = "\n...\n";
  const std::string t = trimmed(text);
  const std::size_t n = utf8_count(t);
  if (n <= cap) return t;
  const std::size_t head = cap * 2 / 3;
  // A cap too small for head, marker and at least one tail character gives a plain prefix; cap 15
  // has head 10 and leaves 0. This also keeps the unsigned subtraction below from wrapping around.
  if (cap <= marker.size() || cap <= head + marker.size()) return std::string(utf8_first_chars(t, cap));
  const std::size_t tail = cap - head - marker.size();
  return std::string(utf8_first_chars(t, head)) + marker + t.substr(utf8_offset_of_char(t, n - tail));
}

// All or nothing: one missing, negative or non-integer count rejects the whole record. Other keys
// are dropped, and the total is not compared with the sum of the other two.
std::optional<Json> normalize_token_usage(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* k : {"input_tokens", "output_tokens", "total_tokens"}) {
    auto it = value.find(k);
    if (it == value.end() || !is_nonnegative_int(*it)) return std::nullopt;
    out[k] = *it;
  }
  return out;
}

// Unknown names fail before anything is built. A result is used only for "completed" and an error
// only for the other statuses; blank or unusable optional values leave their key out rather than
// storing an empty one.
Result<Json> make_subagent_additional_kwargs(const ContractFields& f) {
  if (!is_contract_status(f.status))
    return Error("ValueError:Invalid subagent status '" + f.status + "'; expected one of: " + joined(statuses()));
  if (f.stop_reason && !is_stop_reason(*f.stop_reason))
    return Error("ValueError:Invalid subagent stop reason '" + *f.stop_reason + "'; expected one of: " +
                 joined(stop_reasons()));
  Json out = Json::object();
  out["subagent_status"] = f.status;
  if (f.status == "completed") {
    if (f.result && !blank(*f.result)) {
      out["subagent_result_brief"] = bounded_contract_text(*f.result);
      // The hash covers the full, untrimmed result, so it differs from a hash of the brief
      // whenever trimming or shortening changed the text.
      out["subagent_result_sha256"] = linvo::base::sha256_hex(*f.result);
    }
  } else if (f.error && !blank(*f.error)) {
    out["subagent_error"] = bounded_contract_text(*f.error);
  }
  if (f.stop_reason) out["subagent_stop_reason"] = *f.stop_reason;
  if (f.model_name && !blank(*f.model_name)) out["subagent_model_name"] = trimmed(*f.model_name);
  if (auto u = normalize_token_usage(f.token_usage)) out["subagent_token_usage"] = *u;
  return out;
}

// Returns the message together with the effective error, which is absent only for "completed". A
// status that matches no branch is reported as failed, and the cap label appears only in the
// completed and failed texts.
ResultMessage format_subagent_result_message(const std::string& status, const std::optional<std::string>& result,
                                             const Json& error, const std::optional<std::string>& stop_reason) {
  const std::string detail = trimmed(text_or_empty(error));
  const std::string capped = stop_reason ? stop_reason_label(*stop_reason) : std::string();
  // Each branch compares the detail with its own default so that the same sentence is not
  // repeated, as in "Task failed. Error: Task failed."
  auto or_default = [&](const std::string& dflt) { return detail.empty() ? dflt : detail; };
  if (status == "completed") {
    const std::string r = result.value_or("");
    if (!capped.empty()) return {"Task Succeeded (capped: " + capped + "). Result: " + r, std::nullopt};
    return {"Task Succeeded. Result: " + r, std::nullopt};
  }
  if (status == "cancelled") {
    const std::string d = or_default("Task cancelled by user.");
    return {d == "Task cancelled by user." ? d : "Task cancelled by user. Error: " + d, d};
  }
  if (status == "timed_out") {
    const std::string d = or_default("Task timed out.");
    return {d == "Task timed out." ? d : "Task timed out. Error: " + d, d};
  }
  if (status == "polling_timed_out") {
    const std::string d = or_default("Task polling timed out.");
    return {d, d};
  }
  const std::string d = or_default("Task failed.");
  if (!capped.empty())
    return {d == "Task failed." ? "Task failed (capped: " + capped + ")." : "Task failed (capped: " + capped + "). Error: " + d,
            d};
  return {d == "Task failed." ? d : "Task failed. Error: " + d, d};
}

std::optional<Json> read_subagent_result_metadata(const Json& metadata) {
  // One reader serves the ledger and every other consumer.
  return agents::middlewares::read_subagent_result_metadata(metadata);
}

// Returns true only when the message was appended. With an id, the first version wins and a later
// one with changed content is ignored; without an id, the whole message is compared with every
// captured one.
bool capture_step_message(const Json& message, Json& captured, std::set<std::string>& seen) {
  if (!message.is_object()) return false;
  const std::string type = text_or_empty(message.value("type", Json()));
  if (type != "ai" && type != "tool") return false;
  if (!captured.is_array()) captured = Json::array();
  if (auto id = graph::message_id(message)) {
    if (!seen.insert(*id).second) return false;
  } else if (std::find(captured.begin(), captured.end(), message) != captured.end()) {
    return false;
  }
  captured.push_back(message);
  return true;
}

// Returns the cursor to pass next time, the length of the history just seen. With cursor 3 and
// five messages, indexes 3 and 4 are tried and 5 comes back.
std::size_t capture_new_step_messages(const Json& messages, Json& captured, std::set<std::string>& seen,
                                      std::size_t cursor) {
  if (!messages.is_array()) return cursor;
  const std::size_t n = messages.size();
  // The history got shorter, so nothing is captured and the cursor moves back. Going from 5 to 3,
  // a later history of 4 messages is read from index 3; without the reset it would be skipped as
  // shorter again.
  if (n < cursor) return n;
  if (n > cursor) {
    for (std::size_t i = cursor; i < n; ++i) capture_step_message(messages[i], captured, seen);
    return n;
  }
  // At equal length the last message may have been replaced in place, so it is tried again; the
  // duplicate check drops it if unchanged.
  if (n > 0) capture_step_message(messages[n - 1], captured, seen);
  return std::max(cursor, n);
}

// Counts characters, not bytes, and a negative max means no limit. The flag tells whether text was
// cut.
std::pair<std::string, bool> truncate_step_text(const std::string& text, long long max) {
  if (max < 0 || utf8_count(text) <= static_cast<std::size_t>(max)) return {text, false};
  return {std::string(utf8_first_chars(text, static_cast<std::size_t>(max))), true};
}

// Any type other than "tool" is labelled "ai", and a non-object message is treated as an empty one
// because value() throws on other JSON kinds.
Json build_subagent_step(const Json& message, const std::string& task_id, long long index, long long max) {
  const Json m = message.is_object() ? message : Json::object();
  const bool tool = text_or_empty(m.value("type", Json())) == "tool";
  auto [text, cut] = truncate_step_text(agents::middlewares::content_text(m.value("content", Json())), max);
  Json step = {{"task_id", task_id}, {"message_index", index}, {"kind", tool ? "tool" : "ai"}, {"text", text},
               {"truncated", cut}};
  if (tool) {
    step["tool_name"] = text_or_empty(m.value("name", Json()));
    return step;
  }
  Json calls = Json::array();
  const Json tc = m.value("tool_calls", Json::array());
  if (tc.is_array())
    for (const auto& c : tc) {
      if (!c.is_object()) continue;
      Json entry = {{"name", c.value("name", Json())}, {"args", c.value("args", Json::object())}};
      const Json& args = entry["args"];
      // Arguments are measured in serialised form but stay structured when they fit. Beyond max
      // they become a cut string that may no longer parse as JSON, which args_truncated signals.
      const std::string serialised = args.is_string() ? args.get<std::string>() : linvo::base::dump_replacing_invalid(args);
      if (max >= 0 && utf8_count(serialised) > static_cast<std::size_t>(max)) {
        entry["args"] = std::string(utf8_first_chars(serialised, static_cast<std::size_t>(max)));
        entry["args_truncated"] = true;
      }
      calls.push_back(std::move(entry));
    }
  step["tool_calls"] = calls;
  return step;
}

// Chunks without a known "task_" type yield no event. The task id is passed through as received,
// even when it is null.
std::optional<Json> subagent_run_event(const Json& chunk) {
  if (!chunk.is_object()) return std::nullopt;
  const Json type_v = chunk.value("type", Json());
  if (!type_v.is_string()) return std::nullopt;
  const std::string type = type_v.get<std::string>();
  if (type.rfind("task_", 0) != 0) return std::nullopt;
  const Json task_id = chunk.value("task_id", Json());
  auto event = [&](const char* event_type, Json content, Json metadata) {
    return Json{{"event_type", event_type}, {"category", "subagent"}, {"content", std::move(content)},
                {"metadata", std::move(metadata)}};
  };
  if (type == "task_started")
    return event("subagent.start", Json{{"task_id", task_id}, {"description", chunk.value("description", Json())}},
                 Json{{"task_id", task_id}});
  if (type == "task_running") {
    const Json index = chunk.value("message_index", Json());
    const Json msg = chunk.value("message", Json::object());
    Json content = build_subagent_step(msg.is_object() ? msg : Json::object(), text_or_empty(task_id),
                                       index.is_number_integer() ? index.get<long long>() : 0);
    // The step builder needs a string and an integer, so it got fallbacks; the raw values are put
    // back here. A missing index thus ends up as null, not 0.
    content["task_id"] = task_id;
    content["message_index"] = index;
    return event("subagent.step", std::move(content), Json{{"task_id", task_id}, {"message_index", index}});
  }
  std::string status;
  if (type == "task_completed") status = "completed";
  else if (type == "task_failed") status = "failed";
  else if (type == "task_cancelled") status = "cancelled";
  else if (type == "task_timed_out") status = "timed_out";
  else return std::nullopt;
  Json content = {{"task_id", task_id}, {"status", status}};
  const Json model = chunk.value("model_name", Json());
  if (model.is_string() && !blank(model.get<std::string>())) content["model_name"] = trimmed(model.get<std::string>());
  if (auto u = normalize_token_usage(chunk.value("usage", Json()))) content["usage"] = *u;
  // Null entries are skipped and non-string ones serialised before cutting. The "_truncated" key
  // exists only when text was cut, unlike a step's "truncated", which is always present.
  for (const char* key : {"result", "error"}) {
    auto it = chunk.find(key);
    if (it == chunk.end() || it->is_null()) continue;
    const std::string text = it->is_string() ? it->get<std::string>() : linvo::base::dump_replacing_invalid(*it);
    auto [cut_text, cut] = truncate_step_text(text, STEP_TEXT_MAX);
    content[key] = cut_text;
    if (cut) content[std::string(key) + "_truncated"] = true;
  }
  return event("subagent.end", std::move(content), Json{{"task_id", task_id}});
}

}  // namespace kestrum::subagents
