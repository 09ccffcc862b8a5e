#pragma once
// The permission batches' rows in the run ledger: the batch events in the conversation's event stream, the resume outbox row, the full-access
// allowlist, and the expiry and user decision of a batch. All of the row-level steps run on the
// caller's connection inside its transaction and never commit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/records/permission.hpp"

namespace linvo::app::agent {

struct PermissionEvent {
  std::string_view batch_id;
  std::string_view actor;
  std::string_view event_type;
  std::optional<std::string_view> from_state;
  std::optional<std::string_view> to_state;
  std::optional<std::int64_t> revision;
  std::optional<std::string> payload_json;  // any JSON text; stored canonical in a pinned blob
};
// Appends the event to the batch's conversation (seq = highest + 1) and raises the
// conversation's `event_hwm`. Returns the new seq.
base::Result<std::int64_t> permission_event_append(base::SqliteConnection& conn, const PermissionEvent& ev);

// Queues the batch's decided vector ("PENDING"); an equal existing row is success.
base::Result<void> permission_resume_outbox_enqueue(base::SqliteConnection& conn, std::string_view batch_id);

// The tools that a conversation with full access runs without asking: the read-only ones.
// A shell command is never among them: a model that has read outside text must not run
// commands unasked.
bool full_access_auto_allowed_tool(std::string_view tool_name);

// Gives the batch's undecided items the expiry rejection and moves it "PENDING" -> "READY" when
// it is due at `now_ms`, queues its resume and appends "PERMISSION_BATCH_EXPIRED".
base::Result<void> permission_batch_expire(base::SqliteConnection& conn, std::string_view batch_id,
                                           std::int64_t now_ms);
// Expires every due "PENDING" batch (of one conversation, or all), oldest first; returns their ids.
base::Result<std::vector<std::string>> permission_batches_expire_due(
    base::SqliteConnection& conn, const std::optional<std::string>& conversation_id, std::int64_t now_ms);

struct PermissionItemDecision {
  std::int64_t item_index = 0;
  PermissionDecision decision;
};
// The user's decisions on a whole batch, checked against the runtime fence (KESTRUM2 at the
// epoch the decision names, ACTIVE) and the batch revision the user saw. One transaction.
base::Result<void> permission_batch_decide(const RuntimeStore& store, std::string_view batch_id,
                                           std::int64_t expected_revision, std::int64_t expected_owner_epoch,
                                           const std::vector<PermissionItemDecision>& decisions);

}  // namespace linvo::app::agent
