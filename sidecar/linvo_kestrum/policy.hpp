#pragma once
// The sidecar's frozen capability policy: fixed constants and pure functions over run
// configurations and tool lists. Subagents stay off (a declared true value is refused while any
// unlock prerequisite is unmet), thinking and plan mode default to off, two tools never reach a
// model, and the local tools and web search wait for the user's approval.
//
// web_search is among the approval tools: it sends text the model has read out of the machine, so
// it waits like the local tools do (the desktop program lets it pass by itself, beside ls,
// read_file, glob and grep, only in a conversation with full access; bash always waits).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace linvo_kestrum {

using Json = nlohmann::json;

extern const std::vector<std::string> P1_PERMISSION_TOOL_NAMES;
extern const std::set<std::string> P1_CHILD_TOOL_ALLOWLIST;  // empty
extern const std::set<std::string> P1_CHILD_DISALLOWED_TOOLS;
extern const std::set<std::string> P1_DENIED_SUBAGENT_TYPES;
extern const std::set<std::string> EXTERNALLY_FORBIDDEN_TOOLS;
// Ordered: name, met.
extern const std::vector<std::pair<std::string, bool>> A3_UNLOCK_PREREQUISITES;
extern const std::vector<std::pair<std::string, long long>> P1_SUBAGENT_BUDGET_LEDGER;
inline constexpr const char* APPROVAL_DESCRIPTION_PREFIX = "灵沃需要你确认此本机操作";

// For each approval tool: {"allowed_decisions": ["approve", "reject"]}.
Json p1_interrupt_on();

// Declared: present in `configurable` or `context` with any value; declared true: truthy there.
bool run_key_declared(const Json& run_config, const std::string& key);
bool run_key_declared_true(const Json& run_config, const std::string& key);

std::vector<std::string> unmet_a3_unlock_prerequisites();  // sorted

// A new configuration whose `configurable` and `context` are new mappings with the three false
// defaults where undeclared; fails with "RuntimeError:A3 unlock prerequisites not met: ..." when
// subagents are declared true.
linvo::base::Result<Json> enforce_p1_run_config(const Json& run_config);
bool plan_mode_enabled(const Json& run_config);
bool plan_mode_can_be_enabled();

// Names without the externally forbidden ones, order kept; an absent name stays.
std::vector<std::optional<std::string>> filter_external_tool_names(const std::vector<std::optional<std::string>>& names);
bool is_externally_forbidden(const std::optional<std::string>& name);

std::string a3_unlock_prerequisite_note();
std::string subagent_budget_note();

// ---- the child-tool fence's predicates ----
std::set<std::string> child_denied_tools();
// Names in the allowlist, not denied, and in the parent surface when one is known; order kept.
std::vector<std::string> fence_child_tool_names(const std::vector<std::string>& names,
                                                const std::optional<std::set<std::string>>& parent_surface);
std::vector<std::string> child_tool_allowlist(const std::optional<std::vector<std::string>>& declared,
                                              const std::optional<std::set<std::string>>& parent_surface);
std::vector<std::string> child_disallowed_tools(const std::optional<std::vector<std::string>>& declared);
std::vector<std::string> delegatable_subagent_names(const std::vector<std::string>& names);
std::string child_tool_surface_note(const std::optional<std::set<std::string>>& parent_surface = std::nullopt);

}  // namespace linvo_kestrum
