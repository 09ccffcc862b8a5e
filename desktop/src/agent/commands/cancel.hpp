#pragma once
// Stopping the turn a conversation's agent works on: the cloud is asked for a billing receipt of
// every model call still in flight (one shared 3 s budget), the sidecar run is interrupted (5 s),
// and the run ledger cancels the execution, its turn, its newest attempt and its open permission
// batches, recording each billed call with its receipt. Only the local cancel must succeed.
//
// Blocks (cloud, sidecar, database): run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/billing.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
struct RuntimeService;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

inline constexpr std::chrono::seconds kCancelReceiptBudget{3};
inline constexpr std::chrono::seconds kSidecarCancelTimeout{5};

struct CancelReply {
  bool cancelled = false;
  std::uint64_t billed_calls_in_flight = 0;
};
// {"cancelled":..,"billedCallsInFlight":..}
std::string cancel_reply_json(const CancelReply& r);

struct CloudReply {
  int status = 0;
  std::string body;
};
// What the cancel uses of the world; the defaults are the real ones.
struct CancelWorld {
  std::function<std::chrono::steady_clock::time_point()> now;
  // POST to `url` with the bearer token, waiting at most `timeout`; a transport failure (its
  // text) or the reply. A wait that ran out is reported as `timed_out`.
  std::function<base::Result<CloudReply>(const std::string& url, const std::string& token,
                                         std::chrono::milliseconds timeout, bool& timed_out)>
      cloud_post;
  // Warnings of the sidecar interrupt ("[kestrum] ..."); none: not recorded, bodies not read.
  std::function<void(const std::string&)> warn;
};
CancelWorld cancel_world_default();

// One receipt from the cloud's answer, or the failure text stored for its request id.
CloudCancelOutcome cloud_cancel_outcome_from_reply(const CloudReply& reply);

base::Result<CancelReply> pet_cancel(shell::App& app, shell::PetAgentState& state, const shell::RuntimeService& runtime,
                                     std::string_view conversation_id, const CancelWorld& world = cancel_world_default());

}  // namespace linvo::app::agent::commands
