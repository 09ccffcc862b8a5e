#pragma once
// Goal records of a thread's standing goal and the records of a user's answer to a
// clarification, carried in a user message's metadata under "human_input_response".
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrum::runtime {

inline constexpr const char* HUMAN_INPUT_RESPONSE_KEY = "human_input_response";

struct HumanInputResponse {
  std::string source;
  std::string request_id;
  std::string response_kind;  // "text" or "option"
  std::optional<std::string> option_id;
  std::string value;
  // The stored form: version, kind and the fields above (option_id only for options).
  nlohmann::json dump() const;
};

// The valid answer in a message's metadata, or nothing.
std::optional<HumanInputResponse> read_human_input_response(const nlohmann::json& metadata);

struct GoalEvaluation {
  bool satisfied = false;
  std::string blocker = "none";  // none, missing_evidence, needs_user_input, run_failed,
                                 // external_wait, goal_not_met_yet
  std::string reason;
  std::optional<std::string> evidence_summary;
};

struct GoalState {
  std::string objective;
  std::string status = "active";
  std::string created_at, updated_at;
  int continuation_count = 0, max_continuations = 0;
  int no_progress_count = 0, max_no_progress_continuations = 2;
  nlohmann::json last_evaluation;  // null or the evaluation mapping
};

}  // namespace kestrum::runtime
