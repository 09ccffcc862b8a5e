#pragma once
// Permission batches: one batch per sidecar interrupt, one item per tool action, decided and
// resumed as one unit. Recording a batch parks the run attempt, its execution and its turn in
// "INTERRUPTED" in the same transaction; a replay of the same interrupt is accepted unchanged.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

struct PermissionAction {
  std::uint64_t item_index = 0;  // 0, 1, 2, ... in list order
  std::string tool_call_id;
  std::string tool_name;
  nlohmann::json subject;
};

struct PermissionBatchRequest {
  std::string batch_id;
  std::string execution_id;
  std::string run_attempt_id;
  std::string interrupt_instance_id;
  std::string checkpoint_id;
  std::vector<PermissionAction> actions;
  std::int64_t expires_at = 0;
};

inline constexpr std::string_view kFullAccessPolicyVersion = "FULL_ACCESS_AUTO_ALLOWLIST_V2";

// In a conversation with full access, a batch whose every tool is on the allowlist is approved
// in the same transaction.
base::Result<void> ledger_request_permission_batch(const RuntimeStore& store, const PermissionBatchRequest& req);
// Expires every due "PENDING" batch, oldest first; returns their ids.
base::Result<std::vector<std::string>> ledger_expire_permission_batches(const RuntimeStore& store);
base::Result<std::string> ledger_batch_conversation(const RuntimeStore& store, std::string_view batch_id);
base::Result<std::string> ledger_batch_execution(const RuntimeStore& store, std::string_view batch_id);
base::Result<std::int64_t> ledger_count_attempt_batches(const RuntimeStore& store, std::string_view run_attempt_id);

}  // namespace linvo::app::agent
