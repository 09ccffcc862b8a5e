/*
 * Serves MCP over HTTP at one path: mcp_answer routes a request, the bearer token is checked, and
 * the JSON-RPC body goes to mcp_handle_jsonrpc. A client must call "initialize" first, because the
 * session id it returns has to come with each later request. An execution token, bound to the
 * session or sent with the request, is checked against the agent database and becomes the caller
 * on whose behalf a tool runs. Tool calls go to the blocking pool with a time limit. Faults of
 * transport, bearer token or session id are HTTP errors, while the others travel as JSON-RPC
 * errors with status 200.
 */
#include "desktop/src/agent/mcp_server/jsonrpc.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/domain_commands/catalog.hpp"

namespace linvo::app::agent::mcp_server {

using json = nlohmann::json;
namespace dc = domain_commands;

namespace {

constexpr std::string_view kJsonType = "application/json";

// Refuses control characters, line breaks among them, and the bytes of non-ASCII text. An empty
// value passes, so a caller that needs content must test for that itself.
bool visible_ascii_or_tab(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// The name must be given in lower case, as mcp_route stores the names. The pointer leads into the
// map and is valid no longer than the map's entry.
const std::string* first_header(const HeaderMap& headers, std::string_view name) {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? nullptr : &it->second;
}

McpReply json_reply(const json& v) { return McpReply{200, std::string(kJsonType), base::to_json_text(v), {}}; }

McpReply success(const json& id, json result) {
  return json_reply(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

McpReply empty(int status) { return McpReply{status, "", "", {}}; }

bool accepted_protocol(std::string_view v) { return v == "2025-03-26" || v == "2025-06-18" || v == "2025-11-25"; }

// A failed command is still a successful JSON-RPC result, marked by isError, so that the agent can
// read the code and message and react. The same JSON is given twice, as text and as
// structuredContent, for clients that read just one of them.
json tool_result(const dc::DomainOutcome<json>& outcome) {
  json structured;
  bool is_error = false;
  if (outcome.ok()) {
    structured = outcome.value();
  } else {
    structured = json{{"error", {{"code", outcome.error().code}, {"message", outcome.error().message}}}, {"ok", false}};
    is_error = true;
  }
  return json{{"content", json::array({json{{"text", base::to_json_text(structured)}, {"type", "text"}}})},
              {"isError", is_error},
              {"structuredContent", structured}};
}

// Runs the command on the blocking pool and waits at most the call's time limit. A command past
// the limit keeps running to its end (its writes commit whole or not at all); the caller gets an
// error at once and its outcome is dropped.
dc::DomainOutcome<json> run_domain_command(McpSharedState& shared, std::string name, json arguments,
                                           dc::Caller caller) {
  // The task owns copies of all it uses and refers to nothing in this frame, since after a timeout
  // it runs on when this call has long returned.
  auto state = shared.server_state;
  auto dispatch = shared.dispatch ? shared.dispatch : DomainDispatch(&dc::domain_dispatch);
  // A future taken from a promise does not wait in its destructor, unlike one from std::async;
  // that is what lets the timeout return at once.
  auto promise = std::make_shared<std::promise<dc::DomainOutcome<json>>>();
  auto future = promise->get_future();
  auto task = [state, dispatch, promise, name = std::move(name), arguments = std::move(arguments),
               caller = std::move(caller)]() mutable {
    // An exception must not leave the task: on a pool thread it would end the process. It becomes
    // an ordinary domain error instead.
    try {
      promise->set_value(dispatch(*state, name, std::move(arguments), caller));
    } catch (const std::exception& e) {
      promise->set_value(dc::domain_error_new("MCP_EXECUTION_JOIN", e.what()));
    } catch (...) {
      promise->set_value(dc::domain_error_new("MCP_EXECUTION_JOIN", "the domain command ended abnormally"));
    }
  };
  // Without a pool the command runs on the calling thread and no time limit applies; the future is
  // ready by the time it is read.
  if (!shared.blocking_pool) {
    task();
    return future.get();
  }
  boost::asio::post(*shared.blocking_pool, std::move(task));
  // The time spent waiting for a free pool thread counts too. With a limit of 1000 ms, a command
  // that queues for 800 ms and needs 300 ms is reported as timed out, yet still completes 100 ms
  // later.
  if (future.wait_for(shared.call_timeout) != std::future_status::ready)
    return dc::domain_error_new(
        "MCP_CALL_TIMEOUT", "the domain command ran past " + std::to_string(shared.call_timeout.count()) +
                                " ms; its writes land whole or not at all, read the state again before retrying");
  return future.get();
}

// Checks the form of the call only. Whether the tool exists and its arguments fit is left to the
// dispatcher, whose refusals come back as tool results and not as JSON-RPC errors.
McpReply tools_call(McpSharedState& shared, const json& id, const json& body, dc::Caller caller) {
  auto params = body.find("params");
  if (params == body.end() || !params->is_object())
    return mcp_jsonrpc_error(id, -32602, "PARAM_INVALID: params must be an object");
  // Any further key is refused rather than ignored, so a misspelt "arguments" does not run the
  // command with none.
  for (const auto& [key, value] : params->items())
    if (key != "name" && key != "arguments")
      return mcp_jsonrpc_error(id, -32602, "PARAM_INVALID: unknown tools/call field");
  auto name = params->find("name");
  if (name == params->end() || !name->is_string())
    return mcp_jsonrpc_error(id, -32602, "PARAM_INVALID: name is required");
  auto args = params->find("arguments");
  // Missing arguments become an empty object; a value that is present is passed on whatever its
  // type, null included.
  json arguments = args == params->end() ? json::object() : *args;
  auto outcome = run_domain_command(shared, name->get<std::string>(), std::move(arguments), std::move(caller));
  return success(id, tool_result(outcome));
}

// The protocol version in the answer is fixed, whichever of the accepted ones the client asked
// for.
json initialize_result() {
  return json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"protocolVersion", "2025-03-26"},
              {"serverInfo", {{"name", "linvo-cat"}, {"version", "0.1.0"}}}};
}

}  // namespace

// A clock set before 1970 gives 0, so callers never see a negative time.
std::int64_t mcp_system_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// The value must be exactly "Bearer ", with that case and one space, followed by the token.
bool mcp_check_bearer(const HeaderMap& headers, std::string_view token) {
  const std::string* value = first_header(headers, "authorization");
  if (!value || value->empty()) return false;
  if (!visible_ascii_or_tab(*value)) return false;
  constexpr std::string_view kPrefix = "Bearer ";
  // The exact length keeps the loop below inside the header's value: a token of 32 bytes needs a
  // value of 39.
  if (value->size() < kPrefix.size() || value->size() != token.size() + kPrefix.size()) return false;
  if (std::string_view(*value).substr(0, kPrefix.size()) != kPrefix) return false;
  // Every byte is compared, so the time taken does not tell where the first difference lies.
  volatile unsigned char diff = 0;
  const char* presented = value->data() + kPrefix.size();
  for (std::size_t i = 0; i < token.size(); ++i) diff = diff | static_cast<unsigned char>(presented[i] ^ token[i]);
  return diff == 0;
}

// For refusals outside JSON-RPC: the HTTP status carries the failure and the body has neither "id"
// nor "jsonrpc".
McpReply mcp_http_error(int status, std::string_view code, std::string_view message) {
  return McpReply{status, std::string(kJsonType),
                  base::to_json_text(json{{"error", {{"code", code}, {"message", message}}}}), {}};
}

// The HTTP status stays 200, so a client has to look for "error" in the body.
McpReply mcp_jsonrpc_error(const json& id, int code, std::string_view message) {
  return json_reply(json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

// Tells three cases apart: no header is a success without a token, a header with forbidden bytes
// is an error, and otherwise the trimmed value is the token. A header of blanks alone gives an
// empty token, not a missing one, and so still goes through the grant check.
base::Result<std::optional<std::string>> mcp_caller_scope(const HeaderMap& headers) {
  const std::string* value = first_header(headers, "x-linvo-execution-token");
  if (!value) return std::optional<std::string>();
  if (!visible_ascii_or_tab(*value)) return base::Error{"CALLER_SCOPE_DENIED: 凭证头不是合法 ASCII"};
  return std::optional<std::string>(std::string(base::unicode_trim(*value)));
}

// Reads the grant from the database at each call and keeps nothing, so a change to it counts from
// the next request on. A database that cannot be opened denies the scope as well.
base::Result<store::IntakeGrant> mcp_scope_grant_check(const McpSharedState& shared, std::string_view token) {
  auto conn = agent_db_connect(shared.server_state->agent_db_path);
  if (!conn.ok()) return base::Error{"CALLER_SCOPE_DENIED: " + conn.error()};
  auto grant = store::intake_token_validate(conn->sql(), token);
  if (!grant.ok()) return base::Error{"CALLER_SCOPE_DENIED: " + grant.error()};
  return std::move(grant).value();
}

// What a client needs to know before calling, such as error codes and preconditions, goes into
// "_meta" under the "linvo/" prefix. Of the hints, readOnlyHint alone depends on the tool: it is
// true for risk R0.
json mcp_tools_list(const std::vector<dc::DomainToolDefinition>& catalog) {
  json tools = json::array();
  for (const auto& tool : catalog) {
    json handles = json::array();
    for (auto h : tool.handle_types) handles.push_back(dc::handle_type_text(h));
    json codes = json::array();
    for (auto c : tool.error_codes) codes.push_back(c);
    tools.push_back(json{
        {"_meta",
         {{"linvo/command", tool.command},
          {"linvo/errorCodes", std::move(codes)},
          {"linvo/fingerprintPrecondition", dc::fingerprint_precondition_text(tool.fingerprint_precondition)},
          {"linvo/handleTypes", std::move(handles)},
          {"linvo/revisionPrecondition", dc::revision_precondition_text(tool.revision_precondition)},
          {"linvo/risk", dc::risk_text(tool.risk)}}},
        {"annotations",
         {{"destructiveHint", false},
          {"idempotentHint", false},
          {"openWorldHint", false},
          {"readOnlyHint", tool.risk == dc::Risk::R0},
          {"title", tool.mcp_name}}},
        {"description", dc::mcp_tool_descriptions(tool.command)},
        {"inputSchema", tool.input_schema},
        {"name", tool.mcp_name}});
  }
  return tools;
}

// The order matters: the bearer token comes before anything in the body is looked at, and the
// session and the execution token come before the method is chosen. So "ping" and unknown methods
// need a session too; "initialize" alone does not.
McpReply mcp_handle_jsonrpc(McpSharedState& shared, const HeaderMap& headers, const json& body) {
  if (!mcp_check_bearer(headers, shared.bearer_token))
    return mcp_http_error(401, "UNAUTHORIZED", "invalid bearer token");
  // Taken before the envelope is checked, so that even an invalid request gets its own id back, or
  // null when it has none.
  const json id = body.is_object() && body.contains("id") ? body["id"] : json(nullptr);
  if (!body.is_object() || !body.contains("jsonrpc") || body["jsonrpc"] != "2.0")
    return mcp_jsonrpc_error(id, -32600, "Invalid Request");
  // A missing method or one that is not a string stays empty and ends as "Method not found", after
  // the session checks.
  std::string method;
  if (auto m = body.find("method"); m != body.end() && m->is_string()) method = m->get<std::string>();

  if (method == "initialize") {
    std::string version;
    if (auto p = body.find("params"); p != body.end() && p->is_object())
      if (auto v = p->find("protocolVersion"); v != p->end() && v->is_string()) version = v->get<std::string>();
    if (!accepted_protocol(version)) return mcp_jsonrpc_error(id, -32602, "UNSUPPORTED_PROTOCOL_VERSION");
    auto scope = mcp_caller_scope(headers);
    if (!scope.ok()) return mcp_jsonrpc_error(id, -32602, scope.error());
    // A session without a token may list the tools (the agent does so before the desktop has
    // bound its run); its tool calls must name their execution (below).
    if (scope->has_value())
      if (auto grant = mcp_scope_grant_check(shared, **scope); !grant.ok())
        return mcp_jsonrpc_error(id, -32602, grant.error());
    const std::string session_id = base::random_hex(16);
    const std::int64_t prune_at = shared.now_ms();
    // The session keeps the token itself, not the grant found above, so that later requests check
    // it anew.
    shared.sessions.insert(session_id, McpSession{*scope, shared.now_ms()}, prune_at);
    auto reply = success(id, initialize_result());
    reply.session_id = session_id;
    return reply;
  }

  // A missing or malformed id gives 400 and an unknown one 404, which tells the client that it has
  // to initialize again.
  const std::string* sid = first_header(headers, "mcp-session-id");
  if (!sid || !visible_ascii_or_tab(*sid)) return mcp_http_error(400, "INVALID_SESSION", "missing mcp-session-id");
  auto session = shared.sessions.lookup(*sid, shared.now_ms());
  if (!session) return mcp_http_error(404, "INVALID_SESSION", "unknown mcp-session-id");
  auto scope = mcp_caller_scope(headers);
  if (!scope.ok()) return mcp_jsonrpc_error(id, -32602, scope.error());
  // A session bound to token A accepts A or no header and refuses B. A session without a token
  // accepts B, but for this request only: the session is not changed, so the next call must send
  // it again.
  std::optional<std::string> effective = session->scope_token;
  if (scope->has_value()) {
    if (session->scope_token && *session->scope_token != **scope)
      return mcp_jsonrpc_error(id, -32602,
                               "CALLER_SCOPE_DENIED: 本次出示的凭证与会话握手时绑定的那张不是同一张");
    effective = **scope;
  }
  dc::Caller caller;
  // Done for each method, so a token that no longer holds fails a "ping" or a listing too. Without
  // a token the caller stays empty.
  if (effective) {
    auto grant = mcp_scope_grant_check(shared, *effective);
    if (!grant.ok()) return mcp_jsonrpc_error(id, -32602, grant.error());
    caller = std::move(grant).value();
  }

  if (method == "ping") return success(id, json::object());
  if (method == "tools/list") return success(id, json{{"tools", mcp_tools_list(dc::domain_tool_catalog())}});
  if (method == "tools/call") {
    // A domain command runs only for an execution: without a token there is no conversation to
    // confine it to.
    if (!effective)
      return mcp_jsonrpc_error(id, -32602, "CALLER_SCOPE_DENIED: 调用没有出示本次执行的凭证(x-linvo-execution-token)");
    return tools_call(shared, id, body, std::move(caller));
  }
  // Notifications expect no JSON-RPC answer, hence 202 and an empty body; neither of them changes
  // anything here.
  if (method == "notifications/initialized" || method == "notifications/cancelled") return empty(202);
  return mcp_jsonrpc_error(id, -32601, "Method not found");
}

// Needs the bearer token and the session id; an execution token is not asked for. Deleting the
// same session twice gives 404 the second time.
McpReply mcp_delete_session(McpSharedState& shared, const HeaderMap& headers) {
  if (!mcp_check_bearer(headers, shared.bearer_token))
    return mcp_http_error(401, "UNAUTHORIZED", "invalid bearer token");
  const std::string* sid = first_header(headers, "mcp-session-id");
  if (!sid || !visible_ascii_or_tab(*sid)) return mcp_http_error(400, "INVALID_SESSION", "missing mcp-session-id");
  if (!shared.sessions.remove(*sid)) return mcp_http_error(404, "INVALID_SESSION", "unknown mcp-session-id");
  return empty(204);
}

// ---- routes ----------------------------------------------------------------------------------

namespace {

// The character after the 16 of the type decides: "application/json; charset=utf-8" passes,
// "application/jsonp" does not. A shorter value already differs in the comparison, so that
// character is read only where it exists.
bool mcp_declared_json(std::string_view value) {
  const auto v = base::ascii_lower(value);
  const std::string_view kType = "application/json";
  if (v.compare(0, kType.size(), kType) != 0) return false;
  return v.size() == kType.size() || v[kType.size()] == ';' || v[kType.size()] == ' ';
}

McpReply mcp_plain_reply(int status, std::string text) {
  return McpReply{status, "text/plain; charset=utf-8", std::move(text), {}};
}

// Path, method and content type are settled before the body is touched. DELETE branches off first
// because it carries no JSON and needs no content type.
McpReply mcp_route(McpSharedState& shared, const platform::http::Request& req) {
  // The target as sent, not percent-decoded: "/mcp" is the one path.
  std::string_view target = req.target;
  // "/mcp?x=1" is served like "/mcp", while "/mcp/" is another path and gets 404.
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (target != "/mcp") return McpReply{404, "", "", {}};
  HeaderMap headers;
  // Header names are case-insensitive in HTTP; the lookups by first_header rely on this lower-case
  // form.
  for (const auto& [name, value] : req.headers.fields()) headers.emplace(base::ascii_lower(name), value);
  if (req.method == "DELETE") return mcp_delete_session(shared, headers);
  if (req.method != "POST") return mcp_plain_reply(405, "Method Not Allowed");
  auto type = req.headers.get("content-type");
  if (!type || !mcp_declared_json(*type)) return mcp_plain_reply(415, "Expected request with `Content-Type: application/json`");
  // A body without the token is only read through, never built into a value: any process of
  // this machine can reach the port, and a large body costs many times its size once built. It
  // still gets the same answer for a body that is not JSON.
  if (!mcp_check_bearer(headers, shared.bearer_token)) {
    base::JsonStatus read = base::check_json(req.body);
    if (!read.ok()) return mcp_plain_reply(400, "Failed to parse the request body as JSON: " + read.text());
    return mcp_http_error(401, "UNAUTHORIZED", "invalid bearer token");
  }
  auto body = base::parse_json(req.body);
  if (!body.ok()) return mcp_plain_reply(400, "Failed to parse the request body as JSON: " + body.error());
  return mcp_handle_jsonrpc(shared, headers, *body);
}

}  // namespace

// Turns the reply into an HTTP response. An empty content type means a reply without a body, so no
// such header is sent.
platform::http::Response mcp_answer(McpSharedState& shared, const platform::http::Request& request) {
  McpReply reply = mcp_route(shared, request);
  platform::http::Response res;
  res.status = reply.status;
  // In the order the endpoint has always written them.
  if (!reply.content_type.empty()) res.headers.set("Content-Type", reply.content_type);
  // Set by a successful "initialize" alone; the client copies it into its later requests.
  if (reply.session_id) res.headers.set("mcp-session-id", *reply.session_id);
  // HTTP requires a 405 to name the methods allowed; the list must match those that mcp_route
  // accepts.
  if (reply.status == 405) res.headers.set("Allow", "POST, DELETE");
  res.body = std::move(reply.body);
  return res;
}

}  // namespace linvo::app::agent::mcp_server
