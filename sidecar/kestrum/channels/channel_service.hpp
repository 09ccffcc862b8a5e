#pragma once
// The life cycle of the messaging channels: the service reads the channel settings, creates the
// bus, the chat-to-thread store and the manager, starts every enabled channel from the
// implementations the host registers, and reports their status. The platform implementations
// are not part of this build: a host hands them in through `ChannelFactory`. kestrum-sidecar
// never builds this service.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/async_gate.hpp"
#include "sidecar/kestrum/channels/channel.hpp"
#include "sidecar/kestrum/channels/channel_manager.hpp"
#include "sidecar/kestrum/channels/channel_store.hpp"
#include "sidecar/kestrum/channels/message_bus.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::channels {

// The eight registry names, in order.
const std::vector<std::string>& channel_registry_names();

// Makes a channel of a registered name with the bus, its settings, the service's chat-to-thread
// store and the connection lookup; nothing when the implementation is not available.
using ChannelFactory = std::function<std::unique_ptr<Channel>(const std::string& name, MessageBus& bus,
                                                              const nlohmann::json& settings, ChannelStore& store,
                                                              ChannelConnectionLookup* connection_repo)>;

struct ChannelServiceOptions {
  nlohmann::json channels = nlohmann::json::object();  // the `channels` section
  ChannelConnectionLookup* connection_repo = nullptr;
  bool require_bound_identity = false;
  ChannelFactory factory;
  std::filesystem::path store_path;  // store.json
  // The environment read for the URL fallbacks (the process environment when empty).
  std::function<std::optional<std::string>(const char*)> getenv;
  // The channel settings read afresh (with the browser overlay) for a restart that reloads;
  // without it a restart uses the live settings.
  std::function<linvo::base::Result<nlohmann::json>()> reload_settings;
};

class ChannelService {
 public:
  // Fails only when the store cannot be opened (a corrupt file is refused, never replaced).
  static linvo::base::Result<std::unique_ptr<ChannelService>> create(const boost::asio::any_io_executor& executor,
                                                                     ChannelServiceOptions options);
  // The service of a configuration: its `channels` section with the browser-entered settings of
  // <base_dir> laid over it, bound identities required while channel connections ask for them,
  // and restarts that read the active configuration again. `options` gives the rest.
  static linvo::base::Result<std::unique_ptr<ChannelService>> from_app_config(
      const boost::asio::any_io_executor& executor, const config::AppConfig& app_config, const std::string& base_dir,
      ChannelServiceOptions options);
  ~ChannelService();

  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  bool running() const { return running_; }

  boost::asio::awaitable<std::map<std::string, bool>> ensure_ready_channels(int attempts = 1);
  boost::asio::awaitable<bool> ensure_channel_ready(const std::string& name,
                                                    std::optional<nlohmann::json> settings = std::nullopt,
                                                    int attempts = 1);
  // Stops and drops the running instance, then starts the channel from its settings (read afresh
  // when `reload`); a disabled channel is left stopped and counts as success.
  boost::asio::awaitable<bool> restart_channel(const std::string& name, bool reload = true);
  boost::asio::awaitable<bool> configure_channel(const std::string& name, nlohmann::json settings);
  boost::asio::awaitable<bool> remove_channel(const std::string& name);
  // {service_running, channels: {<each registry name>: {enabled, running}}}.
  nlohmann::json get_status() const;
  Channel* get_channel(const std::string& name) const;
  bool is_channel_enabled(const std::string& name) const;
  std::optional<nlohmann::json> get_channel_config(const std::string& name) const;

  MessageBus& bus() { return *bus_; }
  ChannelStore& store() { return *store_; }
  ChannelManager& manager() { return *manager_; }
  const ChannelManagerOptions& manager_options() const { return manager_options_; }

 private:
  ChannelService() = default;
  boost::asio::awaitable<bool> start_channel(const std::string& name, const nlohmann::json& settings);
  boost::asio::awaitable<bool> make_ready(const std::string& name, int attempts);
  boost::asio::awaitable<bool> restart_locked(const std::string& name, bool reload);
  std::shared_ptr<AsyncGate> gate_for(const std::string& name);

  boost::asio::any_io_executor executor_;
  ChannelServiceOptions options_;
  std::unique_ptr<MessageBus> bus_;
  std::unique_ptr<ChannelStore> store_;
  ChannelManagerOptions manager_options_;
  std::unique_ptr<ChannelManager> manager_;
  nlohmann::json live_ = nlohmann::json::object();
  std::map<std::string, std::unique_ptr<Channel>> channels_;
  // Readiness checks of one channel go one after the other.
  std::map<std::string, std::shared_ptr<AsyncGate>> readiness_;
  bool running_ = false;
};

// The process-wide service: made once from a configuration (the active one when null) and the
// state directory, started, and handed back to every later call; its settings are read on the
// file-IO pool. The host that wants channels calls this; kestrum-sidecar never does.
ChannelService* get_channel_service();
boost::asio::awaitable<linvo::base::Result<ChannelService*>> start_channel_service(
    std::shared_ptr<const config::AppConfig> app_config, std::string base_dir, ChannelServiceOptions options);
boost::asio::awaitable<void> stop_channel_service();

}  // namespace kestrum::channels
