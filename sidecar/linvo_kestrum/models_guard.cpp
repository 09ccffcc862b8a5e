/*
 * Takes assistant messages that carry nothing out of a request payload and logs what went.
 * guard_request_payload drives the work: scrub_empty_assistant_messages splits the list by the
 * verdict of assistant_payload_is_empty, whose helpers judge content parts and the other fields by
 * separate rules. The log line gets the shapes from shape_of, not the values.
 */
#include "sidecar/linvo_kestrum/models_guard.hpp"

#include "base/utf8.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/linvo_kestrum/execution_authority.hpp"

namespace linvo_kestrum {

namespace {

bool empty_item(const Json& item) {
  if (item.is_null()) return true;
  if (item.is_string()) return item.get<std::string>().empty();
  if (item.is_object()) {
    // A part without a type is judged as text. One of another type, such as an image, counts as
    // content whatever its fields hold.
    const Json type = item.contains("type") ? item["type"] : Json("text");
    if (type != "text") return false;
    const Json text = item.value("text", Json());
    return text.is_null() || (text.is_string() && text.get<std::string>().empty());
  }
  return false;
}

bool empty_content(const Json& content) {
  if (content.is_null()) return true;
  if (content.is_string()) return content.get<std::string>().empty();
  // An empty list is empty, and so is [null, {"type": "text", "text": ""}]; one filled part keeps
  // the message.
  if (content.is_array()) {
    for (const auto& item : content)
      if (!empty_item(item)) return false;
    return true;
  }
  return false;
}

// Stricter than it looks: false and 0 count as filled, so such a field keeps its message.
bool empty_field(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get<std::string>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Type and size only: the content "" becomes "str<0>" and the role "assistant" becomes "str<9>".
std::string shape_of(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_string()) return "str<" + std::to_string(linvo::base::utf8_count(v.get<std::string>())) + ">";
  if (v.is_object()) return "object<" + std::to_string(v.size()) + ">";
  if (v.is_array()) return "list<" + std::to_string(v.size()) + ">";
  if (v.is_boolean()) return "bool";
  if (v.is_number_integer()) return "int";
  if (v.is_number_float()) return "float";
  return "unknown";
}

}  // namespace

bool assistant_payload_is_empty(const Json& m) {
  if (!m.is_object() || m.value("role", Json()) != "assistant") return false;
  if (!empty_content(m.contains("content") ? m["content"] : Json())) return false;
  for (const char* k : {"tool_calls", "function_call", "refusal", "audio"})
    if (m.contains(k) && !empty_field(m[k])) return false;
  return true;
}

ScrubResult scrub_empty_assistant_messages(const Json& messages) {
  ScrubResult r;
  if (!messages.is_array()) return r;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (!assistant_payload_is_empty(m)) {
      r.kept.push_back(m);
      continue;
    }
    Json shape = Json::object();  // keys in sorted order
    for (auto& [k, v] : m.items()) shape[k] = shape_of(v);
    // The index is the place in the incoming list: in user, empty assistant, user, the dropped
    // message has index 1.
    r.dropped.push_back(Json{{"index", i}, {"shape", shape}});
  }
  return r;
}

std::string payload_thread_id(const Json& cfg) {
  auto from = [&](const char* container) -> std::string {
    if (!cfg.is_object() || !cfg.contains(container) || !cfg[container].is_object()) return {};
    const Json& t = cfg[container].value("thread_id", Json());
    if (t.is_null()) return {};
    // An id that is not a string is kept as its JSON text, so 42 gives "42".
    return t.is_string() ? t.get<std::string>() : t.dump();
  };
  std::string id = from("configurable");
  if (id.empty()) id = from("metadata");
  return id.empty() ? "unknown" : id;
}

Json guard_request_payload(Json payload, const Json& run_config) {
  if (!payload.is_object() || !payload.contains("messages") || !payload["messages"].is_array()) return payload;
  ScrubResult r = scrub_empty_assistant_messages(payload["messages"]);
  if (r.dropped.empty()) return payload;
  // Counted before the move below, after which the size of r.kept no longer tells anything.
  const std::size_t kept = r.kept.size(), dropped = r.dropped.size();
  payload["messages"] = std::move(r.kept);
  kestrum::config::config_log(30, "linvo_models_guard dropped empty assistant payloads: thread=" +
                                      payload_thread_id(run_config) + " dropped=" + std::to_string(dropped) +
                                      " kept=" + std::to_string(kept) + " details=" + python_json(r.dropped));
  return payload;
}

}  // namespace linvo_kestrum
