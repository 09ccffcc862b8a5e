#pragma once
// The skill record and everything that reads a SKILL.md: the one frontmatter schema, the lenient
// parser that loads skills for the agent (a broken skill is skipped, never fatal), the strict
// validator run before a skill is written or installed, and the predicates that recognise the
// evaluation fixtures a package may carry. Pure logic over text and paths.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::skills {

inline constexpr const char* SKILL_MD_FILE = "SKILL.md";

// Declaration order matters: directory walks visit the categories in this order.
enum class SkillCategory { PUBLIC, CUSTOM, LEGACY };
inline constexpr SkillCategory ALL_SKILL_CATEGORIES[] = {SkillCategory::PUBLIC, SkillCategory::CUSTOM,
                                                         SkillCategory::LEGACY};
// "public", "custom" or "legacy": the text written into paths and prompts.
const char* category_text(SkillCategory c);

struct SecretRequirement {
  std::string name;  // the key among a run's secrets, and the environment variable's name
  bool optional = false;
  bool operator==(const SecretRequirement&) const = default;
};

struct Skill {
  std::string name;
  std::string description;
  std::optional<std::string> license;
  std::string skill_dir;                // host path of the skill's directory
  std::string skill_file;               // host path of its SKILL.md
  std::string relative_path = ".";      // below the category root; "." for the root itself
  SkillCategory category = SkillCategory::PUBLIC;
  // Absent: no restriction declared. Empty: explicitly no tools.
  std::optional<std::vector<std::string>> allowed_tools;
  bool enabled = false;
  std::vector<SecretRequirement> required_secrets;
  bool secrets_autonomous = true;

  std::string category_name() const { return category_text(category); }
  // relative_path with forward slashes, or "" for ".".
  std::string skill_path() const;
  // base + "/" + category (+ "/" + skill_path when non-empty).
  std::string get_container_path(const std::string& base) const;
  std::string get_container_file_path(const std::string& base) const;
  // Diagnostics show only name, description and category.
  std::string debug_text() const;
};

inline constexpr const char* ALLOWED_FRONTMATTER_PROPERTIES[] = {
    "name",    "description", "license",  "allowed-tools", "required-secrets", "secrets-autonomous",
    "author",  "version",     "metadata", "compatibility"};

struct SkillMarkdownParts {
  nlohmann::ordered_json metadata;  // always an object
  std::string frontmatter_text;
  std::string body;
};

struct SplitResult {
  std::optional<SkillMarkdownParts> parts;
  std::string message;  // set when parts is absent; never holds a host path
  std::string reader_error;      // the YAML reader's own text, when it refused the frontmatter
  std::string frontmatter_text;  // as far as the fences were found
};
SplitResult split_skill_markdown(std::string_view text);

// The lenient loader: nullopt for anything that is not a loadable skill (one log line at most).
std::optional<Skill> parse_skill_file(const std::string& skill_file, SkillCategory category,
                                      const std::optional<std::string>& relative_path = std::nullopt);

// Value errors ("ValueError:<text>") with the file path in the text.
linvo::base::Result<std::optional<std::vector<std::string>>> parse_allowed_tools(const nlohmann::ordered_json& raw,
                                                                                const std::string& file);
linvo::base::Result<std::vector<SecretRequirement>> parse_required_secrets(const nlohmann::ordered_json& raw,
                                                                           const std::string& file);
// Absent: true; a boolean: itself; anything else: false with a warning.
bool parse_secrets_autonomous(const nlohmann::ordered_json& raw, const std::string& file);

struct FrontmatterCheck {
  bool valid = false;
  std::string message;
  std::optional<std::string> name;  // trimmed, when valid
};
// The strict validator of a skill directory; fails (an error) only when the SKILL.md exists but
// cannot be read or is not UTF-8.
linvo::base::Result<FrontmatterCheck> validate_skill_frontmatter(const std::string& skill_dir);

// The explanation logged for a frontmatter that the YAML reader refused.
std::string format_yaml_error(const std::string& file, const std::string& reader_error,
                              const std::string& frontmatter_text);

// Package-relative paths ("\\" read as "/").
bool is_eval_fixture_path(std::string_view path);
bool is_eval_fixture_skill_md(std::string_view path);

// Trims ASCII and Unicode-free whitespace the way the frontmatter reader's texts are trimmed.
std::string trim_text(std::string_view s);

}  // namespace kestrum::skills
