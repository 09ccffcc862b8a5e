/*
 * Turns the subagents section of the configuration into a SubagentsAppConfig, answers per-agent
 * questions from it and publishes it for the whole process. The readers in detail fill a plain
 * record, set_subagents_app_config then settles the budget flag, logs a summary and stores the
 * record as a const snapshot, and get_subagents_app_config hands that snapshot out. The get_*_for
 * lookups start with the agent's own override. The token_budget_explicit flag links the steps: the
 * reader raises it, the setter may lower it, and get_token_budget_for decides by it.
 */
#include "sidecar/kestrum/config/subagents_config.hpp"

#include <algorithm>
#include <atomic>

#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/section_readers.hpp"

namespace kestrum::config {

using linvo::base::FieldPath;
using linvo::base::VJson;

// Out-of-range values are moved to the nearest bound, not rejected: 1 becomes 2 and 9 becomes 4.
std::int64_t clamp_subagent_concurrency(std::int64_t value) {
  return std::clamp(value, MIN_CONCURRENT_SUBAGENT_CALLS, MAX_CONCURRENT_SUBAGENT_CALLS);
}

std::int64_t clamp_total_subagents_per_run(std::int64_t value) {
  return std::clamp(value, MIN_TOTAL_SUBAGENTS_PER_RUN, MAX_TOTAL_SUBAGENTS_PER_RUN);
}

TokenBudgetConfig default_subagent_token_budget(bool summarization_enabled) {
  TokenBudgetConfig b;
  b.enabled = true;
  b.max_tokens = summarization_enabled ? 1000000 : 2000000;
  b.warn_threshold = 0.7;
  return b;
}

namespace detail {

void read_token_budget(ObjectReader& r, TokenBudgetConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("max_tokens", out.max_tokens, {.min = 1000});
  r.integer("max_input_tokens", out.max_input_tokens, {.min = 1});
  r.integer("max_output_tokens", out.max_output_tokens, {.min = 1});
  r.number("warn_threshold", out.warn_threshold, {.min = 0.0, .max = 1.0});
  r.number("hard_stop_threshold", out.hard_stop_threshold, {.min = 0.0, .max = 1.0});
  // Compares the final values, defaults included, so one given field can break the rule:
  // hard_stop_threshold 0.7 alone fails against the default warn_threshold of 0.8.
  r.rule(out.hard_stop_threshold >= out.warn_threshold, "hard_stop_threshold must be >= warn_threshold");
}

void read_subagents(ObjectReader& r, SubagentsAppConfig& out) {
  r.integer("timeout_seconds", out.timeout_seconds, {.min = 1});
  r.integer("max_turns", out.max_turns, {.min = 1});
  r.integer("max_total_per_run", out.max_total_per_run,
            {.min = MIN_TOTAL_SUBAGENTS_PER_RUN, .max = MAX_TOTAL_SUBAGENTS_PER_RUN});
  // An explicit null counts as no budget, so the flag stays false and the built-in default still
  // applies.
  if (r.has("token_budget") && !r.get("token_budget")->is_null()) {
    TokenBudgetConfig b;  // a given budget starts from the record's own defaults
    r.object("token_budget", [&](ObjectReader& o) { read_token_budget(o, b); });
    // A section with just enabled: true therefore ends at 200000 tokens, not at the 2000000 that
    // token_budget held before.
    out.token_budget = b;
    out.token_budget_explicit = true;
  }
  r.entries("agents", [&](const std::string& name, const VJson& v, const FieldPath& loc) {
    ObjectReader o(r.issues(), v, loc);
    SubagentOverrideConfig ov;
    // Leaves before the map is touched, so an entry that is not a mapping creates no override.
    if (!o.is_mapping()) return;
    o.integer("timeout_seconds", ov.timeout_seconds, {.min = 1});
    o.integer("max_turns", ov.max_turns, {.min = 1});
    o.string("model", ov.model);
    // An absent model is fine and means no override; an empty one is recorded as an issue, and
    // reading goes on so that later fields are checked too.
    if (ov.model && ov.model->empty()) {
      r.issues().add(o.at("model"), "String should have at least 1 character", "string_too_short");
    }
    o.string_list("skills", ov.skills);
    if (o.has("token_budget") && !o.get("token_budget")->is_null()) {
      TokenBudgetConfig b;
      o.object("token_budget", [&](ObjectReader& t) { read_token_budget(t, b); });
      ov.token_budget = b;
    }
    out.agents[name] = std::move(ov);
  });
  r.entries("custom_agents", [&](const std::string& name, const VJson& v, const FieldPath& loc) {
    ObjectReader o(r.issues(), v, loc);
    CustomSubagentConfig c;
    if (!o.is_mapping()) return;
    o.string("description", c.description, true);
    o.string("system_prompt", c.system_prompt, true);
    o.string_list("tools", c.tools);
    // Read only when the key is present, so leaving it out keeps the record's default list of
    // three tools.
    if (o.has("disallowed_tools")) o.string_list("disallowed_tools", c.disallowed_tools);
    o.string_list("skills", c.skills);
    o.string("model", c.model);
    o.integer("max_turns", c.max_turns, {.min = 1});
    o.integer("timeout_seconds", c.timeout_seconds, {.min = 1});
    // Must run before the assignment below, which would make count return 1 for a new name. The
    // map sorts by name, so this vector alone keeps document order, and a repeated name keeps its
    // first place.
    if (!out.custom_agents.count(name)) out.custom_agent_order.push_back(name);
    out.custom_agents[name] = std::move(c);
  });
}

}  // namespace detail

std::int64_t SubagentsAppConfig::get_timeout_for(const std::string& name) const {
  // An agent that is listed without a timeout falls through to the section's value, just like one
  // that is not listed.
  if (auto it = agents.find(name); it != agents.end() && it->second.timeout_seconds) return *it->second.timeout_seconds;
  return timeout_seconds;
}

std::optional<std::string> SubagentsAppConfig::get_model_for(const std::string& name) const {
  // There is no section-wide model, so an empty result covers both an unlisted agent and an
  // override without a model.
  if (auto it = agents.find(name); it != agents.end()) return it->second.model;
  return std::nullopt;
}

// The agent's override wins, then the section's max_turns, then the caller's builtin_default.
std::int64_t SubagentsAppConfig::get_max_turns_for(const std::string& name, std::int64_t builtin_default) const {
  if (auto it = agents.find(name); it != agents.end() && it->second.max_turns) return *it->second.max_turns;
  return max_turns.value_or(builtin_default);
}

std::optional<std::vector<std::string>> SubagentsAppConfig::get_skills_for(const std::string& name) const {
  if (auto it = agents.find(name); it != agents.end()) return it->second.skills;
  return std::nullopt;
}

// The agent's own budget wins whatever the switch says. Without one, a budget not marked explicit
// is computed afresh, giving 1000000 tokens with summarization on, and the stored token_budget is
// used only when the flag is set.
TokenBudgetConfig SubagentsAppConfig::get_token_budget_for(const std::string& name, bool summarization_enabled) const {
  if (auto it = agents.find(name); it != agents.end() && it->second.token_budget) return *it->second.token_budget;
  if (!token_budget_explicit) return default_subagent_token_budget(summarization_enabled);
  return token_budget;
}

namespace {
// Starts with a default record, so a reader that comes before the first load gets a usable
// snapshot instead of null.
std::atomic<std::shared_ptr<const SubagentsAppConfig>> g_subagents{std::make_shared<const SubagentsAppConfig>()};
}

std::shared_ptr<const SubagentsAppConfig> get_subagents_app_config() { return g_subagents.load(); }

void set_subagents_app_config(SubagentsAppConfig config) {
  // A budget equal to the built-in default counts as not given, so the summarisation switch
  // still decides the subagents' ceiling.
  if (config.token_budget_explicit && config.token_budget == default_subagent_token_budget(false)) {
    // Only the 2000000-token form is compared, so a given budget of 1000000 stays explicit and
    // holds with the switch on or off.
    config.token_budget_explicit = false;
  }
  std::string overrides;
  for (const auto& [name, ov] : config.agents) {
    std::string parts;
    auto add = [&](const std::string& p) { parts += (parts.empty() ? "" : ", ") + p; };
    if (ov.timeout_seconds) add("timeout=" + std::to_string(*ov.timeout_seconds) + "s");
    if (ov.max_turns) add("max_turns=" + std::to_string(*ov.max_turns));
    if (ov.model) add("model=" + *ov.model);
    if (ov.skills) {
      std::string list;
      for (const auto& s : *ov.skills) list += (list.empty() ? "'" : ", '") + s + "'";
      add("skills=[" + list + "]");
    }
    // One entry reads like 'coder': 'timeout=60s, max_turns=5'; an agent with none of the four
    // parts above adds nothing.
    if (!parts.empty()) overrides += (overrides.empty() ? "" : ", ") + ("'" + name + "': '" + parts + "'");
  }
  if (!overrides.empty() || !config.custom_agents.empty()) {
    std::string customs;
    for (const auto& [name, _] : config.custom_agents) customs += (customs.empty() ? "" : ", ") + name;
    config_log(20, "Subagents config loaded: default timeout=" + std::to_string(config.timeout_seconds) +
                       "s, default max_turns=" + (config.max_turns ? std::to_string(*config.max_turns) : "None") +
                       ", per-agent overrides=" + (overrides.empty() ? "none" : "{" + overrides + "}") +
                       ", custom_agents=" + (customs.empty() ? "none" : customs));
  }
  // Moves config away, so it has to come after the log text that reads from it. Callers holding
  // the earlier snapshot keep it unchanged.
  g_subagents.store(std::make_shared<const SubagentsAppConfig>(std::move(config)));
}

}  // namespace kestrum::config
