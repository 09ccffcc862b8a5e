#pragma once
// The runtime control row: which runtime owns the ledger, at which epoch, and whether new agent
// work is admitted. The fence runs inside the caller's own write transaction, so nothing changes
// the row between the check and the caller's writes.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/runtime_admission.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

enum class RuntimeOwner { Legacy, Kestrum2 };
std::string_view runtime_owner_text(RuntimeOwner o);  // "LEGACY", "KESTRUM2"

struct RuntimeControl {
  RuntimeOwner owner = RuntimeOwner::Kestrum2;
  std::int64_t epoch = 0;
  RuntimeAdmission admission = RuntimeAdmission::Closed;
};

base::Result<RuntimeControl> runtime_control_read(base::SqliteConnection& conn);
base::Result<RuntimeControl> ledger_read_runtime_control(const RuntimeStore& store);
// "STALE_RUNTIME:expected=O@E,current=O@E" on another owner or epoch, then
// "ADMISSION_CLOSED:expected=A,current=A" on another admission.
base::Result<void> ledger_require_runtime(base::SqliteConnection& conn, RuntimeOwner owner,
                                          std::int64_t epoch, RuntimeAdmission expected);
// Fence with (owner, epoch, expected), then the admission's compare-and-set to `next`.
base::Result<void> ledger_set_admission(const RuntimeStore& store, RuntimeOwner owner, std::int64_t epoch,
                                        RuntimeAdmission expected, RuntimeAdmission next);

}  // namespace linvo::app::agent
