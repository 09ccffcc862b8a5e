#pragma once
// A permission batch as the front end sees it: the record of the event "pet-permission-batch",
// of the batch listings and of the timeline's permission items, loaded from the run ledger's
// rows with a preview of every item.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/records/permission.hpp"

namespace linvo::app::agent::permission {

struct PermissionItemView {
  std::uint64_t item_index = 0;
  std::string tool_name;
  std::string effect;
  std::string effect_source;
  std::string scope;
  bool scope_truncated = false;
  std::string risk;
  std::optional<PermissionDecision> decision;  // none while undecided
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

// Compact JSON with the keys in record order; an undecided item has "decision": null.
std::string permission_item_view_to_json(const PermissionItemView& item);
std::string permission_batch_event_to_json(const PermissionBatchEvent& batch);

// One batch with its items in item order; remaining time measured against `now_ms`.
base::Result<PermissionBatchEvent> permission_batch_load(base::SqliteConnection& conn, std::string_view batch_id,
                                                         std::int64_t now_ms);
// Expires the conversation's overdue PENDING batches (one IMMEDIATE transaction, committed),
// then loads every batch of the conversation, oldest first (created time, then batch id).
base::Result<std::vector<PermissionBatchEvent>> permission_batches_for_conversation(const RuntimeStore& store,
                                                                                   std::string_view conversation_id);

}  // namespace linvo::app::agent::permission
