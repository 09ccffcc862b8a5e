#pragma once
// A reconcile pass brings the run ledger up to date with what the sidecar knows of one run: its
// status, its whole event journal, the permission interrupts of its checkpoints, and, when it
// raised none, its terminal status. Every write is idempotent or compare-and-set, so passes may
// repeat or overlap and still converge.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/permissions.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent::driver {

// The run's status as the sidecar reported it and the distinct batches of the pass's interrupts.
struct ReconcileOutcome {
  std::string status;
  std::uint64_t batches = 0;
  bool operator==(const ReconcileOutcome&) const = default;
};

// True for "success", "error", "timeout" and "interrupted".
bool run_status_is_terminal(std::string_view status);

// None: the sidecar answered 404 with its identity; it does not know the run.
base::Result<std::optional<ReconcileOutcome>> reconcile_run(KestrumDriver& d, const RuntimeStore& store,
                                                                   const DriverContext& ctx);

// Records a terminal status (no effect for a live one). A repeat over an attempt that already
// ended the same way succeeds.
base::Result<void> record_terminal_status(const RuntimeStore& store, const DriverContext& ctx,
                                                 std::string_view status);

// ---- permission interrupts ----

// The run id of the newest human message that names one; none without. Fails with
// "DRIVER_CHECKPOINT_MESSAGES_INVALID" when the messages are not an array.
base::Result<std::optional<std::string>> checkpoint_anchor_run_id(const nlohmann::json& row);

// The action requests of an interrupt bound to the tool calls of the row's newest message with
// tool calls, in tool-call order; never empty.
base::Result<std::vector<PermissionAction>> permission_requests_parse(const nlohmann::json& row,
                                                                            const nlohmann::json& value);

// Records one interrupt of the row `checkpoint_id` as a permission batch; returns its id.
base::Result<std::string> permission_interrupt_record(KestrumDriver& d, const RuntimeStore& store,
                                                      const DriverContext& ctx, const nlohmann::json& row,
                                                      std::string_view checkpoint_id,
                                                      const nlohmann::json& interrupt);

// ---- test entry points ----

// A pass whose history walk parses every page whole into a tree, as passes did before they read
// the pages' rows without one: the reference the faster read is compared with.
base::Result<std::optional<ReconcileOutcome>> TEST_reconcile_run_tree(KestrumDriver& d, const RuntimeStore& store,
                                                                      const DriverContext& ctx);

// One step of the history walk as the pass would take it: a row (its id, whether its "interrupts"
// is missing or not an array, empty, or listed, and the row itself as parsed) or the error at
// which the walk stops.
struct TEST_HistoryStep {
  std::string checkpoint_id;
  std::string interrupts;  // "missing", "empty" or "listed"
  nlohmann::json row;
  std::string error;  // the whole text, for an error step
  bool operator==(const TEST_HistoryStep&) const = default;
};
struct TEST_HistoryWalk {
  bool exists = false;
  std::vector<TEST_HistoryStep> steps;
  bool operator==(const TEST_HistoryWalk&) const = default;
};
// The history walk of a pass alone: by the page read passes make, or with `tree` by parsing every
// page whole (the road of TEST_reconcile_run_tree).
base::Result<TEST_HistoryWalk> TEST_scan_history(KestrumDriver& d, const RuntimeStore& store, const DriverContext& ctx,
                                                 bool tree);

}  // namespace linvo::app::agent::driver
