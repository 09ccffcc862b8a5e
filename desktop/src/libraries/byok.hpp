#pragma once
// The user's own model keys as the front end and the model jobs see them. The keys live only in
// the credential store (auth/byok_keys.hpp); the front end learns whether a key is set, where it
// comes from and its last four characters, never the key. The environment variable
// ANTHROPIC_API_KEY is a second source for "anthropic" only; it is never stored or shown.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/records/results_files.hpp"
#include "platform/credential_store.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::libraries {

inline constexpr std::string_view kProviderNotEnabled = "该模型服务尚未启用，请先在“模型与服务”中完成配置";
inline constexpr std::string_view kCloudOnlyChannel = "本版本仅支持灵沃托管模型";
inline constexpr std::string_view kDeepseekKeyMissing = "请在“模型与服务”中填写 DeepSeek API Key";
inline constexpr std::string_view kAnthropicKeyMissing = "请在“模型与服务”中填写 API Key";
inline constexpr std::string_view kByokGetRetired =
    "byok_get 已退役:完整密钥只保存在本程序及其凭据存储中,永不返回前端;请改用 byok_status 查看掩码状态";

// ANTHROPIC_API_KEY when it is set, valid UTF-8 and not blank.
std::optional<std::string> anthropic_env_key();

// Where the provider's key comes from, with the stored key's last four characters.
base::Result<records::ByokStatus> byok_status(platform::CredentialStore& store, std::string_view provider);

// Stores the key unchanged, or deletes the entry for a blank key.
base::Result<void> byok_set(platform::CredentialStore& store, std::string_view provider, std::string_view key);

// True when ANTHROPIC_API_KEY holds a key (see anthropic_env_key); the store is not consulted.
bool api_key_status();

// The key to send to the provider, or a text for the user. On the "cloud-only-beta" channel no
// user key is offered at all. A store that cannot be read counts as holding no key. `store` may
// be null (it could not be opened).
base::Result<std::string> byok_resolve_key_on(std::string_view channel, platform::CredentialStore* store,
                                              std::string_view provider);
// The same on this process's release channel with the program's credential store.
base::Result<std::string> byok_resolve_key(const shell::AppConfig& config, std::string_view provider);

}  // namespace linvo::app::libraries
