#pragma once
// The user's own provider keys in the credential store: one entry per provider ("byok_anthropic",
// "byok_deepseek"), holding the key exactly as the user entered it. A stored value that is blank
// (nothing left after trimming Unicode white space) counts as no key.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "platform/credential_store.hpp"

namespace linvo::app::auth {

// The entry of "anthropic" or "deepseek"; none for every other name (compared byte for byte).
std::optional<std::string_view> byok_entry_of(std::string_view provider);

// The stored key, or none (no entry, a blank entry, or a provider without an entry, for which
// the store is not touched). Store failures are passed through.
base::Result<std::optional<std::string>> byok_key_get(platform::CredentialStore& store, std::string_view provider);

// A value that is not blank is stored unchanged; a blank one deletes the entry. Other providers
// fail with "未知 provider: " + the name.
base::Result<void> byok_key_set(platform::CredentialStore& store, std::string_view provider, std::string_view value);

// Moves the settings document's top-level "anthropicKey" and "deepseekKey" (in that order) into
// the store and returns the members that may now be removed from the document. A member that is
// missing or not a text is skipped (as is a document that is not an object); a blank one is
// listed without storing anything; any other is stored, read back and listed only when the
// read-back equals it byte for byte. The first failure ends the move: a store failure with the
// store's text, a missing or different read-back with the member name followed by
// " keyring 回读校验失败(不删源值)". Entries stored for an earlier member stay stored, and those
// members are still listed in `removable`: a key kept in the store must not stay in the file too.
struct ByokMigration {
  std::vector<std::string> removable;
  std::optional<std::string> error;  // the first failure; members after it were not tried
};
ByokMigration byok_migrate_from_settings(platform::CredentialStore& store, const nlohmann::json& settings);

// The two legacy key members of the settings document, in migration order, with their providers.
struct LegacyKeyMember {
  std::string_view member;
  std::string_view provider;
};
inline constexpr LegacyKeyMember kLegacyKeyMembers[] = {{"anthropicKey", "anthropic"}, {"deepseekKey", "deepseek"}};

}  // namespace linvo::app::auth
