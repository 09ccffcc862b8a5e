#include "sidecar/kestrum/runtime/serialization.hpp"

#include <algorithm>
#include <cstring>

#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/graph/state.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"

namespace kestrum::runtime {

namespace {

bool data_url_image_block(const Json& block) {
  if (!(block.is_object() && block.value("type", Json()) == "image_url" && block.contains("image_url") &&
        block["image_url"].is_object()))
    return false;
  const Json url = block["image_url"].value("url", Json(""));
  const std::string text = url.is_string() ? url.get<std::string>() : url.dump();
  return text.rfind("data:", 0) == 0;
}

}  // namespace

Json serialize_lc_object(const Json& value) { return value; }

Json serialize_channel_values(const Json& channel_values) {
  if (!channel_values.is_object()) return serialize_lc_object(channel_values);
  Json out = Json::object();
  for (auto& [k, v] : channel_values.items())
    if (k.rfind("__pregel_", 0) != 0) out[k] = serialize_lc_object(v);
  return out;
}

Json strip_data_url_image_blocks(const Json& messages) {
  if (!messages.is_array()) return messages;
  Json out = Json::array();
  for (const auto& m : messages) {
    if (!m.is_object() || !graph::is_hidden_message(m) || !m.contains("content") ||
        !m["content"].is_array()) {
      out.push_back(m);
      continue;
    }
    Json copy = m;
    Json kept = Json::array();
    for (const auto& block : m["content"])
      if (!data_url_image_block(block)) kept.push_back(block);
    copy["content"] = kept;
    out.push_back(std::move(copy));
  }
  return out;
}

Json serialize_channel_values_for_api(const Json& channel_values) {
  Json out = serialize_channel_values(channel_values);
  if (out.is_object() && out.contains("messages") && out["messages"].is_array())
    out["messages"] = strip_data_url_image_blocks(out["messages"]);
  return out;
}

Json serialize_messages_tuple(const Json& item) {
  if (item.is_array() && item.size() == 2)
    return Json::array({serialize_lc_object(item[0]), item[1].is_object() ? item[1] : Json::object()});
  return serialize_lc_object(item);
}

Json serialize(const Json& chunk, const std::string& mode) {
  if (mode == "messages") return serialize_messages_tuple(chunk);
  if (mode == "values")
    return chunk.is_object() ? serialize_channel_values_for_api(chunk) : serialize_lc_object(chunk);
  return serialize_lc_object(chunk);
}

namespace {

// Whether serialize(state, "values") is the state itself: no internal channel to drop, no hidden
// message whose list content might hold an image payload to strip.
bool streams_as_itself(const Json& state) {
  if (!state.is_object()) return true;
  for (auto it = state.begin(); it != state.end(); ++it)
    if (it.key().rfind("__pregel_", 0) == 0) return false;
  auto messages = state.find("messages");
  if (messages == state.end() || !messages->is_array()) return true;
  for (const auto& m : *messages)
    if (graph::is_hidden_message(m) && m.contains("content") && m["content"].is_array()) return false;
  return true;
}

}  // namespace

std::shared_ptr<const std::string> ValuesText::text_of(const Json& chunk, std::uint64_t generation,
                                                      std::uint64_t previous,
                                                      const std::map<std::string, std::size_t>* changed) {
  if (generation != 0 && generation == generation_ && text_) return text_;
  const bool follows = generation != 0 && previous != 0 && previous == generation_ && changed && !pieces_.empty();
  generation_ = generation;
  if (generation != 0 && chunk.is_object() && streams_as_itself(chunk)) {
    last_ = Json();
    last_kept_ = false;
    return assembled(chunk, follows, changed);
  }
  // An unmarked state, or one the stream writes in a form of its own: compared whole.
  pieces_.clear();
  Json serialized;
  const Json* data = &chunk;
  if (!streams_as_itself(chunk)) {
    serialized = serialize(chunk, "values");
    data = &serialized;
  }
  if (text_ && last_kept_ && graph::same_json_text(*data, last_)) return text_;
  std::string text = stream_data_text(*data);
  // After a text assembled from pieces (no state kept to compare with), the bytes tell.
  const bool same_bytes = text_ && !last_kept_ && *text_ == text;
  if (!same_bytes) text_ = std::make_shared<const std::string>(std::move(text));
  last_ = data == &serialized ? std::move(serialized) : chunk;
  last_kept_ = true;
  return text_;
}

// The text stream_data_text writes for the state, from the pieces kept of the state written last
// where `follows` (the channels `changed` does not name are as they were, and the leading items it
// gives of the lists it names), the rest written anew and kept.
std::shared_ptr<const std::string> ValuesText::assembled(const Json& state, bool follows,
                                                         const std::map<std::string, std::size_t>* changed) {
  std::erase_if(pieces_, [&](const auto& p) { return !state.contains(p.first); });
  std::string out;
  // A state's text grows by a few items between frames: room for the last one's and a few more
  // spares the string's growth copies of a long conversation.
  if (text_) out.reserve(text_->size() + 4096);
  out += '{';
  for (auto it = state.begin(); it != state.end(); ++it) {
    graph::KeptValueText& piece = pieces_[it.key()];
    if (!follows) {
      piece = graph::KeptValueText{};
    } else if (auto c = changed->find(it.key()); c != changed->end()) {
      if (piece.listed && it.value().is_array()) piece.items.resize(std::min(piece.items.size(), c->second));
      else piece = graph::KeptValueText{};
    }
    if (it != state.begin()) out += ", ";
    out += stream_data_text(Json(it.key()));
    out += ": ";
    graph::append_kept_value_text(it.value(), piece, out, stream_data_text, ", ");
  }
  out += '}';
  if (text_ && *text_ == out) return text_;
  text_ = std::make_shared<const std::string>(std::move(out));
  return text_;
}

}  // namespace kestrum::runtime
