#include "desktop/src/agent/commands/commit.hpp"

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "desktop/src/agent/approval/approval.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/coordinator/execution.hpp"
#include "desktop/src/agent/coordinator/reconciler.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "base/json.hpp"

namespace linvo::app::agent::commands {

namespace {

// A stored detail text as JSON; one that is absent or does not parse is null, never a failure.
template <class J = nlohmann::json>
J parsed_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto v = J::parse(*text, nullptr, false);
  return v.is_discarded() ? J(nullptr) : v;
}

nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

base::Result<AssetLibraryDirs> library_dirs(shell::App& app) {
  LINVO_ASSIGN_OR_RETURN(auto roots, asset_library_roots(app));
  return AssetLibraryDirs{roots.first, roots.second};
}

}  // namespace

base::Result<std::string> pet_request_approval(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                               std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto dirs, library_dirs(app));
  LINVO_ASSIGN_OR_RETURN(auto r, approval::request(ctx->db_path, conversation_id, plan_id, dirs));
  // Assembled here, keys ascending, the plan under "plan" as the page reads it.
  nlohmann::json out;
  out["attemptId"] = r.attempt_id;
  out["challenge"] = r.challenge;
  out["expiresAt"] = r.expires_at;
  out["items"] = r.items;
  out["libraryId"] = r.library_id;
  out["plan"] = r.plan_id;
  out["planHash"] = r.plan_hash;
  out["validation"] = parsed_or_null(r.validation_json.empty() ? std::nullopt : std::optional(r.validation_json));
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_approve_commit(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                             std::string_view attempt_id, std::string_view challenge,
                                             std::string_view plan_hash) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto dirs, library_dirs(app));
  LINVO_ASSIGN_OR_RETURN(auto operation_id,
                         approval::grant(ctx->db_path, conversation_id, attempt_id, challenge, plan_hash));
  std::optional<std::string> operation_state;
  std::optional<std::string> receipt;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(ctx->db_path));
    LINVO_ASSIGN_OR_RETURN(operation_state,
                           base::sql::text(conn.sql(), "SELECT state FROM operation WHERE operation_id=?1", operation_id));
    if (operation_state == "COMMITTED") {
      LINVO_ASSIGN_OR_RETURN(receipt, base::sql::text(conn.sql(),
                                                      "SELECT detail_json FROM receipt WHERE operation_id=?1 AND "
                                                      "kind='summary'",
                                                      operation_id));
    }
  }
  nlohmann::json out;
  if (operation_state == "COMMITTED") {
    out["ok"] = true;
    out["operationId"] = operation_id;
    out["replayed"] = true;
    out["result"] = parsed_or_null(receipt);
    return base::dump_replacing_invalid(out);
  }
  LINVO_ASSIGN_OR_RETURN(auto executed,
                         coordinator::commit_operation_execute(ctx->db_path, conversation_id, operation_id, dirs));
  // Re-read as a plain value: the reply lists its keys in ascending order.
  out = nlohmann::json::parse(base::dump_replacing_invalid(executed));
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_reconcile_now(shell::App& app, shell::PetAgentState& state) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto dirs, library_dirs(app));
  LINVO_ASSIGN_OR_RETURN(auto report, coordinator::reconcile_pass(ctx->db_path, dirs));
  // ReconcileSummary keeps its own member order.
  nlohmann::ordered_json out;
  out["committed"] = report.committed;
  out["aborted"] = report.aborted;
  out["deferred"] = report.deferred;
  out["escalated"] = report.escalated;
  out["outboxCancelled"] = report.outbox_cancelled;
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_receipts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(ctx->db_path));
  nlohmann::json out = nlohmann::json::array();
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT r.operation_id, r.target_id, r.before_revision, r.after_revision, r.detail_json, r.created_at "
      "FROM receipt r JOIN operation o ON o.operation_id=r.operation_id "
      "JOIN commit_plan p ON p.plan_id=o.plan_id JOIN draft d ON d.id=p.draft_id "
      "WHERE d.conversation_id=?1 AND r.kind='summary' ORDER BY r.created_at DESC",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto operation_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto target_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto before, st.get_optional_text(2));
        LINVO_ASSIGN_OR_RETURN(auto after, st.get_optional_text(3));
        LINVO_ASSIGN_OR_RETURN(auto detail, st.get_optional_text(4));
        LINVO_ASSIGN_OR_RETURN(auto created, st.get_int64(5));
        nlohmann::json v;
        v["operationId"] = operation_id;
        v["libraryId"] = target_id;
        v["beforeDigest"] = text_or_null(before);
        v["afterDigest"] = text_or_null(after);
        v["detail"] = parsed_or_null(detail);
        v["createdAt"] = created;
        out.push_back(std::move(v));
        return base::ok_result();
      },
      conversation_id));
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_list_receipts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(ctx->db_path));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT id, kind, ref_id, anchor_seq, detail, occurred_at "
      "FROM receipt_event WHERE conversation_id = ?1 "
      "ORDER BY anchor_seq ASC, id ASC",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto id, st.get_int64(0));
        LINVO_ASSIGN_OR_RETURN(auto kind, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto ref, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(auto anchor, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(auto detail, st.get_text(4));
        LINVO_ASSIGN_OR_RETURN(auto occurred, st.get_int64(5));
        // ReceiptEvent keeps its own member order.
        nlohmann::ordered_json v;
        v["id"] = id;
        v["kind"] = kind;
        v["refId"] = ref;
        v["anchorSeq"] = anchor;
        v["occurredAt"] = occurred;
        v["detail"] = parsed_or_null<nlohmann::ordered_json>(detail);
        out.push_back(std::move(v));
        return base::ok_result();
      },
      conversation_id));
  return base::dump_replacing_invalid(out);
}

}  // namespace linvo::app::agent::commands
