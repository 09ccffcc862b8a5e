#pragma once
// The routes the sidecar serves of the harness's routers: thread creation (module "threads"),
// and the run routes of module "thread_runs" (start and stream, status, rejoin, stored events,
// cancel), plus the sidecar's own checkpoint-history route for the desktop's reconciler.
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/http/server.hpp"
#include "gateway/services/runtime_access.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"

namespace kestrum::routers {

using Json = nlohmann::json;

// Mounts POST /api/threads and the thread_runs routes, and installs the thread-ownership check
// of the route guards over the runtime's thread store.
void mount_threads(http::App& app, const services::RuntimeAccess& rt);
void mount_thread_runs(http::App& app, const services::RuntimeAccess& rt);

// GET /linvo/driver/threads/{thread_id}/checkpoint-history.
http::Handler checkpoint_history_handler(services::RuntimeAccess rt);

// One row of the history: {"checkpoint_id", "interrupts", "tasks", "values"}. `record` is either
// a state snapshot ({"config", "values", "tasks": [{"id", "name", "interrupts"}]}) or a listed
// checkpoint ({"config", "checkpoint", "pending_writes": [[task, channel, value], ...]}).
Json serialize_driver_checkpoint(const Json& record);
// A listed checkpoint in the form serialize_driver_checkpoint reads.
Json listed_checkpoint_record(const graph::CheckpointTuple& tuple);

// Retry-After of a lease conflict: none without a readable expiry, else the whole seconds from
// `now_ms` (Unix milliseconds) to the expiry plus the grace, truncated, at least 1.
std::optional<long long> retry_after_seconds(const std::optional<std::string>& lease_expires_at, double grace_seconds,
                                             std::int64_t now_ms);

}  // namespace kestrum::routers
