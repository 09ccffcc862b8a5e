#pragma once
// The section load functions: each validates a mapping of the section's keys into its record and
// makes that the process-wide setting (a failed validation changes nothing). The configuration
// load calls the record setters directly with its validated sections; these serve callers that
// hold a plain mapping.
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/config/runtime_sections.hpp"

namespace kestrum::config {

linvo::base::Result<void> load_title_config_from_dict(const nlohmann::ordered_json& section);
linvo::base::Result<void> load_summarization_config_from_dict(const nlohmann::ordered_json& section);
linvo::base::Result<void> load_memory_config_from_dict(const nlohmann::ordered_json& section);
linvo::base::Result<std::shared_ptr<const ToolSearchConfig>> load_tool_search_config_from_dict(
    const nlohmann::ordered_json& section);
linvo::base::Result<std::shared_ptr<const GuardrailsConfig>> load_guardrails_config_from_dict(
    const nlohmann::ordered_json& section);
// Null clears the setting.
linvo::base::Result<void> load_checkpointer_config_from_dict(const nlohmann::ordered_json& section);
linvo::base::Result<void> load_stream_bridge_config_from_dict(const nlohmann::ordered_json& section);
linvo::base::Result<std::shared_ptr<const AuthorizationConfig>> load_authorization_config_from_dict(
    const nlohmann::ordered_json& section);
linvo::base::Result<void> load_agents_api_config_from_dict(const nlohmann::ordered_json& section);
linvo::base::Result<void> load_subagents_config_from_dict(const nlohmann::ordered_json& section);
// A map name -> settings; null counts as empty.
linvo::base::Result<void> load_acp_config_from_dict(const nlohmann::ordered_json& agents);

}  // namespace kestrum::config
