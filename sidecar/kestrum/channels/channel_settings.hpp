#pragma once
// Where the channel service's settings come from: the configuration's `channels` section with
// the settings that users entered in the browser laid over it, and the deployment's credential
// key that seals those settings' credentials.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/channel_credential_cipher.hpp"
#include "sidecar/kestrum/channels/runtime_config_store.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::channels {

// The variable that holds the deployment's key of the browser-entered credentials.
inline constexpr const char* kChannelCredentialKeyVariable = "KESTRUM_CHANNEL_CREDENTIAL_KEY";

using Getenv = std::function<std::optional<std::string>(const char*)>;
// The process environment.
std::optional<std::string> process_getenv(const char* name);

// The cipher of the deployment's key, or nothing when no key is set.
std::optional<ChannelCredentialCipher> channel_credential_cipher(const Getenv& getenv = process_getenv);

// Lays each stored provider's settings over its entry of `channels` (stored keys win; a missing
// entry is made), for the providers whose connection section is enabled; a provider that the
// user disconnected loses its entry. Nothing happens while channel connections are disabled.
void merge_runtime_channel_configs(nlohmann::json& channels, const config::ChannelConnectionsConfig& connections,
                                   const ChannelRuntimeConfigStore& store);
// The connection settings with the stored Telegram bot name, which the Telegram binding uses for
// its links, when connections and the Telegram provider are enabled and one is stored.
config::ChannelConnectionsConfig apply_runtime_connection_config(const config::ChannelConnectionsConfig& connections,
                                                                 const ChannelRuntimeConfigStore& store);

// The `channels` section of a configuration (a copy; empty when it has none) with the browser
// overlay of the store at <base>/channels/runtime-config.json. A store that cannot be opened is
// logged and leaves the section as it is.
nlohmann::json channel_settings_of(const config::AppConfig& app_config, const std::string& base_dir,
                                   const Getenv& getenv = process_getenv);

}  // namespace kestrum::channels
