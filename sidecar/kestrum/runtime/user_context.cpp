/*
 * Keeps the acting user in a thread-local slot and handles the reserved keys of a run's JSON
 * context. CurrentUserScope fills the slot and puts the earlier value back; the lookups differ in
 * what they do when it is empty: return nothing, fail, or fall back to the default id. The context
 * functions read string maps, store and check a path tied to an owner token, and make copies
 * without the reserved keys.
 */
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

namespace {
thread_local std::optional<std::string> t_current_user;

// A missing key or a value of the wrong type gives an empty map, and entries that are not strings
// are skipped, so callers cannot tell absent from malformed.
std::map<std::string, std::string> text_map(const nlohmann::json& context, std::string_view key) {
  std::map<std::string, std::string> out;
  if (!context.is_object()) return out;
  auto it = context.find(std::string(key));
  if (it == context.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}
}  // namespace

// The exchange saves the old binding and installs the new one in one step; passing nullopt clears
// the user for the scope.
CurrentUserScope::CurrentUserScope(std::optional<std::string> user_id)
    : previous_(std::exchange(t_current_user, std::move(user_id))) {}
// Scopes must end in reverse order on the thread that opened them, since the slot restored is the
// one of the thread running this destructor.
CurrentUserScope::~CurrentUserScope() { t_current_user = std::move(previous_); }

std::optional<std::string> get_current_user() { return t_current_user; }

linvo::base::Result<std::string> require_current_user() {
  if (!t_current_user) return linvo::base::Error{"repository accessed without user context"};
  return *t_current_user;
}

std::string get_effective_user_id() {
  return t_current_user ? *t_current_user : std::string(DEFAULT_USER_ID);
}

// The inner nullopt means no owner filter, so AUTO without a user has to be an error: returning
// nullopt there would widen the query to every owner. An explicit string is passed on as given,
// even when empty.
linvo::base::Result<std::optional<std::string>> resolve_user_id(const UserArg& value,
                                                                std::string_view method_name) {
  if (std::holds_alternative<NoUserFilter>(value)) return std::optional<std::string>{};
  if (auto* s = std::get_if<std::string>(&value)) return std::optional<std::string>{*s};
  if (!t_current_user)
    return linvo::base::make_error(
        "USER_CONTEXT",
        std::string(method_name) +
            " called with user_id=AUTO but no user context is set; pass an explicit user_id, set "
            "the user through the authentication middleware, or pass an explicit null on "
            "migration and command-line paths");
  return std::optional<std::string>{*t_current_user};
}

const std::set<std::string>& redacted_context_keys() {
  static const std::set<std::string> keys = {
      std::string(SECRETS_CONTEXT_KEY),         std::string(ACTIVE_SECRETS_CONTEXT_KEY),
      std::string(SKILL_TOOL_POLICY_DECISION_CONTEXT_KEY), std::string(SLASH_SECRET_SOURCE_KEY),
      std::string(SECRETS_BINDING_AUDIT_KEY),   std::string(SLASH_SKILL_ACTIVATION_RUN_KEY),
      // A repository channel's installation token drives the run's shell; the stored and echoed
      // copy of the run's configuration must not carry it.
      "github_token"};
  return keys;
}

std::map<std::string, std::string> extract_request_secrets(const nlohmann::json& context) {
  return text_map(context, SECRETS_CONTEXT_KEY);
}

std::map<std::string, std::string> read_active_secrets(const nlohmann::json& context) {
  return text_map(context, ACTIVE_SECRETS_CONTEXT_KEY);
}

void write_slash_skill_source_path(nlohmann::json& context, const std::string& path,
                                   const std::string& owner_token) {
  // Without the object test, operator[] would turn a null context into an object and throw on an
  // array.
  if (!context.is_object() || path.empty() || owner_token.empty()) return;
  context[std::string(SLASH_SECRET_SOURCE_KEY)] = {{"path", path}, {"owner_token", owner_token}};
}

std::optional<std::string> read_slash_skill_source_path(const nlohmann::json& context,
                                                        const std::string& owner_token) {
  // An empty token is refused before the lookup, so it cannot match an entry stored with an empty
  // one.
  if (!context.is_object() || owner_token.empty()) return std::nullopt;
  auto it = context.find(std::string(SLASH_SECRET_SOURCE_KEY));
  if (it == context.end() || !it->is_object()) return std::nullopt;
  auto tok = it->find("owner_token");
  auto path = it->find("path");
  // The path is given out only to the owner whose token was stored with it; a mismatch looks the
  // same as no entry.
  if (tok == it->end() || !tok->is_string() || tok->get<std::string>() != owner_token)
    return std::nullopt;
  if (path == it->end() || !path->is_string() || path->get<std::string>().empty())
    return std::nullopt;
  return path->get<std::string>();
}

nlohmann::json redact_secret_context_keys(const nlohmann::json& context) {
  if (!context.is_object()) return context;
  nlohmann::json out = nlohmann::json::object();
  for (auto& [k, v] : context.items())
    if (!redacted_context_keys().count(k)) out[k] = v;
  return out;
}

nlohmann::json redact_config_secrets(const nlohmann::json& config) {
  // Without an object under "context" there is nothing to strip, and the configuration is returned
  // unchanged. Otherwise only that member is replaced, in a copy, so the running configuration
  // keeps its secrets.
  if (!config.is_object() || !config.contains("context") || !config["context"].is_object())
    return config;
  nlohmann::json out = config;
  out["context"] = redact_secret_context_keys(config["context"]);
  return out;
}

}  // namespace kestrum::runtime
