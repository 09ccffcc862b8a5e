#pragma once
// ThreadState: the lead agent's graph state, the channels every conversation thread carries from
// step to step and run to run, with the merge rules where several writers of one step may meet.
// Records are stored as plain mappings with the keys their writers give.
//
// Channels, in declaration order: "messages" (add_messages), then "sandbox", "thread_data", "title", "artifacts", "todos", "goal", "uploaded_files",
// "viewed_images", "promoted", "delegations", "skill_context", "summary_text". The jump target
// "jump_to" is read by the agent loop from each update and never stored.
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/state.hpp"

namespace kestrum::graph {

inline constexpr std::size_t DELEGATION_LEDGER_MAX_ENTRIES = 50;
inline constexpr std::size_t SKILL_CONTEXT_MAX_ENTRIES = 8;
inline constexpr std::size_t SKILL_DESCRIPTION_MAX_CHARS = 500;

// The five subagent result statuses; a delegation in one of them never returns to a running one.
bool is_terminal_delegation_status(const std::string& status);

// Each rule: current is null when the channel was never written, written null when the writer
// did not touch it.
// Fails with "Conflicting sandbox state updates: '<current>' != '<written>'".
linvo::base::Result<Json> merge_sandbox(const Json& current, const Json& written);
Json merge_artifacts(const Json& current, const Json& written);
Json merge_viewed_images(const Json& current, const Json& written);
Json merge_todos(const Json& current, const Json& written);
Json merge_goal(const Json& current, const Json& written);
Json merge_promoted(const Json& current, const Json& written);
Json merge_delegations(const Json& current, const Json& written);
Json normalize_skill_entry(const Json& entry);
Json merge_skill_context(const Json& current, const Json& written);

const StateSchema& thread_state_schema();

}  // namespace kestrum::graph
