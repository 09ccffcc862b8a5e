/*
 * Keeps patches suggested by the model as pending rows until the user decides on them. The patch
 * text is stored as a blob beside a row in draft_patch_proposal, and that row's state links the
 * functions: draft_propose_patch inserts it as PROPOSED, draft_pending_proposals lists it,
 * draft_reject_proposal moves it to REJECTED, and draft_apply_proposal hands it to
 * draft_apply_patch, which marks it APPLIED. State updates name PROPOSED in their WHERE clause, so
 * the first decision to commit wins. Draft items are changed by draft_apply_patch and not here.
 */
#include "desktop/src/agent/draft_ops/proposals.hpp"

#include "base/canonical_json.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/draft/rows.hpp"
#include "desktop/src/agent/draft/store.hpp"
#include "desktop/src/agent/records/patch.hpp"
#include "desktop/src/agent/store/events.hpp"

namespace linvo::app::agent::draft {

namespace {

// Patch bodies come back from the database as raw bytes, while the patch parser and the JSON
// replies need valid UTF-8 text.
std::string lossy_utf8(const std::string& bytes) { return base::utf8_lossy(bytes); }

// The replies are plain values: their keys print in ascending order.
using base::Emit;
using base::RecordMembers;

// draft_propose_patch fills this by position, so the field order here must match its initializer.
// Failures return an Error instead, which is why ok is true in the replies built here.
struct ProposalReply {
  std::int64_t currentRevision = 0;
  std::string draftId;
  std::int64_t expectedRevision = 0;
  std::string note;
  bool ok = true;
  std::uint64_t ops = 0;
  std::string proposalId;
};
// The unnamed pointer argument just selects the overload for this type. The member table is a
// function-local static, built on the first call and shared afterwards.
const RecordMembers<ProposalReply>& record_members(const ProposalReply*) {
  using R = ProposalReply;
  static const auto members = RecordMembers<R>("ProposalReply")
                                  .required("currentRevision", &R::currentRevision)
                                  .required("draftId", &R::draftId)
                                  .required("expectedRevision", &R::expectedRevision)
                                  .required("note", &R::note)
                                  .required("ok", &R::ok)
                                  .required("ops", &R::ops)
                                  .required("proposalId", &R::proposalId)
                                  .build();
  return members;
}

// A proposal waiting for the user; a purged patch body is null.
struct PendingProposal {
  std::int64_t createdAt = 0;
  std::int64_t expectedRevision = 0;
  std::optional<std::string> patch;
  std::string proposalId;
};
const RecordMembers<PendingProposal>& record_members(const PendingProposal*) {
  using R = PendingProposal;
  // Emit::always keeps the patch key in the reply when there is no body, so readers see a null and
  // not a missing key.
  static const auto members = RecordMembers<R>("PendingProposal")
                                  .required("createdAt", &R::createdAt)
                                  .required("expectedRevision", &R::expectedRevision)
                                  .optional("patch", &R::patch, Emit::always)
                                  .required("proposalId", &R::proposalId)
                                  .build();
  return members;
}

}  // namespace

// Checks the draft and the patch first, then stores blob, proposal row and event in one
// transaction. The patch is parsed but not tried against the items, so an unknown item key comes
// to light when the proposal is applied.
base::Result<nlohmann::json> draft_propose_patch(const std::filesystem::path& db_path,
                                                 std::string_view conversation_id, std::string_view draft_id,
                                                 std::int64_t expected_revision, std::string_view patch_json) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_TRY(draft_state_guard(header.state));
  // Other kinds are not frozen whatever they contain, so their items need not be loaded.
  if (header.kind == "rules" || header.kind == "corrections") {
    LINVO_ASSIGN_OR_RETURN(auto loaded, draft_load_item_blobs(db_path, conversation_id, draft_id));
    if (draft_legacy_frozen(header.kind, loaded.items))
      return base::Error{"LEGACY_DRAFT_FROZEN: 这是旧版流程留下的草稿,内容已冻结,不再接受新提案;您仍可继续裁决、"
                         "选择目标库并写入。需要重新整理时,请让灵沃用新流程重新提炼"};
  }
  if (expected_revision < 1) return base::Error{"PARAM_INVALID: expected_revision must be at least 1"};
  // The canonical text is what gets hashed and stored, so spacing in the model's output does not
  // alter the hash. The parse below serves to validate the operations and count them for the
  // reply.
  auto canonical = base::canonical_json_text(patch_json);
  if (!canonical) return base::Error{"canonicalize: " + canonical.error()};
  auto patch = records::patch_from_json_text(patch_json);
  if (!patch) return base::Error{"PATCH_INVALID: " + patch.error()};
  if (patch->ops.empty()) return base::Error{"PATCH_INVALID: 空补丁"};
  const std::string hash = base::sha256_hex(*canonical);
  const std::string id = base::random_hex(16);

  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  auto& c = conn.sql();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(c));
  // Read inside the transaction, so the draft cannot move on between this comparison and the
  // insert. A proposal that expects 4 while the draft is at 5 is refused here, before it is
  // stored.
  LINVO_ASSIGN_OR_RETURN(auto current, draft_current_revision_in_conversation(c, draft_id, conversation_id));
  if (current != expected_revision)
    return base::Error{"REVISION_CONFLICT: expected=" + std::to_string(expected_revision) +
                       " current=" + std::to_string(current) + " draft_id=" + std::string(draft_id)};
  // The blob gets a random reference rather than its hash as key, so two proposals with the same
  // text own separate blobs.
  const std::string ref = base::random_hex(16);
  {
    // The inner block ends the prepared statement's life before the transaction commits. The body
    // is bound as a blob, which is why the readers below fetch it as bytes.
    LINVO_ASSIGN_OR_RETURN(auto st, c.prepare("INSERT INTO sensitive_blob(blob_ref,content_hash,size,content,"
                                              "created_at,pinned) VALUES(?1,?2,?3,?4,?5,1)"));
    LINVO_TRY(st.bind(1, ref));
    LINVO_TRY(st.bind(2, hash));
    LINVO_TRY(st.bind(3, static_cast<std::int64_t>(canonical->size())));
    LINVO_TRY(st.bind_blob(4, *canonical));
    LINVO_TRY(st.bind(5, agent_now_unix_ms()));
    LINVO_TRY(st.run());
  }
  LINVO_TRY(base::sql::exec(c,
                            "INSERT INTO draft_patch_proposal(id,draft_id,expected_revision,patch_hash,patch_ref,"
                            "state,created_at) VALUES(?1,?2,?3,?4,?5,'PROPOSED',?6)",
                            id, draft_id, expected_revision, hash, ref, agent_now_unix_ms()));
  // No from_state is set, because the proposal did not exist before.
  store::AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = "model";
  ev.event_type = "PROPOSAL_CREATED";
  ev.aggregate_type = "draft_proposal";
  ev.aggregate_id = id;
  ev.to_state = "PROPOSED";
  LINVO_TRY(store::agent_event_append(c, ev));
  LINVO_TRY(tx.commit());
  return base::to_value(ProposalReply{current, std::string(draft_id), expected_revision,
                                      "提案已生成,等待用户在审核视图确认;未确认前草稿不变", true, patch->ops.size(), id});
}

// Reads the proposal, rules out decided and stale ones, then leaves the rest to draft_apply_patch.
// These first checks give precise errors; the binding ones are repeated inside that function's
// transaction.
base::Result<PatchOutcome> draft_apply_proposal(const std::filesystem::path& db_path, std::string_view conversation_id,
                                                std::string_view proposal_id) {
  std::string draft_id, state;
  std::int64_t expected = 0;
  std::optional<std::string> body;
  {
    // The LEFT JOIN still returns the row when its blob is gone, so a purged body (null) can be
    // told from an unknown id (no row). The block closes this connection before later steps open
    // their own.
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    LINVO_ASSIGN_OR_RETURN(bool found,
                           base::sql::first(conn.sql(),
                                            "SELECT p.draft_id, p.expected_revision, b.content, p.state FROM "
                                            "draft_patch_proposal p LEFT JOIN sensitive_blob b ON b.blob_ref = "
                                            "p.patch_ref WHERE p.id=?1",
                                            [&](base::SqliteStatement& st) -> base::Result<void> {
                                              LINVO_ASSIGN_OR_RETURN(draft_id, st.get_text(0));
                                              LINVO_ASSIGN_OR_RETURN(expected, st.get_int64(1));
                                              LINVO_ASSIGN_OR_RETURN(body, st.get_optional_blob(2));
                                              LINVO_ASSIGN_OR_RETURN(state, st.get_text(3));
                                              return base::ok_result();
                                            },
                                            proposal_id));
    if (!found) return base::Error{"CAPABILITY_DENIED: 未知 proposal"};
  }
  // A second apply of the same proposal ends here with PROPOSAL_APPLIED.
  if (state != "PROPOSED") return base::Error{"PROPOSAL_" + state};
  // The proposal was found by id alone; this load ties its draft to the conversation before
  // anything is changed.
  LINVO_ASSIGN_OR_RETURN(auto header, draft_load_for_conversation(db_path, conversation_id, draft_id));
  // Example: a proposal made on revision 4 meets a draft at 5. The update runs outside a
  // transaction, so EXPIRED is kept even though the function returns an error.
  if (header.current_revision != expected) {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    // Only while still pending: a concurrent apply that got there first keeps its APPLIED.
    LINVO_TRY(base::sql::exec(conn.sql(),
                              "UPDATE draft_patch_proposal SET state='EXPIRED', decided_at=?1 WHERE id=?2 AND "
                              "state='PROPOSED'",
                              agent_now_unix_ms(), proposal_id));
    return base::Error{"PROPOSAL_STALE: 提案基于修订 " + std::to_string(expected) + ",草稿已是修订 " +
                       std::to_string(header.current_revision) + ";请让灵沃基于最新内容重新提案"};
  }
  // Tested after staleness, so an outdated proposal expires even if its body is gone. A current
  // one without a body stays PROPOSED.
  if (!body) return base::Error{"proposal body purged"};
  // Passing expected makes the revision check run again under the write lock, and passing
  // proposal_id ties the APPLIED mark to the same commit as the new revision.
  return draft_apply_patch(db_path, conversation_id, draft_id, expected, lossy_utf8(*body), "user_applied_proposal",
                           proposal_id);
}

// Leaves the draft and its revision number untouched. An unknown id and an already decided
// proposal give the same PROPOSAL_NOT_PENDING error.
base::Result<void> draft_reject_proposal(const std::filesystem::path& db_path, std::string_view conversation_id,
                                         std::string_view proposal_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto draft_id,
                         base::sql::text(conn.sql(),
                                         "SELECT draft_id FROM draft_patch_proposal WHERE id=?1 AND state='PROPOSED'",
                                         proposal_id));
  if (!draft_id) return base::Error{"PROPOSAL_NOT_PENDING"};
  // The loaded header is not used; the call is there to fail when the draft does not belong to
  // this conversation, before the state is changed.
  LINVO_TRY(draft_load_for_conversation(db_path, conversation_id, *draft_id));
  // The state is named again in the update: an apply that committed between the read and this
  // statement keeps its APPLIED, and the reject reports that the proposal was no longer pending.
  LINVO_ASSIGN_OR_RETURN(auto changed, base::sql::exec(conn.sql(),
                                                       "UPDATE draft_patch_proposal SET state='REJECTED', "
                                                       "decided_at=?1 WHERE id=?2 AND state='PROPOSED'",
                                                       agent_now_unix_ms(), proposal_id));
  if (changed != 1) return base::Error{"PROPOSAL_NOT_PENDING"};
  return base::ok_result();
}

// Lists the proposals that can still be applied, oldest first. The query compares
// expected_revision with the draft's current one, so a row based on an older revision is left out
// even while its state still reads PROPOSED.
base::Result<std::vector<nlohmann::json>> draft_pending_proposals(const std::filesystem::path& db_path,
                                                                  std::string_view conversation_id,
                                                                  std::string_view draft_id) {
  LINVO_TRY(draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  std::vector<nlohmann::json> out;
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT p.id, p.expected_revision, b.content, p.created_at FROM draft_patch_proposal p LEFT JOIN sensitive_blob "
      "b ON b.blob_ref = p.patch_ref WHERE p.draft_id=?1 AND p.state='PROPOSED' AND p.expected_revision=(SELECT "
      "current_revision FROM draft WHERE id=?1) ORDER BY p.created_at ASC",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        PendingProposal p;
        LINVO_ASSIGN_OR_RETURN(p.proposalId, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(p.expectedRevision, st.get_int64(1));
        LINVO_ASSIGN_OR_RETURN(auto body, st.get_optional_blob(2));
        LINVO_ASSIGN_OR_RETURN(p.createdAt, st.get_int64(3));
        // Without a blob the optional stays empty, and the proposal is still listed with a null
        // patch.
        if (body) p.patch = lossy_utf8(*body);
        out.push_back(base::to_value(p));
        return base::ok_result();
      },
      draft_id));
  return out;
}

}  // namespace linvo::app::agent::draft
