#pragma once
// The chat-to-thread store: <base>/channels/store.json maps "<channel>:<chat>" or
// "<channel>:<chat>:<topic>" to {thread_id, user_id, created_at, updated_at} (seconds since the
// epoch). The whole map is kept in memory and saved again after every change; a failed save
// leaves the memory as the file is.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::channels {

class ChannelStore {
 public:
  // A missing file is an empty store; a corrupt one is refused (store_file.hpp).
  static linvo::base::Result<std::unique_ptr<ChannelStore>> open(std::filesystem::path path);
  // <base_dir>/channels/store.json.
  static std::filesystem::path default_path(const std::filesystem::path& base_dir);

  std::optional<std::string> get_thread_id(const std::string& channel, const std::string& chat,
                                           const std::optional<std::string>& topic = {}) const;
  linvo::base::Result<void> set_thread_id(const std::string& channel, const std::string& chat,
                                          const std::string& thread_id, const std::optional<std::string>& topic = {},
                                          const std::string& user_id = "");
  // Without a topic: the chat's own key and every topic key of that chat.
  linvo::base::Result<bool> remove(const std::string& channel, const std::string& chat,
                                   const std::optional<std::string>& topic = {});
  // Each item: channel_name, chat_id, the entry's fields, and topic_id when the key has one.
  std::vector<nlohmann::json> list_entries(const std::optional<std::string>& channel = {}) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  ChannelStore(std::filesystem::path path, nlohmann::json data) : path_(std::move(path)), data_(std::move(data)) {}
  linvo::base::Result<void> replace(nlohmann::json next);

  std::filesystem::path path_;
  mutable std::mutex mu_;
  nlohmann::json data_;
};

// The key of a conversation; an empty topic counts as none.
std::string channel_store_key(const std::string& channel, const std::string& chat,
                              const std::optional<std::string>& topic);

}  // namespace kestrum::channels
