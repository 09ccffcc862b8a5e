#include "sidecar/kestrum/runtime/serialization.hpp"

#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::runtime {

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
    for (const auto& block : m["content"]) {
      const bool image = block.is_object() && block.value("type", Json()) == "image_url" &&
                         block.contains("image_url") && block["image_url"].is_object();
      if (image) {
        const Json url = block["image_url"].value("url", Json(""));
        const std::string text = url.is_string() ? url.get<std::string>() : url.dump();
        if (text.rfind("data:", 0) == 0) continue;
      }
      kept.push_back(block);
    }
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

}  // namespace kestrum::runtime
