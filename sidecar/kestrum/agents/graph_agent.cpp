#include "sidecar/kestrum/agents/graph_agent.hpp"

#include <boost/asio.hpp>

#include "sidecar/kestrum/agents/lead_agent.hpp"

namespace kestrum::agents {

namespace graph_agent_parts {
// Hands the run's context back to its runtime when the run's stream ends, however it ends. Not a
// local class: the coroutine's frame holds it, and g++ warns of a frame member without linkage
// (-Wsubobject-linkage).
struct CopyBack {
  graph::RunScope& scope;
  runtime::RunRuntime* runtime;
  ~CopyBack() {
    if (runtime) runtime->context = scope.context;
  }
};
}  // namespace graph_agent_parts

void GraphAgent::attach(std::shared_ptr<graph::Checkpointer> checkpointer, const Json&, const Json&) {
  graph_->set_checkpointer(std::move(checkpointer));
}

boost::asio::awaitable<linvo::base::Result<void>> GraphAgent::astream(Json input, Json config,
                                                                        std::vector<std::string> modes, bool,
                                                                        std::shared_ptr<runtime::RunRuntime> runtime,
                                                                        Sink sink) {
  graph::RunScope scope;
  if (runtime) {
    scope.context = runtime->context;
    scope.host = runtime;
  }
  graph_agent_parts::CopyBack copy_back{scope, runtime.get()};
  if (!runtime)
    co_return co_await graph_->astream(std::move(input), std::move(config), std::move(modes), scope, std::move(sink));
  // The sink learns the generation of each state the graph lends it (the run's values stream
  // shares the text of a state it wrote before without comparing it).
  graph::CompiledAgent::Sink marked = [&scope, host = runtime.get(), sink = std::move(sink)](
                                          std::string mode, const Json& chunk) -> boost::asio::awaitable<bool> {
    host->values_generation = scope.values_generation;
    host->values_previous_generation = scope.values_previous_generation;
    host->values_changed = scope.values_changed;
    const bool go_on = co_await sink(std::move(mode), chunk);
    host->values_generation = 0;
    host->values_previous_generation = 0;
    host->values_changed = nullptr;
    co_return go_on;
  };
  co_return co_await graph_->astream(std::move(input), std::move(config), std::move(modes), scope, std::move(marked));
}

runtime::AgentFactory lead_agent_factory() {
  return [](const Json& config) -> linvo::base::Result<std::shared_ptr<runtime::AgentGraph>> {
    Json cfg = config;
    auto built = make_lead_agent(cfg);
    if (!built.ok()) return linvo::base::Error(built.error());
    return std::shared_ptr<runtime::AgentGraph>(
        std::make_shared<GraphAgent>(built->graph, Json{{"model_name", built->model_name}}));
  };
}

AgentFactoryResolver& agent_factory_resolver() {
  static AgentFactoryResolver resolver = [](const std::optional<std::string>&) { return lead_agent_factory(); };
  return resolver;
}

}  // namespace kestrum::agents
