#pragma once
// The compiled agent graph as the run worker drives it: hooks and tools of the run see the
// worker's run runtime through `RunScope::host`, and what they write into the run context (such as
// "stop_reason") reaches the worker when the pass ends.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::agents {

using graph::Json;

class GraphAgent final : public runtime::AgentGraph {
 public:
  GraphAgent(std::shared_ptr<graph::CompiledAgent> graph, Json metadata)
      : graph_(std::move(graph)), metadata_(std::move(metadata)) {}
  Json metadata() const override { return metadata_; }
  void attach(std::shared_ptr<graph::Checkpointer> checkpointer, const Json& interrupt_before,
              const Json& interrupt_after) override;
  boost::asio::awaitable<linvo::base::Result<void>> astream(Json input, Json config, std::vector<std::string> modes,
                                                            bool subgraphs, std::shared_ptr<runtime::RunRuntime> runtime,
                                                            Sink sink) override;
  const std::shared_ptr<graph::CompiledAgent>& graph() const { return graph_; }

 private:
  std::shared_ptr<graph::CompiledAgent> graph_;
  Json metadata_;
};

// The run service's agent-factory resolver: given the assistant id (may be absent), the factory of
// a run. Looked up afresh for every run, so a replacement holds for every later run. The default
// hands out `lead_agent_factory` for every id.
using AgentFactoryResolver = std::function<runtime::AgentFactory(const std::optional<std::string>& assistant_id)>;
AgentFactoryResolver& agent_factory_resolver();
// make_lead_agent behind the worker's seam.
runtime::AgentFactory lead_agent_factory();

}  // namespace kestrum::agents
