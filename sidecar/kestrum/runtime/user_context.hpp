#pragma once
// Who the current request acts for, the three-state user argument of every repository, and the
// reserved run-context keys that carry per-request secrets.
//
// The current user is bound per thread by `CurrentUserScope`. Run tasks do not inherit it across
// suspension points, so the run worker passes the run's owner explicitly.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::runtime {

inline constexpr std::string_view DEFAULT_USER_ID = "default";

struct AutoUser {
  friend bool operator==(AutoUser, AutoUser) { return true; }
};
inline constexpr AutoUser AUTO{};
struct NoUserFilter {
  friend bool operator==(NoUserFilter, NoUserFilter) { return true; }
};
inline constexpr NoUserFilter NO_USER_FILTER{};

// AUTO: the current user (an error without one); NO_USER_FILTER: every owner; text: that user.
using UserArg = std::variant<AutoUser, NoUserFilter, std::string>;

// Binds a user id for the scope and restores the previous binding after it.
class CurrentUserScope {
 public:
  explicit CurrentUserScope(std::optional<std::string> user_id);
  ~CurrentUserScope();
  CurrentUserScope(const CurrentUserScope&) = delete;
  CurrentUserScope& operator=(const CurrentUserScope&) = delete;

 private:
  std::optional<std::string> previous_;
};

std::optional<std::string> get_current_user();
// `f` with the calling thread's current user, read now, bound around its call on whatever thread
// it later runs.
template <class F>
auto with_current_user(F f) {
  return [f = std::move(f), user = get_current_user()]() mutable {
    CurrentUserScope bound(user);
    return f();
  };
}
linvo::base::Result<std::string> require_current_user();
// The current user's id, or "default".
std::string get_effective_user_id();
// The owner filter: the user id, or nullopt for no filter.
linvo::base::Result<std::optional<std::string>> resolve_user_id(
    const UserArg& value, std::string_view method_name = "repository method");

// Run-context keys that carry secrets and skill-activation bookkeeping.
inline constexpr std::string_view SECRETS_CONTEXT_KEY = "secrets";
inline constexpr std::string_view ACTIVE_SECRETS_CONTEXT_KEY = "__active_skill_secrets";
inline constexpr std::string_view SKILL_TOOL_POLICY_DECISION_CONTEXT_KEY =
    "__skill_tool_policy_decision";
inline constexpr std::string_view SLASH_SECRET_SOURCE_KEY = "__slash_skill_secret_source";
inline constexpr std::string_view SECRETS_BINDING_AUDIT_KEY = "__skill_secrets_binding_audit";
inline constexpr std::string_view SLASH_SKILL_ACTIVATION_RUN_KEY = "__slash_skill_activation_run";
const std::set<std::string>& redacted_context_keys();

std::map<std::string, std::string> extract_request_secrets(const nlohmann::json& context);
std::map<std::string, std::string> read_active_secrets(const nlohmann::json& context);
void write_slash_skill_source_path(nlohmann::json& context, const std::string& path,
                                   const std::string& owner_token);
std::optional<std::string> read_slash_skill_source_path(const nlohmann::json& context,
                                                        const std::string& owner_token);
nlohmann::json redact_secret_context_keys(const nlohmann::json& context);
nlohmann::json redact_config_secrets(const nlohmann::json& config);

}  // namespace kestrum::runtime
