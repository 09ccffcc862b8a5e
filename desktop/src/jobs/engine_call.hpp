#pragma once
// The engine call of one batch of a translation or review job, for the three engine kinds: the
// provider API with the user's key, a local agent over ACP through the pool, and the cloud
// service. A job prepares its engine once (key, HTTP client, pooled agent, cloud base URL) and
// then calls it once per batch; nothing here retries beyond what each engine does itself.
//
// Calls block their thread (HTTP requests, agent processes): run jobs on the blocking pool.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/llm/cloud_engine.hpp"
#include "desktop/src/llm/engine.hpp"
#include "desktop/src/llm/provider_api.hpp"
#include "desktop/src/runlog/model_call_log.hpp"
#include "desktop/src/shell/async_semaphore.hpp"

namespace linvo::app::auth {
class SessionState;
}  // namespace linvo::app::auth
namespace linvo::app::acp {
struct AcpPool;
}  // namespace linvo::app::acp

namespace linvo::app::jobs {

enum class EngineKind { api, acp, cloud };
EngineKind engine_kind(const llm::Engine& engine);

// What one batch sends; each engine takes the texts it needs.
struct EngineRequest {
  std::string system;       // api and cloud
  std::string user;         // api and cloud
  std::string first_turn;   // acp: a fresh session
  std::string follow_up;    // acp: a kept session
  llm::CloudJobContext cloud;    // cloud only
  // The job's cancel flag: once set, the call in flight ends at once (the request is dropped,
  // the local agent ended) instead of waiting for a peer that may never answer.
  const platform::AbortSignal* abort = nullptr;
};

struct EngineOutcome {
  base::Result<llm::ProviderReply> reply = llm::ProviderReply{};
  // A failed cloud call as the job reads it (terminal code, message, failure text).
  std::optional<llm::CloudJobFailure> cloud_failure;
};

// One job's prepared engine.
class BatchEngine {
 public:
  virtual ~BatchEngine() = default;
  virtual EngineKind kind() const = 0;
  // A cloud engine whose base URL could not be resolved: the job ends at its first batch.
  virtual bool lacks_server_url() const { return false; }
  // How the run log names this engine.
  virtual runlog::ModelCallEngine log_engine() const = 0;
  virtual EngineOutcome call(const EngineRequest& request) = 0;
};

// What engine preparation may take from the application.
struct EngineResources {
  // The user's key for a provider, or the text for the user (api); byok_resolve_key, which is
  // also the release channel's gate.
  std::function<base::Result<std::string>(std::string_view provider)> resolve_key;
  std::shared_ptr<acp::AcpPool> pool;              // acp
  shell::OwnedPermit acp_permit;                     // acp: held by the engine until it is dropped
  std::shared_ptr<auth::SessionState> session;      // cloud
  const platform::AbortSignal* cancel = nullptr;    // acp: the job's cancel, which cuts a start short
};

// Prepares the engine of a job. Failures (the job rejects with them): the key resolution's text
// (api), the pool checkout's text (acp; the permit is released with it; "request aborted" when
// the job was cancelled first), the HTTP library's set-up.
// A cloud base URL that cannot be resolved is not a failure (see lacks_server_url).
base::Result<std::unique_ptr<BatchEngine>> prepare_batch_engine(const llm::Engine& engine, EngineResources resources);

}  // namespace linvo::app::jobs
