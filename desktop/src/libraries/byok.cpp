#include "desktop/src/libraries/byok.hpp"

#include <cstdlib>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/auth/byok_keys.hpp"
#include "desktop/src/auth/credentials.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::libraries {

namespace {

// The last four Unicode scalar values, in order (all of them for a shorter text).
std::string last_four_chars(std::string_view s) {
  std::size_t count = base::utf8_count(s);
  std::size_t skip = count > 4 ? count - 4 : 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < skip; ++i) at += base::utf8_seq_len(s, at);
  // Bytes that are not UTF-8 are shown as U+FFFD: the reply must stay valid JSON text.
  std::string out;
  while (at < s.size()) base::utf8_append(out, base::utf8_decode(s, at));
  return out;
}

}  // namespace

std::optional<std::string> anthropic_env_key() {
  const char* v = std::getenv("ANTHROPIC_API_KEY");
  if (!v || !base::utf8_valid(v) || base::unicode_trim(v).empty()) return std::nullopt;
  return std::string(v);
}

base::Result<records::ByokStatus> byok_status(platform::CredentialStore& store, std::string_view provider) {
  if (!auth::byok_entry_of(provider)) return base::Error{std::string(kProviderNotEnabled)};
  auto key = auth::byok_key_get(store, provider);
  if (!key) return std::move(key).take_error();
  if (*key)
    return records::ByokStatus{true, "keyring", last_four_chars(**key), platform::credential_backend_name(store.backend())};
  if (provider == "anthropic" && anthropic_env_key()) return records::ByokStatus{true, "environment", std::nullopt};
  return records::ByokStatus{false, "none", std::nullopt};
}

base::Result<void> byok_set(platform::CredentialStore& store, std::string_view provider, std::string_view key) {
  if (!auth::byok_entry_of(provider)) return base::Error{std::string(kProviderNotEnabled)};
  return auth::byok_key_set(store, provider, key);
}

bool api_key_status() { return anthropic_env_key().has_value(); }

base::Result<std::string> byok_resolve_key_on(std::string_view channel, platform::CredentialStore* store,
                                              std::string_view provider) {
  if (channel == "cloud-only-beta") return base::Error{std::string(kCloudOnlyChannel)};
  if (!auth::byok_entry_of(provider)) return base::Error{std::string(kProviderNotEnabled)};
  if (store) {
    auto key = auth::byok_key_get(*store, provider);
    if (key && *key) return std::move(**key);
  }
  if (provider == "deepseek") return base::Error{std::string(kDeepseekKeyMissing)};
  // A blank variable is no key here either, as byok_status reports: sending it would only
  // earn an authentication failure from the provider instead of telling the user what to do.
  if (auto env = anthropic_env_key()) return std::move(*env);
  return base::Error{std::string(kAnthropicKeyMissing)};
}

base::Result<std::string> byok_resolve_key(const shell::AppConfig& config, std::string_view provider) {
  const std::string& channel = shell::release_channel();
  if (channel == "cloud-only-beta") return byok_resolve_key_on(channel, nullptr, provider);
  auto store = auth::login_credential_store(config);
  return byok_resolve_key_on(channel, store ? store->get() : nullptr, provider);
}

}  // namespace linvo::app::libraries
