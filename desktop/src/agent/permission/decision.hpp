#pragma once
// The user's answer to a permission batch: one decision per item, recorded for the whole batch at
// once and queued for the run's resumption. The batch's revision, the runtime's owner epoch and
// the batch's deadline guard the decision; a repeat of a decision already made returns the batch
// as it stands, so a front end that sent twice sees one outcome.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/agent/records/permission.hpp"

namespace linvo::app::agent::permission {

// One BEGIN IMMEDIATE transaction on its own connection. Refusals, in the order checked: the
// runtime fence ("STALE_RUNTIME:...", "ADMISSION_CLOSED:..."), "PERMISSION_BATCH_NOT_FOUND",
// "PERMISSION_BATCH_CONVERSATION_MISMATCH", "PERMISSION_RUNTIME_EPOCH_STALE:execution=E,expected=X",
// "PERMISSION_DECISION_VECTOR_LENGTH_MISMATCH:expected=N,actual=M",
// "PERMISSION_DECISION_VECTOR_ORDER_INVALID", "PERMISSION_BATCH_EXPIRED" (the expiry of the
// overdue batch stays committed), "PERMISSION_BATCH_NOT_PENDING:<state>",
// "PERMISSION_BATCH_STALE_REVISION:expected=X,current=R", "PERMISSION_DECISION_CONFLICT:index=I",
// "PERMISSION_DECISION_CAS_LOST", "PERMISSION_BATCH_CAS_LOST". Any other refusal leaves nothing.
// Returns the batch loaded after the decision (READY, its new revision).
base::Result<PermissionBatchEvent> batch_decide(const RuntimeStore& store,
                                                          std::string_view conversation_id,
                                                          std::string_view batch_id, std::int64_t expected_revision,
                                                          std::int64_t expected_owner_epoch,
                                                          const std::vector<records::PermissionBatchDecisionInput>& decisions,
                                                          const NowMs& now = {});

// The items' stored decisions in item order; none for an undecided item. Inside the caller's
// transaction or on a plain connection.
base::Result<std::vector<std::optional<records::PermissionDecision>>> item_decisions(base::SqliteConnection& conn,
                                                                                     std::string_view batch_id);

}  // namespace linvo::app::agent::permission
