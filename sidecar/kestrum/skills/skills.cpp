#include "sidecar/kestrum/skills/skills.hpp"

#include <map>
#include <mutex>

#include "kestrum/config/app_config.hpp"
#include "kestrum/config/paths.hpp"

namespace kestrum::skills {

namespace {

class EmptyStorage final : public SkillStorage {
 public:
  explicit EmptyStorage(std::string container) : container_(std::move(container)) {}
  linvo::base::Result<std::vector<Skill>> load_skills(bool) const override { return std::vector<Skill>{}; }
  std::string get_container_root() const override { return container_; }
  std::string get_skills_root_path() const override { return {}; }

 private:
  std::string container_;
};

std::mutex& provider_mu() {
  static std::mutex mu;
  return mu;
}
SkillStorageProvider& provider() {
  static SkillStorageProvider p;
  return p;
}

std::shared_ptr<SkillStorage> storage_for(const config::AppConfig& app_config, const std::string& user_id) {
  SkillStorageProvider p;
  {
    std::lock_guard<std::mutex> lock(provider_mu());
    p = provider();
  }
  if (p)
    if (auto s = p(app_config, user_id)) return s;
  return std::make_shared<EmptyStorage>(app_config.skills.container_path);
}

class DescribeSkillTool final : public graph::Tool {
 public:
  DescribeSkillTool(std::vector<Skill> skills, std::string base) : skills_(std::move(skills)), base_(std::move(base)) {}
  std::string name() const override { return "describe_skill"; }
  std::string description() const override {
    return "Describe one skill of the skill index by name: its description and the location of its SKILL.md.";
  }
  graph::Json args_schema() const override {
    return graph::Json{{"type", "object"},
                       {"properties", {{"name", {{"type", "string"}}}}},
                       {"required", {"name"}}};
  }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    co_return graph::ToolOutput{describe(call), std::nullopt};
  }

 private:
  graph::Json describe(const graph::ToolCall& call) const {
    const std::string wanted = call.args.value("name", std::string());
    for (const auto& s : skills_)
      if (s.name == wanted) {
        graph::Json body = {{"name", s.name}, {"description", s.description}, {"location", s.get_container_file_path(base_)}};
        return graph::tool_message(body.dump(), call.id, name());
      }
    return graph::tool_message("Error: no skill named '" + wanted + "' is in the skill index.", call.id, name(), "error");
  }
  std::vector<Skill> skills_;
  std::string base_;
};

}  // namespace

std::string Skill::get_container_file_path(const std::string& base) const {
  std::string p = base + "/" + category;
  if (!relative_dir.empty()) p += "/" + relative_dir;
  return p + "/" + SKILL_MD_FILE;
}

void set_skill_storage_provider(SkillStorageProvider p) {
  std::lock_guard<std::mutex> lock(provider_mu());
  provider() = std::move(p);
}

std::shared_ptr<SkillStorage> get_or_new_skill_storage(const config::AppConfig& app_config) {
  return storage_for(app_config, "");
}

std::shared_ptr<SkillStorage> get_or_new_user_skill_storage(const std::string& user_id,
                                                            const config::AppConfig& app_config) {
  return storage_for(app_config, user_id);
}

bool user_should_see_legacy_skills(const std::string& user_id, const config::AppConfig& app_config) {
  auto safe = config::make_safe_user_id(user_id);
  if (!safe) return false;
  auto skills = get_or_new_user_skill_storage(*safe, app_config)->load_skills(false);
  if (!skills) return false;
  for (const auto& s : *skills)
    if (s.category == "legacy") return true;
  return false;
}

std::string get_skill_index_prompt_section(const std::set<std::string>& names, const std::string& base,
                                           const std::string& evolution) {
  if (names.empty()) return {};
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + escape_xml_text(n);
  std::string out = "<skill_system>\n";
  out += "Skills bundle tested workflows. To use one:\n";
  out += "1. Look in the skill index below for a skill that matches the request.\n";
  out += "2. Call `describe_skill` with its name.\n";
  out += "3. Load the returned location with `read_file`.\n";
  out += "4. Follow it.\n";
  out += "A request that starts with \"/\" and a skill name explicitly activates that skill for the turn; its "
         "content is injected for you.\n";
  if (!evolution.empty()) out += evolution + "\n";
  out += "<skill_index>" + joined + "</skill_index>\n";
  out += "Skills are located at: " + base + "\n";
  out += "</skill_system>";
  return out;
}

SkillSearchSetup build_skill_search_setup(const std::vector<Skill>& skills, bool enabled, const std::string& base) {
  SkillSearchSetup out;
  if (!enabled || skills.empty()) return out;
  for (const auto& s : skills) out.names.insert(s.name);
  out.describe_skill = std::make_shared<DescribeSkillTool>(skills, base);
  return out;
}

}  // namespace kestrum::skills
