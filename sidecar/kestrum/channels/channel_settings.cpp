/*
 * Builds the JSON settings for the channels from the configuration and from a runtime store on
 * disk. channel_settings_of copies the configured section, opens the store with a cipher made from
 * the environment's key, and passes both to merge_runtime_channel_configs, which edits the copy in
 * place. apply_runtime_connection_config is a separate path that reads one stored value and
 * returns changed connection settings.
 */
#include "sidecar/kestrum/channels/channel_settings.hpp"

#include <cstdlib>

#include "base/unicode.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"

namespace kestrum::channels {

using nlohmann::json;

std::optional<std::string> process_getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<ChannelCredentialCipher> channel_credential_cipher(const Getenv& getenv) {
  const auto key = getenv(kChannelCredentialKeyVariable);
  // A key of nothing but white space counts as unset, the same as a missing variable.
  if (!key || linvo::base::unicode_blank(*key)) return std::nullopt;
  return ChannelCredentialCipher::from_key(*key);
}

void merge_runtime_channel_configs(json& channels, const config::ChannelConnectionsConfig& connections,
                                   const ChannelRuntimeConfigStore& store) {
  if (!connections.enabled) return;
  if (!channels.is_object()) channels = json::object();
  // The loaded object needs a name of its own, because items() only refers to it and would dangle
  // on a temporary.
  const json all = store.load_all();
  for (const auto& [provider, stored] : all.items()) {
    if (!connections.provider_status(provider).enabled || !stored.is_object()) continue;
    // Both flags must agree before the entry goes: a stored record without "enabled" reads as true
    // here and is merged as usual.
    if (stored.value("_runtime_disabled", false) == true && stored.value("enabled", true) == false) {
      channels.erase(provider);
      continue;
    }
    json& entry = channels[provider];
    if (!entry.is_object()) entry = json::object();
    // The merge is one level deep, so a stored nested object replaces the configured one whole.
    for (const auto& [k, v] : stored.items()) entry[k] = v;
  }
}

config::ChannelConnectionsConfig apply_runtime_connection_config(const config::ChannelConnectionsConfig& connections,
                                                                 const ChannelRuntimeConfigStore& store) {
  if (!connections.enabled || !connections.telegram.enabled) return connections;
  const auto telegram = store.get_provider_config("telegram");
  if (!telegram || !telegram->contains("bot_username") || !(*telegram)["bot_username"].is_string()) return connections;
  const std::string name = (*telegram)["bot_username"].get<std::string>();
  if (linvo::base::unicode_blank(name)) return connections;
  config::ChannelConnectionsConfig out = connections;
  out.telegram.bot_username = name;
  return out;
}

json channel_settings_of(const config::AppConfig& app_config, const std::string& base_dir, const Getenv& getenv) {
  const auto& extra = app_config.extra.get();
  json channels = json::object();
  if (extra.is_object() && extra.contains("channels") && extra["channels"].is_object())
    channels = json::parse(extra["channels"].dump());
  // With connections disabled the store is not even opened, so an unreadable store logs nothing in
  // that case.
  if (!app_config.channel_connections.enabled) return channels;
  auto store = ChannelRuntimeConfigStore::open(ChannelRuntimeConfigStore::default_path(base_dir),
                                               channel_credential_cipher(getenv));
  if (!store) {
    channel_log(40, "Browser-entered channel settings are not applied: " + store.error());
    return channels;
  }
  merge_runtime_channel_configs(channels, app_config.channel_connections, **store);
  return channels;
}

}  // namespace kestrum::channels
