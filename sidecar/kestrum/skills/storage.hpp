#pragma once
// Where skills live on the host: the one place that validates skill names and paths inside a
// skill, discovers every skill with its enabled state, and reads, writes, deletes and journals a
// user's own (custom) skills. `SkillStorage` holds the template operations over a few
// medium-specific primitives; `LocalSkillStorage` implements them on the local file system:
//   <root>/public/<name>/SKILL.md           built-in skills
//   <root>/custom/<name>/SKILL.md           custom skills with their support files
//   <root>/custom/.history/<name>.jsonl     a custom skill's change journal
//   <root>/legacy/...                       walked as the legacy category
// The walk never leaves the skills root: a directory link whose target lies outside it, and a
// SKILL.md that resolves outside it, are skipped.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/config/model_sections.hpp"
#include "sidecar/kestrum/skills/skill.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::skills {

struct SkillFileEntry {
  SkillCategory category;
  std::string category_root;
  std::string skill_file;
};

class SkillStorage {
 public:
  explicit SkillStorage(std::string container_root = config::DEFAULT_SKILLS_CONTAINER_PATH)
      : container_root_(std::move(container_root)) {}
  virtual ~SkillStorage() = default;

  // Trimmed name in hyphen-case, at most 64 characters. Errors are "ValueError:<text>".
  static linvo::base::Result<std::string> validate_skill_name(std::string_view name);
  // The resolved target of a relative path under `base`, which it must not leave.
  static linvo::base::Result<std::string> validate_relative_path(const std::string& relative_path,
                                                                 const std::string& base);
  // Runs the strict validator on `content` written as <name>/SKILL.md in a temporary directory.
  static linvo::base::Result<void> validate_skill_markdown_content(const std::string& name, const std::string& content);
  // The target of a support file of a custom skill (assets, references, scripts, templates).
  linvo::base::Result<std::string> ensure_safe_support_path(const std::string& name,
                                                            const std::string& relative_path) const;

  virtual std::string get_skills_root_path() const = 0;
  virtual linvo::base::Result<std::string> validate_skill_file_path(const std::string& path) const;
  // Every SKILL.md in walk order (categories in declaration order).
  virtual std::vector<SkillFileEntry> iter_skill_files() const { return {}; }
  virtual linvo::base::Result<std::string> read_custom_skill(const std::string& name) const;
  virtual linvo::base::Result<void> write_custom_skill(const std::string& name, const std::string& relative_path,
                                                       const std::string& content);
  virtual linvo::base::Result<void> delete_custom_skill(const std::string& name,
                                                        const std::optional<nlohmann::ordered_json>& history = {});
  virtual bool custom_skill_exists(const std::string& name) const;
  virtual bool public_skill_exists(const std::string& name) const;
  virtual linvo::base::Result<void> append_history(const std::string& name, const nlohmann::ordered_json& record);
  virtual linvo::base::Result<std::vector<nlohmann::ordered_json>> read_history(const std::string& name) const;
  virtual std::string get_container_root() const { return container_root_; }
  virtual linvo::base::Result<std::string> get_custom_skill_dir(const std::string& name) const;
  linvo::base::Result<std::string> get_custom_skill_file(const std::string& name) const;
  virtual linvo::base::Result<std::string> get_skill_history_file(const std::string& name) const;
  // Every skill, one per name (a later category shadows an earlier one), enabled state merged
  // from the extensions file read afresh, sorted by name. One bad skill never fails the call.
  virtual linvo::base::Result<std::vector<Skill>> load_skills(bool enabled_only = false) const;
  virtual linvo::base::Result<void> ensure_custom_skill_is_editable(const std::string& name) const;

 protected:
  // The base loading without the enabled-only filter, for storages that merge states of their own.
  std::vector<Skill> load_all_with_extension_states() const;

 private:
  std::string container_root_;
};

class LocalSkillStorage : public SkillStorage {
 public:
  // Without a host path the root is the configuration's skills path (the active configuration
  // when none is given); a host path is resolved against the project root.
  explicit LocalSkillStorage(std::optional<std::string> host_path = std::nullopt,
                             std::string container_path = config::DEFAULT_SKILLS_CONTAINER_PATH,
                             std::shared_ptr<const config::AppConfig> app_config = nullptr);

  std::string get_skills_root_path() const override { return root_; }
  std::vector<SkillFileEntry> iter_skill_files() const override;
  // Kept between calls while the walked tree and the extensions file stay as they were (see
  // listing_cache.hpp); a class derived from this one reads afresh unless it says otherwise.
  linvo::base::Result<std::vector<Skill>> load_skills(bool enabled_only = false) const override;
  linvo::base::Result<std::string> read_custom_skill(const std::string& name) const override;
  linvo::base::Result<void> write_custom_skill(const std::string& name, const std::string& relative_path,
                                               const std::string& content) override;
  linvo::base::Result<void> delete_custom_skill(const std::string& name,
                                                const std::optional<nlohmann::ordered_json>& history = {}) override;
  bool custom_skill_exists(const std::string& name) const override;
  bool public_skill_exists(const std::string& name) const override;
  linvo::base::Result<void> append_history(const std::string& name, const nlohmann::ordered_json& record) override;
  linvo::base::Result<std::vector<nlohmann::ordered_json>> read_history(const std::string& name) const override;

  const std::shared_ptr<const config::AppConfig>& app_config() const { return app_config_; }

 protected:
  // Walks one category root: sorted, hidden directories and `skip` names left out, no descent
  // below a SKILL.md, links followed only while they stay under the skills root.
  void walk_category(SkillCategory category, const std::string& category_root, std::vector<SkillFileEntry>& out,
                     const std::vector<std::string>& skip = {}) const;

 private:
  std::string root_;
  std::shared_ptr<const config::AppConfig> app_config_;
};

// File modes that keep skill trees readable, never writable, by the sandbox (links untouched).
void make_skill_path_sandbox_readable(const std::string& path);
void make_skill_tree_sandbox_readable(const std::string& target);
linvo::base::Result<void> make_skill_written_path_sandbox_readable(const std::string& skill_root,
                                                                   const std::string& target);

}  // namespace kestrum::skills
