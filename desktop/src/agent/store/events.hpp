#pragma once
// The append-only event log of the companion agent and the sensitive bodies it points to.
//
// Every durable state change is one `agent_event` row numbered 1, 2, 3, ... per conversation
// without holes. Its body never stands in the row: it is stored once in `sensitive_blob` and the
// event keeps the blob's reference and the SHA-256 of the bytes, so the body can be purged while
// the hash stays. Five event types also bring the conversation projection (`conversation` and
// `message` rows) up to date in the same call.
//
// All of it runs on the caller's connection inside the caller's write transaction ("BEGIN
// IMMEDIATE"); nothing here begins, commits or rolls back, and a failure leaves what was already
// written for the caller's rollback.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent::store {

struct AgentEventRecord {
  std::string conversation_id;
  std::string actor;       // "user_ui", "model", "system", "gateway", "coordinator", "reconciler"
  std::string event_type;  // UPPER_SNAKE; selects the projection
  std::optional<std::string> segment_id;
  std::optional<std::string> aggregate_type;
  std::optional<std::string> aggregate_id;
  std::optional<std::string> from_state;
  std::optional<std::string> to_state;  // "ON" switches full access on
  std::optional<std::string> operation_id;
  std::optional<std::string> payload;   // bytes
};

// Appends the event and applies its projection; returns the new seq. An event of any type other
// than "CONVERSATION_CREATED" for a conversation without a row is refused with
// "EVENT_CONVERSATION_UNKNOWN:" + id: a stray event would otherwise leave a log that start-up
// recovery can never verify again.
base::Result<std::int64_t> agent_event_append(base::SqliteConnection& conn, const AgentEventRecord& ev);

// Inserts an unpinned body and returns its new 32-hex reference.
base::Result<std::string> sensitive_blob_insert(base::SqliteConnection& conn, std::string_view content);

// Sets `updated_at` of the conversation.
base::Result<void> conversation_touch(base::SqliteConnection& conn, std::string_view conversation_id,
                                      std::int64_t now_ms);

}  // namespace linvo::app::agent::store
