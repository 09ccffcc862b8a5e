#pragma once
// The MCP servers of extensions_config.json as agent tools: connection parameters per enabled
// server, discovery, the tool name rule ("<server>_<tool>" of ASCII letters, digits, "_" and "-"),
// the MCP tag and routing metadata, the process-wide cache that reloads when the document changes,
// and the conversion of a call result into the tool's output.
//
// Every HTTP or SSE tool call opens its own MCP session (initialize, call, close), presenting the
// run's caller scope at its handshake, so a cached tool can be called from any run. Tools of
// stdio servers call through the session pool (session_pool.hpp), which keeps one server process
// per user and thread. Discovery carries no scope: the list
// is the same for every run and is cached for all of them, and a run's token is honoured only
// once the desktop program has bound the run, which happens after the agent is built. A
// discovery that failed leaves the cache empty and uninitialised, so the next agent build tries
// again.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/mcp/mcp_session.hpp"

namespace kestrum::mcp {

using Json = nlohmann::json;

inline constexpr const char* MCP_TOOL_METADATA_KEY = "kestrum_mcp";
inline constexpr const char* MCP_TOOL_ROUTING_METADATA_KEY = "kestrum_mcp_routing";
// A tools/call of an HTTP server without `tool_call_timeout` may take this long: above what the
// desktop program's own commands take, so that only a peer that hangs is cut.
inline constexpr std::chrono::seconds DEFAULT_TOOL_CALL_TIMEOUT{900};

std::shared_ptr<graph::Tool> tag_mcp_tool(std::shared_ptr<graph::Tool> tool);
bool is_mcp_tool(const graph::Tool& tool);
std::shared_ptr<graph::Tool> tag_mcp_routing(std::shared_ptr<graph::Tool> tool, const Json& routing);
// The routing map when the tool is MCP-tagged, holds a map and its mode is not "off".
std::optional<Json> get_mcp_routing(const graph::Tool& tool);

linvo::base::Result<ServerParams> build_server_params(const std::string& name, const config::McpServerConfig& server);
// The enabled servers' parameters in document order; a server that cannot be configured is left out.
std::vector<std::pair<std::string, ServerParams>> build_servers_config(const config::ExtensionsConfig& extensions);

// One tool call on its way to a server; an interceptor may change it (notably its headers).
struct McpCallRequest {
  std::string server_name;
  std::string tool_name;  // server-side
  Json arguments = Json::object();
  // HTTP and SSE: sent as request headers over the connection's; stdio: sent as the call's
  // metadata {"headers": ...}. None: the connection's own.
  std::optional<std::map<std::string, std::string>> headers;
  graph::RunScope* runtime = nullptr;
};
// Sends a call and returns the raw MCP call result.
using McpCallHandler = std::function<boost::asio::awaitable<linvo::base::Result<Json>>(McpCallRequest)>;
// Wraps the handler inside it: may change the request, then passes it on (or not).
using McpInterceptor = std::function<boost::asio::awaitable<linvo::base::Result<Json>>(McpCallRequest, McpCallHandler)>;
// The handler that runs `interceptors` around `innermost`, the first of the list outermost.
McpCallHandler chain_interceptors(const std::vector<McpInterceptor>& interceptors, McpCallHandler innermost);
// What an "mcpInterceptors" path names: a builder that returns an interceptor or nothing.
using McpInterceptorBuilder = std::function<std::optional<McpInterceptor>()>;
inline constexpr const char* INTERCEPTOR_BUILDER_TYPE = "McpInterceptorBuilder";

// One MCP call result as the tool's output: content blocks, and the artifact
// {"structured_content": ...} when the result has structured content. A result with `isError`
// true fails with the texts of its text blocks (or the printable block list).
struct McpToolResult {
  Json content = Json::array();
  Json artifact;  // null: none
};
linvo::base::Result<McpToolResult> convert_call_result(const Json& result);
// The tool-result message of a converted result, with its artifact.
graph::ToolOutput mcp_tool_output(const McpToolResult& result, const std::string& call_id, const std::string& tool_name);

struct McpLoadReport {
  std::vector<std::shared_ptr<graph::Tool>> tools;
  bool failed = false;  // a discovery or the load failed
};
// Loads the extensions document and discovers the tools of all enabled servers.
linvo::base::Result<McpLoadReport> get_mcp_tools();

std::vector<std::shared_ptr<graph::Tool>> initialize_mcp_tools();
std::vector<std::shared_ptr<graph::Tool>> get_cached_mcp_tools();
void reset_mcp_tools_cache();

}  // namespace kestrum::mcp
