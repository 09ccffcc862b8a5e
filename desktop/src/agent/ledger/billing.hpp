#pragma once
// The desktop process's side of the model-call ledger: the billing reconcile closes calls whose
// usage stayed unknown (late usage, or an expired result), and the user cancel records which
// calls were still in flight. Settling is safe to repeat: a second call with the same result
// writes nothing, another result fails with its conflict text.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

struct UsageUnknownCall {
  std::string logical_call_id;
  std::string execution_id;
  std::string request_id;
  std::int64_t created_at = 0;
};

struct DispatchingModelCall {
  std::string logical_call_id;
  std::string request_id;
  std::int64_t call_ordinal = 0;
};

// The cloud's answer to cancelling one in-flight request.
struct CloudCancelAnswer {
  std::string outcome;
  std::optional<std::int64_t> cost_points;
};
struct CloudCancelUnreachable {
  std::string detail;
};
using CloudCancelOutcome = std::variant<CloudCancelAnswer, CloudCancelUnreachable>;
using CloudCancelOutcomes = std::map<std::string, CloudCancelOutcome, std::less<>>;

// The oldest "USAGE_UNKNOWN" calls (by created_at, then ordinal), at most `limit`, leaving out
// the request ids in `skip` (those whose retries the caller has given up on), so that newer
// calls are never starved behind a full page of hopeless old ones.
base::Result<std::vector<UsageUnknownCall>> ledger_usage_unknown_calls(const RuntimeStore& store, std::int64_t limit,
                                                                       const std::set<std::string>& skip = {});
base::Result<LogicalModelCall> ledger_late_settlement(const RuntimeStore& store, std::string_view request_id,
                                                      const records::ModelUsage& usage,
                                                      const std::optional<std::string>& upstream_request_id);
base::Result<LogicalModelCall> ledger_converge_expired_call(const RuntimeStore& store, std::string_view request_id,
                                                            std::string_view error_code);
// After the connector worker is gone: every attempt still "DISPATCHING" can no longer be finished
// by it, so it becomes "USAGE_UNKNOWN" (error code "connector_stopped") and its call
// "USAGE_UNKNOWN"/"ACTIVE", where the usage-unknown reconcile settles it. Call it only while no
// worker runs. Returns the number of attempts moved.
base::Result<std::uint64_t> ledger_release_orphaned_model_calls(const RuntimeStore& store);
base::Result<std::vector<DispatchingModelCall>> ledger_dispatching_calls(base::SqliteConnection& conn,
                                                                         std::string_view execution_id);
// Inside the caller's transaction: one "MODEL_CALL_CANCELLED_BILLED" receipt per in-flight call.
base::Result<std::uint64_t> ledger_cancel_billed_model_calls(base::SqliteConnection& conn,
                                                             std::string_view execution_id, std::int64_t now_ms,
                                                             const CloudCancelOutcomes& outcomes);

}  // namespace linvo::app::agent
