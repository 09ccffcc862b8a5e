#pragma once
// The billing reconcile: model calls whose usage stayed unknown are asked about at the cloud
// ("GET /v1/requests/<request id>") every 60 s, and closed in the ledger when the answer settles
// them or says the result is gone. Calls that keep failing back off (1, 3, 7, 15, 15... skipped
// passes) and are given up after 12 failures, for the life of one task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/records/model_usage.hpp"
#include "desktop/src/agent/runtime_service/periodic.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"

namespace linvo::app::agent::runtime_service {

inline constexpr std::chrono::milliseconds kBillingReconcileInterval{60000};

enum class BillingClass { settled, result_expired, still_open, unauthorized, not_found, unavailable };

struct BillingAnswer {
  BillingClass kind = BillingClass::unavailable;
  records::ModelUsage usage;  // settled only
};

// `body` is none when the reply had no JSON body.
BillingAnswer billing_reconcile_classify(int status, const std::optional<nlohmann::json>& body);

struct BillingTrackerEntry {
  std::uint64_t first_seen_ms = 0;
  std::uint32_t failures = 0;
  std::uint32_t skip_passes = 0;
};
using BillingTracker = std::map<std::string, BillingTrackerEntry>;

// True when the call is queried in this pass (creating its entry on first sight).
bool billing_tracker_due(BillingTracker& tracker, const std::string& request_id, std::uint64_t now_ms);
void billing_tracker_fail(BillingTracker& tracker, const std::string& request_id);
void billing_tracker_forget(BillingTracker& tracker, const std::string& request_id);

struct BillingPassCounts {
  std::uint64_t scanned = 0, settled = 0, result_expired = 0, still_open = 0, not_found = 0, unavailable = 0;
};

// One cloud query: the status and the body text, or a transport failure.
struct BillingReply {
  int status = 0;
  std::string body;
};
using BillingQuery = std::function<base::Result<BillingReply>(const std::string& request_id, const std::string& token)>;

// One pass over the oldest 32 USAGE_UNKNOWN calls. A 401 or 403 counts as that request's
// failure (with its backoff), like any other refusal: one request the cloud will not show this
// account never keeps the calls after it from being settled.
BillingPassCounts billing_reconcile_pass(const RuntimeStore& store, BillingTracker& tracker, const BillingQuery& query,
                                         const std::string& access_token, std::uint64_t now_ms);

// "BILLING_RECONCILE_PASS:scanned=..." when something was settled or expired, else none.
std::optional<std::string> billing_pass_line(const BillingPassCounts& c);

// Resolves the cloud address and client and starts the task for `generation` on `async`'s timer
// (a pass every 60 s until the generation moves on or the task is cancelled);
// "BILLING_RECONCILE_DISABLED:..." on standard error and none when it cannot.
PeriodicHandle billing_reconcile_spawn(shell::AsyncRuntime& async, const shell::RuntimeService& service,
                                       std::uint64_t generation, RuntimeStore store);

}  // namespace linvo::app::agent::runtime_service
