#pragma once
// `task`: the lead agent's tool for delegating work to a subagent. One call starts the subagent
// in the background, streams its progress as "task_*" custom events of the run, polls its holder
// until it ends, reports its token usage once to the parent run's journal and returns one
// tool-result message carrying the model's text and the result contract in its metadata.
//
// The tool assembly offers it only to a run whose configuration enables subagents; the sidecar's
// run policy refuses that, so the sidecar never offers it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::subagents {

using Json = nlohmann::json;

struct TaskToolOptions {
  std::chrono::milliseconds poll_interval{5000};  // between holder checks (tests shorten it)
};

std::shared_ptr<graph::Tool> make_task_tool(TaskToolOptions options = {});

// Returns and removes the usage summary cached for a task call ({"input_tokens",
// "output_tokens", "total_tokens"}), if any.
std::optional<Json> pop_cached_subagent_usage(const std::string& tool_call_id);

// The polling limit of a time cap: (timeout_seconds + 60) / 5.
long long task_polling_limit(long long timeout_seconds);

// Lets the run worker store the task tool's custom events as subagent run events.
void install_subagent_run_events();

}  // namespace kestrum::subagents
