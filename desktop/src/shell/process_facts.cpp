/*
 * Works out facts about the process from its environment, its file locations and the settings
 * text. The client version and the release channel are held for the life of the process: the
 * version in a lock-free cell, the channel in a function-local static. The folder functions
 * compute their path on each call and pass on the error of the platform call they rest on. The
 * agent switch takes text such as read_settings_text returns, and any failure there reads as off.
 */
#include "desktop/src/shell/process_facts.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/shell/app.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"

namespace linvo::app::shell {

void SetOnceText::set(std::string value) {
  auto* fresh = new std::string(std::move(value));
  const std::string* expected = nullptr;
  // Only the swap from null succeeds, so of two racing callers one installs its string and the
  // other deletes its own. A published string is never replaced, which lets get_or copy it without
  // a lock.
  if (!value_.compare_exchange_strong(expected, fresh)) delete fresh;
}

std::string SetOnceText::get_or(std::string_view fallback) const {
  const std::string* v = value_.load();
  return v ? *v : std::string(fallback);
}

// No other thread may still be in set or get_or here, since the string they could be reading is
// freed.
SetOnceText::~SetOnceText() { delete value_.load(); }

namespace {
SetOnceText& client_version_cell() {
  static SetOnceText cell;
  return cell;
}
}  // namespace

void set_client_version_text(std::string version) { client_version_cell().set(std::move(version)); }

std::string client_version_text() { return client_version_cell().get_or("0.1.0"); }

std::string release_channel_from(const char* env_value) {
  if (!env_value) return "cloud-only-beta";
  std::string_view s(env_value);
  if (!base::utf8_valid(s)) return "cloud-only-beta";
  // The comparison is exact after trimming: " dev " gives "dev", "DEV" gives "cloud-only-beta".
  return base::unicode_trim(s) == "dev" ? "dev" : "cloud-only-beta";
}

const std::string& release_channel() {
  // Later changes to the variable have no effect in this process.
  static const std::string kChannel = release_channel_from(std::getenv("LINVO_CHANNEL"));
  return kChannel;
}

base::Result<std::filesystem::path> app_data_dir(const AppConfig& config) {
  LINVO_ASSIGN_OR_RETURN(auto base_dir, platform::user_data_dir());
  return base_dir / config.identifier;
}

base::Result<std::filesystem::path> resource_dir() {
  LINVO_ASSIGN_OR_RETURN(auto exe, platform::current_executable_path());
  return exe.parent_path();
}

bool json_pet_agent_enabled(const std::optional<std::string>& settings_text) {
  if (!settings_text) return false;
  // The false turns off parse exceptions, so malformed text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(*settings_text, nullptr, false);
  if (doc.is_discarded()) return false;
  try {
    const nlohmann::json::json_pointer ptr("/state/petAgentEnabled");
    if (!doc.contains(ptr)) return false;
    const auto& v = doc.at(ptr);
    // The type is tested first because get<bool> throws on another type; the text "true" or the
    // number 1 counts as off.
    return v.is_boolean() && v.get<bool>();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::optional<std::string> read_settings_text(const std::filesystem::path& path) {
  auto text = base::read_file(path);
  if (!text || !base::utf8_valid(*text)) return std::nullopt;
  return std::move(text.value());
}

base::Result<std::filesystem::path> kestrum_runtime_state_dir() {
  // An override that is set but empty is still returned, as an empty path.
  if (const char* dir = std::getenv("LINVO_KESTRUM_RUNTIME_STATE_DIR")) return std::filesystem::path(dir);
  const char* profile = std::getenv("USERPROFILE");
#ifndef _WIN32
  // HOME is the user profile directory where USERPROFILE is not a thing.
  if (!profile || !*profile) profile = std::getenv("HOME");
#endif
  if (profile && *profile) return std::filesystem::path(profile) / ".linvo" / "kestrum2-runtime";
  return base::Error{"KESTRUM_RUNTIME_STATE_HOME_MISSING"};
}

}  // namespace linvo::app::shell
