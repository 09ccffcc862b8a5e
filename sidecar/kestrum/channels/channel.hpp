#pragma once
// The base of every platform channel: it receives platform messages and publishes them on the
// bus as inbound records, and it delivers the dispatcher's replies that carry its name. The
// platform implementations live outside this build; a host hands them to the channel service
// through its registry.
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/message_bus.hpp"
#include "sidecar/kestrum/channels/records.hpp"

namespace kestrum::channels {

class ChannelConnectionLookup;

class Channel {
 public:
  // `config` is the channel's settings map; `connection_repo` may be null.
  Channel(std::string name, MessageBus& bus, nlohmann::json config, ChannelConnectionLookup* connection_repo);
  virtual ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& name() const { return name_; }
  bool is_running() const { return running_; }
  virtual bool supports_streaming() const { return false; }
  // Connects to the platform; a channel reports running only once connected.
  virtual boost::asio::awaitable<linvo::base::Result<void>> start() = 0;
  virtual boost::asio::awaitable<linvo::base::Result<void>> stop() = 0;
  // Delivers one reply, routed by its chat_id and thread_ts.
  virtual boost::asio::awaitable<linvo::base::Result<void>> send(const OutboundMessage& message) = 0;
  // Uploads one attachment; false: not supported.
  virtual boost::asio::awaitable<linvo::base::Result<bool>> send_file(const OutboundMessage& message,
                                                                      const ResolvedAttachment& attachment);
  // Prepares inbound files before a run; the base hands the message back unchanged.
  virtual boost::asio::awaitable<InboundMessage> receive_file(InboundMessage message, const std::string& thread_id,
                                                              const std::optional<std::string>& user_id);

  // The listener that delivers this channel's replies: other channels' messages are ignored; the
  // text goes first, and a failed text ends the delivery; then each attachment in order.
  OutboundListener outbound_router();

 protected:
  using Operation = std::function<boost::asio::awaitable<linvo::base::Result<void>>()>;
  // Runs `op` up to `attempts` times, waiting 1, 2, 4, ... seconds between failed attempts;
  // the last failure is returned. `prefix` defaults to "[<name>]".
  boost::asio::awaitable<linvo::base::Result<void>> send_with_retry(Operation op, int attempts,
                                                                    std::optional<std::string> prefix = {},
                                                                    std::string operation = "send");
  // The wait between two attempts (a seam: tests record it instead of sleeping).
  virtual boost::asio::awaitable<void> retry_pause(double seconds);

  // For work a channel schedules from a thread of its own: once `task` has finished, logs its
  // failure as "[<name>] <operation> failed for msg_id=<id>: <error>". A task that is not
  // finished (or was given up) is passed over; one that cannot be inspected is logged as such.
  void log_task_failure(std::future<linvo::base::Result<void>>& task, std::string_view operation,
                        std::string_view msg_id) const;

  // The one-time bind code of "/connect <code>" when the channel has a connection repository;
  // looked up before a channel's own allow-list so that an unknown sender can finish a binding.
  std::optional<std::string> pending_connect_code(std::string_view text) const;
  InboundMessage make_inbound(std::string chat_id, std::string user_id, std::string text,
                              InboundMessageType type = InboundMessageType::chat,
                              std::optional<std::string> thread_ts = {}, std::vector<nlohmann::json> files = {},
                              nlohmann::json metadata = nlohmann::json::object()) const;
  void set_running(bool running) { running_ = running; }

  MessageBus& bus() { return bus_; }
  const nlohmann::json& config() const { return config_; }
  ChannelConnectionLookup* connection_repo() const { return connection_repo_; }

 private:
  std::string name_;
  MessageBus& bus_;
  nlohmann::json config_;
  ChannelConnectionLookup* connection_repo_;
  bool running_ = false;
};

}  // namespace kestrum::channels
