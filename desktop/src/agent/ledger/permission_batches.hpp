#pragma once
// The permission batches' rows in the run ledger: the batch events in the conversation's event
// stream, the resume outbox row, the full-access allowlist, and the expiry of a batch (the user's
// decision is permission/decision.hpp, over these steps). All of the row-level steps run on the
// caller's connection inside its transaction and never commit.
#include <array>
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

// Queues the batch's decision vector ("PENDING"). Fails with "PERMISSION_RESUME_VECTOR_INCOMPLETE"
// while an item is undecided; a row already queued with the same vector is success whatever its
// state, one with another vector "PERMISSION_RESUME_PAYLOAD_CONFLICT".
base::Result<void> permission_resume_outbox_enqueue(base::SqliteConnection& conn, std::string_view batch_id);
// The stored `decisions_json` of the batch's outbox row (the missing-row text without one).
base::Result<std::string> permission_resume_outbox_decisions(base::SqliteConnection& conn,
                                                             std::string_view batch_id);

// The tools that a conversation with full access runs without asking, the one list that the
// ledger's auto-approval and the run driver's interrupt recording both go by. A shell command is
// never among them: a model that has read outside text must not run commands unasked.
inline constexpr std::array<std::string_view, 3> kFullAccessAutoAllowedTools = {"ls", "read_file", "glob"};
// True for exactly the names of that list (byte comparison, case-sensitive).
bool full_access_auto_allowed_tool(std::string_view tool_name);

// Gives the batch's undecided items the expiry rejection and moves it "PENDING" -> "READY" when
// it is due at `now_ms` ("PERMISSION_BATCH_EXPIRE_CONFLICT" otherwise: the caller rolls back),
// queues its resume and appends "PERMISSION_BATCH_EXPIRED".
base::Result<void> permission_batch_expire(base::SqliteConnection& conn, std::string_view batch_id,
                                           std::int64_t now_ms);
// Expires every due "PENDING" batch (of one conversation, or all), oldest first; returns their ids.
base::Result<std::vector<std::string>> permission_batches_expire_due(
    base::SqliteConnection& conn, const std::optional<std::string>& conversation_id, std::int64_t now_ms);

}  // namespace linvo::app::agent
