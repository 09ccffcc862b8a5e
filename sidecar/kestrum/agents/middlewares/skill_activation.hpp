#pragma once
// Slash activation of a skill and the binding of request-scoped secrets to active skills.
//
// A user message that begins with "/skill-name" shows the whole SKILL.md of that skill to the
// model, once per run, as a hidden message right before the user's message (in the model request
// only). A skill that is not installed, disabled, not allowed, unresolvable or unreadable is
// answered to the user with a short assistant message instead of a model call.
//
// The activation counts as delivered only when the model call that carried it succeeded, so a
// call that the model-call error handling retries carries the activation message again.
//
// On every model call the secrets that the caller put in the run context ("secrets") are bound
// to the active skills that declare them: the skill activated by slash in this run, and the
// skills in `skill_context` that allow autonomous secret use. The binding goes to the run
// context's "__active_skill_secrets" for the command tool; every change of it is audited in the
// run journal by names only.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/skills/skills.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* SLASH_SKILL_ACTIVATION_KEY = "slash_skill_activation";
inline constexpr const char* SLASH_SKILL_ACTIVATION_TARGET_ID_KEY = "slash_skill_activation_target_id";

struct SlashReference {
  std::string name;
  std::string remaining_text;
};
// {name, rest} for "/name" (lower-case letters and digits in hyphen-joined groups) followed by
// white space or the end; nothing for other text and for the control commands.
std::optional<SlashReference> parse_slash_skill_reference(const std::string& text);

// True for a user message carrying the activation flag.
bool is_slash_skill_activation_reminder(const Json& message);

struct SkillActivationOptions {
  std::optional<std::set<std::string>> available_skills;
  std::shared_ptr<const config::AppConfig> app_config;
  std::string user_id;
  std::string slash_source_owner_token;  // shared with the skill tool policy of the same chain
  std::shared_ptr<skills::SkillStorage> storage;  // null: from the user id and configuration
};

class SkillActivationMiddleware final : public graph::AgentMiddleware {
 public:
  // Fails with "ValueError:slash_source_owner_token must be a non-empty string".
  static linvo::base::Result<std::shared_ptr<SkillActivationMiddleware>> create(SkillActivationOptions options);

  std::string name() const override { return "SkillActivationMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;

 private:
  explicit SkillActivationMiddleware(SkillActivationOptions options) : o_(std::move(options)) {}
  std::shared_ptr<skills::SkillStorage> storage() const;
  void bind_secrets(const graph::ModelRequest& request, const std::optional<std::string>& activated_path) const;
  SkillActivationOptions o_;
};

// The run context keys this middleware uses.
inline constexpr const char* SLASH_SKILL_SECRET_SOURCE_KEY = "__slash_skill_secret_source";
inline constexpr const char* SLASH_SKILL_ACTIVATION_RUN_KEY = "__slash_skill_activation_run";
inline constexpr const char* ACTIVE_SKILL_SECRETS_KEY = "__active_skill_secrets";
inline constexpr const char* SKILL_SECRETS_AUDIT_KEY = "__skill_secrets_binding_audit";

// The activated SKILL.md path of the slash source, when written with this owner token.
std::optional<std::string> read_slash_skill_source_path(const Json& context, const std::string& owner_token);

}  // namespace kestrum::agents::middlewares
