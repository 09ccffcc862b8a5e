#pragma once
// The states of a run-ledger chain's execution (`acl_execution`.`state`) and of its run attempts
// (`acl_run_attempt`.`state`), with their stored texts. The database's checks admit no other
// text, so a text that is none of these is a damaged row, read as an error.
#include <array>
#include <cstddef>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent {

enum class ExecutionState { Queued, Running, Interrupted, Completed, Failed, Cancelled, Unknown };
enum class AttemptState { Created, Running, Interrupted, Completed, Failed, Cancelled, Unknown };

namespace chain_state_internal {

// The stored texts, in the order of the enumerators.
inline constexpr std::array<std::string_view, 7> kExecutionTexts = {
    "QUEUED", "RUNNING", "INTERRUPTED", "COMPLETED", "FAILED", "CANCELLED", "UNKNOWN"};
inline constexpr std::array<std::string_view, 7> kAttemptTexts = {
    "CREATED", "RUNNING", "INTERRUPTED", "COMPLETED", "FAILED", "CANCELLED", "UNKNOWN"};

template <class State, std::size_t N>
base::Result<State> parse(const std::array<std::string_view, N>& texts, std::string_view code,
                          std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<State>(i);
  return base::Error(code, text);
}

}  // namespace chain_state_internal

// "QUEUED", "RUNNING", "INTERRUPTED", "COMPLETED", "FAILED", "CANCELLED", "UNKNOWN".
inline std::string_view execution_state_text(ExecutionState s) {
  return chain_state_internal::kExecutionTexts[static_cast<std::size_t>(s)];
}
// The state whose text is exactly `text`, else "EXECUTION_STATE_UNKNOWN:<text>".
inline base::Result<ExecutionState> execution_state_parse(std::string_view text) {
  return chain_state_internal::parse<ExecutionState>(chain_state_internal::kExecutionTexts, "EXECUTION_STATE_UNKNOWN",
                                                     text);
}

// "CREATED", "RUNNING", "INTERRUPTED", "COMPLETED", "FAILED", "CANCELLED", "UNKNOWN".
inline std::string_view attempt_state_text(AttemptState s) {
  return chain_state_internal::kAttemptTexts[static_cast<std::size_t>(s)];
}
// The state whose text is exactly `text`, else "RUN_ATTEMPT_STATE_UNKNOWN:<text>".
inline base::Result<AttemptState> attempt_state_parse(std::string_view text) {
  return chain_state_internal::parse<AttemptState>(chain_state_internal::kAttemptTexts, "RUN_ATTEMPT_STATE_UNKNOWN",
                                                   text);
}

// COMPLETED, FAILED and CANCELLED: the states the database lets no row leave. UNKNOWN is not
// among them (a sweep or a late finish may still settle it).
inline bool attempt_state_is_terminal(AttemptState s) {
  return s == AttemptState::Completed || s == AttemptState::Failed || s == AttemptState::Cancelled;
}

}  // namespace linvo::app::agent
