#pragma once
// The settings document "settings.json" in the application data directory. The front end owns
// it; the program stores and returns its text without interpreting it, except for the two legacy
// members "anthropicKey" and "deepseekKey" that older front ends kept provider keys in:
//   - they never travel back: `load_settings` leaves them out of the text it returns;
//   - `save_settings` keeps them in the file while the front end's new text lacks them (the
//     front end never saw them), so a key that was not yet moved is not lost by a save;
//   - `byok_migrate` moves them into the credential store and removes them from the file.
// A file that is there but cannot be used loads as kUnusableSettingsText, never as no settings.
// Every rewrite goes through a temporary file with a unique name beside "settings.json", so two
// writers never share one temporary file.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/credential_store.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::libraries {

// "settings.json" in the application data directory, or the directory's resolution error.
base::Result<std::filesystem::path> settings_json_path(const shell::AppConfig& config);

// What load_settings answers for a file that is there but cannot be used: unreadable, not UTF-8,
// or not JSON while holding a legacy key member (whose key must not travel). It is no JSON text,
// so a front end treats the settings as unreadable and never saves over them.
inline constexpr std::string_view kUnusableSettingsText = "settings.json 无法读取";

// The stored text (without the legacy key members); none when the file is missing, and
// kUnusableSettingsText when it is there but cannot be used.
base::Result<std::optional<std::string>> load_settings(const shell::AppConfig& config);

// Stores `json` as given (not validated; see the header comment for the one exception).
base::Result<void> save_settings(const shell::AppConfig& config, std::string_view json);

// Moves the legacy key members into `store`. True when there was nothing to do (no directory, no
// file, no JSON, no members) or when the keys are in the store and gone from the file; false when
// the move into the store failed (the file is then unchanged) or when the file could not be
// rewritten without them (the keys are then in the store and still in the file; a later call
// stores the same values again before removing them).
bool byok_migrate(const shell::AppConfig& config, platform::CredentialStore& store);

// The same on a given settings path with a given writer (tests replace the writer).
using SettingsWriter = std::function<base::Result<void>(const std::filesystem::path&, std::string_view)>;
bool byok_migrate_at(const std::filesystem::path& settings_path, platform::CredentialStore& store,
                     const SettingsWriter& write);

// The settings text without the legacy key members (text members only); unchanged when it is not
// a JSON object or has none of them.
std::string settings_text_without_keys(std::string text);

}  // namespace linvo::app::libraries
