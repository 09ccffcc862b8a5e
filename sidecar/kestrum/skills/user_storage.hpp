#pragma once
// Per-user skill storage and the process-wide registry of storages. Public skills are shared and
// read-only; a user's custom skills, their journals and the enabled states of custom and legacy
// skills live in the user's own tree:
//   <base>/users/<user>/skills/custom/<name>/SKILL.md      the user's custom skills
//   <base>/users/<user>/skills/custom/.history/<name>.jsonl
//   <base>/users/<user>/skills/_skill_states.json           enabled states (custom, legacy)
//   <skills root>/custom/<name>/SKILL.md                     shown as legacy while the user has none
// The registry hands out the default storage of the active configuration (rebuilt when that
// configuration object changes), fresh storages for explicit paths or configurations, and a
// bounded cache of per-user storages keyed by the safe user id.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sidecar/kestrum/skills/storage.hpp"

namespace kestrum::config {
struct ExtensionsConfig;
}

namespace kestrum::skills {

class UserScopedSkillStorage : public LocalSkillStorage {
 public:
  // Fails (a value error) for a user id outside ASCII letters, digits, "_" and "-".
  static linvo::base::Result<std::shared_ptr<UserScopedSkillStorage>> create(
      const std::string& user_id, std::optional<std::string> host_path = std::nullopt,
      std::string container_path = config::DEFAULT_SKILLS_CONTAINER_PATH,
      std::shared_ptr<const config::AppConfig> app_config = nullptr);

  bool get_skill_enabled_state(const std::string& name) const;
  linvo::base::Result<void> set_skill_enabled_state(const std::string& name, bool enabled);

  linvo::base::Result<std::string> get_custom_skill_dir(const std::string& name) const override;
  linvo::base::Result<std::string> get_skill_history_file(const std::string& name) const override;
  linvo::base::Result<std::vector<Skill>> load_skills(bool enabled_only = false) const override;
  bool public_skill_exists(const std::string& name) const override;
  linvo::base::Result<void> ensure_custom_skill_is_editable(const std::string& name) const override;
  std::vector<SkillFileEntry> iter_skill_files() const override;
  linvo::base::Result<void> write_custom_skill(const std::string& name, const std::string& relative_path,
                                               const std::string& content) override;
  linvo::base::Result<std::string> validate_skill_file_path(const std::string& path) const override;

  const std::string& user_id() const { return user_id_; }
  const std::string& get_user_custom_root() const { return user_custom_root_; }
  std::string states_file() const;

 private:
  UserScopedSkillStorage(std::optional<std::string> host_path, std::string container_path,
                         std::shared_ptr<const config::AppConfig> app_config);
  bool legacy_skill_exists(const std::string& valid_name) const;
  // Every skill with its enabled state, read afresh.
  std::vector<Skill> load_listing(const std::shared_ptr<const config::ExtensionsConfig>& ext) const;

  std::string user_id_;
  std::string user_custom_root_;
  std::string user_skills_root_;
  std::string global_custom_root_;
};

// ---- registry ----

inline constexpr std::size_t USER_SKILL_STORAGE_CACHE_SIZE = 64;
inline constexpr const char* LOCAL_SKILL_STORAGE_CLASS = "kestrum.skills.storage.local_skill_storage:LocalSkillStorage";

// The factory a storage class registers under its `use` name.
using SkillStorageFactory = std::function<std::shared_ptr<SkillStorage>(
    std::optional<std::string> host_path, std::string container_path, std::shared_ptr<const config::AppConfig>)>;
// Registers the local storage class under its `use` name (idempotent).
void register_skill_storage_classes();

// A fresh storage for an explicit path or configuration (never cached); without either, the
// default storage of the active configuration.
linvo::base::Result<std::shared_ptr<SkillStorage>> registry_skill_storage(
    std::optional<std::string> skills_path = std::nullopt, std::shared_ptr<const config::AppConfig> app_config = nullptr);
// The cached storage of a user (the id made safe first).
linvo::base::Result<std::shared_ptr<UserScopedSkillStorage>> registry_user_skill_storage(const std::string& user_id);
void reset_skill_storage();
void reset_user_skill_storage(const std::optional<std::string>& user_id = std::nullopt);

// Puts the registry behind get_or_new_skill_storage / get_or_new_user_skill_storage, so every
// caller in the program reads the skills tree of the configuration. The program calls it at start.
void install_local_skill_storage();

}  // namespace kestrum::skills
