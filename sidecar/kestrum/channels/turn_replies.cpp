/*
 * Works out the settings a chat run starts with and reads back what the run produced, all as JSON.
 * resolve_run_settings builds the assistant, config and context from the message's metadata and up
 * to three session layers. The functions that take a state walk its message list backwards from
 * the newest message and stop where the current turn began, so text and files of earlier turns
 * stay out. StreamText::fold serves the time while the run is still streaming, and StreamText
 * alone carries data from one call to the next. Values of an unexpected JSON kind are mostly
 * skipped, so an odd message rarely stops the scan.
 */
#include "sidecar/kestrum/channels/turn_replies.hpp"

#include "base/unicode.hpp"

namespace kestrum::channels {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;

namespace {

// The result refers into the caller's state, or to one shared empty list when there are no
// messages, so the state must outlive it.
const json& messages_of(const json& state) {
  static const json empty = json::array();
  if (state.is_array()) return state;
  if (state.is_object()) {
    const auto it = state.find("messages");
    if (it != state.end() && it->is_array()) return *it;
  }
  return empty;
}

// Puts both message styles on one vocabulary: "type" wins when it is a string, else "role" is
// mapped, so {"role": "assistant"} reads as "ai". Other roles pass unchanged.
std::string type_of(const json& m) {
  const auto t = m.find("type");
  if (t != m.end() && t->is_string()) return t->get<std::string>();
  const auto r = m.find("role");
  if (r != m.end() && r->is_string()) {
    const auto role = r->get<std::string>();
    if (role == "user") return "human";
    if (role == "assistant") return "ai";
    return role;
  }
  return "";
}

bool hidden(const json& m) {
  const auto k = m.find("additional_kwargs");
  return k != m.end() && k->is_object() && k->value("hide_from_ui", false) == true;
}

// Null stands for a missing key as well as for a value that is not an object, and merge_one_level
// accepts it, so callers can chain the two without a check.
const json* layer(const json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(key);
  return it != map.end() && it->is_object() ? &*it : nullptr;
}

// Blank text counts as not set, which lets the search for an assistant id fall through to the next
// source. Text that is kept is returned untrimmed.
std::optional<std::string> blank_or_text(const json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  const auto it = map.find(key);
  if (it == map.end() || !it->is_string()) return std::nullopt;
  const auto t = it->get<std::string>();
  if (linvo::base::unicode_blank(t)) return std::nullopt;
  return t;
}

// Replaces whole values and does not descend: {"a": {"x": 1}} merged with {"a": {"y": 2}} gives
// {"a": {"y": 2}}.
void merge_one_level(json& into, const json* from) {
  if (from == nullptr) return;
  for (const auto& [k, v] : from->items()) into[k] = v;
}

std::string last_component(const std::string& path) {
  const auto at = path.find_last_of('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Accepts streams that resend the whole text as well as streams that send pieces. With "Hel" in
// the buffer, "Hello" replaces it while "lo" is appended; both end as "Hello". A chunk equal to
// the buffer is not longer, so it is appended as a delta.
void merge_chunk(std::string& buffer, const std::string& chunk) {
  if (chunk.empty()) return;
  if (buffer.empty()) {
    buffer = chunk;
  } else if (chunk.size() > buffer.size() && chunk.compare(0, buffer.size(), buffer) == 0) {
    buffer = chunk;  // a cumulative snapshot
  } else {
    buffer += chunk;  // a delta
  }
}

std::string first_id(const json& m) {
  if (!m.is_object()) return "";
  for (const char* k : {"id", "message_id"}) {
    const auto it = m.find(k);
    if (it != m.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "";
}

}  // namespace

// List items are joined without a separator, and in an object "text" goes before "content". The
// search stays at this level: an item whose "content" is itself a list adds nothing.
std::string message_content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const auto& item : content) {
      if (item.is_string()) out += item.get<std::string>();
      else if (item.is_object()) {
        if (item.contains("text") && item["text"].is_string()) out += item["text"].get<std::string>();
        else if (item.contains("content") && item["content"].is_string()) out += item["content"].get<std::string>();
      }
    }
    return out;
  }
  if (content.is_object()) {
    if (content.contains("text") && content["text"].is_string()) return content["text"].get<std::string>();
    if (content.contains("content") && content["content"].is_string()) return content["content"].get<std::string>();
  }
  return "";
}

Result<RunSettings> resolve_run_settings(const InboundMessage& message, const std::string& thread_id,
                                         const SessionLayers& sessions, const std::optional<std::string>& storage_user,
                                         const ChannelRunPolicy* policy) {
  const json* channel_layer = nullptr;
  if (auto it = sessions.channel_sessions.find(message.channel_name); it != sessions.channel_sessions.end() &&
                                                                       it->second.is_object())
    channel_layer = &it->second;
  // User settings live under "users" inside the channel's layer, so without a channel layer there
  // can be no user layer.
  const json* user_layer = nullptr;
  if (channel_layer != nullptr)
    if (const json* users = layer(*channel_layer, "users"))
      if (auto u = users->find(message.user_id); u != users->end() && u->is_object()) user_layer = &*u;

  RunSettings s;
  std::optional<std::string> assistant = blank_or_text(message.metadata, "assistant_id");
  if (!assistant) assistant = blank_or_text(message.metadata, "agent_name");
  // The first hit wins here, so the layers run from most to least specific. The config and context
  // loops below run the other way because there the last write wins.
  for (const json* l : {user_layer, channel_layer, &sessions.default_session})
    if (!assistant && l != nullptr) assistant = blank_or_text(*l, "assistant_id");
  s.assistant_id = assistant.value_or(kDefaultAssistantId);

  s.config = json{{"recursion_limit", 100}};
  for (const json* l : {&sessions.default_session, channel_layer, user_layer})
    if (l != nullptr) merge_one_level(s.config, layer(*l, "config"));
  // Works on a copy that falls back to an empty object, since a layer may have replaced
  // "configurable" with something else. The thread id and namespace are written after the merge,
  // so no session layer can point the run at another thread.
  json configurable = s.config.contains("configurable") && s.config["configurable"].is_object()
                          ? s.config["configurable"]
                          : json::object();
  configurable["checkpoint_ns"] = "";
  configurable["thread_id"] = thread_id;
  s.config["configurable"] = configurable;

  s.context = json{{"thinking_enabled", true}, {"is_plan_mode", false}, {"subagent_enabled", false}};
  for (const json* l : {&sessions.default_session, channel_layer, user_layer})
    if (l != nullptr) merge_one_level(s.context, layer(*l, "context"));
  // These keys also come after the merge, so the message's own thread and channel override
  // whatever a layer put there.
  s.context["thread_id"] = thread_id;
  s.context["channel_name"] = message.channel_name;
  if (storage_user) s.context["user_id"] = *storage_user;
  if (!message.user_id.empty()) s.context["channel_user_id"] = message.user_id;

  // A custom agent still runs under the default assistant; its name travels in the context
  // instead. " My_Agent " becomes "my-agent", while "a.b" is refused because of the dot.
  if (s.assistant_id != kDefaultAssistantId) {
    std::string name(linvo::base::ascii_trim(s.assistant_id));
    name = linvo::base::ascii_lower(name);
    for (char& c : name)
      if (c == '_') c = '-';
    if (name.empty())
      return Error("INVALID_CHANNEL_SESSION_CONFIG",
                   "Channel session assistant_id is empty. Use 'lead_agent' or a valid custom agent name.");
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
        return Error("INVALID_CHANNEL_SESSION_CONFIG",
                     "Invalid channel session assistant_id '" + s.assistant_id +
                         "'. Use 'lead_agent' or a custom agent name containing only letters, digits, and hyphens.");
    // An "agent_name" that a session layer has put in the context is kept and wins over the one
    // derived here.
    if (!s.context.contains("agent_name")) s.context["agent_name"] = name;
    s.assistant_id = kDefaultAssistantId;
  }

  // A positive integer under the channel's own key in the metadata is taken as it is, even if it
  // lowers the limit. Otherwise the policy's default only raises: with a default of 250, a
  // configured 100 becomes 250 and a configured 400 stays.
  if (policy != nullptr && policy->default_recursion_limit) {
    long long limit = 0;
    if (const json* own = layer(message.metadata, message.channel_name.c_str()))
      if (auto it = own->find("recursion_limit"); it != own->end() && it->is_number_integer() && it->get<long long>() > 0)
        limit = it->get<long long>();
    if (limit > 0) {
      s.config["recursion_limit"] = limit;
    } else {
      const long long current =
          s.config["recursion_limit"].is_number_integer() ? s.config["recursion_limit"].get<long long>() : 100;
      s.config["recursion_limit"] = std::max(current, *policy->default_recursion_limit);
    }
  }
  return s;
}

// Returns the newest non-empty text of the turn. An agent message that holds only tool calls
// yields no text, so the scan moves on to the one before it.
std::string reply_text_of_state(const json& state) {
  const json& messages = messages_of(state);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const json& m = *it;
    if (!m.is_object()) continue;
    const std::string type = type_of(m);
    if (type == "human") {
      // A hidden human message does not open a new turn, so the scan looks past it; a visible one
      // ends the search.
      if (hidden(m)) continue;
      break;
    }
    const json content = m.value("content", json(""));
    // The clarification question sits in a tool result, so it is accepted as the reply although
    // other tool output is passed over.
    if (type == "tool" && m.value("name", "") == "ask_clarification") {
      const auto text = message_content_text(content);
      if (!text.empty()) return text;
    }
    if (type == "ai") {
      std::string text;
      if (content.is_string()) {
        text = content.get<std::string>();
      } else if (content.is_array()) {
        // Stricter than message_content_text: an object block counts only when its type is "text",
        // which keeps other kinds of block out of the reply.
        for (const auto& block : content) {
          if (block.is_string()) text += block.get<std::string>();
          else if (block.is_object() && block.value("type", "") == "text" && block.contains("text") &&
                   block["text"].is_string())
            text += block["text"].get<std::string>();
        }
      }
      if (!text.empty()) return text;
    }
  }
  return "";
}

bool ends_with_clarification(const json& state) {
  const json& messages = messages_of(state);
  // Index of the first message after the latest human one, or 0 when there is none. For human, ai,
  // tool it becomes 1. Hidden human messages count here too.
  std::size_t start = 0;
  for (std::size_t i = messages.size(); i > 0; --i)
    if (messages[i - 1].is_object() && type_of(messages[i - 1]) == "human") {
      start = i;
      break;
    }
  for (std::size_t i = messages.size(); i > start; --i) {
    const json& m = messages[i - 1];
    if (!m.is_object()) continue;
    const std::string type = type_of(m);
    // The newest tool message decides, unless an agent message with content or tool calls follows
    // it, which means the agent went on after asking. Empty agent messages are passed over.
    if (type == "tool") return m.value("name", "") == "ask_clarification";
    if (type == "ai") {
      const json content = m.value("content", json(""));
      const bool has_content = !(content.is_null() || (content.is_string() && content.get<std::string>().empty()) ||
                                 (content.is_array() && content.empty()));
      const bool has_calls = m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty();
      if (has_content || has_calls) return false;
    }
  }
  return false;
}

// Gathers paths from the arguments of the calls, not from tool results. Duplicates are kept, and
// nothing here checks that a file exists.
std::vector<std::string> presented_files(const json& state) {
  const json& messages = messages_of(state);
  std::vector<std::vector<std::string>> per_message;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const json& m = *it;
    if (!m.is_object()) continue;
    const std::string type = type_of(m);
    if (type == "human" && !hidden(m)) break;
    if (type != "ai" || !m.contains("tool_calls") || !m["tool_calls"].is_array()) continue;
    // One list per message keeps the order inside a message intact; only the order of the messages
    // has to be turned round at the end.
    std::vector<std::string> paths;
    for (const auto& call : m["tool_calls"]) {
      if (!call.is_object() || call.value("name", "") != "present_files") continue;
      const auto args = call.value("args", json::object());
      if (!args.is_object() || !args.contains("filepaths") || !args["filepaths"].is_array()) continue;
      for (const auto& p : args["filepaths"])
        if (p.is_string()) paths.push_back(p.get<std::string>());
    }
    per_message.push_back(std::move(paths));
  }
  // In the order the agent presented them.
  std::vector<std::string> out;
  for (auto it = per_message.rbegin(); it != per_message.rend(); ++it) out.insert(out.end(), it->begin(), it->end());
  return out;
}

std::string presented_files_line(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  if (paths.size() == 1) return "Created File: 📎 " + last_component(paths[0]);
  std::string line = "Created Files: 📎 ";
  for (std::size_t i = 0; i < paths.size(); ++i) line += (i ? "、" : "") + last_component(paths[i]);
  return line;
}

// Returns the whole text gathered so far for the message, not just the new piece, so a caller can
// replace what it shows.
std::optional<std::string> StreamText::fold(const json& data) {
  json payload = data;
  json metadata = json::object();
  // A pair is read as payload and metadata; data of another shape is the payload itself.
  if (data.is_array() && data.size() == 2) {
    payload = data[0];
    metadata = data[1];
  }
  std::string text;
  std::string id;
  if (payload.is_string()) {
    text = payload.get<std::string>();
  } else if (payload.is_object()) {
    const std::string type = payload.value("type", "");
    // Matches anywhere and in any case, so "ToolMessage" is dropped as well as "tool". Leaving
    // here also keeps the current id untouched.
    if (linvo::base::ascii_lower(type).find("tool") != std::string::npos) return std::nullopt;
    text = message_content_text(payload.value("content", json()));
    const json kwargs = payload.value("kwargs", json::object());
    if (text.empty() && kwargs.is_object()) text = message_content_text(kwargs.value("content", json()));
    if (text.empty()) return std::nullopt;
    // The payload's own id goes first, then the metadata's, then the one in "kwargs".
    id = first_id(payload);
    if (id.empty()) id = first_id(metadata);
    if (id.empty()) id = first_id(kwargs);
  } else {
    return std::nullopt;
  }
  // A chunk without an id continues the message seen last. Before any id has been seen, such
  // chunks gather under the empty key.
  if (id.empty()) id = current_id_;
  current_id_ = id;
  auto& buffer = buffers_[id];
  merge_chunk(buffer, text);
  if (buffer.empty()) return std::nullopt;
  return buffer;
}

}  // namespace kestrum::channels
