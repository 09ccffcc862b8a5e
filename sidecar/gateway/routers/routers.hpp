#pragma once
// The gateway's router modules. Each mounts every route of its group: the sidecar loads seven of
// them whole and then prunes the table down to its allowlist; the stock application mounts them
// all. Plus the sidecar's own checkpoint-history route for the desktop's reconciler.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"

namespace kestrum::gateway::routers {

using Json = nlohmann::json;

// "models": GET /api/models and /api/models/{model_name}, from the live configuration.
void mount_models(http::App& app, const services::RuntimeAccess& rt);
// "features": GET /api/features.
void mount_features(http::App& app, const services::RuntimeAccess& rt);
// "artifacts": GET /api/threads/{thread_id}/artifacts/{path}.
void mount_artifacts(http::App& app, const services::RuntimeAccess& rt);
// "threads": creation, read, search, patch, delete, state, history, branches, goal, compaction.
void mount_threads(http::App& app, const services::RuntimeAccess& rt);
// "feedback": ratings of a run under /api/threads/{thread_id}/runs/{run_id}/feedback.
void mount_feedback(http::App& app, const services::RuntimeAccess& rt);
// "thread_runs": the runs API of one thread, its message pages and regenerate preparation.
void mount_thread_runs(http::App& app, const services::RuntimeAccess& rt);
// "runs": stateless runs and reads by run id under /api/runs.
void mount_runs(http::App& app, const services::RuntimeAccess& rt);

// The seven modules the sidecar loads, in its order: models, features, artifacts, threads,
// feedback, thread_runs, runs.
void mount_sidecar_modules(http::App& app, const services::RuntimeAccess& rt);
// The thread-ownership check of the route guards over the runtime's thread store; every module
// whose routes check ownership installs it when it is mounted.
void install_thread_access_check(const services::RuntimeAccess& rt);

// GET /linvo/driver/threads/{thread_id}/checkpoint-history.
http::Handler checkpoint_history_handler(services::RuntimeAccess rt);

// One row of the history: {"checkpoint_id", "interrupts", "tasks", "values"}. `record` is either
// a state snapshot ({"config", "values", "tasks": [{"id", "name", "interrupts"}]}) or a listed
// checkpoint ({"config", "checkpoint", "pending_writes": [[task, channel, value], ...]}).
Json serialize_driver_checkpoint(const Json& record);
// A listed checkpoint in the form serialize_driver_checkpoint reads.
Json listed_checkpoint_record(const graph::CheckpointTuple& tuple);
// The route's reply: the array of the listed checkpoints' rows, as text.
std::string checkpoint_history_text(const std::vector<graph::CheckpointTuple>& listed);
// The same reply from the same checkpoints as their saver stores them: a row's "values" is the
// stored text of its channel values wherever that is the text the conversion would write, and is
// converted from their parse elsewhere. A text that does not parse throws, as a listing fails.
// What the check of a checkpoint's text found is remembered for the process, for that text alone
// (its id, length and hash), so that a page read again does not check its texts again.
std::string checkpoint_history_text(const std::vector<graph::StoredCheckpoint>& stored);

// Test seams: the same reply with every text checked, as it was built before the checks were
// remembered; what the memo of the checks holds, and the checks and the answers it gave so far;
// and emptying it, its counts with it.
std::string TEST_checkpoint_history_text_checking_every_text(const std::vector<graph::StoredCheckpoint>& stored);
struct HistoryCheckMemoCounts {
  std::size_t entries = 0, bytes = 0, bound_bytes = 0;
  std::uint64_t checks = 0, hits = 0;
};
HistoryCheckMemoCounts TEST_history_check_memo();
void TEST_forget_history_checks();

// Retry-After of a lease conflict: none without a readable expiry, else the whole seconds from
// `now_ms` (Unix milliseconds) to the expiry plus the grace, truncated, at least 1.
std::optional<long long> retry_after_seconds(const std::optional<std::string>& lease_expires_at, double grace_seconds,
                                             std::int64_t now_ms);

}  // namespace kestrum::gateway::routers
