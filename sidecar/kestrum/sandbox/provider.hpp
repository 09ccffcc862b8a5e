#pragma once
// Who hands out sandboxes: the provider interface, the one process-wide provider (built from the
// configuration's `sandbox.use` on first request), and the host provider, which gives every
// (user, thread) its own LocalSandbox over that thread's directories and keeps at most
// `max_cached_threads` of them, least recently used first out.
#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/sandbox/local_sandbox.hpp"

namespace kestrum::config {
struct AppConfig;
class Paths;
}  // namespace kestrum::config

namespace kestrum::sandbox {

class SandboxProvider {
 public:
  virtual ~SandboxProvider() = default;
  // True when the provider's sandboxes see the host's thread directories directly.
  virtual bool uses_thread_data_mounts() const { return false; }
  virtual bool needs_upload_permission_adjustment() const { return true; }

  // The id of the sandbox of that thread (none: the generic one). A user id that is absent or
  // empty means the user bound to the current task, else "default".
  virtual linvo::base::Result<std::string> acquire(const std::optional<std::string>& thread_id = std::nullopt,
                                                   const std::optional<std::string>& user_id = std::nullopt) = 0;
  // `acquire` on a worker thread of its own, so the caller's event loop never waits on the disk.
  std::future<linvo::base::Result<std::string>> acquire_async(std::optional<std::string> thread_id = std::nullopt,
                                                              std::optional<std::string> user_id = std::nullopt);
  // The sandbox, or null when the id is unknown or no longer cached.
  virtual std::shared_ptr<Sandbox> get(const std::string& sandbox_id) = 0;
  virtual void release(const std::string& sandbox_id) = 0;
  // Drops cached state that would survive the replacement of this provider.
  virtual void reset() {}
  virtual bool has_shutdown() const { return false; }
  virtual void shutdown() {}
};

// What a provider class registers in the reflection registry as its factory, with the
// construction settings (a JSON object, empty in practice).
using SandboxProviderFactory =
    std::function<linvo::base::Result<std::shared_ptr<SandboxProvider>>(const nlohmann::json& settings)>;
inline constexpr const char* kSandboxProviderBase = "SandboxProvider";

// Registers LocalSandboxProvider under "kestrum.sandbox.local:LocalSandboxProvider" and
// "kestrum.sandbox.local.local_sandbox_provider:LocalSandboxProvider". Idempotent; done by
// get_sandbox_provider too.
void register_sandbox_classes();

// The process-wide provider, built on first request. Resolution failures are the reflection
// registry's texts.
linvo::base::Result<std::shared_ptr<SandboxProvider>> get_sandbox_provider();
void reset_sandbox_provider();     // forgets it, then calls its reset
void shutdown_sandbox_provider();  // forgets it, then calls its shutdown
// Installs `provider`; the previous one is left to its owner.
void set_sandbox_provider(std::shared_ptr<SandboxProvider> provider);

inline constexpr std::size_t DEFAULT_MAX_CACHED_THREAD_SANDBOXES = 256;

// (user id, thread id) of "local:<user>:<thread>", both non-empty; none for any other id.
std::optional<std::pair<std::string, std::string>> parse_thread_sandbox_id(const std::string& sandbox_id);

class LocalSandboxProvider final : public SandboxProvider {
 public:
  // The configuration and the state-directory layout are the process-wide ones unless given.
  explicit LocalSandboxProvider(std::size_t max_cached_threads = DEFAULT_MAX_CACHED_THREAD_SANDBOXES,
                                std::shared_ptr<const config::AppConfig> app_config = nullptr,
                                std::shared_ptr<const config::Paths> paths = nullptr);
  ~LocalSandboxProvider() override;

  bool uses_thread_data_mounts() const override { return true; }
  bool needs_upload_permission_adjustment() const override { return false; }

  linvo::base::Result<std::string> acquire(const std::optional<std::string>& thread_id = std::nullopt,
                                           const std::optional<std::string>& user_id = std::nullopt) override;
  std::shared_ptr<Sandbox> get(const std::string& sandbox_id) override;
  void release(const std::string&) override {}
  void reset() override;
  bool has_shutdown() const override { return true; }
  void shutdown() override { reset(); }

  const std::vector<PathMapping>& static_mappings() const { return static_mappings_; }
  std::size_t TEST_cached_threads() const;

 private:
  using Key = std::pair<std::string, std::string>;  // (user, thread)
  linvo::base::Result<std::vector<PathMapping>> thread_mappings(const std::string& user, const std::string& thread) const;
  void evict_locked();

  const std::size_t max_cached_threads_;
  std::shared_ptr<const config::AppConfig> config_;
  std::shared_ptr<const config::Paths> paths_;
  std::vector<PathMapping> static_mappings_;

  mutable std::mutex mu_;
  std::shared_ptr<LocalSandbox> generic_;
  std::list<std::pair<Key, std::shared_ptr<LocalSandbox>>> lru_;  // most recent first
  std::map<Key, decltype(lru_)::iterator> index_;
};

// ---- the host-bash gate ----
inline constexpr const char* LOCAL_HOST_BASH_DISABLED_MESSAGE =
    "Host bash execution is disabled for LocalSandboxProvider because it is not a secure sandbox boundary. Switch "
    "to AioSandboxProvider for isolated bash access, or set sandbox.allow_host_bash: true only in a fully trusted "
    "local environment.";
inline constexpr const char* LOCAL_BASH_SUBAGENT_DISABLED_MESSAGE =
    "Bash subagent is disabled for LocalSandboxProvider because host bash execution is not a secure sandbox "
    "boundary. Switch to AioSandboxProvider for isolated bash access, or set sandbox.allow_host_bash: true only in "
    "a fully trusted local environment.";

// Both read the given configuration, else the current one (none loadable: no sandbox section).
bool uses_local_sandbox_provider(const config::AppConfig* app_config = nullptr);
bool is_host_bash_allowed(const config::AppConfig* app_config = nullptr);

}  // namespace kestrum::sandbox
