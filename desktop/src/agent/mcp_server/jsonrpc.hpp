#pragma once
// The endpoint's request handling apart from the socket: its routes, admission (bearer, session,
// caller scope) and the JSON-RPC methods of POST "/mcp", and DELETE "/mcp". Every JSON reply is compact
// with its keys in byte order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/domain_commands/catalog.hpp"
#include "desktop/src/agent/domain_commands/dispatch.hpp"
#include "desktop/src/agent/domain_commands/state.hpp"
#include "desktop/src/agent/mcp_server/sessions.hpp"
#include "platform/http_server.hpp"

namespace boost::asio {
class thread_pool;
}

namespace linvo::app::agent::mcp_server {

// Request headers by lower-case name, each value as received, in order.
using HeaderMap = std::multimap<std::string, std::string>;

struct McpReply {
  int status = 200;
  std::string content_type;  // empty with an empty body
  std::string body;
  std::optional<std::string> session_id;  // the "mcp-session-id" response header
};

using DomainDispatch = std::function<domain_commands::DomainOutcome<nlohmann::json>(
    const domain_commands::McpServerState&, std::string_view tool, nlohmann::json arguments,
    const domain_commands::Caller&)>;

struct McpSharedState {
  std::string bearer_token;
  std::shared_ptr<const domain_commands::McpServerState> server_state;
  McpSessionStore sessions;
  std::function<std::int64_t()> now_ms;  // the system clock in ms since the epoch, 0 before it
  std::chrono::milliseconds call_timeout{120000};
  DomainDispatch dispatch;            // domain_dispatch unless a test replaces it
  boost::asio::thread_pool* blocking_pool = nullptr;  // where tool calls run
};

std::int64_t mcp_system_now_ms();

bool mcp_check_bearer(const HeaderMap& headers, std::string_view token);
McpReply mcp_http_error(int status, std::string_view code, std::string_view message);
McpReply mcp_jsonrpc_error(const nlohmann::json& id, int code, std::string_view message);
// None, the trimmed token, or "CALLER_SCOPE_DENIED: 凭证头不是合法 ASCII".
base::Result<std::optional<std::string>> mcp_caller_scope(const HeaderMap& headers);
base::Result<store::IntakeGrant> mcp_scope_grant_check(const McpSharedState& shared, std::string_view token);

// The descriptors of "tools/list", one per catalog entry in catalog order.
nlohmann::json mcp_tools_list(const std::vector<domain_commands::DomainToolDefinition>& catalog);

// POST "/mcp" with the body already parsed as JSON.
McpReply mcp_handle_jsonrpc(McpSharedState& shared, const HeaderMap& headers, const nlohmann::json& body);
McpReply mcp_delete_session(McpSharedState& shared, const HeaderMap& headers);

// What the endpoint answers to one request, whatever server carries it: the single path "/mcp"
// (POST and DELETE; any other method 405 with "Allow: POST, DELETE"), an empty 404 for any other
// path, 415 for a body not declared JSON, 400 for one that is not JSON. Runs on a worker of the
// server; a tool call waits on `shared.blocking_pool`.
platform::http::Response mcp_answer(McpSharedState& shared, const platform::http::Request& request);

}  // namespace linvo::app::agent::mcp_server
