#pragma once
// The process facts every module may read: the client version, the release channel, the data
// folder, the resource folder, and the settings document's agent switch.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::shell {

struct AppConfig;

// A process-wide text set at most once: the first value stays, later ones are dropped.
class SetOnceText {
 public:
  void set(std::string value);
  std::string get_or(std::string_view fallback) const;
  ~SetOnceText();

 private:
  std::atomic<const std::string*> value_{nullptr};
};

// The client version, set once; the first value stays. Readers see "0.1.0" until it is set.
void set_client_version_text(std::string version);
std::string client_version_text();

// The release channel, computed once from LINVO_CHANNEL on first use: "dev" when the variable,
// trimmed of white space, is exactly "dev"; "cloud-only-beta" otherwise (unset, not UTF-8, blank,
// any other word).
const std::string& release_channel();
std::string release_channel_from(const char* env_value);

// The per-user application data directory: the user data folder joined with the identifier.
// Not created here.
base::Result<std::filesystem::path> app_data_dir(const AppConfig& config);

// The folder of the program file, where packaged resources lie.
base::Result<std::filesystem::path> resource_dir();

// The agent switch: true only when `settings_text` is valid JSON whose value at
// "/state/petAgentEnabled" is the JSON value true.
bool json_pet_agent_enabled(const std::optional<std::string>& settings_text);

// Reads a settings document as text; any failure (missing, unreadable, not UTF-8) is none.
std::optional<std::string> read_settings_text(const std::filesystem::path& path);

// The agent runtime's state directory: LINVO_KESTRUM_RUNTIME_STATE_DIR when set (unchanged),
// else USERPROFILE (set and not empty; off Windows HOME stands in for it) / ".linvo" /
// "kestrum2-runtime". Creates nothing.
// "KESTRUM_RUNTIME_STATE_HOME_MISSING" with neither.
base::Result<std::filesystem::path> kestrum_runtime_state_dir();

}  // namespace linvo::app::shell
