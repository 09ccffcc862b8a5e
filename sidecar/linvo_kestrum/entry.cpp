#include "sidecar/linvo_kestrum/entry.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/child_process.hpp"
#include "platform/process.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/linvo_kestrum/errors.hpp"
#include "sidecar/linvo_kestrum/instance_lock.hpp"
#include "sidecar/linvo_kestrum/outbound_guard.hpp"
#include "sidecar/linvo_kestrum/runtime_settings.hpp"
#include "sidecar/linvo_kestrum/supervisor_protocol.hpp"
#include "platform/process.hpp"

namespace linvo_kestrum {

using linvo::base::Result;
namespace fs = std::filesystem;

namespace {

// The lifeline: a thread blocks reading a duplicate of the supervisor's pipe, discarding what it
// reads, and asks for the stop at end of file or a read error. On an ordinary stop the watcher
// is cancelled; the thread itself stays blocked until the process ends, so it reaches the server
// only through the shared hand-over, which the cancel empties.
struct LifelineWatcher {
  struct Shared {
    std::mutex mu;
    std::function<void()> stop;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  Result<void> start(int lifeline_fd, PlatformFamily platform, std::function<void()> stop) {
    int fd = ::fcntl(lifeline_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return errno_error(errno, "cannot duplicate the lifeline");
    if (platform == PlatformFamily::posix) ::close(lifeline_fd);
    shared->stop = std::move(stop);
    std::thread t([fd, shared = shared] {
      // The kernel keeps 15 characters of a thread name.
      ::pthread_setname_np(::pthread_self(), "linvo-lifeline");
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
      }
      ::close(fd);
      std::lock_guard lock(shared->mu);
      if (shared->stop) shared->stop();
    });
    t.detach();
    return {};
  }
  void cancel() {
    std::lock_guard lock(shared->mu);
    shared->stop = nullptr;
  }
};

Result<std::string> resolve_state_dir(const kestrum::config::Environment& env) {
  auto v = env.get_trimmed("LINVO_KESTRUM_STATE_DIR");
  if (!v) return invalid_value("LINVO_KESTRUM_STATE_DIR must be injected by the supervisor");
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(*v, ec), ec);
  if (ec) return errno_error(ec.value(), ec.message() + ": '" + *v + "'");
  return p.string();
}

void export_path(kestrum::config::Environment& env, std::string_view name, const std::string& value) {
  if (auto* p = dynamic_cast<kestrum::config::ProcessEnvironment*>(&env)) {
    p->export_var(name, value);  // child processes of the harness read these too
  } else {
    env.set(name, value);
  }
}

// Steps 5 to 16 and the exit path, under the lock that the caller holds.
Result<void> run_claimed(const StartSteps& steps, const EmbeddedRuntimeSettings& settings, const std::string& state_dir,
                         kestrum::config::Environment& env) {
  const PlatformFamily platform = current_platform();
  if (steps.write_policy_surface) LINVO_TRY(steps.write_policy_surface(state_dir));
  const fs::path dir(state_dir);
  export_path(env, "KESTRUM_CONFIG_PATH", (dir / "config.yaml").string());
  export_path(env, "KESTRUM_EXTENSIONS_CONFIG_PATH", (dir / "extensions_config.json").string());
  export_path(env, "KESTRUM_HOME", state_dir);

  OutboundSocketGuard guard(dir / "outbound-connects.jsonl");
  guard.install();
  auto socket = acquire_supervisor_socket(settings, platform, standard_input());
  if (!socket) {
    guard.uninstall();
    return std::move(socket).take_error();
  }
  if (steps.install_agent_factory) steps.install_agent_factory();
  EmbeddedAppParts parts = steps.app_parts ? steps.app_parts(state_dir) : EmbeddedAppParts{};
  auto app = create_embedded_app(settings, state_dir, std::move(parts));

  kestrum::gateway::http::ServerOptions options;
  options.stop_signals = {SIGINT, SIGTERM};
  kestrum::gateway::http::Server server(*app, options);
  Result<void> served;
  {
    LifelineWatcher watcher;
    if (auto w = watcher.start(socket->lifeline_fd, platform, [&server] { server.request_exit(); }); !w) {
      ::close(socket->listen_fd);
      guard.uninstall();
      return w;
    }
    served = server.serve(socket->listen_fd);  // closes the listening socket when it ends
    watcher.cancel();
  }
  guard.uninstall();
  write_stdout_line(build_shutdown_ack_line(settings, ::getpid(), platform));
  return served;
}

}  // namespace

Result<void> run_embedded_gateway(const StartSteps& steps) {
  auto& env = kestrum::config::current_environment();
  const PlatformFamily platform = current_platform();
  LINVO_TRY(consume_secret_handoff(env, platform, standard_input()));
  LINVO_ASSIGN_OR_RETURN(EmbeddedRuntimeSettings settings, validate_embedded_environment(env, platform));
  LINVO_ASSIGN_OR_RETURN(std::string state_dir, resolve_state_dir(env));
  InstanceLock lock(fs::path(state_dir) / "linvo-sidecar.lock");
  LINVO_TRY(lock.acquire());
  auto outcome = run_claimed(steps, settings, state_dir, env);
  lock.release();  // the very last act, on every way out
  return outcome;
}

int embedded_main(const StartSteps& steps) {
  // The commands the agent runs are this process's children: they must not read its environment
  // (provider keys among it) through /proc/$PPID/environ. A failure leaves it as it was.
  (void)linvo::platform::scrub_initial_environment();
  // What a command starts in a session of its own stays linked to this process when that command
  // ends, so that the exit below can end it too.
  (void)linvo::platform::become_subreaper();
  linvo::platform::raise_descriptor_limit();
  // SQLite's count of its own memory takes one mutex of the whole process at every allocation it
  // makes (this build of it has no per-connection lookaside, so a statement's steps allocate
  // often), and the threads that read the agent database meet the holder of its write turn there.
  // Nothing reads the count. Set before the first connection opens, as SQLite requires; a
  // refusal leaves the count on, as before.
  (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  auto r = run_embedded_gateway(steps);
  // Nothing an approved command left running outlives the sidecar.
  linvo::platform::kill_all_descendants();
  if (r.ok()) return 0;
  write_stderr_line(build_failure_line(r.error(), current_platform()));
  return 1;
}

}  // namespace linvo_kestrum
