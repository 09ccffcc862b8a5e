/*
 * Limits the tools a model sees and may call to those that the active skills declare. Each model
 * call works out the active skill paths, resolves them to an allow list, records that decision in
 * the run context and filters the request's tools. Each tool call derives the paths again and
 * reuses the recorded decision if it still fits, otherwise resolves anew, then refuses a named
 * tool outside the list. Results of tool_search are filtered by the same list. An absent list
 * means no restriction, which is different from an empty one.
 */
#include "sidecar/kestrum/agents/middlewares/skill_tool_policy.hpp"

#include <filesystem>
#include <map>

#include "base/random.hpp"
#include "sidecar/kestrum/agents/middlewares/skill_activation.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/text.hpp"

namespace kestrum::agents::middlewares {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// Replaces the whole output and carries no command, so none of the promoted names from the
// rejected result take effect.
graph::ToolOutput policy_error(const std::string& id) {
  return graph::ToolOutput{graph::tool_message("Error: tool_search returned a result that could not be validated against the "
                                               "active skill policy.",
                                               id.empty() ? "missing_tool_call_id" : id, "tool_search", "error"),
                           std::nullopt};
}

// Cuts a tool_search result down to allowed tools, both in the promoted names and in the schemas
// the model reads. A shape it does not recognise becomes policy_error, as passing it on could
// promote a tool outside the list. With names [a, b] and only a allowed, the names become [a] and
// b's schema is dropped.
graph::ToolOutput filter_tool_search(graph::ToolOutput out, const std::set<std::string>& allowed, const std::string& id) {
  if (!out.command || !out.command->update.is_object()) {
    mw_log(LogLevel::warning, "Active-policy tool_search returned an unsupported result shape");
    return policy_error(id);
  }
  Json& update = out.command->update;
  if (!update.value("promoted", Json()).is_object() || !update.value("messages", Json()).is_array() || update["messages"].size() != 1) {
    mw_log(LogLevel::warning, "Active-policy tool_search command omitted promoted/messages updates");
    return policy_error(id);
  }
  const Json names = update["promoted"].value("names", Json());
  bool names_ok = names.is_array();
  if (names_ok)
    for (const auto& n : names)
      if (!n.is_string()) names_ok = false;
  if (!names_ok) {
    mw_log(LogLevel::warning, "Active-policy tool_search returned malformed promoted names");
    return policy_error(id);
  }
  Json permitted = Json::array();
  for (const auto& n : names)
    if (allowed.count(n.get<std::string>())) permitted.push_back(n);
  Json message = update["messages"][0];
  if (!message.is_object() || message.value("type", "") != "tool" || message.value("name", Json()) != "tool_search") {
    mw_log(LogLevel::warning, "Active-policy tool_search returned an unexpected message shape");
    return policy_error(id);
  }
  // With no names the content is left as it stands, since it need not be JSON then.
  if (!names.empty()) {
    // Parsing with exceptions off gives a discarded value for bad text, which is tested next;
    // content that is not a string becomes null and fails the array test.
    Json schemas = message.value("content", Json()).is_string() ? Json::parse(message["content"].get<std::string>(), nullptr, false)
                                                                 : Json();
    if (schemas.is_discarded() || !schemas.is_array()) {
      mw_log(LogLevel::warning, "Active-policy tool_search returned schemas that could not be filtered");
      return policy_error(id);
    }
    std::set<std::string> ok;
    for (const auto& n : permitted) ok.insert(n.get<std::string>());
    Json kept = Json::array();
    for (const auto& s : schemas) {
      if (!s.is_object()) continue;
      Json name = s.value("name", Json());
      // The name stands either at the top of a schema or under "function"; a schema with neither
      // is dropped.
      if (!name.is_string() && s.value("function", Json()).is_object()) name = s["function"].value("name", Json());
      if (name.is_string() && ok.count(name.get<std::string>())) kept.push_back(s);
    }
    message["content"] = kept.empty() ? std::string("No tools found matching the active skill policy.") : kept.dump(2);
  }
  update["promoted"]["names"] = permitted;
  update["messages"] = Json::array({message});
  return out;
}

}  // namespace

const std::set<std::string>& always_available_builtin_tool_names() {
  static const std::set<std::string> s = {"read_file", "tool_search", "describe_skill", "review_skill_package"};
  return s;
}

// Nothing is returned if no skill declares a list, which means no restriction; one declaration is
// enough to restrict. Skill A declaring {bash} and skill B declaring none gives {bash}, and a
// single skill declaring an empty list gives an empty set.
std::optional<std::set<std::string>> allowed_tool_names_for_skills(const std::vector<skills::Skill>& list) {
  bool declared = false;
  std::set<std::string> out;
  for (const auto& s : list)
    if (s.allowed_tools) {
      declared = true;
      out.insert(s.allowed_tools->begin(), s.allowed_tools->end());
    }
  if (!declared) return std::nullopt;
  return out;
}

// The random token marks decisions as this instance's own, so cached() ignores one written by
// another instance.
SkillToolPolicyMiddleware::SkillToolPolicyMiddleware(SkillToolPolicyOptions o) : o_(std::move(o)), token_(linvo::base::random_hex(24)) {}

Result<std::shared_ptr<SkillToolPolicyMiddleware>> SkillToolPolicyMiddleware::create(SkillToolPolicyOptions o) {
  // An empty token would make the slash source unreadable, and the policy would miss the activated
  // skill.
  if (o.slash_source_owner_token.empty()) return Error("ValueError", "slash_source_owner_token must be a non-empty string");
  return std::shared_ptr<SkillToolPolicyMiddleware>(new SkillToolPolicyMiddleware(std::move(o)));
}

std::shared_ptr<skills::SkillStorage> SkillToolPolicyMiddleware::storage() const {
  if (o_.storage) return o_.storage;
  if (!o_.app_config) return nullptr;
  if (!o_.user_id.empty()) return skills::get_or_new_user_skill_storage(o_.user_id, *o_.app_config);
  return skills::get_or_new_skill_storage(*o_.app_config);
}

SkillToolPolicyMiddleware::Signature SkillToolPolicyMiddleware::active_policy(const Json& context, const Json* state) const {
  // A slash activation takes precedence: while its path is in the context, skill_context adds
  // nothing to the policy.
  if (auto p = read_slash_skill_source_path(context, o_.slash_source_owner_token)) return {"slash", {*p}};
  std::vector<std::string> paths;
  if (state && state->is_object()) {
    const Json sc = state->value("skill_context", Json());
    if (sc.is_array()) {
      for (const auto& e : sc)
        if (e.is_object() && e.value("path", Json()).is_string()) paths.push_back(e["path"].get<std::string>());
    } else if (!sc.is_null()) {
      mw_log(LogLevel::warning, "Invalid skill_context shape for skill tool policy: " + sc.dump());
    }
  }
  if (!paths.empty()) return {"skill_context", paths};
  return {"passive", {}};
}

// The empty optional means unrestricted, for no paths or for active skills without a declared
// list. A storage or load failure, or no path that leads to an enabled and permitted skill, leaves
// just the built-in names.
std::optional<std::set<std::string>> SkillToolPolicyMiddleware::allowed_names_for(const std::vector<std::string>& paths) const {
  if (paths.empty()) return std::nullopt;
  const auto fail_closed = [] { return std::optional<std::set<std::string>>(always_available_builtin_tool_names()); };
  auto st = storage();
  if (!st) {
    mw_log(LogLevel::error, "Failed to load active skills for allowed-tools policy");
    return fail_closed();
  }
  auto all = st->load_skills(false);
  if (!all.ok()) {
    mw_log(LogLevel::error, "Failed to load active skills for allowed-tools policy: " + all.error());
    return fail_closed();
  }
  std::map<std::string, skills::Skill> by_path;
  for (const auto& s : *all) by_path[normalize_path(s.get_container_file_path(st->get_container_root()))] = s;
  std::vector<skills::Skill> active;
  std::set<std::string> names;
  for (const auto& p : paths) {
    auto it = by_path.find(normalize_path(p));
    if (it == by_path.end()) {
      mw_log(LogLevel::warning, "Active skill path could not be resolved for allowed-tools policy: " + p);
      continue;
    }
    if (!it->second.enabled) {
      mw_log(LogLevel::warning, "Active skill is disabled for allowed-tools policy: " + p);
      continue;
    }
    if (o_.available_skills && !o_.available_skills->count(it->second.name)) {
      mw_log(LogLevel::warning, "Active skill is outside the agent allowlist for allowed-tools policy: " + p);
      continue;
    }
    if (names.insert(it->second.name).second) active.push_back(it->second);
  }
  if (active.empty()) {
    mw_log(LogLevel::warning, "No active skill references could be authorized for allowed-tools policy; failing closed");
    return fail_closed();
  }
  auto allowed = allowed_tool_names_for_skills(active);
  // The built-in names join only a list that exists; adding them earlier would turn "no
  // restriction" into a restriction to those few tools.
  if (!allowed) return std::nullopt;
  allowed->insert(always_available_builtin_tool_names().begin(), always_available_builtin_tool_names().end());
  return allowed;
}

// The outer optional says whether a recorded decision can be used; the inner one is the decision,
// where empty means unrestricted. Token, source and the paths in their order must all match, so a
// change of active skills since the model call leads to a fresh lookup.
std::optional<std::optional<std::set<std::string>>> SkillToolPolicyMiddleware::cached(const Json& context, const Signature& sig) const {
  if (!context.is_object()) return std::nullopt;
  const Json d = context.value(SKILL_TOOL_POLICY_DECISION_KEY, Json());
  if (!d.is_object() || !d.value("version", Json()).is_number_integer() || d["version"] != 2) return std::nullopt;
  if (d.value("owner_token", Json()) != token_ || d.value("source", Json()) != sig.source) return std::nullopt;
  if (d.value("active_paths", Json()) != Json(sig.paths)) return std::nullopt;
  const Json names = d.value("allowed_names", Json());
  if (names.is_null()) return std::optional<std::set<std::string>>();
  if (!names.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& n : names) {
    if (!n.is_string()) return std::nullopt;
    out.insert(n.get<std::string>());
  }
  return std::optional<std::set<std::string>>(out);
}

graph::Task<graph::ModelResponse> SkillToolPolicyMiddleware::wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) {
  // Read in place: the run context is only looked at here, before the decision is written into it.
  static const Json kNoContext = Json::object();
  const Json& context = request.runtime ? request.runtime->context : kNoContext;
  const Signature sig = active_policy(context, request.state);
  // Resolved afresh on each model call; only wrap_tool_call reads the recorded decision.
  const auto allowed = allowed_names_for(sig.paths);
  if (request.runtime) {
    if (!request.runtime->context.is_object()) request.runtime->context = Json::object();
    request.runtime->context[SKILL_TOOL_POLICY_DECISION_KEY] = {
        {"version", 2}, {"owner_token", token_}, {"source", sig.source}, {"active_paths", sig.paths},
        {"allowed_names", allowed ? Json(std::vector<std::string>(allowed->begin(), allowed->end())) : Json()}};
  }
  if (allowed) {
    std::vector<std::shared_ptr<graph::Tool>> kept;
    // Filtering here affects what the model is offered; calls are checked separately in
    // wrap_tool_call, because a model can name a tool it was not given.
    for (auto& t : request.tools)
      if (t && !t->name().empty() && allowed->count(t->name())) kept.push_back(t);
    request.tools = std::move(kept);
  }
  co_return co_await next(std::move(request));
}

graph::Task<graph::ToolOutput> SkillToolPolicyMiddleware::wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) {
  const Json context = request.runtime ? request.runtime->context : Json::object();
  const Signature sig = active_policy(context, request.state);
  if (sig.paths.empty()) co_return co_await next(std::move(request));
  auto c = cached(context, sig);
  const std::optional<std::set<std::string>> allowed = c ? *c : allowed_names_for(sig.paths);
  // Copied now because the request is moved into next, while both are still needed to filter the
  // result.
  const std::string name = request.call.name, id = request.call.id;
  if (allowed && !name.empty() && !allowed->count(name))
    co_return graph::ToolOutput{graph::tool_message("Error: Tool '" + name + "' is not allowed by the active skill policy.",
                                                    id.empty() ? "missing_tool_call_id" : id, name, "error"),
                                std::nullopt};
  auto r = co_await next(std::move(request));
  if (!r.ok() || !allowed || name != "tool_search") co_return r;
  co_return filter_tool_search(std::move(*r), *allowed, id);
}

}  // namespace kestrum::agents::middlewares
