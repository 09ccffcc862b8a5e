/*
 * Builds the channel service from settings and then starts, restarts, removes and reports on the
 * channels it owns. Creation splits the service-wide keys off the channel settings, and what
 * remains in live_ is the working copy that starts, restarts and status read. Instances sit in
 * channels_ by name, and starts, restarts and removals of one channel pass through its gate one
 * after the other, while different channels don't wait for each other. start() has to come before
 * a readiness check, which refuses while the service is not running. The functions at the end keep
 * one service for the whole process, built on the file-IO pool and started on the caller's
 * executor.
 */
#include "sidecar/kestrum/channels/channel_service.hpp"

#include <cstdlib>
#include <exception>
#include <functional>

#include <boost/asio/this_coro.hpp>

#include "base/unicode.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/channels/channel_settings.hpp"
#include "sidecar/kestrum/channels/runtime_config_store.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"

namespace kestrum::channels {

using linvo::base::Result;
using nlohmann::json;
namespace asio = boost::asio;

namespace {

// The agent-runs API URL setting and its environment fallback.
constexpr const char* kAgentRunsUrlKey = "langgraph_url";
constexpr const char* kAgentRunsUrlVariable = "KESTRUM_CHANNELS_LANGGRAPH_URL";
constexpr const char* kGatewayUrlKey = "gateway_url";
constexpr const char* kGatewayUrlVariable = "KESTRUM_CHANNELS_GATEWAY_URL";

// Used only to pick the log level for a disabled channel. Null and boolean values don't count as
// credentials; a number does, since it is dumped to text first, so 12345 becomes "12345" and is
// not blank, while a string of spaces is.
bool has_credentials(const std::string& name, const json& settings) {
  for (auto key : channel_credential_keys(name)) {
    const auto it = settings.find(std::string(key));
    if (it == settings.end() || it->is_null() || it->is_boolean()) continue;
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (!linvo::base::unicode_blank(text)) return true;
  }
  return false;
}

// The object check comes first because value() throws on any other JSON type. A missing key counts
// as disabled.
bool enabled(const json& settings) { return settings.is_object() && settings.value("enabled", false) == true; }

}  // namespace

// start_channel refuses a name outside this list and get_status reports exactly these names, so a
// new channel type has to be added here as well as in the host's factory.
const std::vector<std::string>& channel_registry_names() {
  static const std::vector<std::string> names = {"dingtalk", "discord", "feishu", "github",
                                                 "slack",    "telegram", "wechat", "wecom"};
  return names;
}

linvo::base::Result<std::unique_ptr<ChannelService>> ChannelService::create(const asio::any_io_executor& executor,
                                                                             ChannelServiceOptions options) {
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<ChannelService> s(new ChannelService());
  s->executor_ = executor;
  s->options_ = std::move(options);
  const Getenv env = s->options_.getenv ? Getenv(s->options_.getenv) : Getenv(process_getenv);
  s->bus_ = std::make_unique<MessageBus>(executor);
  LINVO_ASSIGN_OR_RETURN(s->store_, ChannelStore::open(s->options_.store_path));

  // Anything but an object becomes an empty object, so the lookups below and later ones in live_
  // work on an object.
  json settings = s->options_.channels.is_object() ? s->options_.channels : json::object();
  // A non-blank setting wins, then a non-empty trimmed variable, then the manager's default.
  const auto resolve = [&](const char* key, const char* variable, std::string& into) {
    const auto it = settings.find(key);
    if (it != settings.end() && it->is_string() && !linvo::base::unicode_blank(it->get<std::string>())) {
      into = it->get<std::string>();
    } else if (auto v = env(variable)) {
      const std::string trimmed(linvo::base::unicode_trim(*v));
      if (!trimmed.empty()) into = trimmed;
    }
    // Erased whether or not the value was used, so that live_ ends up without service-wide keys
    // that would look like channels. The same is done for "session" below.
    settings.erase(key);
  };
  resolve(kAgentRunsUrlKey, kAgentRunsUrlVariable, s->manager_options_.agent_runs_url);
  resolve(kGatewayUrlKey, kGatewayUrlVariable, s->manager_options_.gateway_url);
  if (auto it = settings.find("session"); it != settings.end()) {
    if (it->is_object()) s->manager_options_.sessions.default_session = *it;
    settings.erase(it);
  }
  // A channel's own session is copied, not taken out: it stays in the entry, so the channel
  // factory still sees it.
  for (const auto& [name, entry] : settings.items())
    if (entry.is_object() && entry.contains("session")) s->manager_options_.sessions.channel_sessions[name] = entry["session"];
  s->live_ = std::move(settings);
  s->manager_options_.connection_repo = s->options_.connection_repo;
  s->manager_options_.require_bound_identity = s->options_.require_bound_identity;
  // A raw pointer is enough here: the service lives on the heap, so its address stays the same
  // when the unique_ptr is returned, and the service owns the manager that calls back through it.
  auto* self = s.get();
  s->manager_options_.find_channel = [self](const std::string& name) { return self->get_channel(name); };
  s->manager_ = std::make_unique<ChannelManager>(*s->bus_, *s->store_, s->manager_options_);
  return s;
}

linvo::base::Result<std::unique_ptr<ChannelService>> ChannelService::from_app_config(
    const asio::any_io_executor& executor, const config::AppConfig& app_config, const std::string& base_dir,
    ChannelServiceOptions options) {
  // Copied out because options is moved into create() below, while the reload closure keeps its
  // own copy for later restarts.
  const Getenv getenv = options.getenv ? Getenv(options.getenv) : Getenv(process_getenv);
  options.channels = channel_settings_of(app_config, base_dir, getenv);
  const auto& connections = app_config.channel_connections;
  options.require_bound_identity = connections.enabled && connections.require_bound_identity;
  if (!connections.enabled) {
    // With connections disabled the lookup is dropped even if the caller gave one, and the line
    // above has already turned the bound identity requirement off.
    options.connection_repo = nullptr;
  } else if (options.connection_repo == nullptr) {
    channel_log(30, "Channel connections are enabled but database persistence is not available");
  }
  if (options.store_path.empty()) options.store_path = ChannelStore::default_path(base_dir);
  // A reload function supplied by the caller is kept. The default one captures by value because it
  // runs long after this call has returned.
  if (!options.reload_settings) {
    options.reload_settings = [base_dir, getenv]() -> linvo::base::Result<json> {
      LINVO_ASSIGN_OR_RETURN(auto fresh, config::get_app_config());
      return channel_settings_of(*fresh, base_dir, getenv);
    };
  }
  return create(executor, std::move(options));
}

// Members are destroyed in reverse order of declaration: the channels go first, then the manager,
// and last the store and the bus that the manager refers to.
ChannelService::~ChannelService() = default;

asio::awaitable<void> ChannelService::start() {
  if (running_) co_return;
  manager_->start(executor_);
  // Set before the channels are started, because ensure_channel_ready returns false while this is
  // unset. It also makes a second start() return at once, even if the first is still bringing
  // channels up.
  running_ = true;
  const auto ready = co_await ensure_ready_channels(2);
  // Disabled channels are not in the map, so they don't count: with three enabled channels, one of
  // which fails, and two disabled ones, the log says 2/3.
  int up = 0, wanted = 0;
  for (const auto& [name, ok] : ready) {
    ++wanted;
    up += ok ? 1 : 0;
  }
  channel_log(20, "ChannelService started with " + std::to_string(up) + "/" + std::to_string(wanted) + " ready channels");
}

// Channels stop before the manager. A channel that fails to stop is logged and the rest still get
// their turn. live_ is left as it is.
asio::awaitable<void> ChannelService::stop() {
  for (auto& [name, ch] : channels_) {
    auto r = co_await ch->stop();
    if (!r) channel_log(40, "Failed to stop channel " + name + ": " + r.error());
  }
  channels_.clear();
  co_await manager_->stop();
  running_ = false;
  channel_log(20, "ChannelService stopped");
}

asio::awaitable<std::map<std::string, bool>> ChannelService::ensure_ready_channels(int attempts) {
  std::map<std::string, bool> out;
  // A copy, because each start suspends and live_ may be changed by a configure or remove call
  // meanwhile. Only the names and the enabled check come from the copy; make_ready looks the entry
  // up in live_ again.
  const json snapshot = live_;
  for (const auto& [name, entry] : snapshot.items()) {
    if (!entry.is_object()) continue;
    if (!enabled(entry)) {
      if (has_credentials(name, entry))
        channel_log(30, "A configured channel has credentials configured but is disabled. Set enabled: true under "
                        "its channels entry in config.yaml to activate it. channel=" + name);
      else
        channel_log(20, "A configured channel is disabled, skipping. channel=" + name);
      continue;
    }
    out[name] = co_await ensure_channel_ready(name, std::nullopt, attempts);
  }
  co_return out;
}

asio::awaitable<bool> ChannelService::ensure_channel_ready(const std::string& name, std::optional<json> settings,
                                                           int attempts) {
  if (!running_) {
    channel_log(30, "ChannelService is not running; cannot ensure channel readiness");
    co_return false;
  }
  // Stored before waiting for the gate, so a check or restart already queued for this channel
  // picks up the new settings too. When the service is not running they are not stored at all.
  if (settings) live_[name] = *settings;
  const std::shared_ptr<AsyncGate> gate = gate_for(name);
  co_await gate->acquire();
  const bool ready = co_await make_ready(name, attempts);
  gate->release();
  co_return ready;
}

// One permit per name makes the gate a mutex that coroutines can wait on. Gates are never erased,
// not even when the channel is removed, so all callers for a name share the same one.
std::shared_ptr<AsyncGate> ChannelService::gate_for(const std::string& name) {
  auto& gate = readiness_[name];
  if (!gate) gate = std::make_shared<AsyncGate>(1);
  return gate;
}

// The caller must hold the channel's gate. A running instance is left alone, even if its settings
// have changed since; one that has stopped running is stopped, dropped and replaced. Unlike a
// restart, a disabled channel gives false here.
asio::awaitable<bool> ChannelService::make_ready(const std::string& name, int attempts) {
  const auto it = live_.find(name);
  if (it == live_.end() || !it->is_object()) {
    channel_log(30, "No config for requested channel: " + name);
    co_return false;
  }
  if (!enabled(*it)) co_return false;
  if (auto c = channels_.find(name); c != channels_.end()) {
    if (c->second->is_running()) co_return true;
    auto r = co_await c->second->stop();
    if (!r) channel_log(40, "Failed to stop channel " + name + ": " + r.error());
    channels_.erase(c);
  }
  // start_channel takes the settings by reference across suspensions, so it gets a copy that
  // changes to live_ can't touch.
  const json entry = *it;
  // At least one try is made, even for 0 or a negative count. With attempts = 2, the second try
  // follows the first failure without a delay.
  for (int i = 0; i < std::max(1, attempts); ++i) {
    if (i > 0) channel_log(20, "Retrying channel startup after readiness check: " + name);
    if (co_await start_channel(name, entry)) co_return true;
  }
  co_return false;
}

// A restart or a removal waits for a start of the same channel in flight: the instance being
// started must not be dropped under it.
asio::awaitable<bool> ChannelService::restart_channel(const std::string& name, bool reload) {
  const std::shared_ptr<AsyncGate> gate = gate_for(name);
  co_await gate->acquire();
  const bool ok = co_await restart_locked(name, reload);
  gate->release();
  co_return ok;
}

// The caller must hold the channel's gate.
asio::awaitable<bool> ChannelService::restart_locked(const std::string& name, bool reload) {
  if (auto c = channels_.find(name); c != channels_.end()) {
    // Taken out of the map before the wait, so get_channel and get_status no longer show the
    // instance while it is stopping. A failed stop is logged and the restart goes on.
    auto ch = std::move(c->second);
    channels_.erase(c);
    auto r = co_await ch->stop();
    if (!r) channel_log(40, "Failed to stop channel " + name + ": " + r.error());
  }
  // The live entry is replaced only when the fresh settings hold an object for this name. If the
  // read fails or the name is missing, the restart uses the entry already in live_.
  if (reload && options_.reload_settings) {
    auto fresh = options_.reload_settings();
    if (!fresh) {
      channel_log(40, "Failed to reload config for channel " + name + ", using cached version: " + fresh.error());
    } else if (fresh->is_object() && fresh->contains(name) && (*fresh)[name].is_object()) {
      live_[name] = (*fresh)[name];
    }
  }
  const auto it = live_.find(name);
  if (it == live_.end() || !it->is_object()) {
    channel_log(30, "No config for requested channel: " + name);
    co_return false;
  }
  if (!enabled(*it)) {
    channel_log(20, "Channel " + name + " is disabled, skipping restart");
    co_return true;
  }
  const json entry = *it;
  co_return co_await start_channel(name, entry);
}

// Callers clear any earlier instance of the name first, since the assignment into channels_ would
// destroy it without stopping it.
asio::awaitable<bool> ChannelService::start_channel(const std::string& name, const json& settings) {
  const auto& names = channel_registry_names();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    channel_log(40, "Unknown channel type: " + name);
    co_return false;
  }
  std::unique_ptr<Channel> ch = options_.factory ? options_.factory(name, *bus_, settings, *store_, options_.connection_repo) : nullptr;
  if (!ch) {
    channel_log(40, "Failed to import channel class: " + name);
    co_return false;
  }
  Channel* raw = ch.get();
  // Registered before start() so that the manager can find the channel while it is still starting.
  // Each failure below takes it out again.
  channels_[name] = std::move(ch);
  linvo::base::Result<void> started;
  // An exception is turned into an error result, so it takes the same clean-up and logging path as
  // a failure that start() returns.
  try {
    started = co_await raw->start();
  } catch (const std::exception& e) {
    started = linvo::base::Error("RUNTIME_ERROR", e.what());
  }
  if (!started) {
    channels_.erase(name);
    channel_log(40, "Failed to start channel " + name + ": " + started.error());
    co_return false;
  }
  // A successful result is not enough: the channel must also report that it is running.
  if (!raw->is_running()) {
    channels_.erase(name);
    channel_log(40, "Channel did not enter a running state after start(): " + name);
    co_return false;
  }
  channel_log(20, "Channel started: " + name);
  co_return true;
}

// While the service is stopped this only stores the settings for a later start(). Otherwise it
// restarts without reloading, because a reload could overwrite the settings just given.
asio::awaitable<bool> ChannelService::configure_channel(const std::string& name, json settings) {
  live_[name] = std::move(settings);
  if (!running_) co_return true;
  co_return co_await restart_channel(name, false);
}

asio::awaitable<bool> ChannelService::remove_channel(const std::string& name) {
  // Erased before waiting for the gate, so a readiness check queued ahead finds no entry and
  // doesn't start the channel again. Only the live copy goes: a later restart that reloads puts
  // the entry back if the fresh settings have it.
  live_.erase(name);
  const std::shared_ptr<AsyncGate> gate = gate_for(name);
  co_await gate->acquire();
  auto c = channels_.find(name);
  std::unique_ptr<Channel> ch;
  if (c != channels_.end()) {
    ch = std::move(c->second);
    channels_.erase(c);
  }
  Result<void> stopped;
  if (ch) stopped = co_await ch->stop();
  gate->release();
  // The instance is already out of the map at this point, so false means that its stop failed, not
  // that the channel is still registered.
  if (!stopped) {
    channel_log(40, "Failed to stop channel " + name + ": " + stopped.error());
    co_return false;
  }
  co_return true;
}

json ChannelService::get_status() const {
  json channels = json::object();
  // Registered names without settings appear as disabled and not running; entries in live_ under
  // other names are left out.
  for (const auto& name : channel_registry_names()) {
    const auto c = channels_.find(name);
    channels[name] = json{{"enabled", is_channel_enabled(name)}, {"running", c != channels_.end() && c->second->is_running()}};
  }
  return json{{"service_running", running_}, {"channels", channels}};
}

// The pointer is borrowed. It is good only until the channel is removed, restarted or the service
// stops, so look it up again after a suspension.
Channel* ChannelService::get_channel(const std::string& name) const {
  const auto c = channels_.find(name);
  return c == channels_.end() ? nullptr : c->second.get();
}

bool ChannelService::is_channel_enabled(const std::string& name) const {
  const auto it = live_.find(name);
  return it != live_.end() && enabled(*it);
}

std::optional<json> ChannelService::get_channel_config(const std::string& name) const {
  const auto it = live_.find(name);
  if (it == live_.end() || !it->is_object()) return std::nullopt;
  return *it;
}

namespace {
// Touched only from the loop that runs the service.
std::unique_ptr<ChannelService>& process_service() {
  static std::unique_ptr<ChannelService> service;
  return service;
}
}  // namespace

// Null until a start has built the service, and again once a stop has begun.
ChannelService* get_channel_service() { return process_service().get(); }

asio::awaitable<Result<ChannelService*>> start_channel_service(std::shared_ptr<const config::AppConfig> app_config,
                                                               std::string base_dir, ChannelServiceOptions options) {
  if (process_service()) co_return process_service().get();
  const auto executor = co_await asio::this_coro::executor;
  // A std::function, not a lambda: a lambda's type has no linkage, which g++ warns of in this
  // coroutine's frame (-Wsubobject-linkage).
  std::function<Result<std::unique_ptr<ChannelService>>()> build = [&]() -> Result<std::unique_ptr<ChannelService>> {
    std::shared_ptr<const config::AppConfig> cfg = app_config;
    if (!cfg) {
      LINVO_ASSIGN_OR_RETURN(cfg, config::get_app_config());
    }
    return ChannelService::from_app_config(executor, *cfg, base_dir, std::move(options));
  };
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
  auto building = runtime::run_file_io(std::move(build));
  // On failure the slot stays empty, so a later call can try again.
  LINVO_CO_ASSIGN_OR_RETURN(auto built, co_await std::move(building));
  // Another start may have finished while this one read its settings.
  if (!process_service()) {
    // Stored before start() is awaited, so a concurrent caller gets this same service, possibly
    // with channels still coming up. If another call filled the slot first, the one built here is
    // dropped without being started.
    process_service() = std::move(built);
    co_await process_service()->start();
  }
  co_return process_service().get();
}

asio::awaitable<void> stop_channel_service() {
  // The slot is emptied first, so while the old service winds down a new start builds its own
  // instead of getting the one being stopped.
  std::unique_ptr<ChannelService> service = std::move(process_service());
  if (service) co_await service->stop();
}

}  // namespace kestrum::channels
