#include "sidecar/kestrum/graph/state.hpp"

#include <algorithm>
#include <set>

#include "base/random.hpp"
#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::graph {

using linvo::base::Error;
using linvo::base::Result;

Json remove_message(const std::string& id) {
  return Json{{"type", "remove"}, {"id", id}, {"content", ""}};
}

namespace {

bool is_removal(const Json& m) { return m.is_object() && m.value("type", "") == "remove"; }

}  // namespace

Result<Json> add_messages(const Json& current, const Json& written) {
  Json out = current.is_array() ? current : Json::array();
  if (written.is_null()) return out;
  Json incoming = written.is_array() ? written : Json::array({written});
  std::size_t start = 0;
  if (!incoming.empty() && is_removal(incoming[0]) && message_id(incoming[0]) == REMOVE_ALL_MESSAGES) {
    out = Json::array();
    start = 1;
  }
  for (std::size_t i = start; i < incoming.size(); ++i) {
    Json m = incoming[i];
    if (!m.is_object()) return Error("INVALID_UPDATE", "a message update holds a value that is no message");
    if (is_removal(m)) {
      const auto id = message_id(m);
      if (id && *id == REMOVE_ALL_MESSAGES) {
        out = Json::array();
        continue;
      }
      auto it = std::find_if(out.begin(), out.end(), [&](const Json& x) { return message_id(x) == id; });
      if (!id || it == out.end())
        return Error("INVALID_UPDATE", "Attempting to delete a message with an ID that doesn't exist ('" +
                                           id.value_or("") + "')");
      out.erase(it);
      continue;
    }
    if (!message_id(m)) m["id"] = linvo::base::random_hex(16);
    const auto id = message_id(m);
    auto it = std::find_if(out.begin(), out.end(), [&](const Json& x) { return message_id(x) == id; });
    if (it != out.end()) *it = std::move(m);
    else out.push_back(std::move(m));
  }
  return out;
}

bool StateSchema::has(const std::string& channel) const {
  return std::find(channels.begin(), channels.end(), channel) != channels.end();
}

Writes writes_of(const StateSchema& schema, const Json& update) {
  Writes w;
  if (!update.is_object()) return w;
  for (const auto& c : schema.channels)
    if (auto it = update.find(c); it != update.end()) w.emplace_back(c, *it);
  return w;
}

// The new channel values are gathered beside the state and moved into it once every write has
// been taken, so a failed step leaves the state as it was without a copy of the whole state.
Result<void> apply_writes(const StateSchema& schema, Json& state, const Writes& writes) {
  static const Json never_written;
  std::vector<std::pair<std::string, Json>> staged;  // channel -> its new value, in first-write order
  std::set<std::string> plain_written;
  for (const auto& write : writes) {
    // Named, not a structured binding: a lambda may capture only a variable (clang 14 refuses
    // a binding, as C++17 did).
    const std::string& channel = write.first;
    const Json& value = write.second;
    auto at = std::find_if(staged.begin(), staged.end(), [&](const auto& s) { return s.first == channel; });
    auto r = schema.reducers.find(channel);
    if (r == schema.reducers.end()) {
      if (!plain_written.insert(channel).second)
        return Error("INVALID_UPDATE", "At key '" + channel +
                                           "': Can receive only one value per step. Use an Annotated key to handle multiple values.");
      staged.emplace_back(channel, value);  // a plain channel's first and only write
      continue;
    }
    const Json* current = &never_written;
    if (at != staged.end()) {
      current = &at->second;
    } else if (state.is_object()) {
      if (auto it = state.find(channel); it != state.end()) current = &*it;
    }
    auto merged = r->second(*current, value);
    if (!merged.ok()) return Error(merged.error());
    if (at == staged.end()) staged.emplace_back(channel, std::move(*merged));
    else at->second = std::move(*merged);
  }
  if (!state.is_object()) state = Json::object();
  for (auto& [channel, value] : staged) state[channel] = std::move(value);
  return linvo::base::ok_result();
}

}  // namespace kestrum::graph
