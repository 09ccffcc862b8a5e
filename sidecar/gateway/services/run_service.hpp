#pragma once
// The run service: turns a validated run-creation request into a run record whose agent task
// is running (`start_run`), and the pure steps it is made of. Refusals are errors whose code
// names the status they are answered with ("HTTP_400", "HTTP_404", "HTTP_409", "HTTP_500",
// "HTTP_501", "HTTP_503") and whose detail is the answer's detail (`refusal_response`); the invalid-value
// and wrong-type failures ("VALUE_ERROR", "TYPE_ERROR") are answered as a generic 500.
//
// Everything a request could get wrong is checked before the run record is created, so a
// refused request never leaves a pending record that keeps the thread busy.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/http/tracing.hpp"
#include "sidecar/gateway/services/run_models.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"
#include "sidecar/kestrum/runtime/goal_continuation.hpp"

namespace kestrum::gateway::services {

inline constexpr const char* kDefaultAssistantId = "lead_agent";
inline constexpr int kDefaultRecursionLimit = 100;

// Who asks for the run, as the authentication layer saw it.
struct RunCaller {
  std::optional<std::string> user_id;  // none: no authenticated user
  std::string system_role;
  std::string auth_source;                   // "internal" for the internal token
  std::optional<std::string> owner_user_id;  // the trusted internal owner override
  std::optional<std::string> oauth_provider, oauth_id;
  bool internal() const { return auth_source == "internal"; }
};

linvo::base::Error http_error(int status, std::string_view detail);
// The answer for a refusal of this layer (or a generic 500 for anything else).
http::Response refusal_response(const linvo::base::Error& error);

std::vector<std::string> normalize_stream_modes(const Json& stream_mode);
// Graph input from a caller is a mapping of "messages" and "todos" only; other members are
// refused with 400, as are messages that cannot be converted.
linvo::base::Result<Json> normalize_input(const Json& raw, bool trusted_internal = false);
void strip_internal_context_keys(Json& config);
void merge_run_context_overrides(Json& config, const Json& context, bool internal = false);
linvo::base::Result<void> inject_authenticated_user_context(Json& config, const RunCaller& caller,
                                                            const Json& request_context);
// `recursion_ceiling`: the configuration's max_recursion_limit (1000 without one).
linvo::base::Result<Json> build_run_config(const std::string& thread_id, const Json& request_config,
                                           const Json& metadata, const std::optional<std::string>& assistant_id,
                                           std::int64_t recursion_ceiling);
linvo::base::Result<void> apply_checkpoint_to_run_config(Json& config, const RunCreateRequest& body,
                                                         const std::string& thread_id, graph::Checkpointer* checkpointer);
// apply_checkpoint_to_run_config as it was when it read the named checkpoint whole; for tests
// that compare the two on the same checkpoints.
linvo::base::Result<void> TEST_former_apply_checkpoint_to_run_config(Json& config, const RunCreateRequest& body,
                                                                     const std::string& thread_id,
                                                                     graph::Checkpointer* checkpointer);

// The goal evaluator of a run: the model profile `model_name` (else the first one) with thinking
// off. With a tracing provider enabled its calls are recorded under the goal evaluator's own trace
// metadata (`trace`, with the assistant "goal_evaluator"), since it is called outside the agent.
runtime::EvaluatorModelFactory goal_evaluator_model_factory(std::optional<std::string> model_name,
                                                            http::TraceMetadataArgs trace);

// Runs on the runtime's loop.
boost::asio::awaitable<linvo::base::Result<runtime::RunRecordPtr>> start_run(RunCreateRequest body,
                                                                             std::string thread_id,
                                                                             RunCaller caller, RuntimeAccess rt);

}  // namespace kestrum::gateway::services
