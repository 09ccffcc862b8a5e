/*
 * Carries a commit plan from approval request to execution and reports on what was committed.
 * pet_request_approval hands out an attempt id, a challenge and a plan hash; pet_approve_commit
 * takes values of those three kinds, turns them into an operation id through the grant, then
 * either replays the stored summary receipt or executes the operation. The other commands run a
 * reconcile pass or list rows for one conversation. Every command passes pet_agent_acquire before
 * it touches the database, and nothing is kept here between calls: state lives in the database
 * that ctx->db_path names. Replies are built from small structs, each paired with a record_members
 * table that names its JSON keys.
 */
#include "desktop/src/agent/commands/commit.hpp"

#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/record_ordered.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/approval/approval.hpp"
#include "desktop/src/agent/commands/conversation_rows.hpp"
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
  // A null J, not an empty object: readers of the reply see the key with the value null.
  if (!text) return nullptr;
  // The false argument turns parse exceptions off, so bad text comes back as a discarded value.
  // That value must not reach a reply, since it is not JSON null and would be written as invalid
  // JSON; the next line swaps it for a real null.
  auto v = J::parse(*text, nullptr, false);
  return v.is_discarded() ? J(nullptr) : v;
}

// The replies below are records; those written through to_value list their keys in ascending
// order, as the page reads them, whatever order the table declares.
using base::Emit;
using base::RecordMembers;

// pet_request_approval fills this struct by position, so a field added or moved here has to move
// in that initializer too. Six of the eight fields accept text, and swapping two of them would
// still compile.
struct ApprovalRequestReply {
  std::string attemptId;
  std::string challenge;
  std::int64_t expiresAt = 0;
  std::uint64_t items = 0;
  std::string libraryId;
  std::string plan;  // the plan's id, under "plan" as the page reads it
  std::string planHash;
  nlohmann::json validation;
};
const RecordMembers<ApprovalRequestReply>& record_members(const ApprovalRequestReply*) {
  using R = ApprovalRequestReply;
  // Built on the first call and shared by later ones; being a function-local static, its
  // initialization is thread-safe, and the returned reference stays valid until the program ends.
  // The other record_members overloads work the same way.
  static const auto members = RecordMembers<R>("ApprovalRequestReply")
                                  .required("attemptId", &R::attemptId)
                                  .required("challenge", &R::challenge)
                                  .required("expiresAt", &R::expiresAt)
                                  .required("items", &R::items)
                                  .required("libraryId", &R::libraryId)
                                  .required("plan", &R::plan)
                                  .required("planHash", &R::planHash)
                                  .required("validation", &R::validation)
                                  .build();
  return members;
}

// The answer to an approval whose operation had already committed.
struct ReplayedCommitReply {
  // ok and replayed keep these defaults in the replay path, which sets only the operation id and
  // the result.
  bool ok = true;
  std::string operationId;
  bool replayed = true;
  nlohmann::json result;
};
const RecordMembers<ReplayedCommitReply>& record_members(const ReplayedCommitReply*) {
  using R = ReplayedCommitReply;
  static const auto members = RecordMembers<R>("ReplayedCommitReply")
                                  .required("ok", &R::ok)
                                  .required("operationId", &R::operationId)
                                  .required("replayed", &R::replayed)
                                  .required("result", &R::result)
                                  .build();
  return members;
}

// ReconcileReport's counts in their own member order (written as text, not through to_value).
struct ReconcileReply {
  // Filled by position from the reconcile report. All five fields have the same type, so a changed
  // order would mislabel the counts without a compile error.
  std::uint64_t committed = 0;
  std::uint64_t aborted = 0;
  std::uint64_t deferred = 0;
  std::uint64_t escalated = 0;
  std::uint64_t outboxCancelled = 0;
};
const RecordMembers<ReconcileReply>& record_members(const ReconcileReply*) {
  using R = ReconcileReply;
  static const auto members = RecordMembers<R>("ReconcileReply")
                                  .required("committed", &R::committed)
                                  .required("aborted", &R::aborted)
                                  .required("deferred", &R::deferred)
                                  .required("escalated", &R::escalated)
                                  .required("outboxCancelled", &R::outboxCancelled)
                                  .build();
  return members;
}

// One summary receipt; an absent digest is written null.
struct ReceiptReply {
  // The keys differ from the columns behind them: libraryId is filled from target_id, and the two
  // digests from before_revision and after_revision.
  std::string operationId;
  std::string libraryId;
  std::optional<std::string> beforeDigest;
  std::optional<std::string> afterDigest;
  nlohmann::json detail;
  std::int64_t createdAt = 0;
};
const RecordMembers<ReceiptReply>& record_members(const ReceiptReply*) {
  using R = ReceiptReply;
  static const auto members = RecordMembers<R>("ReceiptReply")
                                  .required("operationId", &R::operationId)
                                  .required("libraryId", &R::libraryId)
                                  .optional("beforeDigest", &R::beforeDigest, Emit::always)
                                  .optional("afterDigest", &R::afterDigest, Emit::always)
                                  .required("detail", &R::detail)
                                  .required("createdAt", &R::createdAt)
                                  .build();
  return members;
}

// A receipt event in its own member order; the stored detail keeps its order, or is null when it
// does not parse.
struct ReceiptEventReply {
  // detail is an ordered_json because a plain nlohmann::json would sort the keys of the stored
  // text. The initializer in pet_list_receipts relies on this field order, with occurredAt ahead
  // of detail.
  std::int64_t id = 0;
  std::string kind;
  std::string refId;
  std::int64_t anchorSeq = 0;
  std::int64_t occurredAt = 0;
  nlohmann::ordered_json detail;
};
const RecordMembers<ReceiptEventReply>& record_members(const ReceiptEventReply*) {
  using R = ReceiptEventReply;
  static const auto members = RecordMembers<R>("ReceiptEventReply")
                                  .required("id", &R::id)
                                  .required("kind", &R::kind)
                                  .required("refId", &R::refId)
                                  .required("anchorSeq", &R::anchorSeq)
                                  .required("occurredAt", &R::occurredAt)
                                  .required("detail", &R::detail)
                                  .build();
  return members;
}

// Names the two halves of the root pair, so the approval, commit and reconcile calls receive the
// same AssetLibraryDirs. A failure to find the roots ends the command before any of those calls is
// made.
base::Result<AssetLibraryDirs> library_dirs(shell::App& app) {
  LINVO_ASSIGN_OR_RETURN(auto roots, asset_library_roots(app));
  return AssetLibraryDirs{roots.first, roots.second};
}

}  // namespace

// Resolves the gate and the library directories first, so approval::request is not reached when
// either fails. The reply is a copy of its result, with the validation text expanded into a JSON
// value instead of being sent as a quoted string.
base::Result<std::string> pet_request_approval(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                               std::string_view plan_id) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto dirs, library_dirs(app));
  LINVO_ASSIGN_OR_RETURN(auto r, approval::request(ctx->db_path, conversation_id, plan_id, dirs));
  // An empty validation text is treated as absent and becomes null. A text such as {"ok":true}
  // becomes a nested object under "validation".
  const ApprovalRequestReply reply{
      r.attempt_id, r.challenge, r.expires_at, r.items, r.library_id, r.plan_id, r.plan_hash,
      parsed_or_null(r.validation_json.empty() ? std::nullopt : std::optional(r.validation_json))};
  return base::dump_replacing_invalid(base::to_value(reply));
}

base::Result<std::string> pet_approve_commit(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id,
                                             std::string_view attempt_id, std::string_view challenge,
                                             std::string_view plan_hash) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto dirs, library_dirs(app));
  // The grant comes first because it yields the operation id that the state lookup, the receipt
  // lookup and the execution all use. If it fails, nothing below runs.
  LINVO_ASSIGN_OR_RETURN(auto operation_id,
                         approval::grant(ctx->db_path, conversation_id, attempt_id, challenge, plan_hash));
  std::optional<std::string> operation_state;
  std::optional<std::string> receipt;
  {
    // The inner block ends this connection's scope before commit_operation_execute is handed the
    // same database path.
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(ctx->db_path));
    // The state is read after the grant, so it tells whether this operation still has work to do.
    // It is optional: with no value it compares unequal to "COMMITTED", and control goes on to
    // execution.
    LINVO_ASSIGN_OR_RETURN(operation_state,
                           base::sql::text(conn.sql(), "SELECT state FROM operation WHERE operation_id=?1", operation_id));
    if (operation_state == "COMMITTED") {
      LINVO_ASSIGN_OR_RETURN(receipt, base::sql::text(conn.sql(),
                                                      "SELECT detail_json FROM receipt WHERE operation_id=?1 AND "
                                                      "kind='summary'",
                                                      operation_id));
    }
  }
  // Returning here keeps a committed operation from being executed a second time. For operation
  // "op1" with the receipt detail {"n":1}, the reply is
  // {"ok":true,"operationId":"op1","replayed":true,"result":{"n":1}}.
  if (operation_state == "COMMITTED") {
    ReplayedCommitReply reply;
    reply.operationId = operation_id;
    // A missing or unparsable receipt gives a null result while ok stays true, because the
    // operation's state, not its receipt, decides that it was committed.
    reply.result = parsed_or_null(receipt);
    return base::dump_replacing_invalid(base::to_value(reply));
  }
  LINVO_ASSIGN_OR_RETURN(auto executed,
                         coordinator::commit_operation_execute(ctx->db_path, conversation_id, operation_id, dirs));
  // Re-read as a plain value: the reply lists its keys in ascending order.
  const auto out = nlohmann::json::parse(base::dump_replacing_invalid(executed));
  return base::dump_replacing_invalid(out);
}

base::Result<std::string> pet_reconcile_now(shell::App& app, shell::PetAgentState& state) {
  LINVO_ASSIGN_OR_RETURN(auto ctx, pet_agent_acquire(app, state));
  LINVO_ASSIGN_OR_RETURN(auto dirs, library_dirs(app));
  // The pass takes no conversation id, unlike the other commands here: it is given only the
  // database and the library directories.
  LINVO_ASSIGN_OR_RETURN(auto report, coordinator::reconcile_pass(ctx->db_path, dirs));
  // Only counts: the record writer's text is the one nlohmann wrote.
  return base::to_compact(
      ReconcileReply{report.committed, report.aborted, report.deferred, report.escalated, report.outbox_cancelled});
}

// A receipt row is tied to its conversation only through its operation, that operation's plan and
// the plan's draft, hence the three joins. They are inner joins, so a receipt lacking any of those
// links is left out. Receipts with equal created_at have no fixed order among themselves.
base::Result<std::string> pet_receipts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  return conversation_rows_reply<nlohmann::json>(
      app, state, conversation_id,
      "SELECT r.operation_id, r.target_id, r.before_revision, r.after_revision, r.detail_json, r.created_at "
      "FROM receipt r JOIN operation o ON o.operation_id=r.operation_id "
      "JOIN commit_plan p ON p.plan_id=o.plan_id JOIN draft d ON d.id=p.draft_id "
      "WHERE d.conversation_id=?1 AND r.kind='summary' ORDER BY r.created_at DESC",
      [](base::SqliteStatement& st) -> base::Result<nlohmann::json> {
        // The indexes follow the SELECT list from zero, so a column inserted there shifts every
        // read after it.
        LINVO_ASSIGN_OR_RETURN(auto operation_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto target_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto before, st.get_optional_text(2));
        LINVO_ASSIGN_OR_RETURN(auto after, st.get_optional_text(3));
        LINVO_ASSIGN_OR_RETURN(auto detail, st.get_optional_text(4));
        LINVO_ASSIGN_OR_RETURN(auto created, st.get_int64(5));
        return base::to_value(ReceiptReply{operation_id, target_id, before, after, parsed_or_null(detail), created});
      });
}

// receipt_event holds the conversation id itself, so no join is needed. The id in the ORDER BY
// settles ties: events 7 and 9 that share anchor 3 come out as 7, then 9.
base::Result<std::string> pet_list_receipts(shell::App& app, shell::PetAgentState& state, std::string_view conversation_id) {
  return conversation_rows_reply<nlohmann::ordered_json>(
      app, state, conversation_id,
      "SELECT id, kind, ref_id, anchor_seq, detail, occurred_at "
      "FROM receipt_event WHERE conversation_id = ?1 "
      "ORDER BY anchor_seq ASC, id ASC",
      [](base::SqliteStatement& st) -> base::Result<nlohmann::ordered_json> {
        LINVO_ASSIGN_OR_RETURN(auto id, st.get_int64(0));
        LINVO_ASSIGN_OR_RETURN(auto kind, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto ref, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(auto anchor, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(auto detail, st.get_text(4));
        LINVO_ASSIGN_OR_RETURN(auto occurred, st.get_int64(5));
        // Columns 4 and 5 are detail and occurred_at, but the struct takes them the other way
        // round, so occurred is passed before the parsed detail.
        return base::to_ordered_value(ReceiptEventReply{id, std::move(kind), std::move(ref), anchor, occurred,
                                                        parsed_or_null<nlohmann::ordered_json>(detail)});
      });
}

}  // namespace linvo::app::agent::commands
