#pragma once
// Running the agent's shell commands on the host: the environment policy that keeps the
// sidecar's credentials out of commands, the choice of shell, the POSIX runner with bounded
// capture and a group kill at the time-out, and the assembly of one output text.
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrum::config {
class ProcessEnvironment;
}

namespace kestrum::sandbox {

using EnvMap = std::map<std::string, std::string>;

inline constexpr double DEFAULT_COMMAND_TIMEOUT_SECONDS = 600;
// Kept per output stream on every host; the rest is counted and dropped.
inline constexpr std::size_t COMMAND_CAPTURE_LIMIT_BYTES = 10'485'760;
inline constexpr double PIPE_DRAIN_JOIN_TIMEOUT_SECONDS = 0.2;
inline constexpr std::size_t PIPE_READ_CHUNK_BYTES = 8192;
inline constexpr double KILL_WAIT_SECONDS = 10;
inline constexpr double DRAIN_WAIT_AFTER_TIMEOUT_SECONDS = 10;

// The byte sink of one output stream. A drain thread appends while the caller reads.
class BoundedPipeCapture {
 public:
  explicit BoundedPipeCapture(std::size_t limit = COMMAND_CAPTURE_LIMIT_BYTES) : limit_(limit) {}
  void append(std::string_view chunk);
  // The kept bytes as UTF-8 (invalid sequences, a cut one too, become U+FFFD), then the
  // truncation line when bytes were dropped.
  std::string read() const;
  std::size_t kept_bytes() const;
  std::size_t total_bytes() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::string kept_;
  std::size_t total_ = 0;
};

// "*KEY*", "*SECRET*", "*TOKEN*", "*PASS*", "*CREDENTIAL*", "*DSN*".
const std::vector<std::string>& secret_name_patterns();
// The 19 connection-string and credential names.
const std::vector<std::string>& blocked_exact_names();
// The secrets the supervisor hands the sidecar; never visible to a command, whatever they are
// called, and kept out of the sidecar's own process environment once the configuration is read.
const std::vector<std::string>& handoff_secret_names();

// Nothing for an absent or empty map; else every key must match ^[A-Za-z_][A-Za-z0-9_]*$.
linvo::base::Result<void> validate_extra_env(const std::optional<EnvMap>& env);
bool is_blocked_env_name(std::string_view name);
// The process environment without blocked names, with `injected` set on top (an injected entry
// wins even when its name is blocked: it is a secret the active skill declared). The whole
// environment of a command; the sidecar's own is not changed.
EnvMap build_sandbox_env(const std::optional<EnvMap>& injected = std::nullopt);

// Moves the hand-off secrets out of the process environment into `env`'s in-memory layer, where
// the configuration's "$NAME" references still resolve them on every reload but no child
// process can inherit them. Called once the configuration has been read.
void seal_handoff_secrets(config::ProcessEnvironment& env);

// ---- shells ----
enum class ShellKind { posix, powershell, cmd, msys };
ShellKind shell_kind(std::string_view shell_path);

// What the shell choice may look at; the host's own by default.
struct ShellProbe {
  bool windows = false;
  std::function<bool(const std::string& path)> is_executable_file;
  std::function<std::optional<std::string>(const std::string& name)> which;  // search path lookup
  std::optional<std::string> system_root;                                    // SystemRoot
};
ShellProbe host_shell_probe();
// /bin/zsh, /bin/bash, /bin/sh, `sh` on the path, then on Windows the PowerShell and cmd.exe
// fallbacks. Error: "No suitable shell executable found. ..."
linvo::base::Result<std::string> choose_shell(const ShellProbe& probe = host_shell_probe());

struct ShellLaunch {
  std::vector<std::string> argv;
  EnvMap extra_env;  // MSYS_NO_PATHCONV and MSYS2_ARG_CONV_EXCL for MSYS shells
};
// The argument vector of a Windows host by shell kind.
ShellLaunch windows_shell_launch(const std::string& shell, const std::string& command);

// ---- running and assembling ----
struct CommandOutcome {
  std::string stdout_text;
  std::string stderr_text;
  int exit_status = 0;  // a signal's end as the negated signal number
  bool timed_out = false;
};

// [argv] in a new session with null input, both streams drained into bounded captures, the whole
// group killed at the time-out. Returns once the shell has exited, even when a background
// process keeps the pipes open.
linvo::base::Result<CommandOutcome> run_posix_command(const std::vector<std::string>& argv, double timeout_seconds,
                                                      const EnvMap& env);

// "600 seconds", "1 second", "2.5 seconds", "1.23457e+06 seconds".
std::string format_timeout_duration(double seconds);
std::string assemble_command_output(const CommandOutcome& outcome, double timeout_seconds);

// True when the group still has a member (signal 0 reaches it, or is refused for permission).
bool process_group_alive(std::optional<int> pgid);

}  // namespace kestrum::sandbox
