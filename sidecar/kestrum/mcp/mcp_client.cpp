/*
 * Carries JSON-RPC messages to an MCP server, one HTTP POST each, and takes the reply from a plain
 * body or an event stream. Requests rely on open() having run: it settles the protocol version,
 * and the session id is picked up from a response head. Both values then go out as headers with
 * later messages. open() and request() share post(), which checks transport, status and reply in
 * that order, and close() gives the session id back and forgets it.
 */
#include "sidecar/kestrum/mcp/mcp_client.hpp"

#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/sse.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

using jsonrpc::is_reply_to;
using jsonrpc::result_of;

namespace {

// Not a failure: the body handler returns it to stop the exchange early, and post() recognises it
// by comparing the whole error text.
constexpr const char* kReplyFound = "MCP_REPLY_FOUND";
constexpr std::size_t kExcerpt = 512;

std::string excerpt(const std::string& s) { return s.size() <= kExcerpt ? s : s.substr(0, kExcerpt); }

}  // namespace

McpHttpSession::McpHttpSession(HttpServerParams params, std::optional<std::string> caller_scope, McpLimits limits)
    : McpSession(limits), params_(std::move(params)), scope_(std::move(caller_scope)) {}

std::vector<std::pair<std::string, std::string>> McpHttpSession::headers(bool post, bool with_scope) const {
  std::vector<std::pair<std::string, std::string>> h;
  if (post) {
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Accept", "application/json, text/event-stream");
  }
  for (const auto& [k, v] : params_.headers) h.emplace_back(k, v);
  // Neither value is known while "initialize" is being sent, so that request goes out without both
  // headers.
  if (session_id_) h.emplace_back("mcp-session-id", *session_id_);
  if (!version_.empty()) h.emplace_back("mcp-protocol-version", version_);
  if (with_scope && scope_) h.emplace_back(CALLER_SCOPE_HEADER, *scope_);
  return h;
}

// The time-out bounds the whole exchange as well as the gap between reads, so a stream that
// trickles data cannot outlast it. Without expect_reply a 2xx status is enough, and null is
// returned.
asio::awaitable<Result<Json>> McpHttpSession::post(const Json& message, bool expect_reply, std::chrono::milliseconds timeout,
                                                   bool with_scope) {
  net::HttpLimits limits;
  limits.connect_timeout = limits_.connect_timeout;
  limits.read_gap = timeout;
  limits.total = timeout;
  limits.max_body_bytes = limits_.max_reply_bytes;
  const Json id = message.value("id", Json());

  // The handlers refer to these locals, which live in the coroutine frame and so last until the
  // exchange has been awaited.
  int status = 0;
  bool stream = false;
  std::string plain;
  std::optional<Json> reply;
  net::SseReader reader(
      [&](const net::SseEvent& ev) -> Result<void> {
        // The first match wins. Other messages on the stream, and data that is not JSON, are
        // passed over without an error.
        if (reply) return {};
        const Json m = Json::parse(ev.data, nullptr, false);
        if (!m.is_discarded() && is_reply_to(m, id)) reply = m;
        return {};
      },
      limits_.max_reply_bytes);
  net::HttpHandlers handlers;
  handlers.on_head = [&](const net::HttpResponseHead& head) -> Result<void> {
    status = head.status;
    // Searched for, not compared, because parameters such as a charset may follow the type.
    stream = head.header("content-type").value_or("").find("text/event-stream") != std::string::npos;
    // The first id stays for the whole session; later responses cannot replace it. An id of 1024
    // bytes is still accepted, one of 1025 is not.
    if (auto sid = head.header("mcp-session-id"); sid && !session_id_) {
      if (sid->empty() || sid->size() > 1024) return Error("MCP_PROTOCOL", "the session id is not usable");
      session_id_ = *sid;
    }
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> asio::awaitable<Result<void>> {
    // An error answer is collected as plain text even if it is labelled an event stream, so that
    // the error below can quote it.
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
  net::HttpRequest req{"POST", params_.url, headers(true, with_scope), message.dump()};
  auto done = co_await net::exchange(std::move(req), limits, std::move(handlers));
  if (!done.ok() && done.error() != kReplyFound) co_return Error(done.error());
  if (status < 200 || status >= 300)
    co_return Error("MCP_HTTP_ERROR", std::to_string(status) + ": " + excerpt(plain));
  if (!expect_reply) co_return Json();
  if (!stream) {
    const Json doc = Json::parse(plain, nullptr, false);
    if (doc.is_discarded()) co_return Error("MCP_PROTOCOL", "the reply is not JSON");
    // The body may be a single message or an array of them; in an array the first one that answers
    // this id is used.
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
  const Json init = jsonrpc::initialize_message(next_id());
  // The one request that presents the caller scope: the server binds the session to it.
  LINVO_CO_ASSIGN_OR_RETURN(auto result, co_await post(init, true, limits_.reply_timeout, true));
  LINVO_CO_TRY(accept_initialize(result));
  // Sent after the version is accepted, so this message already carries the version header.
  LINVO_CO_TRY(co_await post(jsonrpc::initialized_message(), false, limits_.reply_timeout));
  co_return Result<void>{};
}

asio::awaitable<Result<Json>> McpHttpSession::request(const std::string& method, Json params,
                                                      std::optional<std::chrono::milliseconds> timeout) {
  const Json msg = jsonrpc::request_message(next_id(), method, std::move(params));
  co_return co_await post(msg, true, timeout.value_or(limits_.reply_timeout));
}

asio::awaitable<void> McpHttpSession::close() {
  // Without an id there is no session to name in the DELETE. This also makes a second close() do
  // nothing.
  if (!session_id_) co_return;
  net::HttpLimits limits;
  limits.connect_timeout = limits_.connect_timeout;
  limits.read_gap = std::chrono::milliseconds(5000);
  limits.total = std::chrono::milliseconds(5000);
  limits.max_body_bytes = 64 * 1024;
  net::HttpRequest req{"DELETE", params_.url, headers(false, false), ""};
  // The answer's status is all there is to learn; the body is not waited for.
  net::HttpHandlers handlers;
  // Returning an error from the head handler is what cuts the exchange short; its result is
  // discarded below.
  handlers.on_head = [](const net::HttpResponseHead&) -> Result<void> { return Error("MCP_SESSION_CLOSED"); };
  (void)co_await net::exchange(std::move(req), limits, std::move(handlers));
  session_id_.reset();
}

}  // namespace kestrum::mcp
