#pragma once
// Deferred MCP tools: with tool search on, an agent build keeps the MCP tools executable but
// withholds their schemas from the model. The prompt lists only their names in an
// `<available-deferred-tools>` block, and the `tool_search` tool hands the model the full schemas
// of the tools it asks for, recording them as promoted in the thread's `promoted` channel under
// the catalog's hash. The deferred filter and the routing middleware (agents/middlewares/
// mcp_routing) read the names and the hash; a promotion under another hash reveals nothing.
//
// Catalogs and setups are immutable once built and may be shared between threads.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/middlewares/mcp_routing.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::tools {

using ToolList = std::vector<std::shared_ptr<graph::Tool>>;

// The most tools a keyword or "+" search returns ("select:" has no limit).
inline constexpr std::size_t MAX_RESULTS = 5;

// The function-calling schema of a tool as the model is given it: {name, description, parameters}.
graph::Json function_schema(const graph::Tool& tool);

class DeferredToolCatalog {
 public:
  explicit DeferredToolCatalog(ToolList tools) : tools_(std::move(tools)) {}

  const ToolList& tools() const { return tools_; }
  // The tools' names; computed once.
  const std::set<std::string>& names() const;
  // The first 16 hex digits of the SHA-256 of the name-sorted list of {name, schema} (keys sorted,
  // non-ASCII kept): it changes whenever a tool's name, description or parameters change.
  const std::string& hash() const;

  // "select:a,b" the named tools in catalog order; "+word rest" the tools whose name holds
  // `word` (any case), ordered by how often `rest` matches their name and description; anything
  // else a case-insensitive pattern (a literal text when it is not a valid pattern), name matches
  // first. Catalog order among equals.
  ToolList search(const std::string& query) const;

 private:
  void compute() const;
  ToolList tools_;
  mutable std::once_flag once_;
  mutable std::set<std::string> names_;
  mutable std::string hash_;
};

// Either all three are set (something is deferred) or all are empty.
struct DeferredToolSetup {
  std::shared_ptr<graph::Tool> tool_search_tool;
  std::set<std::string> deferred_names;
  std::optional<std::string> catalog_hash;
};

// The `tool_search` tool over `catalog`: its answer is a state update of `promoted` and the tool
// message (the matched schemas as an indented JSON array, or "No tools found matching: <query>").
std::shared_ptr<graph::Tool> build_tool_search_tool(std::shared_ptr<const DeferredToolCatalog> catalog);

// Off, or no MCP-tagged candidate: the empty setup. Else the catalog over the MCP-tagged
// candidates, in candidate order.
DeferredToolSetup build_deferred_tool_setup(const ToolList& candidates, bool enabled);

struct DeferredAssembly {
  ToolList tools;  // every candidate (deferred ones stay executable), then `tool_search`
  DeferredToolSetup setup;
};
// Fails closed when tool search is on and MCP candidates exist but nothing could be deferred,
// rather than bind their schemas.
linvo::base::Result<DeferredAssembly> assemble_deferred_tools(const ToolList& candidates, bool enabled);

// The auto-promotion middleware over the deferred tools whose routing prefers them and has
// keywords; null when nothing is deferred or no such tool exists.
std::shared_ptr<agents::middlewares::McpRoutingMiddleware> build_mcp_routing_middleware(const ToolList& tools,
                                                                                       const DeferredToolSetup& setup,
                                                                                       long long top_k);

// "" without names; else "<available-deferred-tools>", the names sorted and escaped, one a
// line, "</available-deferred-tools>".
std::string get_deferred_tools_prompt_section(const std::set<std::string>& deferred_names = {});

}  // namespace kestrum::tools
