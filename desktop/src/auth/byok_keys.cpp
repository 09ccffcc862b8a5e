/*
 * Keeps provider keys in the credential store and moves old ones there out of the settings
 * document. Reading, writing and the migration find their entry through byok_entry_of and share
 * one test for blank, so a value that would count as absent when read is never written. The
 * migration uses the same set and get as ordinary callers, so its read-back sees what a later
 * reader would get.
 */
#include "desktop/src/auth/byok_keys.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"

namespace linvo::app::auth {

namespace {
bool blank(std::string_view s) { return base::unicode_trim(s).empty(); }
}  // namespace

std::optional<std::string_view> byok_entry_of(std::string_view provider) {
  if (provider == "anthropic") return std::string_view("byok_anthropic");
  if (provider == "deepseek") return std::string_view("byok_deepseek");
  return std::nullopt;
}

base::Result<std::optional<std::string>> byok_key_get(platform::CredentialStore& store, std::string_view provider) {
  auto entry = byok_entry_of(provider);
  if (!entry) return std::optional<std::string>();
  auto value = store.get(*entry);
  if (!value) return std::move(value).take_error();
  // The Result holds an optional: an empty one means no entry, and a blank entry is folded into
  // that same answer.
  if (*value && blank(**value)) return std::optional<std::string>();
  return std::move(value.value());
}

base::Result<void> byok_key_set(platform::CredentialStore& store, std::string_view provider, std::string_view value) {
  auto entry = byok_entry_of(provider);
  if (!entry) return base::Error{"未知 provider: " + std::string(provider)};
  if (blank(value)) return store.remove(*entry);
  return store.set(*entry, value);
}

ByokMigration byok_migrate_from_settings(platform::CredentialStore& store, const nlohmann::json& settings) {
  ByokMigration out;
  if (!settings.is_object()) return out;
  for (const auto& [member, provider] : kLegacyKeyMembers) {
    auto it = settings.find(std::string(member));
    if (it == settings.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    // A blank member skips the store altogether; passing it to byok_key_set would delete a key
    // already stored there.
    if (!blank(value)) {
      if (auto set = byok_key_set(store, provider, value); !set) {
        out.error = set.error();
        return out;
      }
      auto back = byok_key_get(store, provider);
      if (!back) {
        out.error = back.error();
        return out;
      }
      // Only a verified copy allows the source to go: a lost key cannot be asked for again.
      if (!*back || **back != value) {
        out.error = std::string(member) + " keyring 回读校验失败(不删源值)";
        return out;
      }
    }
    // Reached after a verified copy or for a blank value: with "anthropicKey" blank and
    // "deepseekKey" set to "k", both are listed but only byok_deepseek is written.
    out.removable.emplace_back(member);
  }
  return out;
}

}  // namespace linvo::app::auth
