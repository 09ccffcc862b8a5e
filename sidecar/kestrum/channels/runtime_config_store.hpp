#pragma once
// The browser-entered channel settings: <base>/channels/runtime-config.json maps a provider name
// to its settings map. The provider's credential values are held in the file only encrypted
// ("fernet:v1:..."); a plain value from an older file is read as it is and encrypted at the next
// save. The file is the owner's alone (0600) and its content is never logged. Every operation
// holds the store's lock and hands out or takes copies.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/channel_credential_cipher.hpp"

namespace kestrum::channels {

// The credential keys of each registered provider ("github" has none).
const std::vector<std::string_view>& channel_credential_keys(std::string_view provider);

class ChannelRuntimeConfigStore {
 public:
  // A missing file is an empty store. Refused: a corrupt file (store_file.hpp); an encrypted
  // value without a cipher ("CHANNEL_CREDENTIAL_KEY_REQUIRED:...") or one that does not decrypt
  // ("CHANNEL_CREDENTIAL_UNREADABLE:<provider>.<key>"), so that no credential is dropped by a save.
  static linvo::base::Result<std::unique_ptr<ChannelRuntimeConfigStore>> open(
      std::filesystem::path path, std::optional<ChannelCredentialCipher> cipher);
  static std::filesystem::path default_path(const std::filesystem::path& base_dir);

  nlohmann::json load_all() const;
  std::optional<nlohmann::json> get_provider_config(const std::string& provider) const;
  // A credential value is never written in the clear: without a cipher a settings map that holds
  // one is refused with "CHANNEL_CREDENTIAL_KEY_REQUIRED:channel credential encryption key is required".
  linvo::base::Result<void> set_provider_config(const std::string& provider, const nlohmann::json& settings);
  linvo::base::Result<void> set_provider_disconnected(const std::string& provider);
  linvo::base::Result<bool> remove_provider_config(const std::string& provider);

 private:
  ChannelRuntimeConfigStore(std::filesystem::path path, std::optional<ChannelCredentialCipher> cipher,
                            nlohmann::json data)
      : path_(std::move(path)), cipher_(std::move(cipher)), data_(std::move(data)) {}
  linvo::base::Result<void> replace(nlohmann::json next);

  std::filesystem::path path_;
  std::optional<ChannelCredentialCipher> cipher_;
  mutable std::mutex mu_;
  nlohmann::json data_;  // decrypted
};

}  // namespace kestrum::channels
