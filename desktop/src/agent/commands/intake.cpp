/*
 * Serves four requests about one conversation, each returning early with the first error it meets.
 * The two listings share one path: a query filtered by conversation id, then a row function that
 * fills a reply struct by column position and turns it into an ordered JSON value through the
 * struct's record_members table. Staging and the quota extension acquire the agent context
 * themselves and hand its database path on. No conversation data is kept between calls.
 */
#include "desktop/src/agent/commands/intake.hpp"

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/commands/conversation_rows.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/staging/store.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/store/recovery.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "base/json.hpp"

namespace linvo::app::agent::commands {

namespace {

// The replies list their stored texts, which may hold any bytes: they are finished by
// nlohmann's writer, which replaces ill-formed UTF-8, in the members' declared order.
using base::Emit;
using base::RecordMembers;

// One sealed artifact with its provenance; absent texts are written null.
struct IntakeCardReply {
  std::string artifactId;
  std::string artifactKind;
  std::string ingestKind;
  std::string sourceLabel;
  std::int64_t rows = 0;
  std::string contentHash;
  std::string intakeId;
  std::optional<std::string> supersedesArtifactId;
  // Not a stored column of this row: the listing query derives it from the rows that name this
  // artifact in supersedes_artifact_id.
  std::optional<std::string> supersededBy;
  std::int64_t createdAt = 0;
  bool complete = false;
  std::optional<std::string> verificationStatus;
};
// The pointer parameter is unnamed and never read; its type alone picks the overload for a reply
// struct. The table is a function-local static, so it is built on the first call and the returned
// reference stays valid afterwards.
const RecordMembers<IntakeCardReply>& record_members(const IntakeCardReply*) {
  using R = IntakeCardReply;
  static const auto members = RecordMembers<R>("IntakeCardReply")
                                  .required("artifactId", &R::artifactId)
                                  .required("artifactKind", &R::artifactKind)
                                  .required("ingestKind", &R::ingestKind)
                                  .required("sourceLabel", &R::sourceLabel)
                                  .required("rows", &R::rows)
                                  .required("contentHash", &R::contentHash)
                                  .required("intakeId", &R::intakeId)
                                  .optional("supersedesArtifactId", &R::supersedesArtifactId, Emit::always)
                                  .optional("supersededBy", &R::supersededBy, Emit::always)
                                  .required("createdAt", &R::createdAt)
                                  .required("complete", &R::complete)
                                  .optional("verificationStatus", &R::verificationStatus, Emit::always)
                                  .build();
  return members;
}

// One model egress record, keys in ascending order.
struct EgressReply {
  // The column's text is passed on as one JSON string; whatever structure it has is not unpacked
  // here.
  std::string artifactIds;
  std::int64_t callSeq = 0;
  std::int64_t createdAt = 0;
  std::string id;
  std::string provider;
  std::int64_t requestChars = 0;
  std::string requestHash;
  std::int64_t sourceCount = 0;
  std::string state;
};
const RecordMembers<EgressReply>& record_members(const EgressReply*) {
  using R = EgressReply;
  static const auto members = RecordMembers<R>("EgressReply")
                                  .required("artifactIds", &R::artifactIds)
                                  .required("callSeq", &R::callSeq)
                                  .required("createdAt", &R::createdAt)
                                  .required("id", &R::id)
                                  .required("provider", &R::provider)
                                  .required("requestChars", &R::requestChars)
                                  .required("requestHash", &R::requestHash)
                                  .required("sourceCount", &R::sourceCount)
                                  .required("state", &R::state)
                                  .build();
  return members;
}

}  // namespace

// Every check comes before stage_file and returns on failure, so a refused path is never staged.
// Keep new checks above that call.
base::Result<std::string> pet_stage_file(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                         std::string_view path) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  const std::filesystem::path given{std::string(path)};
  // Only success or failure matters here; the resolved value is dropped, and the path the guards
  // look at comes from resolve_read_path.
  LINVO_TRY(store::host_source_path_resolve(ctx->db_path, given));
  LINVO_ASSIGN_OR_RETURN(auto resolved, files::resolve_read_path(given));
  // /proc/self/environ and the like would carry the program's environment, keys included, into
  // the conversation: the pseudo file systems are refused as every other read refuses them.
  LINVO_TRY(files::guard_outside_pseudo_file_systems(resolved.canonical));
  // Both resolved forms have to pass. Checking one alone would let through a path whose other form
  // is refused.
  LINVO_TRY(files::guard_sensitive_surface(resolved.canonical));
  LINVO_TRY(files::guard_sensitive_surface(resolved.by_parent));
  // The label shown for the file, with ill-formed UTF-8 replaced. "/a/report.csv" gives
  // "report.csv", while "/a/b/" has no filename part and gets the fixed label. The path handed to
  // staging keeps its original bytes.
  std::string display = given.has_filename() ? base::utf8_replace_invalid(given.filename().string()) : "文件";
  LINVO_ASSIGN_OR_RETURN(auto staged, staging::stage_file(ctx->db_path, conversation_id, std::nullopt, given, display));
  return staging::staged_file_handle_to_json(staged);
}

// The inner join leaves out artifacts without a provenance row. Cards come oldest first; the order
// of cards with equal created_at is not fixed. If several artifacts supersede the same one, the
// subquery picks the newest, and with none it yields null.
base::Result<std::string> pet_list_intake_cards(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  return conversation_rows_reply<nlohmann::ordered_json>(
      app, state, conversation_id,
      "SELECT p.artifact_id, a.kind, p.kind, p.source_label, p.rows, p.normalized_content_hash, p.intake_id, "
      "p.supersedes_artifact_id, "
      "(SELECT s.artifact_id FROM artifact_provenance s WHERE s.supersedes_artifact_id = p.artifact_id "
      " ORDER BY s.created_at DESC LIMIT 1), "
      "p.created_at, a.complete, p.verification_status "
      "FROM artifact_provenance p JOIN artifact a ON a.id = p.artifact_id "
      "WHERE a.conversation_id = ?1 ORDER BY p.created_at ASC",
      [](base::SqliteStatement& st) -> base::Result<nlohmann::ordered_json> {
        // The numbers below are positions in the SELECT list, with the subquery counting as column
        // 8. Adding or moving a column means renumbering here. A column that cannot be read fails
        // the row instead of leaving a default in the card.
        IntakeCardReply c;
        LINVO_ASSIGN_OR_RETURN(c.artifactId, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(c.artifactKind, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(c.ingestKind, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(c.sourceLabel, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(c.rows, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(c.contentHash, st.get_text(5));
        LINVO_ASSIGN_OR_RETURN(c.intakeId, st.get_text(6));
        // This column and the two others read with get_optional_text may be null; the rest go
        // through the plain getters.
        LINVO_ASSIGN_OR_RETURN(c.supersedesArtifactId, st.get_optional_text(7));
        LINVO_ASSIGN_OR_RETURN(c.supersededBy, st.get_optional_text(8));
        LINVO_ASSIGN_OR_RETURN(c.createdAt, st.get_int64(9));
        // SQLite has no boolean storage class, so the flag is read as an integer and any value but
        // 0 counts as true.
        LINVO_ASSIGN_OR_RETURN(auto complete, st.get_int64(10));
        c.complete = complete != 0;
        LINVO_ASSIGN_OR_RETURN(c.verificationStatus, st.get_optional_text(11));
        return base::to_ordered_value(c);
      });
}

// Ordered by call_seq, not by created_at, so calls recorded at the same time still follow their
// sequence numbers.
base::Result<std::string> pet_egress_log(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  return conversation_rows_reply<nlohmann::ordered_json>(
      app, state, conversation_id,
      "SELECT id, provider, request_hash, request_chars, source_count, artifact_ids, call_seq, state, created_at "
      "FROM model_egress WHERE conversation_id = ?1 ORDER BY call_seq ASC",
      [](base::SqliteStatement& st) -> base::Result<nlohmann::ordered_json> {
        // Column order and key order differ: id is column 0 but the fourth key of the reply. The
        // struct lies between the two, so either order can change without the other.
        EgressReply e;
        LINVO_ASSIGN_OR_RETURN(e.id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(e.provider, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(e.requestHash, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(e.requestChars, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(e.sourceCount, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(e.artifactIds, st.get_text(5));
        LINVO_ASSIGN_OR_RETURN(e.callSeq, st.get_int64(6));
        LINVO_ASSIGN_OR_RETURN(e.state, st.get_text(7));
        LINVO_ASSIGN_OR_RETURN(e.createdAt, st.get_int64(8));
        return base::to_ordered_value(e);
      });
}

base::Result<void> pet_extend_quota(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                    std::int64_t add_calls, std::int64_t add_chars) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  // The amounts are passed on unchecked; the rules for negative and very large amounts are left to
  // egress_quota_extend.
  return store::egress_quota_extend(ctx->db_path, conversation_id, add_calls, add_chars);
}

}  // namespace linvo::app::agent::commands
