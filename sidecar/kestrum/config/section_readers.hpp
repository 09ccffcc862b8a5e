/*
 * Declares the common step between a parsed document and the typed settings records: one function
 * per record, all with the same shape. The caller creates the issue list, the ObjectReader and a
 * default record, calls the reader, and then checks the issues before using the record, since a
 * reader returns nothing to signal failure. The hook runner at the end is kept in this detail
 * namespace, apart from the public function that registers the hook.
 */
#pragma once
// Readers of the settings sections from a document tree, for the loaders of this package (and
// the section load functions). Each reads one mapping into its record, reporting every bad
// field to the reader's issues.
#include "base/validation.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/config/model_sections.hpp"
#include "sidecar/kestrum/config/runtime_sections.hpp"
#include "sidecar/kestrum/config/subagents_config.hpp"

namespace kestrum::config::detail {

using linvo::base::ObjectReader;

void read_model(ObjectReader& r, ModelConfig& out);
void read_tool_group(ObjectReader& r, ToolGroupConfig& out);
void read_tool(ObjectReader& r, ToolConfig& out);
void read_sandbox(ObjectReader& r, SandboxConfig& out);
void read_skills(ObjectReader& r, SkillsConfig& out);
void read_skill_scan(ObjectReader& r, SkillScanConfig& out);
void read_skill_evolution(ObjectReader& r, SkillEvolutionConfig& out);
// Reads one agent, not the whole section: load_acp_config_from_dict calls it once per name in the
// mapping.
void read_acp_agent(ObjectReader& r, ACPAgentConfig& out);

// Readers passed to validate in the section loaders have their record type deduced from this
// signature. An overload under the same name for another record would make that deduction
// ambiguous.
void read_title(ObjectReader& r, TitleConfig& out);
void read_summarization(ObjectReader& r, SummarizationConfig& out);
void read_memory(ObjectReader& r, MemoryConfig& out);
void read_token_usage(ObjectReader& r, TokenUsageConfig& out);
void read_loop_detection(ObjectReader& r, LoopDetectionConfig& out);
void read_tool_output(ObjectReader& r, ToolOutputConfig& out);
void read_tool_progress(ObjectReader& r, ToolProgressConfig& out);
void read_tool_search(ObjectReader& r, ToolSearchConfig& out);
void read_read_before_write(ObjectReader& r, ReadBeforeWriteConfig& out);
void read_safety_finish_reason(ObjectReader& r, SafetyFinishReasonConfig& out);
void read_guardrails(ObjectReader& r, GuardrailsConfig& out);
void read_circuit_breaker(ObjectReader& r, CircuitBreakerConfig& out);

void read_database(ObjectReader& r, DatabaseConfig& out);
// Has no case for a null section; the loader handles null before calling it, as it does for
// read_stream_bridge.
void read_checkpointer(ObjectReader& r, CheckpointerConfig& out);
void read_stream_bridge(ObjectReader& r, StreamBridgeConfig& out);
void read_run_events(ObjectReader& r, RunEventsConfig& out);
void read_run_ownership(ObjectReader& r, RunOwnershipConfig& out);
void read_scheduler(ObjectReader& r, SchedulerConfig& out);
void read_channel_connections(ObjectReader& r, ChannelConnectionsConfig& out);
// Appends to or overwrites the providers already in out, so start from a fresh record to drop old
// ones.
void read_auth(ObjectReader& r, AuthAppConfig& out);
void read_authorization(ObjectReader& r, AuthorizationConfig& out);
void read_agents_api(ObjectReader& r, AgentsApiConfig& out);
void read_input_polish(ObjectReader& r, InputPolishConfig& out);
void read_suggestions(ObjectReader& r, SuggestionsConfig& out);

void read_token_budget(ObjectReader& r, TokenBudgetConfig& out);
void read_subagents(ObjectReader& r, SubagentsAppConfig& out);

}  // namespace kestrum::config::detail

namespace kestrum::config::detail {
// Runs the hook the runtime registered with set_checkpointer_reset_hook.
void run_checkpointer_reset_hook();
}  // namespace kestrum::config::detail
