/*
 * Records the user's answer to a permission batch inside one ledger transaction. batch_decide
 * checks the runtime, the batch head and the shape of the decisions, then the deadline; decide_in
 * compares the request with what is stored and either returns the batch unchanged or fills the
 * open items, moves the batch to READY, queues the resumption and logs the event. An error return
 * drops the transaction and undoes partial work, except for an expiry, which is committed before
 * its error is returned.
 */
#include "desktop/src/agent/permission/decision.hpp"

#include <algorithm>
#include <string>

#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"

namespace linvo::app::agent::permission {
namespace {

struct BatchHead {
  std::string conversation_id;
  std::string state;
  std::int64_t revision = 0;
  std::int64_t expires_at = 0;
  std::int64_t action_count = 0;
  std::int64_t owner_epoch = 0;
};

// An empty optional means no such batch, which lets the caller answer with its own error text. The
// head is read inside the transaction, and the later checks and updates rely on it.
base::Result<std::optional<BatchHead>> read_head(base::SqliteConnection& conn, std::string_view batch_id) {
  BatchHead h;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      "SELECT s.conversation_id, b.state, b.revision, b.expires_at, b.action_count, e.owner_epoch "
      "FROM permission_batch b JOIN acl_execution e ON e.execution_id = b.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE b.batch_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(h.conversation_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(h.state, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(h.revision, st.get_int64(2));
        LINVO_ASSIGN_OR_RETURN(h.expires_at, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(h.action_count, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(h.owner_epoch, st.get_int64(5));
        return base::ok_result();
      }, batch_id));
  if (!found) return std::optional<BatchHead>{};
  return std::optional<BatchHead>{std::move(h)};
}

// The decisions, guards passed, inside the open transaction; the caller commits.
base::Result<PermissionBatchEvent> decide_in(base::SqliteConnection& conn, const BatchHead& head,
                                             std::string_view batch_id, std::int64_t expected_revision,
                                             const std::vector<records::PermissionBatchDecisionInput>& decisions,
                                             const NowMs& now) {
  // 10. Stored against requested over the items both cover.
  LINVO_ASSIGN_OR_RETURN(const auto stored, item_decisions(conn, batch_id));
  // Stops at the shorter list, so the indexing below stays in range even if the stored item rows
  // do not match the batch's action count.
  const std::size_t span = std::min(stored.size(), decisions.size());
  // An undecided item counts as different, so a batch that left PENDING with open items is never
  // taken for a repeat.
  bool differ = false;
  for (std::size_t i = 0; i < span; ++i)
    if (!stored[i] || !(*stored[i] == decisions[i].decision)) differ = true;

  // 11. A repeat of what was decided returns the batch unchanged; anything else must find the
  // batch pending at the revision the user saw.
  const bool pending = head.state == "PENDING";
  // Suppose a decision moved a batch from revision 1 to 2. The same request sent again still
  // expects 1; the batch is no longer pending and nothing differs, so it is returned as it stands.
  // With another decision in it, the request fails with "expected=1,current=2".
  if (head.revision == expected_revision) {
    if (!pending) {
      if (differ) return base::Error{"PERMISSION_BATCH_NOT_PENDING:" + head.state};
      return batch_load(conn, batch_id, current_ms(now));
    }
  } else {
    if (differ || pending)
      return base::Error{"PERMISSION_BATCH_STALE_REVISION:expected=" + std::to_string(expected_revision) +
                         ",current=" + std::to_string(head.revision)};
    return batch_load(conn, batch_id, current_ms(now));
  }

  // 12. Fill only what is still undecided.
  const std::int64_t decided_at = current_ms(now);
  // From here the batch is PENDING at the expected revision. An item decided earlier is accepted
  // if the request agrees with it and otherwise refuses the whole request; updates already made in
  // this loop are rolled back with the transaction.
  for (std::size_t i = 0; i < span; ++i) {
    const auto& requested = decisions[i].decision;
    if (stored[i]) {
      if (!(*stored[i] == requested)) return base::Error{"PERMISSION_DECISION_CONFLICT:index=" + std::to_string(i)};
      continue;
    }
    // stored[i] is the i-th row in item order, while the update names item_index i, so both mean
    // the same item only if the indexes run from 0 without gaps. With rows 0 and 2, i = 1 matches
    // no row and ends in the error below.
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::exec(conn,
        "UPDATE permission_item SET decision_json = ?1, decided_at = ?2 "
        "WHERE batch_id = ?3 AND item_index = ?4 AND decision_json IS NULL",
        records::permission_decision_serialize_text(requested), decided_at, batch_id, static_cast<std::int64_t>(i)));
    if (n != 1) return base::Error{"PERMISSION_DECISION_CAS_LOST"};
  }
  // 13.
  LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(conn,
      "UPDATE permission_batch SET state = 'READY', revision = revision + 1 "
      "WHERE batch_id = ?1 AND state = 'PENDING' AND revision = ?2", batch_id, expected_revision));
  // The state and revision in the WHERE clause repeat what was checked above, so no batch becomes
  // READY unless it is still the one the user decided on.
  if (moved != 1) return base::Error{"PERMISSION_BATCH_CAS_LOST"};
  // 14, 15, 16.
  LINVO_TRY(permission_resume_outbox_enqueue(conn, batch_id));
  // The states can be literals because the update above only moves PENDING to READY. The event
  // shares the transaction, so it is never kept without the change it describes.
  LINVO_TRY(permission_event_append(conn, {batch_id, "user_ui", "PERMISSION_BATCH_DECIDED", "PENDING", "READY",
                                           std::nullopt, std::nullopt}));
  // Loaded after the updates and on the same connection, so it carries the raised revision and the
  // event id built from it. Its remaining time is 0, as the batch is no longer PENDING.
  return batch_load(conn, batch_id, current_ms(now));
}

}  // namespace

base::Result<std::vector<std::optional<records::PermissionDecision>>> item_decisions(base::SqliteConnection& conn,
                                                                                     std::string_view batch_id) {
  std::vector<std::optional<records::PermissionDecision>> out;
  LINVO_TRY(base::sql::each(conn,
      "SELECT decision_json FROM permission_item WHERE batch_id = ?1 ORDER BY item_index",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto text, st.get_optional_text(0));
        if (!text) {
          // The empty entry holds the item's place; skipping it would shift later decisions onto
          // the wrong index in decide_in.
          out.emplace_back();
          return base::ok_result();
        }
        LINVO_ASSIGN_OR_RETURN(auto d, records::permission_decision_deserialize(*text));
        out.emplace_back(std::move(d));
        return base::ok_result();
      }, batch_id));
  return out;
}

base::Result<PermissionBatchEvent> batch_decide(const RuntimeStore& store,
                                                          std::string_view conversation_id,
                                                          std::string_view batch_id, std::int64_t expected_revision,
                                                          std::int64_t expected_owner_epoch,
                                                          const std::vector<records::PermissionBatchDecisionInput>& decisions,
                                                          const NowMs& now) {
  // 1, 2. The transaction rolls back when it is dropped uncommitted.
  LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(store));
  auto& conn = tx.sql();
  // 3. A front end that saw another runtime is refused before the batch is read.
  LINVO_TRY(ledger_require_runtime(conn, RuntimeOwner::Kestrum2, expected_owner_epoch, RuntimeAdmission::Active));
  // 4 to 8.
  LINVO_ASSIGN_OR_RETURN(const auto head, read_head(conn, batch_id));
  if (!head) return base::Error{"PERMISSION_BATCH_NOT_FOUND"};
  if (head->conversation_id != conversation_id) return base::Error{"PERMISSION_BATCH_CONVERSATION_MISMATCH"};
  // The fence above compares the front end with the current runtime; this compares it with the
  // execution that owns the batch. An execution of epoch 3 is refused for an expected epoch 4.
  if (head->owner_epoch != expected_owner_epoch)
    return base::Error{"PERMISSION_RUNTIME_EPOCH_STALE:execution=" + std::to_string(head->owner_epoch) +
                       ",expected=" + std::to_string(expected_owner_epoch)};
  if (static_cast<std::int64_t>(decisions.size()) != head->action_count)
    return base::Error{"PERMISSION_DECISION_VECTOR_LENGTH_MISMATCH:expected=" + std::to_string(head->action_count) +
                       ",actual=" + std::to_string(decisions.size())};
  // Each index must equal its position, which rules out gaps, duplicates and reordering at once:
  // 0, 2 and 0, 0 both fail at position 1. decide_in relies on this when it pairs by position.
  for (std::size_t i = 0; i < decisions.size(); ++i)
    if (decisions[i].itemIndex != i) return base::Error{"PERMISSION_DECISION_VECTOR_ORDER_INVALID"};
  // 9. Past the deadline the answer comes too late: the expiry is what stands, and it is kept.
  const std::int64_t at = current_ms(now);
  // A decision arriving exactly at the deadline is already late, in line with finish_batch, which
  // then shows 0 ms left. Only PENDING batches are tested, so repeating an earlier decision still
  // gets its answer after the deadline.
  if (head->state == "PENDING" && at >= head->expires_at) {
    LINVO_TRY(permission_batch_expire(conn, batch_id, at));
    // Must come before the error return, which would otherwise drop the transaction and undo the
    // expiry.
    LINVO_TRY(tx.commit());
    return base::Error{"PERMISSION_BATCH_EXPIRED"};
  }
  LINVO_ASSIGN_OR_RETURN(auto batch, decide_in(conn, *head, batch_id, expected_revision, decisions, now));
  // 17.
  LINVO_TRY(tx.commit());
  // The batch was loaded before the commit but is handed out only after it succeeded, so a failed
  // commit reports its error and no READY batch.
  return batch;
}

}  // namespace linvo::app::agent::permission
