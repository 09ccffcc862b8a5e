#pragma once
// The tracing hooks of the agent side: the metadata a Langfuse collector groups traces by, the
// callbacks of the enabled tracing providers, and the middleware through which those callbacks
// see every model call of a run.
//
// The callbacks are a small client of our own that posts one record per model call to the
// provider's collector. It speaks plain HTTP to a collector on this machine only (a local
// forwarder); a provider whose endpoint is anything else fails at set-up, so prompts and answers
// never leave the machine through tracing unless the user runs such a forwarder. Nothing of this
// is active unless the tracing variables are set in the sidecar's environment.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/config/tracing_config.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::gateway::http {

using Json = nlohmann::json;

struct TraceMetadataArgs {
  std::string thread_id;
  std::optional<std::string> user_id;
  std::optional<std::string> assistant_id;
  std::optional<std::string> model_name;
  std::optional<std::string> environment;
  std::optional<std::string> trace_id;  // none or unusable: the current request's id, if any
};

// {} unless "langfuse" is among `enabled`; otherwise langfuse_session_id, langfuse_user_id
// ("default" without a user), langfuse_trace_name ("lead-agent" without an assistant),
// kestrum_trace_id (when there is one) and langfuse_tags (["env:...", "model:..."], each when
// given; left out when empty).
Json build_langfuse_trace_metadata(const TraceMetadataArgs& args, const std::vector<std::string>& enabled);
// Adds the built keys to `run_config`'s "metadata" where they are not set yet; values already
// there win. Nothing changes when nothing is built.
void inject_langfuse_metadata(Json& run_config, const TraceMetadataArgs& args, const std::vector<std::string>& enabled);

// One model call as a tracing record.
struct TracedCall {
  std::string name;  // the model's name
  Json inputs;       // {"messages": [...]}
  Json outputs;      // {"messages": [...]}, or null after a failure
  std::optional<std::string> error;
  Json metadata = Json::object();  // the run's metadata (the Langfuse keys among it)
  std::string start_time, end_time;  // ISO 8601 in UTC
};

class TracingCallback {
 public:
  const std::string& provider() const { return provider_; }
  // One POST to the collector; a status other than 2xx is "TRACING_SEND_FAILED:<provider>:<status>".
  boost::asio::awaitable<linvo::base::Result<void>> record(const TracedCall& call) const;

 private:
  friend linvo::base::Result<std::vector<std::shared_ptr<const TracingCallback>>> build_tracing_callbacks(
      const config::TracingConfig&, const std::vector<std::string>&);
  std::string provider_;
  std::string url_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string project_;
};
using TracingCallbacks = std::vector<std::shared_ptr<const TracingCallback>>;

// The callbacks of the enabled providers, in their order ("langsmith", "langfuse"); none enabled
// gives none. An enabled provider that cannot be set up fails with
// "RuntimeError: LangSmith tracing initialization failed: <why>" (or "Langfuse ...").
linvo::base::Result<TracingCallbacks> build_tracing_callbacks(const config::TracingConfig& tracing,
                                                              const std::vector<std::string>& enabled);
// The same for the process's tracing settings; validates them first.
linvo::base::Result<TracingCallbacks> build_tracing_callbacks();

// Hands every model call of the agent to the callbacks, after the call and whatever its outcome;
// a callback that fails is logged and never changes the call's result.
// A model that calls outside an agent's middleware chain (the goal evaluator) reports to the
// callbacks itself: every call is recorded after it ends, whatever its outcome, under `metadata`.
// Without callbacks the model is handed back unchanged, so nothing differs while tracing is off.
std::shared_ptr<graph::ChatModel> attach_tracing(std::shared_ptr<graph::ChatModel> model, TracingCallbacks callbacks,
                                                 Json metadata);

class TracingMiddleware final : public graph::AgentMiddleware {
 public:
  TracingMiddleware(TracingCallbacks callbacks, Json metadata)
      : callbacks_(std::move(callbacks)), metadata_(std::move(metadata)) {}
  std::string name() const override { return "TracingMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;

 private:
  TracingCallbacks callbacks_;
  Json metadata_;
};

}  // namespace kestrum::gateway::http
