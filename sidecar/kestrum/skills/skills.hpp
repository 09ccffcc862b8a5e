#pragma once
// What the agent layer reads of skills: the record and storage contracts, the process-wide
// storage providers, the searchable skill catalog with its `describe_skill` tool, and the
// name-only skill index of the system prompt. Until a storage provider is installed (the program
// installs the local one at start, see user_storage.hpp) every storage is empty.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/xml_text.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/skills/skill.hpp"
#include "sidecar/kestrum/skills/storage.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::skills {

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

// ---- catalog ----

inline constexpr std::size_t MAX_RESULTS = 5;

// An immutable, searchable list of skills in a fixed order.
class SkillCatalog {
 public:
  explicit SkillCatalog(std::vector<Skill> skills) : skills_(std::move(skills)) {}
  const std::vector<Skill>& skills() const { return skills_; }
  std::set<std::string> names() const;
  // "select:a,b" exact names (no cap); "+word rest" names containing word, ordered by matches of
  // rest; otherwise a case-insensitive expression over "<name> <description>", name hits first.
  // A query that is no valid expression is searched as literal text; one that runs into the
  // expression limits is an error ("REGEX_LIMIT"), never an empty answer.
  linvo::base::Result<std::vector<Skill>> search(const std::string& query) const;

 private:
  std::vector<Skill> skills_;
};

// The four-line blocks of `describe_skill`, or "No skills matched: <query>".
linvo::base::Result<std::string> describe_skills(const SkillCatalog& catalog, const std::string& query,
                                                 const std::string& container_base);

std::shared_ptr<graph::Tool> build_describe_skill_tool(std::shared_ptr<const SkillCatalog> catalog,
                                                       const std::string& container_base_path = config::DEFAULT_SKILLS_CONTAINER_PATH);

struct SkillSearchSetup {
  std::shared_ptr<graph::Tool> describe_skill;  // null when off or without skills
  std::set<std::string> names;
};
// The empty set-up when off or without skills; else the tool over a catalog of `skills`.
SkillSearchSetup build_skill_search_setup(const std::vector<Skill>& skills, bool enabled,
                                          const std::string& container_base_path);

// Empty for no names; else the <skill_system> block with the discovery steps, the slash rule,
// the evolution text when given, the sorted escaped names in <skill_index> and the base path.
// Depends on nothing but its arguments, so the prompt stays byte-identical while they do.
std::string get_skill_index_prompt_section(const std::set<std::string>& skill_names,
                                           const std::string& container_base_path,
                                           const std::string& skill_evolution_section = "");

// &, < and > escaped (the prompts' markup escape, for the skills' callers).
using linvo::base::escape_xml_text;

}  // namespace kestrum::skills
