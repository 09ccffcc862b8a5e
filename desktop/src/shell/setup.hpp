#pragma once
// Start-up work that needs the running application: the setup hook (run once on the main thread
// when the event loop is ready), the process-wide facts it publishes, and the start-up tasks.
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app {

class App;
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

// The setup hook. Returns the text of the step that failed; the program then ends.
base::Result<void> app_setup_hook(App& app);

// Switches the window to an installed front-end bundle when one verifies (spawned by the hook).
void frontend_bundle_loader_task(App& app);

}  // namespace linvo::app
