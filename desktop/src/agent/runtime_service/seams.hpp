#pragma once
// The two parts the runtime starts and stops but does not build: the run driver of a sidecar and
// the loopback MCP endpoint. The runtime sees them only through these interfaces, so that their
// modules plug in at assembly (and tests give stand-ins).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace linvo::app::agent {
struct DriverContext;
}
namespace linvo::app::agent::driver {
struct StreamDelta;
struct ShellState;
}  // namespace linvo::app::agent::driver

namespace linvo::app::agent::runtime_service {

// What a driver for one sidecar start is built from.
struct DriverConfig {
  std::string base_url;  // "http://127.0.0.1:<port>"
  std::string internal_token;
  std::string boot_nonce;
  std::string driver_version;
  std::string kestrum_digest;
};

enum class RunReconcileOutcome { settled, not_found };

// The front end's sinks of a driver's stream deltas and shell states (the driver's own sink
// types); empty: none.
using StreamDeltaSinkPtr = std::shared_ptr<std::function<void(driver::StreamDelta)>>;
using ShellStateSinkPtr = std::shared_ptr<std::function<void(driver::ShellState)>>;

// The client of the running sidecar's runs API.
class RunDriver {
 public:
  virtual ~RunDriver() = default;
  // The front end's sinks; a later install replaces the earlier one.
  virtual void set_stream_delta_sink(StreamDeltaSinkPtr sink) = 0;
  virtual void set_shell_state_sink(ShellStateSinkPtr sink) = 0;
  // Brings the ledger up to the sidecar's state for one bound attempt; `not_found` when the
  // sidecar does not know the run (its status answered 404), else an error text.
  virtual base::Result<RunReconcileOutcome> reconcile_run(const DriverContext& context) = 0;
};

// Builds the driver after the sidecar is ready; errors begin "DRIVER_".
using DriverFactory = std::function<base::Result<std::shared_ptr<RunDriver>>(const DriverConfig&)>;

struct McpStartRequest {
  std::string bearer_token;  // every request must carry it
  std::string caller_scope;  // the one caller the endpoint serves
  std::filesystem::path agent_db_path;
  std::filesystem::path config_dir;  // the asset libraries lie under it
  std::filesystem::path sidecar_state_dir;
};

// The running endpoint. Dropping it stops the server without waiting.
class McpEndpoint {
 public:
  virtual ~McpEndpoint() = default;
  // "http://127.0.0.1:<port>/mcp"
  virtual std::string url() const = 0;
  virtual bool running() const = 0;
  // Stops serving and waits for the server to end ("MCP_JOIN_FAILED:..." when it cannot).
  virtual base::Result<void> stop() = 0;
};

using McpStarter = std::function<base::Result<std::unique_ptr<McpEndpoint>>(const McpStartRequest&)>;

// The scope the sidecar's agent calls the endpoint under.
inline constexpr const char* kMcpCallerScope = "kestrum-sidecar";

}  // namespace linvo::app::agent::runtime_service
