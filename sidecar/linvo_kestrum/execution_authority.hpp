#pragma once
// Two overlay middlewares of the lead chain, built per run by the agent factory.
//
// LinvoExecutionAuthorityMiddleware: before every model call, drops from the request the intake
// blocks (and their leading upload blocks) of other executions that earlier user turns still
// carry, and appends one hidden reminder naming the current execution, intake token, objective and
// progress. Only the request changes, never the stored thread.
//
// LinvoBashExitStatusMiddleware: a `bash` result whose text starts with "Error:" or whose last
// line is a non-zero "Exit Code: N" gets status "error" (the host sandbox reports failure only in
// the text).
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace linvo_kestrum {

using Json = nlohmann::json;

// The run identity rule: text, non-empty after trimming, at most 256 characters, no character
// below 32. Fails with "ValueError:<key> must be a valid run identity".
linvo::base::Result<std::string> required_run_identity(const Json& value, const std::string& key);

// The translator's own words in the text of a first user message, for the thread's title: without
// the upload blocks before them, the skill command line the desktop puts first, the desktop's
// attachment lines and the intake block it appends.
std::string linvo_title_user_text(const std::string& message_text);

// Python's json.dumps(sort_keys=True, ensure_ascii=False) form: ", " and ": " separators.
std::string python_json(const Json& value);

class LinvoExecutionAuthorityMiddleware final : public kestrum::graph::AgentMiddleware {
 public:
  // Fails with the identity rule's texts, or "ValueError:linvo_execution_objective must be
  // non-empty text".
  static linvo::base::Result<std::shared_ptr<LinvoExecutionAuthorityMiddleware>> create(
      const Json& execution_id, const Json& intake_token, const Json& objective, Json progress);

  std::string name() const override { return "LinvoExecutionAuthorityMiddleware"; }
  unsigned hooks() const override { return kestrum::graph::kWrapModelCall; }
  kestrum::graph::Task<kestrum::graph::ModelResponse> wrap_model_call(kestrum::graph::ModelRequest request,
                                                                      kestrum::graph::ModelHandler next) override;

  // The request's messages with stale intake blocks removed and the reminder appended.
  Json prepare_messages(Json messages) const;
  Json reminder_message() const;
  // One user message's sanitised copy (unchanged when it names this run's token or none).
  Json sanitize_message(const Json& message) const;

 private:
  LinvoExecutionAuthorityMiddleware() = default;
  // The new text of a user message that names another run's token; none when it stays.
  std::optional<std::string> sanitized_content(const Json& message) const;
  std::string execution_id_, intake_token_, objective_;
  Json progress_;
};

class LinvoBashExitStatusMiddleware final : public kestrum::graph::AgentMiddleware {
 public:
  std::string name() const override { return "LinvoBashExitStatusMiddleware"; }
  unsigned hooks() const override { return kestrum::graph::kWrapToolCall; }
  kestrum::graph::Task<kestrum::graph::ToolOutput> wrap_tool_call(kestrum::graph::ToolRequest request,
                                                                  kestrum::graph::ToolHandler next) override;
  // The result with status "error" when it reports a failed bash call.
  static Json classify(const Json& tool_message);
};

}  // namespace linvo_kestrum
