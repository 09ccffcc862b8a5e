#pragma once
// The lead agent's static system prompt and the enabled-skills cache behind its skills section.
//
// The cache: a process-wide list of enabled skills, loaded off the request path by one background
// thread ("kestrum-enabled-skills-loader"), and a per-configuration cache keyed by (identity of the
// configuration object, user id or "default"), at most 256 entries, least recently used first.
// Every invalidation raises a version; a load that an invalidation overtook is never published,
// and a waiter completes only after a load at or above its own version. One mutex guards all of
// it and is never held while storage is read.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/skills/skills.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::agents {

inline constexpr std::size_t ENABLED_SKILLS_BY_CONFIG_CACHE_MAXSIZE = 256;

struct PromptArgs {
  bool subagent_enabled = false;
  long long max_concurrent_subagents = 3;
  std::optional<long long> max_total_subagents;
  std::optional<std::string> agent_name;
  std::optional<std::set<std::string>> available_skills;
  std::shared_ptr<const config::AppConfig> app_config;
  // The `<available-deferred-tools>` block that the deferral step rendered for the deferred MCP
  // tools; empty: nothing is deferred.
  std::string deferred_tools_section;
  std::string mcp_routing_hints_section;
  std::string user_id;
  std::optional<std::set<std::string>> skill_names;
  std::string soul;  // the persona text (unescaped); empty: none
};

std::string apply_prompt_template(const PromptArgs& args);
std::string get_skills_prompt_section(const PromptArgs& args);
// "<soul>\n" + escaped text + "\n</soul>\n", or empty.
std::string get_agent_soul_block(const std::string& soul);

// A fresh copy of the enabled skills of `app_config` for `user_id` (empty: "default"); without a
// configuration, the global cache (never blocking).
linvo::base::Result<std::vector<skills::Skill>> get_enabled_skills_for_config(
    const std::shared_ptr<const config::AppConfig>& app_config, const std::string& user_id);

// The global list: a copy when loaded; otherwise starts a load and returns an empty list at once.
std::vector<skills::Skill> get_cached_enabled_skills();
void prime_enabled_skills_cache();
// Waits for the global load up to `timeout_seconds`; false on timeout.
bool warm_enabled_skills_cache(double timeout_seconds = 5.0);
// Drops every cached list and reloads the global one.
void clear_skills_system_prompt_cache();
// Invalidates and waits for the reload (up to 5 s): "Timed out waiting for enabled skills cache
// refresh" or "Enabled skills cache refresh failed: ...".
linvo::base::Result<void> refresh_skills_system_prompt_cache();
void invalidate_user_skill_cache(const std::string& user_id);

// Where the global load reads from (the process-wide configuration's storage by default).
void TEST_set_global_skills_loader(std::function<linvo::base::Result<std::vector<skills::Skill>>()> loader);
std::size_t TEST_enabled_skills_loads();

}  // namespace kestrum::agents
