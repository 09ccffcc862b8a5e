#pragma once
// A permission batch as the front end sees it: the record of the event "pet-permission-batch",
// of the batch listings and of the timeline's permission items, loaded from the run ledger's
// rows with a preview of every item.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/records/permission.hpp"

namespace linvo::app::shell {
class App;
}

namespace linvo::app::agent::permission {

// The clock of the deadline checks, in Unix milliseconds; empty means the wall clock
// (`agent_now_unix_ms`). Tests inject their own to land exactly on a deadline.
using NowMs = std::function<std::int64_t()>;
std::int64_t current_ms(const NowMs& now);

struct PermissionItemView {
  std::uint64_t item_index = 0;
  std::string tool_name;
  std::string effect;
  std::string effect_source;
  std::string scope;
  bool scope_truncated = false;
  std::string risk;
  std::optional<records::PermissionDecision> decision;  // none while undecided
  bool operator==(const PermissionItemView&) const = default;
};

struct PermissionBatchEvent {
  std::string event_id;  // "permission-batch:<batch id>:<revision>"
  std::string batch_id;
  std::string conversation_id;
  std::string execution_id;
  std::int64_t owner_epoch = 0;
  std::string state;
  std::int64_t revision = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  std::int64_t remaining_ms = 0;  // at load time; 0 unless PENDING and still ahead
  std::vector<PermissionItemView> items;
  bool operator==(const PermissionBatchEvent&) const = default;
};

// The payload of "pet-permission-batch": copies of the batch's event and conversation ids.
struct PermissionInterruptEvent {
  std::string event_id;
  std::string conversation_id;
  PermissionBatchEvent batch;
};

// Compact JSON with the keys in record order; an undecided item has "decision": null.
std::string item_view_to_json(const PermissionItemView& item);
std::string batch_event_to_json(const PermissionBatchEvent& batch);
std::string interrupt_event_to_json(const PermissionInterruptEvent& event);

// Sends the batch, as it was loaded, to the front end as "pet-permission-batch". The window's
// event layer takes every event (without a window it drops it), so this does not fail today; the
// result is there for an event layer that can refuse.
base::Result<void> emit_permission_batch_event(shell::App& app, PermissionBatchEvent batch);

// One batch with its items in item order; remaining time measured against `now_ms`.
base::Result<PermissionBatchEvent> batch_load(base::SqliteConnection& conn, std::string_view batch_id,
                                                         std::int64_t now_ms);
// Expires the conversation's overdue PENDING batches (one IMMEDIATE transaction, committed),
// then loads every batch of the conversation, oldest first (created time, then batch id), outside
// any transaction. A conversation without batches lists empty.
base::Result<std::vector<PermissionBatchEvent>> batches_for_conversation(const RuntimeStore& store,
                                                                                   std::string_view conversation_id,
                                                                                   const NowMs& now = {});
// Test only: the same listing with each batch loaded by itself (`batch_load`), as it was, but with
// one reading of the clock for all of them.
base::Result<std::vector<PermissionBatchEvent>> TEST_batches_for_conversation_one_by_one(const RuntimeStore& store,
                                                                                    std::string_view conversation_id,
                                                                                    const NowMs& now = {});
// The same listing for the conversation that owns the execution, keeping that execution's
// batches (the others are still expired). An unknown execution gives the missing-row text.
base::Result<std::vector<PermissionBatchEvent>> batches_for_execution(const RuntimeStore& store,
                                                                                std::string_view execution_id,
                                                                                const NowMs& now = {});

}  // namespace linvo::app::agent::permission
