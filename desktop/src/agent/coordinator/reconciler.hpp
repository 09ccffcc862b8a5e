#pragma once
// The reconciler settles commit operations whose outcome the agent database no longer knows (a
// crash or an uncertain library write between EXECUTING and COMMITTED) from the one durable
// witness, the target library's own ledger of asset operations:
// - the ledger holds the operation's entry: the write happened, its receipt is recorded;
// - the ledger has no entry: the operation is fenced in the library (no late write of it can land
//   any more) and then aborted;
// - the ledger cannot be read: the operation is deferred with exponential backoff, and escalated
//   to manual intervention once it has been deferred ten times;
// - the evidence contradicts itself (a receipt whose entry is gone, an entry of another plan
//   hash, an unreadable plan): it is escalated at once. A library write is never replayed.
//
// A pass also runs the run ledger's permission maintenance (batch expiry, resume outbox), since
// the same periodic loop drives both.
//
// There is no lock of the reconciler's own: every write is a compare-and-set in its own
// BEGIN IMMEDIATE transaction, so concurrent passes and executions settle an operation at most
// once; the loser's pass ends with a conflict text and the next pass starts from the database.
// Every step is safe to repeat.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/coordinator/operations.hpp"
#include "desktop/src/agent/db/operation_state.hpp"
#include "desktop/src/agent/store/library_files.hpp"

namespace linvo::app::agent::coordinator {

struct ReconcileReport {
  std::vector<std::string> resume_batch_ids;   // permission batches whose resume is still due
  std::vector<std::string> expired_batch_ids;  // permission batches this pass expired
  std::uint64_t committed = 0;  // settled COMMITTED by a receipt
  std::uint64_t aborted = 0;    // aborted after fencing
  std::uint64_t deferred = 0;   // handed to the deferral (its exhausted escalations included)
  std::uint64_t escalated = 0;  // diverged receipts, unreadable plans, plan hash mismatches
  std::uint64_t outbox_cancelled = 0;
};

// Reasons of the MANUAL_INTERVENTION events.
inline constexpr std::string_view kReasonReceiptDiverged =
    "RECEIPT_DIVERGED: 已提交回执在案但资产账本缺失(备份恢复/掉电分叉),禁止自动重放,请人工核对";
inline constexpr std::string_view kReasonPlanUnreadable = "plan unreadable: ";  // + the load error
inline constexpr std::string_view kReasonHashMismatch = "asset op hash mismatch";
inline constexpr std::string_view kReasonAttemptsExhausted = "reconcile attempts exhausted";

// Proof texts of the reconciler's state changes.
inline constexpr std::string_view kProofStillUncertain = "still uncertain";
inline constexpr std::string_view kProofFenced = "asset ledger absent (fenced)";

// Deferrals an operation may have before the next one escalates it instead.
inline constexpr std::int64_t kMaxDeferrals = 10;

// One pass over the agent database at `db_path` and the libraries under `roots`. A PREPARED
// operation is taken up only once its authorisation window has closed (`authorized_until` <
// now): until then its execution may still start, and the pass must not abort a commit the user
// has just approved. `crash` stops the pass where it would record a receipt (ReconcileBranchA)
// or abort a fenced operation (ReconcileBranchB); the other points do nothing here. An error ends
// the pass; what it committed before stays.
base::Result<ReconcileReport> reconcile_pass(const std::filesystem::path& db_path, const AssetLibraryDirs& roots,
                                             std::optional<CrashPoint> crash = std::nullopt);

// The delay of the next deferral after `attempts` earlier ones: 5000 ms doubled per deferral,
// capped at 640000 ms from the seventh on.
std::int64_t reconcile_defer_delay_ms(std::int64_t attempts);

// Defers the operation's PENDING work by the delay (EXECUTING becomes UNKNOWN on the way), or
// escalates it with "reconcile attempts exhausted" once `attempts` exceeds 9. A lost race on the
// work row fails with "RECONCILE_WORK_DEFER_CONFLICT".
base::Result<void> reconcile_defer(const std::filesystem::path& db_path, std::string_view conversation_id,
                                   std::string_view operation_id, OperationState current, std::int64_t attempts);

// In one transaction: the operation (in `current`) becomes ABORTED with the fenced proof, its
// intent resolves "ABORTED" and its work becomes DONE.
base::Result<void> operation_abort_fenced(const std::filesystem::path& db_path, std::string_view conversation_id,
                                          std::string_view operation_id, OperationState current);

}  // namespace linvo::app::agent::coordinator
