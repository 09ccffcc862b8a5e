/*
 * Allows or denies a tool call by its name alone, and offers that check to the configuration by
 * class path. Registration stores a factory, the factory turns checked settings into two lists,
 * and evaluate only reads those lists, so simultaneous calls need no lock. Registration must run
 * before the class path is resolved.
 */
#include "sidecar/kestrum/guardrails/builtin.hpp"

#include <algorithm>
#include <mutex>

#include "sidecar/kestrum/reflection/reflection.hpp"

namespace kestrum::guardrails {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

GuardrailDecision deny(std::string message) {
  GuardrailDecision d;
  d.allow = false;
  d.reasons.push_back({kReasonToolNotAllowed, std::move(message)});
  return d;
}

// A list of names, or none for null; anything else is refused.
linvo::base::Result<std::optional<std::vector<std::string>>> name_list(const Json& settings, const char* key) {
  // A missing key and null both give no list, while [] gives a list without names; for
  // allowed_tools the first lifts the restriction and the second denies each tool.
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> names;
  bool ok = it->is_array();
  if (ok)
    for (const auto& v : *it) {
      // One bad entry refuses the whole list: ["bash", 3] is an error, not a list of just "bash".
      if (!v.is_string()) {
        ok = false;
        break;
      }
      names.push_back(v.get<std::string>());
    }
  if (!ok) return linvo::base::Error(std::string("TypeError:AllowlistProvider: ") + key + " must be a list of tool names");
  return std::optional<std::vector<std::string>>(std::move(names));
}

// A misspelt setting must not leave the list it meant unset (an unset allowlist allows every tool).
linvo::base::Result<std::shared_ptr<GuardrailProvider>> construct_allowlist(const Json& settings) {
  if (!settings.is_object()) return linvo::base::Error("TypeError:AllowlistProvider settings must be a mapping");
  for (const auto& [key, value] : settings.items())
    if (key != "allowed_tools" && key != "denied_tools")
      return linvo::base::Error("TypeError:AllowlistProvider got an unexpected keyword argument '" + key + "'");
  LINVO_ASSIGN_OR_RETURN(auto allowed, name_list(settings, "allowed_tools"));
  LINVO_ASSIGN_OR_RETURN(auto denied, name_list(settings, "denied_tools"));
  return std::shared_ptr<GuardrailProvider>(std::make_shared<AllowlistProvider>(std::move(allowed), std::move(denied)));
}

}  // namespace

AllowlistProvider::AllowlistProvider(std::optional<std::vector<std::string>> allowed_tools,
                                     std::optional<std::vector<std::string>> denied_tools)
    : allowed_(std::move(allowed_tools)), denied_(denied_tools.value_or(std::vector<std::string>{})) {}

linvo::base::Result<GuardrailDecision> AllowlistProvider::evaluate(const GuardrailRequest& request) {
  const std::string& tool = request.tool_name;
  // With allowed a, b and denied b: a passes both checks, b passes the first and fails the second,
  // c stops here.
  if (allowed_ && !contains(*allowed_, tool)) return deny("tool '" + tool + "' not in allowlist");
  if (contains(denied_, tool)) return deny("tool '" + tool + "' is denied");
  GuardrailDecision d;
  d.allow = true;
  d.reasons.push_back({kReasonAllowed, ""});
  return d;
}

void register_builtin_providers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The parameters omit "framework" and the flag is false, so build_guardrail_provider does not
    // add that setting, which construct_allowlist would refuse.
    GuardrailProviderClass cls{construct_allowlist, std::vector<std::string>{"allowed_tools", "denied_tools"}, false};
    reflection::register_class(kBuiltinModule, reflection::ClassInfo{"AllowlistProvider", {}, cls});
  });
}

}  // namespace kestrum::guardrails
