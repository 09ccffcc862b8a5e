/*
 * Gives each user a view of the skill tree: the shared public skills plus a custom folder of their
 * own, with on/off states in a JSON file, and the shared custom folder as a fallback until they
 * have a skill of their own. A process-wide registry hands these storages out. It keeps one
 * storage for the active configuration, a least-recently-used list per user and a shorter one for
 * other configurations, each behind its own mutex. The installed provider picks among them by user
 * id and by the identity of the configuration. A reset empties all three, and the next lookup
 * builds anew.
 */
#include "sidecar/kestrum/skills/user_storage.hpp"

#include <cstdint>
#include <filesystem>
#include <list>
#include <mutex>
#include <typeinfo>

#include "base/fs.hpp"
#include "base/host_path.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/skills/listing_cache.hpp"
#include "sidecar/kestrum/skills/skills.hpp"

namespace kestrum::skills {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using linvo::base::Error;
using linvo::base::is_within;
using linvo::base::resolve_fully;
using linvo::base::Result;

// Sets up only the shared part. The user id and the three roots are filled in by create, which is
// the way to get a usable object.
UserScopedSkillStorage::UserScopedSkillStorage(std::optional<std::string> host_path, std::string container_path,
                                               std::shared_ptr<const config::AppConfig> app_config)
    : LocalSkillStorage(std::move(host_path), std::move(container_path), std::move(app_config)) {}

// The id must already be safe for a folder name; the path lookups refuse one such as team:alice,
// and that error returns before any storage is built.
Result<std::shared_ptr<UserScopedSkillStorage>> UserScopedSkillStorage::create(
    const std::string& user_id, std::optional<std::string> host_path, std::string container_path,
    std::shared_ptr<const config::AppConfig> app_config) {
  const config::Paths paths;
  LINVO_ASSIGN_OR_RETURN(std::string custom_root, paths.user_custom_skills_dir(user_id));
  LINVO_ASSIGN_OR_RETURN(std::string skills_root, paths.user_skills_dir(user_id));
  std::shared_ptr<UserScopedSkillStorage> s(
      new UserScopedSkillStorage(std::move(host_path), std::move(container_path), std::move(app_config)));
  s->user_id_ = user_id;
  s->user_custom_root_ = custom_root;
  s->user_skills_root_ = skills_root;
  // Asked of the finished object, because the base class settles the skills root when no host path
  // is given.
  s->global_custom_root_ = (fs::path(s->get_skills_root_path()) / "custom").string();
  return s;
}

std::string UserScopedSkillStorage::states_file() const {
  return (fs::path(user_skills_root_) / "_skill_states.json").string();
}

namespace {

// Falls back to an empty object when the file is missing, unreadable, malformed or holds something
// other than an object, so callers can look names up without handling errors. An empty object
// means that every skill counts as enabled.
Json read_states(const std::string& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  auto text = linvo::base::read_file(file);
  if (!text) {
    config::config_log(30, "Failed to read skill states file " + file);
    return Json::object();
  }
  try {
    Json v = Json::parse(*text);
    return v.is_object() ? v : Json::object();
  } catch (const std::exception&) {
    config::config_log(30, "Failed to read skill states file " + file);
    return Json::object();
  }
}

}  // namespace

// A skill is on unless the file says a plain false. A missing entry, an entry that is no object, a
// missing flag and a flag of another type, such as the string "no", all count as enabled. The
// contains test has to come first, since indexing a const JSON object with an absent key is
// undefined.
bool UserScopedSkillStorage::get_skill_enabled_state(const std::string& name) const {
  const Json states = read_states(states_file());
  if (!states.contains(name) || !states[name].is_object()) return true;
  const Json& e = states[name];
  return !e.contains("enabled") || !e["enabled"].is_boolean() || e["enabled"].get<bool>();
}

// Reads the whole file, replaces the one entry and writes the whole file back, so the states of
// other skills are carried over.
Result<void> UserScopedSkillStorage::set_skill_enabled_state(const std::string& name, bool enabled) {
  Json states = read_states(states_file());
  states[name] = Json{{"enabled", enabled}};
  std::error_code ec;
  fs::create_directories(user_skills_root_, ec);
  if (ec) return Error("OSError", "cannot create " + user_skills_root_ + ": " + ec.message());
  linvo::base::DurableWrite how;
  const std::string dir = user_skills_root_;
  // The temp file sits beside the target, so that a rename onto it stays within one file system. A
  // new random name on each call keeps two writers from sharing a temp file.
  how.temp_path = [dir](int) { return fs::path(dir) / (".skill_states_" + linvo::base::random_hex(8) + ".json.tmp"); };
  how.attempts = 3;
  // The last argument of dump turns non-ASCII characters into escapes, so the states file is plain
  // ASCII.
  auto w = linvo::base::durable_write(states_file(), states.dump(2, ' ', true), how);
  if (!w) return Error("OSError", w.error());
  return {};
}

// The inherited write goes to the folder named here, which is how it lands in the user's tree. The
// name is validated before it is joined, so it cannot bring a slash or dot-dot into the path.
Result<std::string> UserScopedSkillStorage::get_custom_skill_dir(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  return (fs::path(user_custom_root_) / valid).string();
}

// Journals share the custom root with the skills. A valid skill name has no dot, so none can
// collide with .history, and a journal outlives the folder of its skill.
Result<std::string> UserScopedSkillStorage::get_skill_history_file(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  return (fs::path(user_custom_root_) / ".history" / (valid + ".jsonl")).string();
}

std::vector<SkillFileEntry> UserScopedSkillStorage::iter_skill_files() const {
  std::vector<SkillFileEntry> out;
  walk_category(SkillCategory::PUBLIC, (fs::path(get_skills_root_path()) / "public").string(), out);
  // Whether the user has own skills is read off the growth of the list. With two public skills
  // before is 2; if the user's walk adds nothing the size is still 2 and the shared custom folder
  // is walked as legacy, while a single own skill makes it 3 and leaves the legacy ones out.
  const auto before = out.size();
  walk_category(SkillCategory::CUSTOM, user_custom_root_, out, {".history"});
  if (out.size() == before) walk_category(SkillCategory::LEGACY, global_custom_root_, out, {".history"});
  return out;
}

// The base class fills in the states of the extensions configuration. For skills that are not
// public the flag is then worked out again from the user's file and that configuration together.
std::vector<Skill> UserScopedSkillStorage::load_listing(const std::shared_ptr<const config::ExtensionsConfig>& ext) const {
  auto out = load_all_with_extension_states();
  for (auto& s : out) {
    // The user's states file has no say over public skills, even if it holds an entry with the
    // same name.
    if (s.category == SkillCategory::PUBLIC) continue;
    // Both sides must agree: on in the user's file but off in the extensions gives off. Without an
    // extensions configuration the user's file decides alone.
    s.enabled = get_skill_enabled_state(s.name) && (!ext || ext->is_skill_enabled(s.name, category_text(s.category)));
  }
  return out;
}

Result<std::vector<Skill>> UserScopedSkillStorage::load_skills(bool enabled_only) const {
  // Taken once, so that the key, the pinned object and the flags of non-public skills rest on the
  // same configuration.
  const auto ext = config::get_extensions_config();
  auto extensions = config::ExtensionsConfig::resolve_config_path();
  std::vector<Skill> out;
  // Only this very class lists exactly what the stamps below stand for.
  if (typeid(*this) != typeid(UserScopedSkillStorage) || !extensions.ok()) {
    // A path that cannot be resolved also ends up here, because the key below needs it; the
    // listing is then built on each call.
    out = load_listing(ext);
  } else {
    // The process-wide extensions configuration is part of the key by its identity: a reload
    // makes a new object, and the kept listing holds the old one so that its address stays its own.
    std::string key = "user";
    // The zero byte between the parts keeps them apart: without it "/a" next to "b/c" and "/ab"
    // next to "/c" would run into the same text. A path cannot contain that byte.
    for (const std::string& part : {get_skills_root_path(), user_custom_root_, global_custom_root_, states_file(),
                                    extensions->value_or(std::string()),
                                    std::to_string(reinterpret_cast<std::uintptr_t>(ext.get()))})
      key.append(1, '\0').append(part);
    // Marks whether an extensions file was found at all, since no file and an empty path both add
    // an empty part above.
    key.append(1, '\0').append(*extensions ? "e" : "-");
    // The first callback names what the listing depends on, the second builds it. A source that
    // load_listing reads but the first callback leaves out could change without the kept listing
    // being dropped.
    out = cached_skill_listing(
        key,
        [&](ListingInputs& in) {
          in.pin(ext);
          in.add_category_walk((fs::path(get_skills_root_path()) / "public").string());
          in.add_category_walk(user_custom_root_, {".history"});
          // Named even when the user has own skills, because whether the fallback applies is only
          // known after the walk.
          in.add_category_walk(global_custom_root_, {".history"});
          // Without this, a switch made through set_skill_enabled_state would not show in a kept
          // listing.
          in.add_path(states_file(), true);
          if (*extensions) in.add_path(**extensions, true);
        },
        [&] { return load_listing(ext); });
  }
  // The listing is kept unfiltered and the filter runs on this call's own vector, so both values
  // of enabled_only share one entry.
  if (enabled_only) std::erase_if(out, [](const Skill& s) { return !s.enabled; });
  return out;
}

// Expects a name that has been validated, since it goes straight into the path. A file system
// error counts as absent.
bool UserScopedSkillStorage::legacy_skill_exists(const std::string& valid) const {
  std::error_code ec;
  return fs::is_regular_file(fs::path(global_custom_root_) / valid / SKILL_MD_FILE, ec);
}

// Answers for shared skills of both kinds, as a legacy skill counts too. An invalid name gives
// false and no error.
bool UserScopedSkillStorage::public_skill_exists(const std::string& name) const {
  auto valid = validate_skill_name(name);
  if (!valid) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(get_skills_root_path()) / "public" / *valid / SKILL_MD_FILE, ec) ||
         legacy_skill_exists(*valid);
}

Result<void> UserScopedSkillStorage::ensure_custom_skill_is_editable(const std::string& name) const {
  LINVO_ASSIGN_OR_RETURN(std::string valid, validate_skill_name(name));
  // The user's own copy is looked for first, so a skill that shadows a public or legacy one stays
  // editable. The checks after it only choose which refusal to give.
  if (custom_skill_exists(valid)) return {};
  std::error_code ec;
  if (fs::is_regular_file(fs::path(get_skills_root_path()) / "public" / valid / SKILL_MD_FILE, ec))
    return Error("ValueError", "'" + valid +
                                   "' is a built-in skill. Use the skill_manage tool to create your own version — it "
                                   "will shadow the built-in one.");
  if (legacy_skill_exists(valid))
    return Error("ValueError", "'" + valid +
                                   "' is a legacy shared skill (not editable). To customise it, create your own "
                                   "version with the same name — it will shadow the shared one.");
  return Error("FileNotFoundError", "Custom skill '" + valid + "' not found.");
}

Result<void> UserScopedSkillStorage::write_custom_skill(const std::string& name, const std::string& relative_path,
                                                        const std::string& content) {
  std::error_code ec;
  // A new user has no custom folder yet. Creating it empty does not end the legacy fallback,
  // because iter_skill_files counts the skills it finds and not the folder.
  fs::create_directories(user_custom_root_, ec);
  if (ec) return Error("OSError", "cannot create " + user_custom_root_ + ": " + ec.message());
  return LocalSkillStorage::write_custom_skill(name, relative_path, content);
}

// The path and both roots are resolved before they are compared, so a link below a root is judged
// by its target, and a root that is itself a link still matches. The resolved path is what the
// caller gets back.
Result<std::string> UserScopedSkillStorage::validate_skill_file_path(const std::string& path) const {
  const std::string resolved = resolve_fully(path);
  const std::string root = resolve_fully(get_skills_root_path());
  const std::string custom = resolve_fully(user_custom_root_);
  if (is_within(resolved, root) || is_within(resolved, custom)) return resolved;
  return Error("ValueError", "Resolved skill file " + resolved + " must stay within either the global skills root (" +
                                 root + ") or the per-user custom root (" + custom + ").");
}

// ---- registry ----

namespace {

// Holds the configuration as well as the storage built from it. As long as built_for owns that
// object its address cannot be reused, which makes the pointer comparison in
// registry_skill_storage reliable.
struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<SkillStorage> storage;
  std::shared_ptr<const config::AppConfig> built_for;
};
// A function-local static is created on first use, and the language makes that safe when several
// threads arrive at once.
DefaultSlot& default_slot() {
  static DefaultSlot s;
  return s;
}

// Keyed by the safe form of the user id, so two lookups with the same raw id meet in one entry.
struct UserCache {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<UserScopedSkillStorage>>> lru;  // least recent first
};
UserCache& user_cache() {
  static UserCache c;
  return c;
}

// Finds the class named by the section's use entry and calls its factory. An unknown class, a
// class of the wrong base and a factory that returns null all come back as errors.
Result<std::shared_ptr<SkillStorage>> build_storage(const std::optional<std::string>& host_path,
                                                    const config::SkillsConfig& section,
                                                    std::shared_ptr<const config::AppConfig> app_config) {
  // The lookup below can only find the built-in class once it is registered, and repeated calls do
  // nothing.
  register_skill_storage_classes();
  LINVO_ASSIGN_OR_RETURN(auto cls, reflection::resolve_class(section.use, "SkillStorage"));
  LINVO_ASSIGN_OR_RETURN(auto factory, reflection::class_factory<SkillStorageFactory>(*cls));
  auto storage = factory(host_path ? host_path : std::optional<std::string>(section.get_skills_path()),
                         section.container_path, std::move(app_config));
  if (!storage) return Error("ValueError", "skill storage class " + section.use + " built nothing");
  return storage;
}

}  // namespace

void register_skill_storage_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path(LOCAL_SKILL_STORAGE_CLASS);
    // The class path has the form module:Class, so nowhere.module:Storage would split into
    // nowhere.module and Storage.
    const auto colon = path.find(':');
    reflection::ClassInfo info;
    info.name = path.substr(colon + 1);
    // This is the base that build_storage asks for when it resolves a class.
    info.bases = {"SkillStorage"};
    info.factory = SkillStorageFactory([](std::optional<std::string> host, std::string container,
                                          std::shared_ptr<const config::AppConfig> cfg) -> std::shared_ptr<SkillStorage> {
      return std::make_shared<LocalSkillStorage>(std::move(host), std::move(container), std::move(cfg));
    });
    reflection::register_class(path.substr(0, colon), std::move(info));
  });
}

// An explicit path or configuration gives a new storage on each call. Only the call with neither
// uses the kept slot.
Result<std::shared_ptr<SkillStorage>> registry_skill_storage(std::optional<std::string> skills_path,
                                                             std::shared_ptr<const config::AppConfig> app_config) {
  if (skills_path) return build_storage(skills_path, app_config ? app_config->skills : config::SkillsConfig{}, app_config);
  if (app_config) return build_storage(std::nullopt, app_config->skills, app_config);
  LINVO_ASSIGN_OR_RETURN(auto active, config::get_app_config());
  auto& slot = default_slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  // Configurations are compared by identity, so a reload that makes a new object leads to a
  // rebuild even if its content is the same.
  if (!slot.storage || slot.built_for != active) {
    LINVO_ASSIGN_OR_RETURN(slot.storage, build_storage(std::nullopt, active->skills, active));
    // Reached only after a successful build; after a failed one the slot still does not match, and
    // the next call tries again.
    slot.built_for = active;
  }
  return slot.storage;
}

// The lock is held through lookup and build, so two threads asking for the same new user get the
// same object.
Result<std::shared_ptr<UserScopedSkillStorage>> registry_user_skill_storage(const std::string& user_id) {
  LINVO_ASSIGN_OR_RETURN(std::string safe, config::make_safe_user_id(user_id));
  auto& cache = user_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  for (auto it = cache.lru.begin(); it != cache.lru.end(); ++it)
    if (it->first == safe) {
      // Splicing moves the node to the recent end without copying it, so the entry just found is
      // the one at the back.
      cache.lru.splice(cache.lru.end(), cache.lru, it);
      return cache.lru.back().second;
    }
  std::shared_ptr<const config::AppConfig> active;
  // A configuration that fails to load is not an error here; the default container path is used in
  // its place.
  if (auto a = config::get_app_config()) active = *a;
  const std::string container =
      active ? active->skills.container_path : std::string(config::DEFAULT_SKILLS_CONTAINER_PATH);
  LINVO_ASSIGN_OR_RETURN(auto storage, UserScopedSkillStorage::create(safe, std::nullopt, container, active));
  cache.lru.emplace_back(safe, storage);
  // The new entry is at the back and the front goes first. An evicted storage lives on for callers
  // that still hold it, but the next lookup for that user builds another.
  while (cache.lru.size() > USER_SKILL_STORAGE_CACHE_SIZE) {
    config::config_log(20, "Evicted user-scoped skill storage for safe_id=" + cache.lru.front().first +
                               " (cache ceiling " + std::to_string(USER_SKILL_STORAGE_CACHE_SIZE) + ")");
    cache.lru.pop_front();
  }
  return storage;
}

namespace {

// Storages of configurations other than the active one (each run's configuration is a copy of it
// with the run's own model headers), by what a local storage is made of: its skills path and
// container path. Building one copied the whole configuration and resolved the path anew.
struct ConfiguredLocalStorages {
  std::mutex mu;
  std::list<std::pair<std::string, std::shared_ptr<SkillStorage>>> lru;  // least recent first
};
ConfiguredLocalStorages& configured_local_storages() {
  static ConfiguredLocalStorages c;
  return c;
}
constexpr std::size_t kConfiguredLocalStoragesMax = 8;

// Storages of other classes are built anew on each call, since the two paths in the key only
// describe a local one. The configuration is copied because the storage needs an owner for it and
// the caller passes a mere reference.
Result<std::shared_ptr<SkillStorage>> storage_of_configuration(const config::AppConfig& cfg) {
  if (cfg.skills.use != LOCAL_SKILL_STORAGE_CLASS)
    return registry_skill_storage(std::nullopt, std::make_shared<config::AppConfig>(cfg));
  const std::string key = cfg.skills.get_skills_path() + '\0' + cfg.skills.container_path;
  auto& c = configured_local_storages();
  {
    std::lock_guard<std::mutex> lock(c.mu);
    for (auto it = c.lru.begin(); it != c.lru.end(); ++it)
      if (it->first == key) {
        c.lru.splice(c.lru.end(), c.lru, it);
        return c.lru.back().second;
      }
  }
  // Built with the lock released, so a slow build does not hold up lookups of other
  // configurations.
  LINVO_ASSIGN_OR_RETURN(auto storage, registry_skill_storage(std::nullopt, std::make_shared<config::AppConfig>(cfg)));
  std::lock_guard<std::mutex> lock(c.mu);
  // Another thread may have stored the same key during the build. Removing it first keeps one
  // entry per key, and the later storage wins.
  c.lru.remove_if([&](const auto& e) { return e.first == key; });
  c.lru.emplace_back(key, storage);
  while (c.lru.size() > kConfiguredLocalStoragesMax) c.lru.pop_front();
  return storage;
}

}  // namespace

// Each lock is released before the next is taken, so no two are held at once. Storages already
// handed out stay valid through their shared pointers.
void reset_skill_storage() {
  {
    auto& c = configured_local_storages();
    std::lock_guard<std::mutex> lock(c.mu);
    c.lru.clear();
  }
  {
    auto& slot = default_slot();
    std::lock_guard<std::mutex> lock(slot.mu);
    slot.storage.reset();
    slot.built_for.reset();
  }
  reset_user_skill_storage();
}

// No id clears the whole cache, an id drops only its own entry. An id that cannot be made safe
// changes nothing, as no entry could have been stored under it.
void reset_user_skill_storage(const std::optional<std::string>& user_id) {
  auto& cache = user_cache();
  std::optional<std::string> safe;
  if (user_id)
    if (auto s = config::make_safe_user_id(*user_id)) safe = *s;
  std::lock_guard<std::mutex> lock(cache.mu);
  if (!user_id) {
    cache.lru.clear();
    return;
  }
  if (safe) cache.lru.remove_if([&](const auto& e) { return e.first == *safe; });
}

// With a user id the registry reads the active configuration itself and cfg plays no part; cfg
// matters only when the id is empty.
void install_local_skill_storage() {
  set_skill_storage_provider([](const config::AppConfig& cfg, const std::string& user_id) -> std::shared_ptr<SkillStorage> {
    // A Result has to start with something; each branch below overwrites this error.
    Result<std::shared_ptr<SkillStorage>> storage = Error("ValueError", "no storage");
    if (!user_id.empty()) {
      auto u = registry_user_skill_storage(user_id);
      if (u) storage = std::shared_ptr<SkillStorage>(*u);
      else storage = Error(u.error());
    } else {
      auto active = config::get_app_config();
      // Tests for the very same object, so an equal copy takes the other route and does not share
      // the default slot.
      const bool is_active = active && active->get() == &cfg;
      storage = is_active ? registry_skill_storage() : storage_of_configuration(cfg);
    }
    // The provider's return type has no room for an error, so the reason goes to the log and the
    // caller gets null.
    if (!storage) {
      config::config_log(40, "Failed to build the skill storage: " + std::string(storage.error()));
      return nullptr;
    }
    return *storage;
  });
}

}  // namespace kestrum::skills
