#pragma once
// The dispatcher between the message bus and the agent: it takes inbound messages, drops
// platform redeliveries, checks that the sender's connection is bound to a system user, maps
// each chat (and topic) to an agent thread, answers control commands itself, runs chat messages
// as agent turns and publishes every reply on the bus. It reaches the agent only through the
// gateway's HTTP routes with the internal-token header, as any client would.
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/agent_runs_client.hpp"
#include "sidecar/kestrum/channels/channel_store.hpp"
#include "sidecar/kestrum/channels/connection_lookup.hpp"
#include "sidecar/kestrum/channels/message_bus.hpp"
#include "sidecar/kestrum/channels/turn_replies.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace kestrum::skills {
class SkillStorage;
}

namespace kestrum::channels {

class Channel;

inline constexpr const char* kBusyThreadText =
    "This conversation is already processing another request. Please wait for it to finish and try again.";
inline constexpr const char* kIdentityRequiredText =
    "Connect this channel from Kestrum Settings, complete the in-channel connect step, then send your message again.";
inline constexpr const char* kIdentityUnavailableText =
    "Channel connection verification is temporarily unavailable. Please try again later or contact the Kestrum "
    "operator.";
inline constexpr const char* kInternalErrorText = "An internal error occurred. Please try again.";

struct ChannelManagerOptions {
  std::string agent_runs_url = "http://127.0.0.1:8001/api";
  std::string gateway_url = "http://127.0.0.1:8001";
  SessionLayers sessions;
  ChannelConnectionLookup* connection_repo = nullptr;
  bool require_bound_identity = false;
  bool auth_disabled = false;  // the gateway's auth-disabled mode: every owner is "default"
  // The registered instance of a channel, for its streaming answer and its inbound files.
  std::function<Channel*(const std::string& name)> find_channel;
  int max_concurrency = 5;
  // The state layout of thread files (the process-wide one when null).
  std::shared_ptr<const config::Paths> paths;
  // The skills that slash commands name (the active configuration's storage when null).
  std::shared_ptr<const skills::SkillStorage> skill_storage;
};

class ChannelManager {
 public:
  ChannelManager(MessageBus& bus, ChannelStore& store, ChannelManagerOptions options);
  ~ChannelManager();

  // Spawns the dispatch loop on `executor` (the bus's loop); a second call does nothing.
  void start(const boost::asio::any_io_executor& executor);
  // Ends the dispatch loop; messages already being handled go on.
  boost::asio::awaitable<void> stop();
  bool running() const { return running_; }

  // Handles one inbound message to its end (the dispatch loop spawns this per message).
  boost::asio::awaitable<void> handle_message(InboundMessage message);

 private:
  struct Rejection {
    std::string text;
    std::optional<std::string> connection_id, owner_user_id;
  };
  using LockKey = std::tuple<std::string, std::string, std::string>;

  boost::asio::awaitable<void> dispatch_loop();
  bool is_redelivery(const InboundMessage& m, std::optional<std::string>* key);
  void forget_key(const std::string& key);
  std::optional<Rejection> check_identity(const InboundMessage& m);
  boost::asio::awaitable<void> reject(const InboundMessage& m, const Rejection& r);
  Headers owner_headers(const InboundMessage& m) const;
  boost::asio::awaitable<void> reply(const InboundMessage& m, std::string text, const std::string& thread_id,
                                     bool is_final = true);

  std::optional<std::string> lookup_thread(const InboundMessage& m);
  linvo::base::Result<void> store_thread(const InboundMessage& m, const std::string& thread_id);
  boost::asio::awaitable<linvo::base::Result<std::string>> create_thread(const InboundMessage& m);
  boost::asio::awaitable<linvo::base::Result<std::pair<std::string, bool>>> get_or_create_thread(const InboundMessage& m);

  boost::asio::awaitable<linvo::base::Result<void>> handle_command(InboundMessage m);
  boost::asio::awaitable<linvo::base::Result<void>> handle_chat(InboundMessage m, nlohmann::json extra_context,
                                                                bool identity_checked);
  boost::asio::awaitable<linvo::base::Result<void>> run_turn(InboundMessage m, const std::string& thread_id,
                                                             nlohmann::json extra_context);
  // What "/<skill> <task>" is: nothing (an unknown command), a chat turn, or a failure message.
  struct SlashResolution {
    bool routed_to_chat = false;
    std::optional<std::string> failure;
  };
  boost::asio::awaitable<SlashResolution> resolve_slash_skill(const InboundMessage& m);
  // The safe id of the user whose files the turn reads and writes: the owner, else the sender.
  boost::asio::awaitable<std::optional<std::string>> storage_user_of(const InboundMessage& m);
  const config::Paths& paths() const;
  boost::asio::awaitable<void> publish_final(const InboundMessage& m, const std::string& thread_id,
                                             const std::optional<std::string>& storage_user,
                                             const nlohmann::json& state, std::string fallback);
  boost::asio::awaitable<std::optional<std::string>> goal_command(const InboundMessage& m, const std::string& rest);
  boost::asio::awaitable<std::string> gateway_fetch(const InboundMessage& m, const std::string& path,
                                                    const std::string& kind);
  bool channel_streams(const std::string& channel) const;
  AgentRunsClient& client();

  MessageBus& bus_;
  ChannelStore& store_;
  ChannelManagerOptions options_;
  std::string csrf_token_;
  std::unique_ptr<AgentRunsClient> client_;
  std::set<std::string> backfilled_;
  std::map<LockKey, std::shared_ptr<struct ThreadCreationLock>> creation_locks_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<struct SerializedRuns>> serialized_;
  std::list<std::pair<std::string, std::chrono::steady_clock::time_point>> recent_order_;
  std::map<std::string, std::list<std::pair<std::string, std::chrono::steady_clock::time_point>>::iterator> recent_;
  int in_flight_ = 0;
  std::shared_ptr<struct Slots> slots_;
  bool running_ = false;
  std::shared_ptr<bool> loop_alive_;
};

// The reply metadata: the inbound metadata without "raw_message" and "ref_msg".
nlohmann::json reduced_metadata(const nlohmann::json& metadata);

}  // namespace kestrum::channels
