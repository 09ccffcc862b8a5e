/*
 * Builds the JSON bodies that start or resume a sidecar run and reads from the database what such
 * a body says about the work. What execution_objective and execution_progress return fits the
 * objective of a RunBodyContext and the progress argument of build_run_body, which puts both under
 * config.context. The resume side stands apart: build_resume_command turns the decisions of a
 * claim into a command and has refusal_message word each refusal. Failures come back as error
 * codes, and the database is only read.
 */
#include "desktop/src/agent/driver/run_body.hpp"

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/ledger/resume.hpp"

namespace linvo::app::agent::driver {

namespace {

// The run's context as the sidecar reads it; a flag the turn did not set is left out.
struct RunContext {
  std::string agent_name;
  std::string linvo_execution_id;
  std::string linvo_run_attempt_id;
  std::string linvo_intake_token;
  std::string linvo_execution_objective;
  nlohmann::json linvo_execution_progress;
  std::optional<bool> thinking_enabled;
  std::optional<bool> is_plan_mode;
  std::optional<bool> linvo_rule_distill;
};
// The pointer is never read; it only selects the overload for this type. The table is built on the
// first call and shared afterwards, which C++ makes thread-safe for a function-local static.
const base::RecordMembers<RunContext>& record_members(const RunContext*) {
  using R = RunContext;
  static const auto members = base::RecordMembers<R>("RunContext")
                                  .required("agent_name", &R::agent_name)
                                  .required("linvo_execution_id", &R::linvo_execution_id)
                                  .required("linvo_run_attempt_id", &R::linvo_run_attempt_id)
                                  .required("linvo_intake_token", &R::linvo_intake_token)
                                  .required("linvo_execution_objective", &R::linvo_execution_objective)
                                  .required("linvo_execution_progress", &R::linvo_execution_progress)
                                  .optional("thinking_enabled", &R::thinking_enabled)
                                  .optional("is_plan_mode", &R::is_plan_mode)
                                  .optional("linvo_rule_distill", &R::linvo_rule_distill)
                                  .build();
  return members;
}

struct RunConfig {
  RunContext context;
};
const base::RecordMembers<RunConfig>& record_members(const RunConfig*) {
  static const auto members =
      base::RecordMembers<RunConfig>("RunConfig").required("context", &RunConfig::context).build();
  return members;
}

// An empty string counts as blank. utf8_decode moves i past the character it read, which is what
// brings the loop to its end.
bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!base::is_unicode_white_space(base::utf8_decode(s, i))) return false;
  return true;
}

// Ends each refusal text: the agent is told not to ask for the same tool again this turn, to go on
// with approved tools, and to tell the user honestly what could not be done.
constexpr std::string_view kRefusalClosing =
    "请勿在本回合再次请求同一工具。请改用已获批准的工具继续完成任务;若缺少该工具导致部分工作无法完成,"
    "请如实向用户说明影响,并继续推进其余部分。";

}  // namespace

base::Result<nlohmann::json> build_run_body(nlohmann::json body, const RunBodyContext& ctx,
                                                   nlohmann::json progress) {
  // White space alone counts as empty, so an objective of two spaces is refused like "". The three
  // flags are not checked, as unset is a valid state for them.
  if (blank(ctx.execution_id) || blank(ctx.run_attempt_id) || blank(ctx.intake_token) || blank(ctx.objective))
    return base::Error("DRIVER_RUN_BINDING_EMPTY");
  // Needed before the assignment by key below: nlohmann::json would turn a null body into an
  // object without a word and throw on an array or a string.
  if (!body.is_object()) return base::Error("DRIVER_RUN_BODY_INVALID");
  // The values are matched to the members of RunContext by position. The first five are all
  // strings, so swapping two of them, here or in the struct, would still compile and send wrong
  // bindings.
  body["config"] = base::to_value(RunConfig{RunContext{"linvo", ctx.execution_id, ctx.run_attempt_id, ctx.intake_token,
                                                        ctx.objective, std::move(progress), ctx.thinking,
                                                        ctx.plan_mode, ctx.rule_distill}});
  return body;
}

base::Result<std::string> execution_objective(base::SqliteConnection& conn, std::string_view execution_id) {
  std::optional<std::string> content;
  // The inner joins drop the row when the turn is missing or the input message is not the user's.
  // The LEFT JOIN keeps it when only the blob is missing, so that case gets its own error below.
  LINVO_ASSIGN_OR_RETURN(
      bool found,
      base::sql::first(conn,
                       "SELECT b.content FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
                       "JOIN message m ON m.id = t.input_message_id AND m.role = 'user' "
                       "LEFT JOIN sensitive_blob b ON b.blob_ref = m.body_ref WHERE e.execution_id = ?1",
                       [&](base::SqliteStatement& st) -> base::Result<void> {
                         if (st.column_is_null(0)) return base::ok_result();
                         // Stored as text or as bytes; either way the bytes are checked below.
                         if (st.column_type(0) == base::SqliteType::blob) {
                           LINVO_ASSIGN_OR_RETURN(content, st.get_optional_blob(0));
                         } else {
                           content = st.column_text(0);
                         }
                         return base::ok_result();
                       },
                       execution_id));
  if (!found) return base::Error(std::string(base::sql::kMissingRowText));
  if (!content) return base::Error("DRIVER_EXECUTION_OBJECTIVE_MISSING");
  // Validity is checked before blankness because blank decodes the text as UTF-8.
  if (!base::utf8_valid(*content)) return base::Error("DRIVER_EXECUTION_OBJECTIVE_INVALID_UTF8");
  if (blank(*content)) return base::Error("DRIVER_EXECUTION_OBJECTIVE_EMPTY");
  return std::move(*content);
}

base::Result<nlohmann::json> execution_progress(base::SqliteConnection& conn, std::string_view intake_token) {
  nlohmann::json artifacts = nlohmann::json::array();
  // The id breaks ties between equal creation times, so the same rows come out in the same order
  // each time.
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT p.artifact_id, p.kind, p.rows, a.complete FROM artifact_provenance p JOIN artifact a ON a.id = "
      "p.artifact_id WHERE p.intake_id = ?1 ORDER BY p.created_at, p.artifact_id",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto kind, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto rows, st.get_int64(2));
        LINVO_ASSIGN_OR_RETURN(auto complete, st.get_int64(3));
        // The column is an integer; the agent gets a boolean, false for 0 and true for any other
        // value.
        artifacts.push_back({{"artifact_id", id}, {"kind", kind}, {"rows", rows}, {"complete", complete != 0}});
        return base::ok_result();
      },
      intake_token));
  nlohmann::json drafts = nlohmann::json::array();
  // A draft belongs to the intake only through its source artifact, so one without a source is not
  // listed: NULL never matches IN.
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT id, kind, state, current_revision, source_artifact_id FROM draft WHERE source_artifact_id IN "
      "(SELECT artifact_id FROM artifact_provenance WHERE intake_id = ?1) ORDER BY created_at, id",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto kind, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto state, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(auto revision, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(auto source, st.get_optional_text(4));
        drafts.push_back({{"draft_id", id},
                          {"kind", kind},
                          {"state", state},
                          {"revision", revision},
                          {"source_artifact_id", source ? nlohmann::json(*source) : nlohmann::json(nullptr)}});
        return base::ok_result();
      },
      intake_token));
  return nlohmann::json{{"artifacts", std::move(artifacts)}, {"drafts", std::move(drafts)}};
}

base::Result<nlohmann::json> build_resume_command(const PermissionResumeClaim& claim) {
  if (claim.decisions.empty()) return base::Error("PERMISSION_RESUME_VECTOR_EMPTY");
  nlohmann::json decisions = nlohmann::json::array();
  // One entry is made per decision, in the claim's order, with none skipped.
  for (const auto& d : claim.decisions) {
    if (d.approved()) {
      decisions.push_back({{"type", "approve"}});
    } else {
      // std::get throws when the variant holds another type, so this branch relies on approved()
      // being true for everything that is not a PermissionReject.
      const auto& reject = std::get<records::PermissionReject>(d.value);
      decisions.push_back({{"type", "reject"}, {"message", refusal_message(reject.message)}});
    }
  }
  // The stream modes are the two that the stream reader treats specially: "values" carries the
  // shell state and "messages" the text deltas.
  return nlohmann::json{{"checkpoint_id", claim.checkpoint_id},
                        {"command", {{"resume", {{"decisions", std::move(decisions)}}}}},
                        {"on_disconnect", "continue"},
                        {"stream_mode", {"values", "messages"}}};
}

std::string refusal_message(std::string_view message) {
  std::string out;
  // Must come first: the expiry marker is not blank, so the next branch would quote it as the
  // user's own words. The text says that approval timed out, that this was no explicit refusal,
  // and that asking again would only time out again.
  if (message == records::kPermissionExpired) {
    out = "该工具调用等待用户批准超时,本次未获批准(用户未在限时内确认,并非明确拒绝)。重复请求只会再次等待并再次超时——";
  } else if (!blank(message)) {
    out = "用户拒绝了本次工具调用,该工具本次未获批准(用户说明:";
    out.append(message).append(")。");
  } else {
    out = "用户拒绝了本次工具调用,该工具本次未获批准。";
  }
  out.append(kRefusalClosing);
  return out;
}

}  // namespace linvo::app::agent::driver
