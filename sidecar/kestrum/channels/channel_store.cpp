/*
 * Keeps a JSON object in memory and on disk in step, keyed by text joined with colons. Both
 * writers take the mutex, edit a copy of the object and hand it to replace, which saves it before
 * it becomes the current data. Readers take the same mutex and look at the current data directly.
 */
#include "sidecar/kestrum/channels/channel_store.hpp"

#include "sidecar/kestrum/channels/records.hpp"
#include "sidecar/kestrum/channels/store_file.hpp"

namespace kestrum::channels {

using linvo::base::Result;
using nlohmann::json;

// For example "slack", "C1" and topic "t9" give "slack:C1:t9", and an empty or absent topic gives
// "slack:C1".
std::string channel_store_key(const std::string& channel, const std::string& chat,
                              const std::optional<std::string>& topic) {
  std::string key = channel + ":" + chat;
  if (topic && !topic->empty()) key += ":" + *topic;
  return key;
}

std::filesystem::path ChannelStore::default_path(const std::filesystem::path& base_dir) {
  return base_dir / "channels" / "store.json";
}

Result<std::unique_ptr<ChannelStore>> ChannelStore::open(std::filesystem::path path) {
  LINVO_ASSIGN_OR_RETURN(json data, load_store_file(path, "Channel store"));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<ChannelStore>(new ChannelStore(std::move(path), std::move(data)));
}

// Callers must already hold mu_; the mutex is not recursive, so locking it here again would
// deadlock. Saving comes first: when it fails, LINVO_TRY returns before data_ is touched.
Result<void> ChannelStore::replace(json next) {
  LINVO_TRY(save_store_file(path_, next, false));
  data_ = std::move(next);
  return {};
}

std::optional<std::string> ChannelStore::get_thread_id(const std::string& channel, const std::string& chat,
                                                       const std::optional<std::string>& topic) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = data_.find(channel_store_key(channel, chat, topic));
  // An entry of the wrong shape reads as no thread instead of making the JSON library throw.
  if (it == data_.end() || !it->is_object()) return std::nullopt;
  const auto t = it->find("thread_id");
  if (t == it->end() || !t->is_string()) return std::nullopt;
  return t->get<std::string>();
}

Result<void> ChannelStore::set_thread_id(const std::string& channel, const std::string& chat,
                                         const std::string& thread_id, const std::optional<std::string>& topic,
                                         const std::string& user_id) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string key = channel_store_key(channel, chat, topic);
  const double now = epoch_seconds_now();
  json next = data_;
  // A new entry is created now; an existing one keeps its first creation time, whatever JSON value
  // that holds.
  json created = now;
  if (auto it = next.find(key); it != next.end() && it->is_object() && it->contains("created_at"))
    created = (*it)["created_at"];
  // The entry is replaced whole, so a call that leaves user_id at its default stores an empty one
  // over the earlier value.
  next[key] = json{{"thread_id", thread_id}, {"user_id", user_id}, {"created_at", created}, {"updated_at", now}};
  return replace(std::move(next));
}

Result<bool> ChannelStore::remove(const std::string& channel, const std::string& chat,
                                  const std::optional<std::string>& topic) {
  std::lock_guard<std::mutex> lock(mu_);
  json next = data_;
  bool removed = false;
  if (topic && !topic->empty()) {
    removed = next.erase(channel_store_key(channel, chat, topic)) > 0;
  } else {
    const std::string own = channel + ":" + chat;
    // The closing colon keeps other chats out: "slack:C1:" matches "slack:C1:t9" but not
    // "slack:C10".
    const std::string prefix = own + ":";
    for (auto it = next.begin(); it != next.end();) {
      if (it.key() == own || it.key().rfind(prefix, 0) == 0) {
        // erase returns the next valid iterator, so the loop must not advance in this branch.
        it = next.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  // When nothing matched, the file is not written again.
  if (!removed) return false;
  LINVO_TRY(replace(std::move(next)));
  return true;
}

std::vector<json> ChannelStore::list_entries(const std::optional<std::string>& channel) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<json> out;
  for (const auto& [key, entry] : data_.items()) {
    const auto first = key.find(':');
    const std::string name = key.substr(0, first);
    if (channel && name != *channel) continue;
    json item{{"channel_name", name}};
    std::string rest = first == std::string::npos ? "" : key.substr(first + 1);
    const auto second = rest.find(':');
    // Without a second colon substr takes the whole rest, so "slack:C1" gives chat "C1" and no
    // topic.
    item["chat_id"] = rest.substr(0, second);
    if (entry.is_object())
      for (const auto& [k, v] : entry.items()) item[k] = v;
    // Set after the entry's own fields, so the topic from the key wins. Only the first two colons
    // split: "slack:C1:a:b" gives topic "a:b".
    if (second != std::string::npos) item["topic_id"] = rest.substr(second + 1);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace kestrum::channels
