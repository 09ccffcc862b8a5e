#pragma once
// The records that channels and the dispatcher exchange over the message bus.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrum::channels {

enum class InboundMessageType { chat, command };
const char* to_string(InboundMessageType t);  // "chat" / "command"

// Seconds since the epoch, as the records stamp themselves.
double epoch_seconds_now();

// A message from a channel to the dispatcher.
struct InboundMessage {
  std::string channel_name;
  std::string chat_id;
  std::string user_id;
  std::string text;
  InboundMessageType msg_type = InboundMessageType::chat;
  std::optional<std::string> thread_ts;
  std::optional<std::string> topic_id;
  std::optional<std::string> connection_id;  // when present, conversations are scoped by it
  std::optional<std::string> owner_user_id;
  std::optional<std::string> workspace_id;
  std::vector<nlohmann::json> files;  // platform file descriptors
  nlohmann::json metadata = nlohmann::json::object();
  double created_at = epoch_seconds_now();
};

// An agent output file ready for upload to a platform.
struct ResolvedAttachment {
  std::string virtual_path;
  std::string actual_path;
  std::string filename;
  std::string mime_type;
  std::uint64_t size = 0;
  bool is_image = false;
};

// Metadata keys shared with the channels.
inline constexpr const char* kPendingClarification = "pending_clarification";
inline constexpr const char* kResolvedFromPendingClarification = "resolved_from_pending_clarification";

// A reply from the dispatcher to a channel.
struct OutboundMessage {
  std::string channel_name;
  std::string chat_id;
  std::string thread_id;  // the agent thread; empty when there is none
  std::string text;
  std::vector<std::string> artifacts;
  std::vector<ResolvedAttachment> attachments;
  bool is_final = true;  // false for progress and streaming updates
  std::optional<std::string> thread_ts;
  std::optional<std::string> connection_id;
  std::optional<std::string> owner_user_id;
  nlohmann::json metadata = nlohmann::json::object();
  double created_at = epoch_seconds_now();
};

}  // namespace kestrum::channels
