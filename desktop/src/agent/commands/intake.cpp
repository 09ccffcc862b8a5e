#include "desktop/src/agent/commands/intake.hpp"

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/recovery.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "base/json.hpp"

namespace linvo::app::agent::commands {

namespace {
nlohmann::ordered_json ordered_text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

base::Result<std::string> pet_stage_file(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                         std::string_view path) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  const std::filesystem::path given{std::string(path)};
  LINVO_TRY(store::host_source_path_resolve(ctx->db_path, given));
  LINVO_ASSIGN_OR_RETURN(auto resolved, files::resolve_read_path(given));
  // /proc/self/environ and the like would carry the program's environment, keys included, into
  // the conversation: the pseudo file systems are refused as every other read refuses them.
  LINVO_TRY(files::guard_outside_pseudo_file_systems(resolved.canonical));
  LINVO_TRY(files::guard_sensitive_surface(resolved.canonical));
  LINVO_TRY(files::guard_sensitive_surface(resolved.by_parent));
  std::string display = given.has_filename() ? base::utf8_replace_invalid(given.filename().string()) : "文件";
  LINVO_ASSIGN_OR_RETURN(auto staged, staging::stage_file(ctx->db_path, conversation_id, std::nullopt, given, display));
  return staging::staged_file_handle_to_json(staged);
}

base::Result<std::string> pet_list_intake_cards(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(ctx->db_path));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT p.artifact_id, a.kind, p.kind, p.source_label, p.rows, p.normalized_content_hash, p.intake_id, "
      "p.supersedes_artifact_id, "
      "(SELECT s.artifact_id FROM artifact_provenance s WHERE s.supersedes_artifact_id = p.artifact_id "
      " ORDER BY s.created_at DESC LIMIT 1), "
      "p.created_at, a.complete, p.verification_status "
      "FROM artifact_provenance p JOIN artifact a ON a.id = p.artifact_id "
      "WHERE a.conversation_id = ?1 ORDER BY p.created_at ASC",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        nlohmann::ordered_json c;
        LINVO_ASSIGN_OR_RETURN(auto artifact_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto artifact_kind, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto ingest_kind, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(auto label, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(auto rows, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(auto hash, st.get_text(5));
        LINVO_ASSIGN_OR_RETURN(auto intake, st.get_text(6));
        LINVO_ASSIGN_OR_RETURN(auto supersedes, st.get_optional_text(7));
        LINVO_ASSIGN_OR_RETURN(auto superseded_by, st.get_optional_text(8));
        LINVO_ASSIGN_OR_RETURN(auto created, st.get_int64(9));
        LINVO_ASSIGN_OR_RETURN(auto complete, st.get_int64(10));
        LINVO_ASSIGN_OR_RETURN(auto verification, st.get_optional_text(11));
        c["artifactId"] = artifact_id;
        c["artifactKind"] = artifact_kind;
        c["ingestKind"] = ingest_kind;
        c["sourceLabel"] = label;
        c["rows"] = rows;
        c["contentHash"] = hash;
        c["intakeId"] = intake;
        c["supersedesArtifactId"] = ordered_text_or_null(supersedes);
        c["supersededBy"] = ordered_text_or_null(superseded_by);
        c["createdAt"] = created;
        c["complete"] = complete != 0;
        c["verificationStatus"] = ordered_text_or_null(verification);
        out.push_back(std::move(c));
        return {};
      },
      conversation_id));
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_egress_log(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(ctx->db_path));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT id, provider, request_hash, request_chars, source_count, artifact_ids, call_seq, state, created_at "
      "FROM model_egress WHERE conversation_id = ?1 ORDER BY call_seq ASC",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto provider, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto request_hash, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(auto request_chars, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(auto source_count, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(auto artifact_ids, st.get_text(5));
        LINVO_ASSIGN_OR_RETURN(auto call_seq, st.get_int64(6));
        LINVO_ASSIGN_OR_RETURN(auto egress_state, st.get_text(7));
        LINVO_ASSIGN_OR_RETURN(auto created, st.get_int64(8));
        // Keys in ascending order.
        nlohmann::ordered_json e;
        e["artifactIds"] = artifact_ids;
        e["callSeq"] = call_seq;
        e["createdAt"] = created;
        e["id"] = id;
        e["provider"] = provider;
        e["requestChars"] = request_chars;
        e["requestHash"] = request_hash;
        e["sourceCount"] = source_count;
        e["state"] = egress_state;
        out.push_back(std::move(e));
        return {};
      },
      conversation_id));
  return base::dump_replacing_invalid(out);
}

base::Result<void> pet_extend_quota(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                    std::int64_t add_calls, std::int64_t add_chars) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  return store::egress_quota_extend(ctx->db_path, conversation_id, add_calls, add_chars);
}

}  // namespace linvo::app::agent::commands
