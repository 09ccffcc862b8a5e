#pragma once
// The overlay's agent factory: how the agent of every run is built. At start-up
// `install_linvo_agent_factory` installs the child-tool fence and makes the run service hand out
// `make_linvo_agent` for every assistant id. Each build applies the frozen policy, checks the
// desktop program's run identity, makes a per-run configuration copy whose model profiles carry
// the identity headers, builds the four overlay middlewares and builds the lead agent through a
// copy of the lead-agent slots in which the chain builder and the tool-list function are this
// run's; the process-wide slots stay as they are, so builds of concurrent runs go side by side.
//
// The entry points the overlay replaces for good are function slots of kestrum::agents
// (`lead_agent_slots`, `subagent_slots`, `agent_factory_resolver`).
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/graph_agent.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/agents/subagents.hpp"
#include "sidecar/kestrum/graph/human_in_the_loop.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace linvo_kestrum {

using Json = nlohmann::json;

inline constexpr const char* EXECUTION_ID_HEADER = "X-Linvo-Execution-Id";
inline constexpr const char* RUN_ATTEMPT_ID_HEADER = "X-Linvo-Run-Attempt-Id";

// Guards the fence's installation, the lead-agent slots while a build copies them, and the parent
// tool surface. Re-entrant: the lead tool recorder writes the surface inside a build.
std::recursive_mutex& factory_patch_lock();

// Installs the fence and the resolver; returns the resolver that was in place (the caller keeps
// it and never puts it back).
kestrum::agents::AgentFactoryResolver install_linvo_agent_factory();
kestrum::runtime::AgentFactory resolve_linvo_agent_factory(const std::optional<std::string>& assistant_id);

// One run's agent. Value errors are "ValueError:<key> must ..."; policy refusals "RuntimeError:...".
linvo::base::Result<std::shared_ptr<kestrum::runtime::AgentGraph>> make_linvo_agent(const Json& run_config);

std::shared_ptr<kestrum::graph::HumanInTheLoopMiddleware> build_hitl_middleware();

// The tool names bound to the lead model at the latest build, or absent before the first.
std::optional<std::set<std::string>> parent_tool_surface();
void record_parent_tool_surface(const std::set<std::string>& names);

// A copy of `app_config` whose every profile's default headers carry the two identity headers.
std::shared_ptr<const kestrum::config::AppConfig> with_identity_headers(const kestrum::config::AppConfig& app_config,
                                                                        const std::string& execution_id,
                                                                        const std::string& run_attempt_id);
// Merges the identity headers into the default headers of every model a middleware calls itself
// (the inner model when one is wrapped), each model once.
const kestrum::agents::MiddlewareList& bind_internal_model_identity(const kestrum::agents::MiddlewareList& chain,
                                                                    const std::string& execution_id,
                                                                    const std::string& run_attempt_id);

// The extensions document lives with the embedded documents (embedded_documents.hpp).

// ---- the child-tool fence (subagents are off here, so it stays dormant) ----
void install_child_tool_fence();
bool TEST_child_tool_fence_installed();
std::vector<std::string> child_middleware_tool_violations(const kestrum::agents::MiddlewareList& middlewares,
                                                          const std::optional<std::set<std::string>>& parent_surface);
// The innermost model-call wrapper of a child chain: refuses a request whose tools leak.
class LinvoChildRuntimeToolFence final : public kestrum::graph::AgentMiddleware {
 public:
  std::string name() const override { return "_LinvoChildRuntimeToolFence"; }
  unsigned hooks() const override { return kestrum::graph::kWrapModelCall; }
  kestrum::graph::Task<kestrum::graph::ModelResponse> wrap_model_call(kestrum::graph::ModelRequest request,
                                                                      kestrum::graph::ModelHandler next) override;
};

}  // namespace linvo_kestrum
