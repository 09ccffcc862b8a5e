#pragma once
// Messages, interrupts and commands of our agent-graph runtime, in the dictionary ("dump") form
// that state channels, stream chunks and stored checkpoints carry:
//   {"type": "human"|"ai"|"tool"|"system", "content", "id", "name", "additional_kwargs",
//    "response_metadata", and for "ai" "tool_calls", "invalid_tool_calls", "usage_metadata",
//    for "tool" "tool_call_id"}.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrum::graph {

using Json = nlohmann::json;

// A message in dump form with every field present (empty where not given).
Json make_message(const std::string& type, const Json& content, const std::string& id = "",
                  const Json& additional_kwargs = Json::object());

// True for a mapping that carries a message "type" (human, ai, tool, system, or a chunk type).
bool is_message(const Json& value);
// The message's non-empty text id, if any.
std::optional<std::string> message_id(const Json& message);
// The state's "messages" list where it stands: an empty list when the state is no mapping or
// holds no list there.
const Json& messages_in(const Json& state);
// True when additional_kwargs.hide_from_ui is exactly true.
bool is_hidden_message(const Json& message);

// A pause of the graph that waits for a human decision.
struct Interrupt {
  Json value;
  std::optional<std::string> id;
  Json dump() const;  // {"value", "id" or null}
};

// A resume or state update handed to the graph instead of an input mapping.
struct Command {
  Json resume;                   // null when absent
  Json update;                   // null when absent
  std::optional<std::string> goto_node;
  Json dump() const;
};

}  // namespace kestrum::graph
