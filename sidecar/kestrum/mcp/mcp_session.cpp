/*
 * Holds what does not depend on the transport: building JSON-RPC messages, matching replies to
 * requests, agreeing on a version and paging through the tool list. list_tools() reaches the
 * server only through the virtual request(), so it needs no knowledge of the transport that
 * make_session() chose.
 */
#include "sidecar/kestrum/mcp/mcp_session.hpp"

#include <algorithm>

#include "sidecar/kestrum/mcp/mcp_client.hpp"
#include "sidecar/kestrum/mcp/mcp_sse.hpp"
#include "sidecar/kestrum/mcp/mcp_stdio.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// Null means the first page, which is asked for without a cursor member.
Json cursor_params(const Json& cursor) {
  if (cursor.is_null()) return Json::object();
  Json p = Json::object();
  p["cursor"] = cursor;
  return p;
}

}  // namespace

const std::vector<std::string>& supported_protocol_versions() {
  static const std::vector<std::string> v = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return v;
}

namespace jsonrpc {

// The id alone is not enough: a request sent by the server may bear the same number, so a result
// or error member is required too.
bool is_reply_to(const Json& m, const Json& id) {
  return m.is_object() && m.contains("id") && m["id"] == id && (m.contains("result") || m.contains("error"));
}

Result<Json> result_of(const Json& reply) {
  // An error member of null counts as success. An error with code -32601 and message "no tool"
  // gives the text "-32601 no tool"; one without a code starts with "?", and one without a text
  // message is quoted as JSON.
  if (reply.contains("error") && !reply["error"].is_null()) {
    const Json& e = reply["error"];
    const std::string code = e.is_object() && e.contains("code") ? e["code"].dump() : "?";
    const std::string msg = e.is_object() && e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>()
                                                                                                : e.dump();
    return Error("MCP_RPC_ERROR", code + " " + msg);
  }
  return reply.value("result", Json::object());
}

// Messages are built outside the coroutines: GCC 12 miscompiles nested brace lists in them.
Json initialize_message(long long id) {
  return {{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", MCP_PROTOCOL_VERSION},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", "kestrum"}, {"version", "1.0"}}}}}};
}

Json initialized_message() { return {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}; }

Json request_message(long long id, const std::string& method, Json params) {
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Only null leaves the member out; an empty object is still sent.
  if (!params.is_null()) msg["params"] = std::move(params);
  return msg;
}

}  // namespace jsonrpc

Result<void> McpSession::accept_initialize(const Json& result) {
  // A missing version becomes null, which fails the string test below and is shown as null in the
  // error.
  const Json version = result.value("protocolVersion", Json());
  const auto& known = supported_protocol_versions();
  if (!version.is_string() || std::find(known.begin(), known.end(), version.get<std::string>()) == known.end())
    return Error("MCP_PROTOCOL", "the server answered protocol version " + version.dump() + ", which this client does not speak");
  version_ = version.get<std::string>();
  return {};
}

asio::awaitable<Result<std::vector<Json>>> McpSession::list_tools() {
  std::vector<Json> tools;
  Json cursor;
  // The bound stops a server that keeps handing out cursors. With max_pages at 100, a list ending
  // on page 100 succeeds; if that page names another, the call fails and the tools gathered so far
  // are dropped.
  for (std::size_t page = 0; page < limits_.max_pages; ++page) {
    auto r = co_await request("tools/list", cursor_params(cursor));
    if (!r.ok()) co_return Error(r.error());
    const Json list = r->value("tools", Json::array());
    if (!list.is_array()) co_return Error("MCP_PROTOCOL", "tools/list returned no tool list");
    for (const auto& t : list) tools.push_back(t);
    cursor = r->value("nextCursor", Json());
    // A missing, non-string or empty cursor marks the last page.
    if (!cursor.is_string() || cursor.get<std::string>().empty()) co_return tools;
  }
  co_return Error("MCP_PROTOCOL", "tools/list has more than " + std::to_string(limits_.max_pages) + " pages");
}

std::unique_ptr<McpSession> make_session(const ServerParams& params, std::optional<std::string> caller_scope, McpLimits limits) {
  // An empty transport name means stdio.
  if (params.transport == "stdio" || params.transport.empty()) return std::make_unique<McpStdioSession>(params, limits);
  HttpServerParams http{params.url.value_or(""), params.headers};
  if (params.transport == "sse") return std::make_unique<McpSseSession>(std::move(http), std::move(caller_scope), limits);
  // Any other name gets streamable HTTP, so an unknown transport is not refused here.
  return std::make_unique<McpHttpSession>(std::move(http), std::move(caller_scope), limits);
}

}  // namespace kestrum::mcp
