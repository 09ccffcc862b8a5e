/*
 * Builds and shares the process-wide sandbox provider and implements the host one.
 * get_sandbox_provider resolves the configured class through the reflection registry and installs
 * the instance in a mutex-guarded slot. The host provider joins mounts fixed at construction with
 * mounts computed per user and thread, and caches each resulting LocalSandbox in a list ordered by
 * recency, with an index into it. acquire fills that cache and returns an id; get turns the id
 * into the object, but does not rebuild an evicted thread sandbox. The last functions decide from
 * the configuration whether host bash may run.
 */
#include "sidecar/kestrum/sandbox/provider.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/sandbox/host_paths.hpp"
#include "sidecar/kestrum/skills/skills.hpp"

namespace kestrum::sandbox {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace {

constexpr const char* kLocalModule = "kestrum.sandbox.local";
constexpr const char* kLocalModuleLong = "kestrum.sandbox.local.local_sandbox_provider";
constexpr const char* kUserData = "/mnt/user-data";
constexpr const char* kAcpWorkspace = "/mnt/acp-workspace";

void log(const char* level, const std::string& text) { linvo::base::diagnostic("kestrum.sandbox", level, text); }

struct Slot {
  std::mutex mu;
  std::shared_ptr<SandboxProvider> provider;
};
Slot& slot() {
  static Slot* s = new Slot();  // tools may ask during exit
  return *s;
}

// Leaves at least "/", so the caller can read front() unchecked: "/data//" becomes "/data", and
// "///" becomes "/".
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s.empty() ? "/" : s;
}

bool is_reserved(const std::string& container, const std::vector<std::string>& reserved) {
  for (const auto& r : reserved)
    if (detail::is_within(container, r)) return true;
  return false;
}

// Mounts shared by all sandboxes of the provider: the public skills directory if it exists, then
// the configured mounts that pass the checks. A rejected mount is logged and skipped, and the rest
// still load.
std::vector<PathMapping> build_static_mappings(const config::AppConfig& cfg) {
  std::vector<PathMapping> out;
  const std::string root = cfg.skills.get_skills_path();
  const std::string c = cfg.skills.container_path;
  std::error_code ec;
  if (fs::is_directory(root + "/public", ec)) out.push_back({c + "/public", root + "/public", true});
  // The skill and per-thread mounts own these container paths; a configured mount there would
  // compete with the ones thread_mappings adds later.
  const std::vector<std::string> reserved = {c + "/public", c + "/custom", c + "/legacy", kAcpWorkspace, kUserData};
  for (const auto& m : cfg.sandbox.mounts) {
    if (m.host_path.empty() || m.host_path.front() != '/') {
      log("warning", "Mount host_path must be absolute, skipping: " + m.host_path + " -> " + m.container_path);
      continue;
    }
    const std::string container = strip_trailing_slashes(m.container_path);
    if (container.front() != '/') {
      log("warning", "Mount container_path must be absolute, skipping: " + m.host_path + " -> " + m.container_path);
      continue;
    }
    if (is_reserved(container, reserved)) {
      log("warning", "Mount container_path conflicts with reserved prefix, skipping: " + container);
      continue;
    }
    std::error_code e2;
    if (!fs::exists(m.host_path, e2)) {
      log("error", "Mount host_path " + m.host_path + " -> " + container +
                       " does not exist from the perspective of the gateway process; when the gateway runs in a "
                       "container, mount the directory into it at the same path. Skipping.");
      continue;
    }
    out.push_back({container, detail::resolve_fully(m.host_path), m.read_only});
  }
  return out;
}

std::string effective_user(const std::optional<std::string>& user_id) {
  if (user_id && !user_id->empty()) return *user_id;
  return runtime::get_effective_user_id();
}

std::string thread_sandbox_id(const std::string& user, const std::string& thread) {
  return "local:" + user + ":" + thread;
}

}  // namespace

// The lambda owns both ids but holds a bare this, so the provider must outlive the call.
// Destroying the returned future waits for the acquire to finish.
std::future<Result<std::string>> SandboxProvider::acquire_async(std::optional<std::string> thread_id,
                                                                std::optional<std::string> user_id) {
  return std::async(std::launch::async, [this, thread_id = std::move(thread_id), user_id = std::move(user_id)] {
    return acquire(thread_id, user_id);
  });
}

void register_sandbox_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    SandboxProviderFactory factory = [](const nlohmann::json& settings) -> Result<std::shared_ptr<SandboxProvider>> {
      std::size_t cap = DEFAULT_MAX_CACHED_THREAD_SANDBOXES;
      // A cap that is negative, fractional or not a number leaves the default of 256.
      // get_sandbox_provider passes an empty object and so gets the default too.
      if (settings.is_object())
        if (auto it = settings.find("max_cached_threads"); it != settings.end() && it->is_number_unsigned())
          cap = it->get<std::size_t>();
      return std::shared_ptr<SandboxProvider>(std::make_shared<LocalSandboxProvider>(cap));
    };
    for (const char* module : {kLocalModule, kLocalModuleLong})
      reflection::register_class(module, reflection::ClassInfo{"LocalSandboxProvider", {kSandboxProviderBase}, factory});
  });
}

Result<std::shared_ptr<SandboxProvider>> get_sandbox_provider() {
  auto& s = slot();
  {
    std::lock_guard lock(s.mu);
    if (s.provider) return s.provider;
  }
  register_sandbox_classes();
  LINVO_ASSIGN_OR_RETURN(auto cfg, config::get_app_config());
  LINVO_ASSIGN_OR_RETURN(auto cls, reflection::resolve_class(cfg->sandbox.use, kSandboxProviderBase));
  LINVO_ASSIGN_OR_RETURN(auto factory, reflection::class_factory<SandboxProviderFactory>(*cls));
  LINVO_ASSIGN_OR_RETURN(std::shared_ptr<SandboxProvider> fresh, factory(nlohmann::json::object()));
  std::shared_ptr<SandboxProvider> installed;
  {
    // The build ran unlocked, so another caller may have installed a provider meanwhile. The first
    // one in wins; the losing instance is shut down below, outside the lock, and its caller gets
    // the installed one.
    std::lock_guard lock(s.mu);
    if (!s.provider) {
      s.provider = fresh;
      return fresh;
    }
    installed = s.provider;
  }
  if (fresh->has_shutdown()) fresh->shutdown();
  return installed;
}

void reset_sandbox_provider() {
  std::shared_ptr<SandboxProvider> p;
  {
    // The pointer is taken out under the lock and reset is called after it, so a slow reset does
    // not block other users of the slot.
    std::lock_guard lock(slot().mu);
    p = std::move(slot().provider);
  }
  if (p) p->reset();
}

void shutdown_sandbox_provider() {
  std::shared_ptr<SandboxProvider> p;
  {
    std::lock_guard lock(slot().mu);
    p = std::move(slot().provider);
  }
  if (p && p->has_shutdown()) p->shutdown();
}

void set_sandbox_provider(std::shared_ptr<SandboxProvider> provider) {
  std::lock_guard lock(slot().mu);
  slot().provider = std::move(provider);
}

// Splits at the first colon after the prefix, so a thread id may contain colons itself:
// "local:u1:a:b" gives ("u1", "a:b"), while "local:u1:" and "local" give none.
std::optional<std::pair<std::string, std::string>> parse_thread_sandbox_id(const std::string& id) {
  constexpr std::string_view prefix = "local:";
  if (id.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string rest = id.substr(prefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string user = rest.substr(0, colon), thread = rest.substr(colon + 1);
  if (user.empty() || thread.empty()) return std::nullopt;
  return std::make_pair(std::move(user), std::move(thread));
}

// ---- LocalSandboxProvider ----

LocalSandboxProvider::LocalSandboxProvider(std::size_t max_cached_threads,
                                           std::shared_ptr<const config::AppConfig> app_config,
                                           std::shared_ptr<const config::Paths> paths)
    : max_cached_threads_(max_cached_threads), config_(std::move(app_config)), paths_(std::move(paths)) {
  if (!paths_) paths_ = config::get_paths();
  if (!config_) {
    auto loaded = config::get_app_config();
    if (loaded) {
      config_ = *loaded;
    } else {
      log("warning", "Could not setup path mappings: " + loaded.error());
      // An empty configuration keeps config_ non-null for thread_mappings, which dereferences it.
      // The early return leaves static_mappings_ empty, so thread sandboxes then have only their
      // own mounts.
      config_ = std::make_shared<const config::AppConfig>();
      return;
    }
  }
  static_mappings_ = build_static_mappings(*config_);
}

LocalSandboxProvider::~LocalSandboxProvider() = default;

// The thread's directories are ensured before their paths are mounted; a failure there or in the
// two lookups fails the acquire. Trouble with the custom skills directory is only logged, and the
// sandbox goes without that mount.
Result<std::vector<PathMapping>> LocalSandboxProvider::thread_mappings(const std::string& user,
                                                                       const std::string& thread) const {
  const config::Paths& p = *paths_;
  LINVO_TRY(p.ensure_thread_dirs(thread, user));
  LINVO_ASSIGN_OR_RETURN(std::string user_data, p.sandbox_user_data_dir(thread, user));
  LINVO_ASSIGN_OR_RETURN(std::string acp, p.acp_workspace_dir(thread, user));
  std::vector<PathMapping> out = {
      {kUserData, user_data, false},
      {std::string(kUserData) + "/workspace", user_data + "/workspace", false},
      {std::string(kUserData) + "/uploads", user_data + "/uploads", false},
      {std::string(kUserData) + "/outputs", user_data + "/outputs", false},
      {kAcpWorkspace, acp, false},
  };
  const std::string c = config_->skills.container_path;
  if (auto custom = p.user_custom_skills_dir(user); !custom) {
    log("warning", "Could not setup per-thread custom skills mount: " + custom.error());
  } else {
    std::error_code ec;
    fs::create_directories(*custom, ec);
    if (ec) log("warning", "Could not setup per-thread custom skills mount: " + ec.message());
    else out.push_back({c + "/custom", *custom, true});
  }
  const std::string legacy = config_->skills.get_skills_path() + "/custom";
  std::error_code ec;
  if (skills::user_should_see_legacy_skills(user, *config_) && fs::is_directory(legacy, ec))
    out.push_back({c + "/legacy", legacy, true});
  return out;
}

// The caller holds mu_. The back of the list is the least recently used entry, so with a cap of
// 256 the 257th thread pushes it out. A shared_ptr handed out earlier keeps an evicted sandbox
// alive for its holder.
void LocalSandboxProvider::evict_locked() {
  while (lru_.size() > max_cached_threads_) {
    const Key key = lru_.back().first;
    log("info", "Evicting LocalSandbox cache entry for user/thread " + key.first + "/" + key.second +
                    " (cap=" + std::to_string(max_cached_threads_) + ")");
    index_.erase(key);
    lru_.pop_back();
  }
}

Result<std::string> LocalSandboxProvider::acquire(const std::optional<std::string>& thread_id,
                                                  const std::optional<std::string>& user_id) {
  if (!thread_id) {
    std::lock_guard lock(mu_);
    if (!generic_) generic_ = std::make_shared<LocalSandbox>("local", static_mappings_);
    return std::string("local");
  }
  const Key key{effective_user(user_id), *thread_id};
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // splice moves the node without invalidating iterators, so the index entry needs no update.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second->id();
    }
  }
  // The slow part (directories, skills lookups) runs unlocked; the insert is checked again.
  LINVO_ASSIGN_OR_RETURN(std::vector<PathMapping> own, thread_mappings(key.first, key.second));
  std::vector<PathMapping> all = static_mappings_;
  all.insert(all.end(), own.begin(), own.end());
  std::lock_guard lock(mu_);
  // Two callers can both miss the first lookup for one key. The later one must take the entry
  // already there: a second insert would repoint the index, leave a stray node in the list and
  // split the record of agent-written files over two objects.
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second->id();
  }
  lru_.emplace_front(key, std::make_shared<LocalSandbox>(thread_sandbox_id(key.first, key.second), std::move(all)));
  index_[key] = lru_.begin();
  evict_locked();
  return thread_sandbox_id(key.first, key.second);
}

std::shared_ptr<Sandbox> LocalSandboxProvider::get(const std::string& sandbox_id) {
  if (sandbox_id == "local") {
    {
      std::lock_guard lock(mu_);
      if (generic_) return generic_;
    }
    // Creates the generic sandbox on demand, so "local" needs no earlier acquire. The lock is
    // dropped before this because acquire takes mu_ itself and the mutex is not recursive. A reset
    // in between makes the result null.
    if (!acquire()) return nullptr;
    std::lock_guard lock(mu_);
    return generic_;
  }
  auto key = parse_thread_sandbox_id(sandbox_id);
  if (!key) return nullptr;
  std::lock_guard lock(mu_);
  auto it = index_.find(*key);
  if (it == index_.end()) return nullptr;
  // A lookup counts as use and moves the entry away from the eviction end.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->second;
}

// List and index are cleared under one lock because the index holds iterators into the list.
// Thread ids handed out earlier give null from get until acquired again.
void LocalSandboxProvider::reset() {
  std::lock_guard lock(mu_);
  generic_.reset();
  index_.clear();
  lru_.clear();
}

std::size_t LocalSandboxProvider::TEST_cached_threads() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

// ---- gate ----

namespace {
std::shared_ptr<const config::AppConfig> current_config() {
  auto c = config::get_app_config();
  return c ? *c : nullptr;
}
}  // namespace

bool uses_local_sandbox_provider(const config::AppConfig* app_config) {
  // Keeps the shared configuration alive while the raw pointer into it is in use.
  std::shared_ptr<const config::AppConfig> holder;
  if (!app_config) {
    holder = current_config();
    app_config = holder.get();
  }
  const std::string u = app_config ? app_config->sandbox.use : std::string();
  if (u == "kestrum.sandbox.local:LocalSandboxProvider" ||
      u == "kestrum.sandbox.local.local_sandbox_provider:LocalSandboxProvider")
    return true;
  const std::string suffix = ":LocalSandboxProvider";
  // Also accepts a longer module path containing the local one, such as
  // "kestrum.sandbox.local.x:LocalSandboxProvider".
  return u.size() >= suffix.size() && u.compare(u.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         u.find("kestrum.sandbox.local") != std::string::npos;
}

bool is_host_bash_allowed(const config::AppConfig* app_config) {
  std::shared_ptr<const config::AppConfig> holder;
  if (!app_config) {
    holder = current_config();
    app_config = holder.get();
  }
  // `use` is required in a sandbox section, so an empty one means the section is absent.
  if (!app_config || app_config->sandbox.use.empty()) return false;
  // The allow_host_bash flag decides only for the local provider; with a different one configured,
  // bash is allowed whatever the flag says.
  if (!uses_local_sandbox_provider(app_config)) return true;
  return app_config->sandbox.allow_host_bash;
}

}  // namespace kestrum::sandbox
