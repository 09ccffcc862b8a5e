#pragma once
// What every sidecar run carries besides the turn or the resume: the execution context (bound
// ids, intake token, objective, progress and the three switches), and the resume body after the
// user decided a permission batch. The run options themselves live in the process-wide registry
// of store/run_options.hpp, which the conversation store fills when it accepts a message.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace linvo::base {
class SqliteConnection;
}

namespace linvo::app::agent {
struct PermissionResumeClaim;
}

namespace linvo::app::agent::driver {

struct RunBodyContext {
  std::string execution_id;
  std::string run_attempt_id;
  std::string intake_token;
  std::string objective;
  std::optional<bool> thinking;
  std::optional<bool> plan_mode;
  std::optional<bool> rule_distill;
};

// Sets "config" to {"context": ...}, replacing any "config" the body had.
// "DRIVER_RUN_BINDING_EMPTY", "DRIVER_RUN_BODY_INVALID".
base::Result<nlohmann::json> build_run_body(nlohmann::json body, const RunBodyContext& ctx,
                                                   nlohmann::json progress);

// The body of the execution's input message, as the user wrote it.
base::Result<std::string> execution_objective(base::SqliteConnection& conn, std::string_view execution_id);
// {"artifacts": [...], "drafts": [...]} of what the intake produced so far.
base::Result<nlohmann::json> execution_progress(base::SqliteConnection& conn, std::string_view intake_token);

// "PERMISSION_RESUME_VECTOR_EMPTY" when the claim has no decisions.
base::Result<nlohmann::json> build_resume_command(const PermissionResumeClaim& claim);
// The text the agent reads for one refused (or expired: "PERMISSION_EXPIRED") tool call.
std::string refusal_message(std::string_view message);

}  // namespace linvo::app::agent::driver
