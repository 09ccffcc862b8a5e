/*
 * Holds each provider's channel settings in memory in decrypted form and mirrors them to a JSON
 * file in which the credential values are sealed. Opening decrypts what the file holds; after
 * that, reads copy from memory and do not touch the file. A change copies the whole map, edits the
 * copy and hands it to replace, which seals a second copy, saves it and only then swaps the memory
 * over.
 */
#include "sidecar/kestrum/channels/runtime_config_store.hpp"

#include <map>

#include "base/unicode.hpp"
#include "sidecar/kestrum/channels/store_file.hpp"

namespace kestrum::channels {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;

namespace {

Error credential_key_required() { return Error("CHANNEL_CREDENTIAL_KEY_REQUIRED", "channel credential encryption key is required"); }

// Only non-empty strings are sealed or opened; a null, a number or "" under a credential key
// passes through unchanged.
bool holds_secret_text(const json& v) { return v.is_string() && !v.get<std::string>().empty(); }

}  // namespace

// The list decides which values open decrypts and replace encrypts. An unlisted provider gets the
// same empty list as github, so its settings are stored as given; a new provider with secrets
// needs an entry here.
const std::vector<std::string_view>& channel_credential_keys(std::string_view provider) {
  static const std::map<std::string_view, std::vector<std::string_view>> keys = {
      {"dingtalk", {"client_id", "client_secret"}}, {"discord", {"bot_token"}},
      {"feishu", {"app_id", "app_secret"}},         {"github", {}},
      {"slack", {"bot_token", "app_token"}},        {"telegram", {"bot_token"}},
      {"wechat", {"bot_token"}},                    {"wecom", {"bot_id", "bot_secret"}}};
  static const std::vector<std::string_view> none;
  const auto it = keys.find(provider);
  return it == keys.end() ? none : it->second;
}

std::filesystem::path ChannelRuntimeConfigStore::default_path(const std::filesystem::path& base_dir) {
  return base_dir / "channels" / "runtime-config.json";
}

Result<std::unique_ptr<ChannelRuntimeConfigStore>> ChannelRuntimeConfigStore::open(
    std::filesystem::path path, std::optional<ChannelCredentialCipher> cipher) {
  LINVO_ASSIGN_OR_RETURN(json raw, load_store_file(path, "Channel runtime config store"));
  json data = json::object();
  for (auto& [provider, settings] : raw.items()) {
    // An entry that is not an object is left out of memory, so the next save drops it from the
    // file.
    if (!settings.is_object()) continue;
    for (auto key : channel_credential_keys(provider)) {
      auto it = settings.find(std::string(key));
      if (it == settings.end() || !holds_secret_text(*it)) continue;
      const std::string stored = it->get<std::string>();
      if (stored.rfind(kCredentialPrefix, 0) != 0) continue;  // an older file's plain value
      // Failing the whole open, instead of skipping the value, means no store exists that could
      // save over the sealed text.
      if (!cipher) return credential_key_required();
      auto plain = cipher->decrypt_text(stored);
      if (!plain) return Error("CHANNEL_CREDENTIAL_UNREADABLE", provider + "." + std::string(key));
      *it = **plain;
    }
    data[provider] = std::move(settings);
  }
  return std::unique_ptr<ChannelRuntimeConfigStore>(
      new ChannelRuntimeConfigStore(std::move(path), std::move(cipher), std::move(data)));
}

// The caller must hold mu_: the mutex is not recursive, so locking it here again would deadlock.
// Every provider's credentials are sealed afresh on each save, so without a cipher one plain
// credential anywhere in the map refuses a change to another provider too.
Result<void> ChannelRuntimeConfigStore::replace(json next) {
  json sealed = next;
  for (auto& [provider, settings] : sealed.items()) {
    for (auto key : channel_credential_keys(provider)) {
      auto it = settings.find(std::string(key));
      if (it == settings.end() || !holds_secret_text(*it)) continue;
      if (!cipher_) return credential_key_required();
      LINVO_ASSIGN_OR_RETURN(auto token, cipher_->encrypt_text(it->get<std::string>()));
      *it = *token;
    }
  }
  // The save comes before the swap, so when sealing or writing fails, data_ still holds the former
  // settings.
  LINVO_TRY(save_store_file(path_, sealed, true));
  data_ = std::move(next);
  return {};
}

json ChannelRuntimeConfigStore::load_all() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_;
}

std::optional<json> ChannelRuntimeConfigStore::get_provider_config(const std::string& provider) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = data_.find(provider);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

Result<void> ChannelRuntimeConfigStore::set_provider_config(const std::string& provider, const json& settings) {
  if (!settings.is_object()) return Error("INVALID_ARGUMENT", "channel settings must be an object");
  std::lock_guard<std::mutex> lock(mu_);
  json next = data_;
  next[provider] = settings;
  return replace(std::move(next));
}

// Replaces the whole entry, so the provider's credentials leave the store with its other settings.
// The two flags stay behind as a record, whereas remove_provider_config leaves nothing for
// get_provider_config to find.
Result<void> ChannelRuntimeConfigStore::set_provider_disconnected(const std::string& provider) {
  std::lock_guard<std::mutex> lock(mu_);
  json next = data_;
  next[provider] = json{{"enabled", false}, {"_runtime_disabled", true}};
  return replace(std::move(next));
}

Result<bool> ChannelRuntimeConfigStore::remove_provider_config(const std::string& provider) {
  std::lock_guard<std::mutex> lock(mu_);
  // An absent provider answers false without writing the file.
  if (!data_.contains(provider)) return false;
  json next = data_;
  next.erase(provider);
  LINVO_TRY(replace(std::move(next)));
  return true;
}

}  // namespace kestrum::channels
