#pragma once
// The sweeps that give up on runs the sidecar can no longer carry on, or that never reached it,
// and leave the ledger where later steps can finish the job. Each is one write transaction; no
// statement of a sweep checks its changed-row count: a row in another state is left alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

// At a stop with runs still in flight: running runs are marked for recovery ("app_shutdown"),
// never-dispatched work is written off. Returns the running attempts marked plus the attempts
// moved to "UNKNOWN".
base::Result<std::uint64_t> ledger_shutdown_sweep(const RuntimeStore& store);
// Attempts that never got a sidecar run (of one execution, or all), with their executions,
// turns and claimed resumes. Returns the number of executions handled.
base::Result<std::uint64_t> ledger_reap_unbound_attempts(const RuntimeStore& store,
                                                         const std::optional<std::string>& execution_id);
// A run the sidecar no longer knows: its chain is ended; the execution is released at once (true)
// unless one of its model calls is still open.
base::Result<bool> ledger_abort_run_unknown(const RuntimeStore& store, std::string_view run_attempt_id,
                                            std::string_view reason);

}  // namespace linvo::app::agent
