#pragma once
// From a decided batch back into the sidecar: the claim (with the progress guard and the new
// "PERMISSION_RESUME" attempt), the mark once the sidecar accepted the resume, and the reconcile
// of queued resumes that can no longer be sent.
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

struct PermissionResumeClaim {
  std::string batch_id;
  std::string execution_id;
  std::string source_run_attempt_id;
  std::string resume_run_attempt_id;
  std::string checkpoint_id;
  std::vector<records::PermissionDecision> decisions;
  std::int64_t attempt_no = 0;
};

struct PendingResumeSweep {
  std::vector<std::string> cancelled;
  std::vector<std::string> resumable;
};

// Same action asked for in this many batches of one execution: the execution is stopped.
inline constexpr std::int64_t kProgressGuardRepeatLimit = 3;
// Run attempts since the execution's last progress at which it is stopped.
inline constexpr std::int64_t kProgressGuardAttemptLimit = 32;
inline constexpr std::string_view kProgressGuardMessage =
    "执行因连续重复同一操作或恢复次数达到上限而停止；已完成产物仍保留。";

// None when there is nothing to claim. When the guard applies, its changes are committed and the
// result is "AGENT_PROGRESS_GUARD:<reason>".
base::Result<std::optional<PermissionResumeClaim>> ledger_claim_permission_resume(
    const RuntimeStore& store, const std::optional<std::string>& batch_id);
base::Result<void> ledger_mark_resume_sent(const RuntimeStore& store, std::string_view batch_id);
base::Result<PendingResumeSweep> ledger_reconcile_pending_resumes(const RuntimeStore& store);
// Inside the claim's transaction: cancels the execution's open batches, fails the interrupted
// chain and writes the "AGENT_PROGRESS_GUARD" receipt.
base::Result<void> ledger_progress_guard_stop(base::SqliteConnection& conn, std::string_view execution_id,
                                              std::string_view run_attempt_id, std::string_view reason);

}  // namespace linvo::app::agent
