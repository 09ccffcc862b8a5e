#pragma once
// What the agent layer reads of skill storage: the skill record, the storage contract and its
// process-wide providers, the skill index prompt block and the skill discovery setup. The storage
// that scans skill directories plugs in through `set_skill_storage_provider`; until one is
// installed every storage is empty.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/xml_text.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::skills {

inline constexpr const char* SKILL_MD_FILE = "SKILL.md";

struct SecretRequirement {
  std::string name;
  bool optional = false;
};

struct Skill {
  std::string name;
  std::string description;
  std::string category = "public";  // "public", "custom" or "legacy"
  bool enabled = true;
  std::string skill_file;           // host path of the SKILL.md
  std::string relative_dir;         // below the category folder; empty for none
  std::optional<std::vector<std::string>> allowed_tools;
  std::vector<SecretRequirement> required_secrets;
  bool secrets_autonomous = true;

  // base + "/" + category + "/" + relative dir (left out when empty) + "/SKILL.md".
  std::string get_container_file_path(const std::string& container_base_path) const;
};

class SkillStorage {
 public:
  virtual ~SkillStorage() = default;
  // Every skill, one per name, sorted by name; enabled states merged on every call.
  virtual linvo::base::Result<std::vector<Skill>> load_skills(bool enabled_only = false) const = 0;
  virtual std::string get_container_root() const = 0;
  virtual std::string get_skills_root_path() const = 0;
};

// Builds the storage of a configuration, for one user (empty: the shared storage).
using SkillStorageProvider =
    std::function<std::shared_ptr<SkillStorage>(const config::AppConfig& app_config, const std::string& user_id)>;
void set_skill_storage_provider(SkillStorageProvider provider);

// The storage of `app_config`'s skills section (shared skills).
std::shared_ptr<SkillStorage> get_or_new_skill_storage(const config::AppConfig& app_config);
// The storage of one user: public skills plus the user's custom ones.
std::shared_ptr<SkillStorage> get_or_new_user_skill_storage(const std::string& user_id,
                                                            const config::AppConfig& app_config);

// True when the user's storage (the user id made path-safe) lists any legacy skill, enabled or
// not: only then does the user's sandbox mount the shared legacy skills.
bool user_should_see_legacy_skills(const std::string& user_id, const config::AppConfig& app_config);

// Empty for no names; else the <skill_system> block with the discovery steps, the slash rule,
// the evolution text when given, the sorted escaped names in <skill_index> and the base path.
std::string get_skill_index_prompt_section(const std::set<std::string>& skill_names,
                                           const std::string& container_base_path,
                                           const std::string& skill_evolution_section = "");

struct SkillSearchSetup {
  std::shared_ptr<graph::Tool> describe_skill;  // null when off or without skills
  std::set<std::string> names;
};
// The `describe_skill` tool over a catalog of `skills`, and their names.
SkillSearchSetup build_skill_search_setup(const std::vector<Skill>& skills, bool enabled,
                                          const std::string& container_base_path);

// &, < and > escaped (the prompts' markup escape, for the skills' callers).
using linvo::base::escape_xml_text;

}  // namespace kestrum::skills
