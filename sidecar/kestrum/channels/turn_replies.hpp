#pragma once
// Pure helpers of a chat turn: the run's settings from layered session settings, and what a
// thread's state says back (reply text, clarification, presented files, streamed text).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/records.hpp"
#include "sidecar/kestrum/channels/run_policy.hpp"

namespace kestrum::channels {

inline constexpr const char* kDefaultAssistantId = "lead_agent";
inline constexpr const char* kOutputsPrefix = "/mnt/user-data/outputs/";

struct SessionLayers {
  nlohmann::json default_session = nlohmann::json::object();
  std::map<std::string, nlohmann::json> channel_sessions;  // by channel name
};

struct RunSettings {
  std::string assistant_id;
  nlohmann::json config;
  nlohmann::json context;
};

// Errors: "INVALID_CHANNEL_SESSION_CONFIG:<message>" for an assistant id that names no valid agent.
linvo::base::Result<RunSettings> resolve_run_settings(const InboundMessage& message, const std::string& thread_id,
                                                      const SessionLayers& sessions,
                                                      const std::optional<std::string>& storage_user,
                                                      const ChannelRunPolicy* policy);

// The reply of a state (a message list, or a map whose `messages` is one).
std::string reply_text_of_state(const nlohmann::json& state);
// True when the current turn ended with the agent's clarification question.
bool ends_with_clarification(const nlohmann::json& state);
// The virtual paths of the present_files calls of the current turn.
std::vector<std::string> presented_files(const nlohmann::json& state);
// "Created File: 📎 a.txt" / "Created Files: 📎 a.txt、b.txt" (last path components).
std::string presented_files_line(const std::vector<std::string>& paths);

// The text buffers of a stream, one per message id.
class StreamText {
 public:
  // Folds one "messages" event's data in; the latest non-empty text, or nothing new.
  std::optional<std::string> fold(const nlohmann::json& data);

 private:
  std::map<std::string, std::string> buffers_;
  std::string current_id_;
};

// The reply text a message payload carries, or "".
std::string message_content_text(const nlohmann::json& content);

}  // namespace kestrum::channels
