#pragma once
// Thread goals: the "/goal" command grammar, objective rules, the evaluator reply parsing, the
// progress key with its no-progress breaker, the stand-down rules, the continuation message, and
// reading and writing the "goal" channel of a thread's latest checkpoint. A write prepared
// against one checkpoint is refused when the thread has moved on since.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/runtime/human_input.hpp"

namespace kestrum::runtime {

using Json = nlohmann::json;

inline constexpr long long DEFAULT_MAX_GOAL_CONTINUATIONS = 8;
inline constexpr long long DEFAULT_MAX_NO_PROGRESS_CONTINUATIONS = 2;
inline constexpr std::size_t MAX_GOAL_OBJECTIVE_CHARS = 4000;
inline constexpr std::size_t MAX_GOAL_REASON_CHARS = 1000;
inline constexpr std::size_t MAX_GOAL_EVIDENCE_CHARS = 1000;
inline constexpr std::size_t MAX_GOAL_CONVERSATION_CHARS = 12000;
inline constexpr std::size_t MAX_GOAL_CONVERSATION_MESSAGES = 30;

struct GoalCommand {
  std::string kind;  // "status", "clear", "set"
  std::string objective;
};
GoalCommand parse_goal_command(const std::string& argument);
// Errors: "ValueError:Goal objective must not be empty." / "...must be at most 4000 characters."
linvo::base::Result<std::string> normalize_goal_objective(const std::string& text);
// A new active goal; `max_continuations` clamped to 0..8, the no-progress limit at least 0.
linvo::base::Result<Json> build_goal_state(const std::string& objective,
                                           long long max_continuations = DEFAULT_MAX_GOAL_CONTINUATIONS,
                                           long long max_no_progress = DEFAULT_MAX_NO_PROGRESS_CONTINUATIONS,
                                           std::optional<std::string> now = std::nullopt);

linvo::base::Result<GoalEvaluation> parse_goal_evaluation_response(const std::string& reply);

// The visible conversation (the last 30 visible user and assistant messages).
bool has_visible_assistant_evidence(const Json& messages);
std::string visible_conversation_signature(const Json& messages);
std::string format_visible_conversation(const Json& messages);
std::string latest_visible_assistant_signature(const Json& messages);

std::string compute_goal_progress_key(const GoalEvaluation& evaluation, const std::string& evidence_signature);
long long compute_no_progress_count(const Json& goal, const GoalEvaluation& evaluation, const std::string& evidence_signature);
bool should_continue_goal(const Json& goal, const GoalEvaluation& evaluation, std::optional<long long> no_progress = std::nullopt);
// "blocked:<blocker>", "max_continuations_reached", "no_progress_detected", or nothing.
std::optional<std::string> goal_stand_down_reason(const Json& goal, const GoalEvaluation& evaluation, long long no_progress);
// The hidden user message that starts a continuation turn.
Json make_goal_continuation_message(const Json& goal, const GoalEvaluation& evaluation);
// A copy of the goal with the evaluation attached as `last_evaluation`.
Json attach_goal_evaluation(const Json& goal, const GoalEvaluation& evaluation, const std::string& run_id,
                            std::optional<long long> continuation_count, std::optional<long long> no_progress_count,
                            const std::string& stand_down_reason, const std::string& evidence_signature);

std::optional<Json> read_thread_goal(graph::Checkpointer& checkpointer, const std::string& thread_id);
// Writes (or with a null goal removes) the channel in a new checkpoint. Errors: "Thread <id>
// checkpoint not found", and "GoalWriteConflict:Thread <id> goal checkpoint changed while
// preparing write" when the latest checkpoint is not `expected_checkpoint_id`.
linvo::base::Result<Json> write_thread_goal(graph::Checkpointer& checkpointer, const std::string& thread_id, const Json& goal,
                                            const std::string& as_node = "goal", bool create_if_missing = false,
                                            const std::optional<std::string>& expected_checkpoint_id = std::nullopt);

}  // namespace kestrum::runtime
