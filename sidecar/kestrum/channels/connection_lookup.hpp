#pragma once
// What the channel layer asks of the channel-connection repository: bound identities and the
// conversation-to-thread rows of user-owned connections.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::channels {

class ChannelConnectionLookup {
 public:
  virtual ~ChannelConnectionLookup() = default;
  // The latest "connected" connection of the identity (an absent part compares as ""), or nothing.
  virtual linvo::base::Result<std::optional<nlohmann::json>> find_connection_by_external_identity(
      const std::string& provider, const std::string& external_account_id,
      const std::optional<std::string>& workspace_id) = 0;
  virtual linvo::base::Result<std::optional<std::string>> get_thread_id(
      const std::string& connection_id, const std::string& external_conversation_id,
      const std::optional<std::string>& external_topic_id) = 0;
  virtual linvo::base::Result<void> set_thread_id(const std::string& connection_id, const std::string& owner_user_id,
                                                  const std::string& provider,
                                                  const std::string& external_conversation_id,
                                                  const std::string& thread_id,
                                                  const std::optional<std::string>& external_topic_id) = 0;
};

}  // namespace kestrum::channels
