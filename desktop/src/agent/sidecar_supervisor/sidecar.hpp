#pragma once
// The desktop program's side of the sidecar launch on Linux: the sidecar gets its settings in its
// environment and three inherited descriptors (`LINVO_SUPERVISOR_CHANNEL` "fd"): the listening
// loopback socket this process binds and keeps (`LINVO_LISTEN_FD`), a pipe that carries the
// secrets as one JSON object up to its end (`LINVO_SECRET_HANDOFF_FD`), and the lifeline pipe
// whose end of file tells it to stop (`LINVO_SUPERVISOR_LIFELINE_FD`). Secrets never travel in
// the environment. The child leads a process group of its own that is killed when the handle
// goes, so nothing the sidecar starts outlives it.
//
// Everything here blocks: the runtime calls it from the blocking pool.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/sidecar_supervisor/diagnostics.hpp"

namespace linvo::platform {
class ChildProcess;
}

namespace linvo::app::agent::sidecar_supervisor {

// The four texts that bind one sidecar start.
struct SidecarIdentity {
  std::string boot_nonce;
  std::string driver_version;
  std::string kestrum_digest;
  std::string internal_token;
};

// What the runtime's later probes need of a running sidecar.
struct SidecarEndpoint {
  std::uint16_t port = 0;
  SidecarIdentity identity;
};

using EnvMap = std::map<std::string, std::string>;

struct SidecarLaunchPlan {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::filesystem::path working_directory;
  std::filesystem::path state_directory;
  SidecarIdentity identity;
  std::chrono::milliseconds ready_timeout{30000};
  EnvMap environment;  // extra variables
  EnvMap secrets;      // travel only through the hand-off pipe
  // The environment the child starts from ("NAME=value"); none: this process's.
  std::optional<std::vector<std::string>> base_environment;
};

// Moves `LINVO_MODEL_CONNECTOR_TOKEN`, `LINVO_MCP_TOKEN` and `KESTRUM_INTERNAL_AUTH_TOKEN` out of
// `env` into the returned map.
EnvMap sidecar_secret_env(EnvMap& env);

// The identity and launch checks of a start, in their order ("SIDECAR_*" texts).
base::Result<void> sidecar_validate_launch(const SidecarLaunchPlan& plan);

// The child's whole environment: the base, the plan's variables, the supervisor's own; the
// secrets and the descriptor variables of the parent are removed.
std::vector<std::string> sidecar_build_environment(const SidecarLaunchPlan& plan, bool with_handoff);

// The hand-off as the sidecar reads it: one JSON object of the secrets; none when there are no
// secrets. "SIDECAR_SECRET_HANDOFF_TOO_LARGE:<bytes>" past 4096 bytes with its line end.
base::Result<std::optional<std::string>> sidecar_secret_handoff_payload(const SidecarLaunchPlan& plan);

// Makes `path` a directory. Something else standing there (a file, a link) is removed only when
// `path` lies inside `data_dir`, the application's own folder: anywhere else it may be the
// user's, so the start fails instead ("SIDECAR_STATE_DIRECTORY_OCCUPIED:<path>:...").
base::Result<void> sidecar_ensure_state_dir(const std::filesystem::path& path, const std::filesystem::path& data_dir);

// One GET /health with the internal token; the identity headers must match and the body must not
// carry them. "HEALTH_*" texts.
base::Result<void> sidecar_health_probe_http(const SidecarEndpoint& endpoint);

class SidecarProcess;

// Starts the sidecar and waits (within the ready time-out) for its ready line and a passing
// health probe. One sidecar per desktop process ("SIDECAR_ALREADY_ACTIVE"). Whatever was started
// is stopped before an error returns; start errors carry the stderr tail.
base::Result<std::unique_ptr<SidecarProcess>> sidecar_start(SidecarLaunchPlan plan);

class SidecarProcess {
 public:
  ~SidecarProcess();  // stops the sidecar at once and frees the slot
  SidecarProcess(const SidecarProcess&) = delete;
  SidecarProcess& operator=(const SidecarProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const SidecarIdentity& identity() const { return identity_; }
  SidecarEndpoint endpoint() const { return {port_, identity_}; }
  const SidecarStderrTail& stderr_tail() const { return *tail_; }
  const std::optional<std::filesystem::path>& stderr_log_path() const { return log_path_; }

  // Never waits: none while the sidecar runs, else "SIDECAR_EXITED:<status>",
  // "SIDECAR_ALREADY_STOPPED" or "SIDECAR_CHILD_HANDLE_MISSING". Once it has exited, whatever its
  // commands left running is killed.
  std::optional<std::string> try_wait();
  // Closes the lifeline, waits for the acknowledgement and the exit until `timeout`, kills it
  // otherwise. Success: "sidecar:<nonce>:pid=<pid>:descendants-empty".
  base::Result<std::string> shutdown_graceful(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<SidecarProcess>> sidecar_start(SidecarLaunchPlan plan);
  SidecarProcess();
  base::Result<std::string> wait_event(const std::string& name, std::chrono::steady_clock::time_point deadline);
  base::Result<void> check_identity(const std::string& line, const std::string& name) const;
  base::Result<void> health_until(std::chrono::steady_clock::time_point deadline);
  void stop_now();
  // Ends what the sidecar's commands left running once the sidecar is gone (a crash leaves them to
  // init): every process started with this sidecar's boot nonce in its environment. Once.
  void end_leftovers();

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<platform::ChildProcess> child_;
  std::shared_ptr<SidecarStderrTail> tail_;
  std::optional<std::filesystem::path> log_path_;
  SidecarIdentity identity_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int lifeline_fd_ = -1;
  bool stopped_ = false;
  bool owns_slot_ = false;
  bool leftovers_ended_ = false;
};

// How a wait status reads in error texts: "exit code: N" or "signal: N".
std::string exit_status_text(int status);

}  // namespace linvo::app::agent::sidecar_supervisor
