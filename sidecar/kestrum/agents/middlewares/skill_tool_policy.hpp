#pragma once
// The tools an active skill allows ("allowed-tools" in its front matter), enforced on the tools
// bound to each model call, on every tool call, and on what `tool_search` may reveal. Active
// skills: the slash-activated skill of this run (it alone decides once present), else the skills
// loaded into `skill_context`, else none (no restriction). When active skills are named but none
// can be authorised (unknown, disabled, outside the allow-list, or the registry fails to load),
// the policy fails closed to the always-available tools.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/skills/skills.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* SKILL_TOOL_POLICY_DECISION_KEY = "__skill_tool_policy_decision";
const std::set<std::string>& always_available_builtin_tool_names();

// The union of the skills' "allowed-tools", or nothing when none of them declares the key.
std::optional<std::set<std::string>> allowed_tool_names_for_skills(const std::vector<skills::Skill>& skills);

struct SkillToolPolicyOptions {
  std::optional<std::set<std::string>> available_skills;
  std::shared_ptr<const config::AppConfig> app_config;
  std::string user_id;
  std::string slash_source_owner_token;
  std::shared_ptr<skills::SkillStorage> storage;  // null: from the user id and configuration
};

class SkillToolPolicyMiddleware final : public graph::AgentMiddleware {
 public:
  // Fails with "ValueError:slash_source_owner_token must be a non-empty string".
  static linvo::base::Result<std::shared_ptr<SkillToolPolicyMiddleware>> create(SkillToolPolicyOptions options);
  std::string name() const override { return "SkillToolPolicyMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall | graph::kWrapToolCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;

  struct Signature {
    std::string source;  // "slash", "skill_context", "passive"
    std::vector<std::string> paths;
  };
  Signature active_policy(const Json& context, const Json* state) const;
  std::optional<std::set<std::string>> allowed_names_for(const std::vector<std::string>& paths) const;

 private:
  explicit SkillToolPolicyMiddleware(SkillToolPolicyOptions o);
  std::shared_ptr<skills::SkillStorage> storage() const;
  std::optional<std::optional<std::set<std::string>>> cached(const Json& context, const Signature& sig) const;
  SkillToolPolicyOptions o_;
  std::string token_;
};

}  // namespace kestrum::agents::middlewares
