#include "sidecar/kestrum/mcp/mcp_client.hpp"

#include <algorithm>

#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/sse.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

namespace {

constexpr const char* kReplyFound = "MCP_REPLY_FOUND";
constexpr std::size_t kExcerpt = 512;

std::string excerpt(const std::string& s) { return s.size() <= kExcerpt ? s : s.substr(0, kExcerpt); }

bool is_reply_to(const Json& m, const Json& id) {
  return m.is_object() && m.contains("id") && m["id"] == id && (m.contains("result") || m.contains("error"));
}

Result<Json> result_of(const Json& reply) {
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
  if (!params.is_null()) msg["params"] = std::move(params);
  return msg;
}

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

McpHttpSession::McpHttpSession(HttpServerParams params, std::optional<std::string> caller_scope, McpLimits limits)
    : params_(std::move(params)), scope_(std::move(caller_scope)), limits_(limits) {}

std::vector<std::pair<std::string, std::string>> McpHttpSession::headers(bool post) const {
  std::vector<std::pair<std::string, std::string>> h;
  if (post) {
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Accept", "application/json, text/event-stream");
  }
  for (const auto& [k, v] : params_.headers) h.emplace_back(k, v);
  if (session_id_) h.emplace_back("mcp-session-id", *session_id_);
  if (!version_.empty()) h.emplace_back("mcp-protocol-version", version_);
  if (scope_) h.emplace_back(CALLER_SCOPE_HEADER, *scope_);
  return h;
}

asio::awaitable<Result<Json>> McpHttpSession::post(const Json& message, bool expect_reply, std::chrono::milliseconds timeout) {
  net::HttpLimits limits;
  limits.connect_timeout = limits_.connect_timeout;
  limits.read_gap = timeout;
  limits.total = timeout;
  limits.max_body_bytes = limits_.max_reply_bytes;
  const Json id = message.value("id", Json());

  int status = 0;
  bool stream = false;
  std::string plain;
  std::optional<Json> reply;
  net::SseReader reader(
      [&](const net::SseEvent& ev) -> Result<void> {
        if (reply) return {};
        const Json m = Json::parse(ev.data, nullptr, false);
        if (!m.is_discarded() && is_reply_to(m, id)) reply = m;
        return {};
      },
      limits_.max_reply_bytes);
  net::HttpHandlers handlers;
  handlers.on_head = [&](const net::HttpResponseHead& head) -> Result<void> {
    status = head.status;
    stream = head.header("content-type").value_or("").find("text/event-stream") != std::string::npos;
    if (auto sid = head.header("mcp-session-id"); sid && !session_id_) {
      if (sid->empty() || sid->size() > 1024) return Error("MCP_PROTOCOL", "the session id is not usable");
      session_id_ = *sid;
    }
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> asio::awaitable<Result<void>> {
    if (!stream || status < 200 || status >= 300) {
      plain.append(piece);
      co_return Result<void>{};
    }
    auto fed = reader.feed(piece);
    if (!fed.ok()) co_return fed;
    // The reply is all this exchange waits for; the stream may stay open after it.
    if (reply) co_return Error(kReplyFound);
    co_return Result<void>{};
  };
  net::HttpRequest req{"POST", params_.url, headers(true), message.dump()};
  auto done = co_await net::exchange(std::move(req), limits, std::move(handlers));
  if (!done.ok() && done.error() != kReplyFound) co_return Error(done.error());
  if (status < 200 || status >= 300)
    co_return Error("MCP_HTTP_ERROR", std::to_string(status) + ": " + excerpt(plain));
  if (!expect_reply) co_return Json();
  if (!stream) {
    const Json doc = Json::parse(plain, nullptr, false);
    if (doc.is_discarded()) co_return Error("MCP_PROTOCOL", "the reply is not JSON");
    if (is_reply_to(doc, id)) reply = doc;
    else if (doc.is_array())
      for (const auto& m : doc)
        if (is_reply_to(m, id)) {
          reply = m;
          break;
        }
  }
  if (!reply) co_return Error("MCP_PROTOCOL", "the server sent no reply to the request");
  co_return result_of(*reply);
}

asio::awaitable<Result<void>> McpHttpSession::open() {
  const Json init = initialize_message(next_id_++);
  auto result = co_await post(init, true, limits_.reply_timeout);
  if (!result.ok()) co_return Error(result.error());
  const Json version = result->value("protocolVersion", Json());
  const auto& known = supported_protocol_versions();
  if (!version.is_string() || std::find(known.begin(), known.end(), version.get<std::string>()) == known.end())
    co_return Error("MCP_PROTOCOL", "the server answered protocol version " + version.dump() + ", which this client does not speak");
  version_ = version.get<std::string>();
  auto note = co_await post(initialized_message(), false, limits_.reply_timeout);
  if (!note.ok()) co_return Error(note.error());
  co_return Result<void>{};
}

asio::awaitable<Result<Json>> McpHttpSession::request(const std::string& method, Json params,
                                                      std::optional<std::chrono::milliseconds> timeout) {
  const Json msg = request_message(next_id_++, method, std::move(params));
  co_return co_await post(msg, true, timeout.value_or(limits_.reply_timeout));
}

asio::awaitable<Result<std::vector<Json>>> McpHttpSession::list_tools() {
  std::vector<Json> tools;
  Json cursor;
  for (std::size_t page = 0; page < limits_.max_pages; ++page) {
    auto r = co_await request("tools/list", cursor_params(cursor));
    if (!r.ok()) co_return Error(r.error());
    const Json list = r->value("tools", Json::array());
    if (!list.is_array()) co_return Error("MCP_PROTOCOL", "tools/list returned no tool list");
    for (const auto& t : list) tools.push_back(t);
    cursor = r->value("nextCursor", Json());
    if (!cursor.is_string() || cursor.get<std::string>().empty()) co_return tools;
  }
  co_return Error("MCP_PROTOCOL", "tools/list has more than " + std::to_string(limits_.max_pages) + " pages");
}

asio::awaitable<void> McpHttpSession::close() {
  if (!session_id_) co_return;
  net::HttpLimits limits;
  limits.connect_timeout = limits_.connect_timeout;
  limits.read_gap = std::chrono::milliseconds(5000);
  limits.total = std::chrono::milliseconds(5000);
  limits.max_body_bytes = 64 * 1024;
  net::HttpRequest req{"DELETE", params_.url, headers(false), ""};
  // The answer's status is all there is to learn; the body is not waited for.
  net::HttpHandlers handlers;
  handlers.on_head = [](const net::HttpResponseHead&) -> Result<void> { return Error("MCP_SESSION_CLOSED"); };
  (void)co_await net::exchange(std::move(req), limits, std::move(handlers));
  session_id_.reset();
}

}  // namespace kestrum::mcp
