/*
 * Builds and reads messages as JSON dumps, and dumps interrupts and commands the same way.
 * make_message sets the shape; the readers take any JSON and answer with nullopt, false or an
 * empty list where a field is missing or of the wrong type, so callers need no checks first.
 */
#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::graph {

Json make_message(const std::string& type, const Json& content, const std::string& id,
                  const Json& additional_kwargs) {
  // An empty id is stored as null, which message_id reads back as nullopt, as it does an empty
  // string.
  Json m = {{"type", type},
            {"content", content},
            {"additional_kwargs", additional_kwargs.is_object() ? additional_kwargs : Json::object()},
            {"response_metadata", Json::object()},
            {"name", nullptr},
            {"id", id.empty() ? Json(nullptr) : Json(id)}};
  if (type == "ai") {
    m["tool_calls"] = Json::array();
    m["invalid_tool_calls"] = Json::array();
    m["usage_metadata"] = nullptr;
  }
  return m;
}

bool is_message(const Json& value) {
  return value.is_object() && value.contains("type") && value["type"].is_string() &&
         value.contains("content");
}

std::optional<std::string> message_id(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("id");
  if (it == message.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// Returns a reference into `state` or to one shared empty array, so `state` must outlive its use;
// a temporary would leave it dangling.
const Json& messages_in(const Json& state) {
  static const Json none = Json::array();
  if (!state.is_object()) return none;
  auto it = state.find("messages");
  return it != state.end() && it->is_array() ? *it : none;
}

bool is_hidden_message(const Json& message) {
  if (!message.is_object()) return false;
  auto it = message.find("additional_kwargs");
  if (it == message.end() || !it->is_object()) return false;
  auto h = it->find("hide_from_ui");
  // The type test comes first because get<bool>() throws on a non-boolean such as "true" or 1.
  return h != it->end() && h->is_boolean() && h->get<bool>();
}

Json Interrupt::dump() const { return Json{{"value", value}, {"id", id ? Json(*id) : Json(nullptr)}}; }

Json Command::dump() const {
  Json out = Json::object();
  out["resume"] = resume;
  out["update"] = update;
  out["goto"] = goto_node ? Json(*goto_node) : Json(nullptr);
  return out;
}

}  // namespace kestrum::graph
