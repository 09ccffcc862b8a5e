#pragma once
// Deferred MCP tools: while tool search is on, the schemas of MCP tools reach the model only
// after `tool_search` promoted them. The deferred filter keeps the unpromoted schemas out of
// every model request and refuses their calls; the routing step promotes tools ahead of time
// when the newest user text carries one of their configured keywords. Promotions count only
// under this build's catalog hash, so a changed tool is never exposed by an old promotion.
#include <set>
#include <string>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::agents::middlewares {

using graph::Json;

class McpRoutingMiddleware final : public graph::AgentMiddleware {
 public:
  // index: tool name -> {priority, keywords}; top_k clamped to 1..5.
  McpRoutingMiddleware(const Json& index, std::string catalog_hash, long long top_k = 3);
  std::string name() const override { return "McpRoutingMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeModel; }
  linvo::base::Result<Json> before_model(const Json& state, graph::RunScope& scope) override;
  // The normalised index, in its given order.
  const Json& index() const { return index_; }

 private:
  Json index_ = Json::array();  // [{name, priority, keywords}]
  std::string hash_;
  std::size_t top_k_;
};

class DeferredToolFilterMiddleware final : public graph::AgentMiddleware {
 public:
  DeferredToolFilterMiddleware(std::set<std::string> deferred_names, std::string catalog_hash)
      : deferred_(std::move(deferred_names)), hash_(std::move(catalog_hash)) {}
  std::string name() const override { return "DeferredToolFilterMiddleware"; }
  unsigned hooks() const override { return graph::kWrapModelCall | graph::kWrapToolCall; }
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;
  // The deferred names not promoted under this catalog in `state`.
  std::set<std::string> hidden(const Json* state) const;

 private:
  std::set<std::string> deferred_;
  std::string hash_;
};

}  // namespace kestrum::agents::middlewares
