#pragma once
// Carrying a run attempt into the sidecar and listening to it: the run start creates the run,
// binds its id to the attempt and reads its stream; the follow rejoins a run still going and
// reconciles it pass after pass, within a budget. A lost stream is recorded on the attempt's
// event cursor for the reconcile, never taken for the run's outcome.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent::driver {

inline constexpr int kFollowBudget = 240;
inline constexpr std::chrono::seconds kFollowPause{1};

struct StartedRun {
  std::string run_id;
  std::optional<std::string> last_event_id;
};

// The run id at the end of a "content-location" value: printable ASCII, its last "/" segment,
// not empty and made of id characters only (it becomes part of later request paths).
std::optional<std::string> run_id_from_content_location(std::string_view value);

base::Result<StartedRun> start_run(nlohmann::json body_input, const RuntimeStore& store,
                                          std::string_view execution_id, std::string_view run_attempt_id,
                                          std::string_view thread_id,
                                          const std::optional<std::string>& permission_batch_id, KestrumDriver& d);

// `outcome` none: the sidecar does not know the run. The result is the latest outcome.
base::Result<std::optional<ReconcileOutcome>> follow_run(std::optional<ReconcileOutcome> outcome,
                                                                std::optional<std::string> last_event_id,
                                                                KestrumDriver& d, const RuntimeStore& store,
                                                                const DriverContext& ctx);

}  // namespace linvo::app::agent::driver
