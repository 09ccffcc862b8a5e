/*
 * Finds the sidecar program, wires the real driver into the runtime and starts the runtime for a
 * signed-in session. RuntimeAssembly resolves the launch configuration on first use and keeps it,
 * and its digest and version travel through DriverConfig into each driver the factory creates. A
 * start needs a session first, then the configuration, and then hands both to
 * runtime_ensure_started. Startup recovery takes the same path after waiting for a session,
 * holding only weak references while it waits.
 */
#include "desktop/src/agent/runtime_service/assembly.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "base/diagnostic.hpp"
#include "base/hash.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "platform/process.hpp"

namespace linvo::app::agent::runtime_service {

namespace fs = std::filesystem;

// ---- launch configuration --------------------------------------------------------------------

namespace {

// An unset or empty variable means no arguments and is not an error. The list is JSON, so an
// argument may contain spaces without any quoting rules. One element that is not a text refuses
// the whole list: ["a",1] is an error, not a list of one.
base::Result<std::vector<std::string>> sidecar_arguments_from_env() {
  const char* text = std::getenv("LINVO_KESTRUM_SIDECAR_ARGUMENTS_JSON");
  if (!text || !*text) return std::vector<std::string>{};
  // The last argument turns exceptions off, so malformed text comes back as a discarded value,
  // which the next check catches.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array())
    return base::Error{"KESTRUM_SIDECAR_ARGUMENTS_INVALID:not a JSON array of texts"};
  std::vector<std::string> out;
  for (const auto& a : j) {
    if (!a.is_string()) return base::Error{"KESTRUM_SIDECAR_ARGUMENTS_INVALID:not a JSON array of texts"};
    out.push_back(a.get<std::string>());
  }
  return out;
}

// The program file is large (tens or hundreds of MiB), so it is hashed in pieces.
base::Result<std::string> file_sha256_hex(const fs::path& path) {
  // O_CLOEXEC keeps this descriptor from leaking into a program that another thread starts during
  // the hashing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error{std::strerror(errno)};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  std::string error;
  std::vector<char> buf(1 << 20);
  while (ok) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has not failed, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is taken at once, because the close after the loop may change errno.
      error = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) == 1;
  }
  ::close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx.get(), md, &len) == 1;
  // An empty error text means that a digest call failed and not a read, so a general message
  // stands in.
  if (!ok) return base::Error{error.empty() ? std::string("digest failed") : error};
  return base::to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// The error_code overload does not throw: a missing or unreachable path simply counts as not a
// regular file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

// Fills in everything needed for launching except what belongs to a session. An explicit program
// wins over the packaged one, unless LINVO_KESTRUM_PREFER_PACKAGED is exactly "1" and the packaged
// file exists. With "1" set but no packaged file, the explicit program is still used.
base::Result<RuntimeLaunchConfig> sidecar_locate_program(const fs::path& app_data_dir, const fs::path& resource_dir) {
  auto exe = platform::current_executable_path();
  if (!exe.ok()) return base::Error{"MODEL_CONNECTOR_EXE_FAILED:" + exe.error()};
  RuntimeLaunchConfig c;
  c.config_dir = app_data_dir;
  c.agent_db_path = app_data_dir / "agent.sqlite";
  c.worker_program = *exe;
  LINVO_ASSIGN_OR_RETURN(c.state_dir, shell::kestrum_runtime_state_dir());
  c.driver_version = kDriverVersion;

  const fs::path packaged = resource_dir / kSidecarProgramName;
  const char* explicit_program = std::getenv("LINVO_KESTRUM_SIDECAR_EXECUTABLE");
  const bool prefer_packaged = [] {
    const char* v = std::getenv("LINVO_KESTRUM_PREFER_PACKAGED");
    return v && std::string_view(v) == "1";
  }();
  if (explicit_program && *explicit_program && !(prefer_packaged && regular_file(packaged))) {
    c.sidecar_program = explicit_program;
    c.launch_mode = "explicit-executable";
    // Read only in this branch, so a packaged program gets no arguments from the environment, and
    // a malformed list there cannot stop it.
    LINVO_ASSIGN_OR_RETURN(c.sidecar_arguments, sidecar_arguments_from_env());
  } else {
    c.sidecar_program = packaged;
    c.launch_mode = "packaged";
  }
  if (!regular_file(c.sidecar_program)) return base::Error{"KESTRUM_SIDECAR_NOT_FOUND:" + c.sidecar_program.string()};
  c.sidecar_working_directory = c.sidecar_program.parent_path();
  // Hashed after the choice is final, so the digest belongs to the program that will be launched.
  auto digest = file_sha256_hex(c.sidecar_program);
  if (!digest.ok()) return base::Error{"KESTRUM_SIDECAR_DIGEST_FAILED:" + digest.error()};
  c.kestrum_digest = "sha256:" + *digest;
  return c;
}

// ---- the real run driver ---------------------------------------------------------------------

void KestrumRunDriver::set_stream_delta_sink(StreamDeltaSinkPtr sink) {
  // A null sink leaves the sink set before it in place; it does not clear it.
  if (!sink) return;
  driver::set_stream_delta_sink(*d_, *sink);
}

void KestrumRunDriver::set_shell_state_sink(ShellStateSinkPtr sink) {
  if (!sink) return;
  driver::set_shell_state_sink(*d_, *sink);
}

base::Result<RunReconcileOutcome> KestrumRunDriver::reconcile_run(const DriverContext& context) {
  LINVO_ASSIGN_OR_RETURN(auto outcome, driver::reconcile_run(*d_, store_, context));
  return outcome ? RunReconcileOutcome::settled : RunReconcileOutcome::not_found;
}

// The store is captured by value and copied into each driver, so the factory can be called
// repeatedly and outlive the caller's store.
DriverFactory kestrum_driver_factory(RuntimeStore store) {
  return [store](const DriverConfig& c) -> base::Result<std::shared_ptr<RunDriver>> {
    LINVO_ASSIGN_OR_RETURN(auto d, driver::create({c.base_url, c.internal_token, c.boot_nonce, c.driver_version,
                                                       c.kestrum_digest}));
    return std::shared_ptr<RunDriver>(std::make_shared<KestrumRunDriver>(std::move(d), store));
  };
}

// ---- assembly ----------------------------------------------------------------------------------

RuntimeAssembly::RuntimeAssembly(fs::path app_data_dir, fs::path resource_dir, RuntimeDeps deps)
    : app_data_dir_(std::move(app_data_dir)), resource_dir_(std::move(resource_dir)), deps_(std::move(deps)) {}

// With a ready configuration, launch_config() returns it as given and never looks at the
// directories, which stay empty.
RuntimeAssembly::RuntimeAssembly(RuntimeLaunchConfig config, RuntimeDeps deps)
    : config_(std::move(config)), deps_(std::move(deps)) {}

// The lock is held while resolving, so callers arriving together wait for one result. Only a
// success is stored: after an error the next call tries again. The result is a copy, which callers
// may change or move from.
base::Result<RuntimeLaunchConfig> RuntimeAssembly::launch_config() {
  std::lock_guard lk(mu_);
  if (!config_) {
    LINVO_ASSIGN_OR_RETURN(auto c, sidecar_resolve_launch(app_data_dir_, resource_dir_));
    config_ = std::move(c);
  }
  return *config_;
}

RuntimeDeps runtime_assembly_deps(const fs::path& agent_db_path, McpStarter mcp_start, shell::AsyncRuntime& async) {
  LaunchSeams seams;
  seams.mcp_start = std::move(mcp_start);
  seams.driver_factory = kestrum_driver_factory(RuntimeStore{agent_db_path});
  return runtime_default_deps(std::move(seams), async);
}

// The session is checked first, so without one the launch configuration is not resolved at all.
// Access and generation come from a single call and are passed on as a pair.
base::Result<RuntimeControl> runtime_start_with(RuntimeAssembly& assembly, const shell::RuntimeService& service,
                                                const auth::SessionState& session, StartSinks sinks) {
  auto access = session.access_with_generation();
  if (!access) return base::Error{"KESTRUM_CLOUD_SESSION_REQUIRED"};
  LINVO_ASSIGN_OR_RETURN(auto config, assembly.launch_config());
  return runtime_ensure_started(assembly.deps(), service, std::move(config), access->first, access->second,
                                std::move(sinks));
}

base::Result<RuntimeControl> runtime_start_for_app(shell::App& app, StartSinks sinks) {
  auto assembly = app.states().get<RuntimeAssembly>();
  auto service = app.states().get<shell::RuntimeService>();
  auto session = app.states().get<auth::SessionState>();
  if (!assembly || !service || !session) return base::Error{"KESTRUM_RUNTIME_UNAVAILABLE"};
  return runtime_start_with(*assembly, *service, *session, std::move(sinks));
}

// Runs on the calling thread and sleeps between checks. With attempts = 3 it looks for a session
// three times and sleeps twice; zero or less still gives one check, because the count is tested
// after looking.
void runtime_startup_recovery(std::weak_ptr<auth::SessionState> session, std::weak_ptr<shell::RuntimeService> service,
                              std::weak_ptr<RuntimeAssembly> assembly, StartPreparation prepare, int attempts,
                              std::chrono::milliseconds interval) {
  for (int i = 0;; ++i) {
    {
      // The strong reference ends with this block, before the sleep, so waiting does not keep the
      // session alive. Once the session is gone, the wait ends.
      auto s = session.lock();
      if (!s) return;
      if (s->access_with_generation()) break;
    }
    if (i + 1 >= attempts) return;
    std::this_thread::sleep_for(interval);
  }
  // These references are held until the function returns, so none of the three objects can be
  // destroyed during the start.
  auto s = session.lock();
  auto svc = service.lock();
  auto a = assembly.lock();
  if (!s || !svc || !a) return;
  // An exit or logout that already stopped the runtime must not find it running again.
  auto phase = shell::runtime_state_phase(*svc);
  // A phase that cannot be read does not block recovery; only a known STOPPED or DRAINING does.
  if (phase.ok() && (*phase == shell::RuntimePhase::STOPPED || *phase == shell::RuntimePhase::DRAINING)) return;
  // The preparation runs only once a start will really be tried. The session is read again inside,
  // so a logout since the wait ends in an error, which is logged because no caller receives it.
  auto r = runtime_start_with(*a, *svc, *s, prepare ? prepare() : StartSinks{});
  if (!r.ok()) base::diagnostic_line("[kestrum] startup recovery failed: " + r.error());
}

}  // namespace linvo::app::agent::runtime_service
