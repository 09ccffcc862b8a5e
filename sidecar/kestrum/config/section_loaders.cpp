/*
 * Turns a plain mapping into validated process-wide settings, one section per call. Most loaders
 * go through validate, which fills a default record and returns either that record or the
 * collected issues, and only a good record reaches the setter. The ACP agents need their own loop
 * because their mapping is keyed by agent name. Each loader replaces the earlier setting as a
 * whole instead of merging into it.
 */
#include "sidecar/kestrum/config/section_loaders.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/model_sections.hpp"
#include "sidecar/kestrum/config/section_readers.hpp"
#include "sidecar/kestrum/config/subagents_config.hpp"

namespace kestrum::config {

using linvo::base::Result;
using linvo::base::ValidationIssues;
using linvo::base::VJson;

namespace {

// T is deduced from the reader passed in, so a reader must keep the exact form void(ObjectReader&,
// T&).
template <class T>
Result<T> validate(const VJson& section, void (*read)(detail::ObjectReader&, T&)) {
  ValidationIssues issues;
  // Default member values apply to whatever the reader leaves untouched.
  T out;
  // The empty location makes reported paths start at the section's own keys, without the section
  // name.
  detail::ObjectReader r(issues, section, {});
  if (r.is_mapping()) read(r, out);
  if (!issues.empty()) return issues.to_error();
  return out;
}

}  // namespace

Result<void> load_title_config_from_dict(const VJson& section) {
  // On error the macro returns from this function, so the setter below is not reached and the old
  // setting stays.
  LINVO_ASSIGN_OR_RETURN(TitleConfig c, validate(section, detail::read_title));
  set_title_config(std::move(c));
  return {};
}

Result<void> load_summarization_config_from_dict(const VJson& section) {
  LINVO_ASSIGN_OR_RETURN(SummarizationConfig c, validate(section, detail::read_summarization));
  set_summarization_config(std::move(c));
  return {};
}

Result<void> load_memory_config_from_dict(const VJson& section) {
  LINVO_ASSIGN_OR_RETURN(MemoryConfig c, validate(section, detail::read_memory));
  set_memory_config(std::move(c));
  return {};
}

Result<std::shared_ptr<const ToolSearchConfig>> load_tool_search_config_from_dict(const VJson& section) {
  LINVO_ASSIGN_OR_RETURN(ToolSearchConfig c, validate(section, detail::read_tool_search));
  // Hands back the pointer returned by the setter, so the caller need not fetch the setting again.
  return set_tool_search_config(std::move(c));
}

Result<std::shared_ptr<const GuardrailsConfig>> load_guardrails_config_from_dict(const VJson& section) {
  LINVO_ASSIGN_OR_RETURN(GuardrailsConfig c, validate(section, detail::read_guardrails));
  return set_guardrails_config(std::move(c));
}

Result<void> load_checkpointer_config_from_dict(const VJson& section) {
  // Null must be caught before validate, which expects a mapping; here it means not configured.
  // Neither branch runs the checkpointer reset hook.
  if (section.is_null()) {
    set_checkpointer_config(std::nullopt);
    return {};
  }
  LINVO_ASSIGN_OR_RETURN(CheckpointerConfig c, validate(section, detail::read_checkpointer));
  set_checkpointer_config(std::move(c));
  return {};
}

Result<void> load_stream_bridge_config_from_dict(const VJson& section) {
  if (section.is_null()) {
    set_stream_bridge_config(std::nullopt);
    return {};
  }
  LINVO_ASSIGN_OR_RETURN(StreamBridgeConfig c, validate(section, detail::read_stream_bridge));
  set_stream_bridge_config(std::move(c));
  return {};
}

Result<std::shared_ptr<const AuthorizationConfig>> load_authorization_config_from_dict(const VJson& section) {
  // Null has no special meaning here; reset_authorization_config is the way to drop the setting.
  LINVO_ASSIGN_OR_RETURN(AuthorizationConfig c, validate(section, detail::read_authorization));
  return set_authorization_config(std::move(c));
}

Result<void> load_agents_api_config_from_dict(const VJson& section) {
  LINVO_ASSIGN_OR_RETURN(AgentsApiConfig c, validate(section, detail::read_agents_api));
  set_agents_api_config(c);
  return {};
}

Result<void> load_subagents_config_from_dict(const VJson& section) {
  LINVO_ASSIGN_OR_RETURN(SubagentsAppConfig c, validate(section, detail::read_subagents));
  set_subagents_app_config(std::move(c));
  return {};
}

Result<void> load_acp_config_from_dict(const VJson& agents) {
  // The map is built aside and published only when complete, so a bad agent cannot leave half a
  // set in force.
  auto map = std::make_shared<AcpAgentMap>();
  if (!agents.is_null()) {
    ValidationIssues issues;
    if (!agents.is_object()) {
      issues.add({}, "Input should be a valid dictionary", "dict_type");
      return issues.to_error();
    }
    for (auto it = agents.begin(); it != agents.end(); ++it) {
      // The agent's name starts the location, so a problem is traced to its entry. The loop
      // continues after a bad agent to report them all together.
      detail::ObjectReader r(issues, it.value(), {it.key()});
      ACPAgentConfig a;
      if (r.is_mapping()) detail::read_acp_agent(r, a);
      (*map)[it.key()] = std::move(a);
    }
    if (!issues.empty()) return issues.to_error();
  }
  load_acp_config(std::move(map));
  return {};
}

}  // namespace kestrum::config
