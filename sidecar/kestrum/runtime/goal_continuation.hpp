#pragma once
// The goal step the run worker takes after each stream segment: judge the thread's active goal
// against its latest checkpoint with the evaluator model, record the evaluation on the goal, and
// either hand back the input of one more hidden turn or stand down. Every goal write names the
// checkpoint it read, so a user message, a goal command or a newer run that raced with the
// evaluator wins over it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/runtime/goals.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"

namespace kestrum::runtime {

using EvaluatorModelFactory = std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>()>;

struct GoalStep {
  StreamBridge* bridge = nullptr;
  graph::Checkpointer* checkpointer = nullptr;
  // The goal is read on the file pool rather than on the caller's loop (see run_file_io_when).
  bool checkpoint_reads_off_loop = false;
  std::string thread_id;
  std::string run_id;
  std::optional<std::string> model_name;
  EvaluatorModelFactory evaluator_model;  // asked at most once per step
  std::function<bool()> aborted;          // null: never
  std::optional<std::string> user_id;
  std::optional<std::string> trace_id;
};

// Both goals active with the same objective and creation time.
bool goal_instance_matches(const Json& a, const Json& b);
// The checkpoint has an id, no pending writes, and its last visible message with text is the
// assistant's.
bool has_durable_goal_turn_receipt(const graph::CheckpointTuple& tuple);

// Asks the evaluator whether the goal is met; without visible assistant evidence the answer is
// "missing_evidence" and no model is called.
boost::asio::awaitable<linvo::base::Result<GoalEvaluation>> evaluate_goal_completion(const Json& goal, const Json& messages,
                                                                                    std::shared_ptr<graph::ChatModel> model);

// Records an evaluation on the goal (under the thread's goal lock, expecting the checkpoint just
// read) and publishes "values"; the updated goal, or nothing on a conflict or failure.
boost::asio::awaitable<std::optional<Json>> persist_goal_evaluation(GoalStep& step, const Json& goal_read,
                                                                    const GoalEvaluation& evaluation, long long no_progress,
                                                                    std::optional<long long> continuation_count = std::nullopt,
                                                                    std::string stand_down_reason = {},
                                                                    std::string evidence_signature = {});

// The continuation input {"messages": [hidden message]}, or nothing.
boost::asio::awaitable<std::optional<Json>> prepare_goal_continuation_input(GoalStep& step);

}  // namespace kestrum::runtime
