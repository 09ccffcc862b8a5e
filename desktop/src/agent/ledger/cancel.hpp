#pragma once
// The user's (or the sidecar's "interrupted") end of an execution, in one transaction: its open
// permission batches and their queued resumes are cancelled, its latest run attempt, the
// execution and its turn become "CANCELLED", and one receipt is written per model call still in
// flight. The model calls themselves keep their states; their own finish records how they ended.
#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/billing.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

// Returns the number of "MODEL_CALL_CANCELLED_BILLED" receipts written.
base::Result<std::uint64_t> ledger_cancel_execution(const RuntimeStore& store, std::string_view execution_id,
                                                    const CloudCancelOutcomes& outcomes);

}  // namespace linvo::app::agent
