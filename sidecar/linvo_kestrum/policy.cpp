/*
 * Decides what a run may switch on and which tools and subagents it may use, from constant tables
 * and the arguments alone. enforce_p1_run_config refuses a configuration that turns subagents on
 * while a prerequisite is unmet, and otherwise fills in the defaults. Child tool lists go through
 * child_tool_allowlist into fence_child_tool_names, which tests each name against the allowlist,
 * the denied set and the parent's surface. The note functions put the same rules into Chinese
 * text, partly computed from the tables and partly written out.
 */
#include "sidecar/linvo_kestrum/policy.hpp"

#include <algorithm>

#include "sidecar/kestrum/agents/middleware_chain.hpp"

namespace linvo_kestrum {

using linvo::base::Error;
using linvo::base::Result;

const std::vector<std::string> P1_PERMISSION_TOOL_NAMES = {"bash", "glob", "grep", "ls", "read_file",
                                                           "str_replace", "write_file", "web_search"};
// While this is empty, fence_child_tool_names returns nothing, whatever surface or declaration it
// is given.
const std::set<std::string> P1_CHILD_TOOL_ALLOWLIST = {};
// A second barrier behind the allowlist: a name added there is still dropped as long as it stands
// here.
const std::set<std::string> P1_CHILD_DISALLOWED_TOOLS = {"bash", "glob", "grep", "ls", "read_file", "str_replace",
                                                         "write_file", "task", "web_search"};
const std::set<std::string> P1_DENIED_SUBAGENT_TYPES = {"bash"};
const std::set<std::string> EXTERNALLY_FORBIDDEN_TOOLS = {"assets.commit", "update_agent"};
// A single false entry is enough to refuse subagents; four of these five are false.
const std::vector<std::pair<std::string, bool>> A3_UNLOCK_PREREQUISITES = {
    {"per_call_approval_gate_for_child", false},
    {"child_identity_attribution", false},
    {"child_budget_declared", false},
    {"frontend_subagent_ui", false},
    {"runtime_model_tool_surface_fenced", true},
};
// subagent_budget_note repeats these figures as literal text, so a change here needs the same
// change there.
const std::vector<std::pair<std::string, long long>> P1_SUBAGENT_BUDGET_LEDGER = {
    {"token_budget_max_tokens_no_summarization", 2000000},
    {"token_budget_max_tokens_with_summarization", 1000000},
    {"max_total_per_run", 6},
    {"max_concurrent_calls", 3},
    {"timeout_seconds", 1800},
    {"max_turns_general_purpose", 150},
    {"max_turns_bash", 60},
};

namespace {

// The pointer leads into `cfg` and is good only while that lives. A value that is not an object
// counts as absent, so {"context": 5} declares nothing.
const Json* container(const Json& cfg, const char* name) {
  if (!cfg.is_object()) return nullptr;
  auto it = cfg.find(name);
  return it != cfg.end() && it->is_object() ? &*it : nullptr;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

}  // namespace

Json p1_interrupt_on() {
  Json out = Json::object();
  for (const auto& t : P1_PERMISSION_TOOL_NAMES) out[t] = Json{{"allowed_decisions", {"approve", "reject"}}};
  return out;
}

// The value plays no part: a key set to false or null is still declared and so keeps its value in
// enforce_p1_run_config.
bool run_key_declared(const Json& cfg, const std::string& key) {
  for (const char* c : {"configurable", "context"})
    if (const Json* m = container(cfg, c); m && m->contains(key)) return true;
  return false;
}

// One truthy value is enough: false in `configurable` beside true in `context` gives true.
bool run_key_declared_true(const Json& cfg, const std::string& key) {
  for (const char* c : {"configurable", "context"})
    if (const Json* m = container(cfg, c); m && m->contains(key) && kestrum::agents::truthy((*m)[key])) return true;
  return false;
}

std::vector<std::string> unmet_a3_unlock_prerequisites() {
  std::vector<std::string> out;
  for (const auto& [name, met] : A3_UNLOCK_PREREQUISITES)
    if (!met) out.push_back(name);
  // Sorting keeps the refusal message independent of the table's order; child_budget_declared
  // comes first at present.
  std::sort(out.begin(), out.end());
  return out;
}

// Declarations are read from the untouched input, before any default is written. Input that is not
// an object is treated as empty, so null yields both mappings with all three keys false.
Result<Json> enforce_p1_run_config(const Json& cfg) {
  const bool thinking = run_key_declared(cfg, "thinking_enabled");
  const bool subagent = run_key_declared(cfg, "subagent_enabled");
  const bool plan = run_key_declared(cfg, "is_plan_mode");
  const auto unmet = unmet_a3_unlock_prerequisites();
  if (run_key_declared_true(cfg, "subagent_enabled") && !unmet.empty())
    return Error("RuntimeError:A3 unlock prerequisites not met: " + join(unmet, ", ") +
                 "; refusing to enable subagents. 请先逐项满足上述前置条件并将其置为 true,再启用子代理。");
  Json out = cfg.is_object() ? cfg : Json::object();
  for (const char* c : {"configurable", "context"}) {
    Json m = container(cfg, c) ? *container(cfg, c) : Json::object();
    // A key declared in either mapping gets no default in the other. With thinking_enabled true in
    // `context` alone, `configurable` receives just the other two keys, so no false contradicts
    // the declared value.
    if (!subagent) m["subagent_enabled"] = false;
    if (!thinking) m["thinking_enabled"] = false;
    if (!plan) m["is_plan_mode"] = false;
    out[c] = std::move(m);
  }
  return out;
}

bool plan_mode_enabled(const Json& cfg) { return run_key_declared_true(cfg, "is_plan_mode"); }

// Finds out by trial: a configuration declaring plan mode goes through the real enforcement, and
// the answer is whether the value comes out still true.
bool plan_mode_can_be_enabled() {
  auto normalised = enforce_p1_run_config(Json{{"context", {{"is_plan_mode", true}}}});
  return normalised.ok() && plan_mode_enabled(*normalised);
}

// An absent name is not forbidden, which is why filter_external_tool_names keeps it.
bool is_externally_forbidden(const std::optional<std::string>& name) {
  return name && EXTERNALLY_FORBIDDEN_TOOLS.count(*name);
}

std::vector<std::optional<std::string>> filter_external_tool_names(const std::vector<std::optional<std::string>>& names) {
  std::vector<std::optional<std::string>> out;
  for (const auto& n : names)
    if (!is_externally_forbidden(n)) out.push_back(n);
  return out;
}

std::string a3_unlock_prerequisite_note() {
  const auto unmet = unmet_a3_unlock_prerequisites();
  if (unmet.empty()) return "A3 解禁前置:全部满足。";
  // Both counts come from the table; as it stands they are 5 and 4.
  return "A3 解禁前置:" + std::to_string(A3_UNLOCK_PREREQUISITES.size()) + " 项中有 " + std::to_string(unmet.size()) +
         " 项未满足(" + join(unmet, "、") + ");逐项满足并置为 true 之前,subagent_enabled 为真的运行一律拒绝。";
}

std::string subagent_budget_note() {
  return "子代理预算:开启摘要时 token 预算 1000000,关闭时 2000000;每次运行最多 6 次委派,并发 3;超时 1800 秒;"
         "general-purpose 类型最多 150 轮,bash 类型最多 60 轮。";
}

// The union of both tables, at present 9 + 2 = 11 names.
std::set<std::string> child_denied_tools() {
  std::set<std::string> out = P1_CHILD_DISALLOWED_TOOLS;
  out.insert(EXTERNALLY_FORBIDDEN_TOOLS.begin(), EXTERNALLY_FORBIDDEN_TOOLS.end());
  return out;
}

std::vector<std::string> fence_child_tool_names(const std::vector<std::string>& names,
                                                const std::optional<std::set<std::string>>& surface) {
  const auto denied = child_denied_tools();
  // An empty surface is treated like an absent one: the parent's tools are unknown, and that test
  // is skipped instead of rejecting every name.
  const bool known = surface && !surface->empty();
  std::vector<std::string> out;
  for (const auto& n : names)
    if (P1_CHILD_TOOL_ALLOWLIST.count(n) && !denied.count(n) && (!known || surface->count(n))) out.push_back(n);
  return out;
}

// A declaration can only narrow the result. The list starts from the constant allowlist and loses
// what `declared` does not name; a declared name outside the allowlist is not added.
std::vector<std::string> child_tool_allowlist(const std::optional<std::vector<std::string>>& declared,
                                              const std::optional<std::set<std::string>>& surface) {
  std::vector<std::string> base(P1_CHILD_TOOL_ALLOWLIST.begin(), P1_CHILD_TOOL_ALLOWLIST.end());
  if (declared) {
    std::set<std::string> d(declared->begin(), declared->end());
    base.erase(std::remove_if(base.begin(), base.end(), [&](const std::string& n) { return !d.count(n); }), base.end());
  }
  auto out = fence_child_tool_names(base, surface);
  std::sort(out.begin(), out.end());
  return out;
}

// Here a declaration can only add: the fixed denials stay whatever it holds. Passing through a set
// leaves the result sorted and free of duplicates.
std::vector<std::string> child_disallowed_tools(const std::optional<std::vector<std::string>>& declared) {
  std::set<std::string> out = child_denied_tools();
  if (declared) out.insert(declared->begin(), declared->end());
  return {out.begin(), out.end()};
}

std::vector<std::string> delegatable_subagent_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (!P1_DENIED_SUBAGENT_TYPES.count(n)) out.push_back(n);
  return out;
}

std::string child_tool_surface_note(const std::optional<std::set<std::string>>& surface) {
  // No declaration is passed, so the note shows the widest set a child could get; when that is
  // empty, the text says that nothing is kept.
  const auto kept = child_tool_allowlist(std::nullopt, surface);
  const auto denied = child_denied_tools();
  return "子代理工具面:保留 " + (kept.empty() ? std::string("一件都没有(纯推理委派)") : join(kept, "、")) +
         ";" + join({denied.begin(), denied.end()}, "、") +
         " 以及全部 MCP 领域命令对子代理不可见。尚存缺口:逐次审批闸门、子代理身份归属、子代理预算声明与前端子代理界面。";
}

}  // namespace linvo_kestrum
