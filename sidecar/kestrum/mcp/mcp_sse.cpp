/*
 * Holds one MCP session over two HTTP paths: a detached coroutine keeps a GET open and reads
 * events from it, while each outgoing message is a POST of its own whose answer counts only as
 * accepted or refused. Both sides meet in one shared state object: the reader stores the endpoint
 * and delivers replies, and callers register an id there, post, then wait for it. open() must have
 * succeeded before request(), since a POST needs the endpoint. That state has no lock, so the
 * reader and its callers must run on one executor without overlapping, for instance a strand.
 */
#include "sidecar/kestrum/mcp/mcp_sse.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sidecar/kestrum/mcp/pending_replies.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/sse.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// Bounds how much of a server's text gets into an error message, be it a bad endpoint or the body
// of a refused request.
constexpr std::size_t kSseExcerpt = 512;
// The event stream stays open for the whole session, silent while a tool works; the waits of the
// requests bound it, not the stream.
constexpr std::chrono::hours kStreamSilence{24};
// Counts over the whole life of the stream, because all replies share one response body; a single
// event has its own bound, max_event.
constexpr std::size_t kStreamBytes = 256 * 1024 * 1024;

std::string origin_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// Where the messages go: the endpoint event's path on the stream's origin. An endpoint on another
// origin is refused, so that a server cannot send our headers elsewhere.
Result<std::string> endpoint_url(const std::string& stream_url, const std::string& data) {
  const std::string origin = origin_of(stream_url);
  // The path is joined to the origin as text, so "//other/x" also stays a path on this server.
  if (!data.empty() && data[0] == '/') return origin + data;
  if (data.rfind(origin + "/", 0) == 0) return data;
  return Error("MCP_PROTOCOL", "the SSE endpoint '" + data.substr(0, kSseExcerpt) + "' is not on the server's origin");
}

}  // namespace

// Owned jointly by the session and its reader, so the reader can still finish its last steps after
// the session is gone. The two timers serve as events, not clocks: set to the far end of time,
// they wake a waiter when the reader cancels them.
struct SseStream {
  explicit SseStream(const asio::any_io_executor& ex) : endpoint_ready(ex), done(ex) {
    endpoint_ready.expires_at(asio::steady_timer::time_point::max());
    done.expires_at(asio::steady_timer::time_point::max());
  }
  PendingReplies replies;
  std::optional<std::string> endpoint;
  asio::steady_timer endpoint_ready;
  asio::steady_timer done;
  // True from the start, before the reader is spawned, so that false can only mean that the reader
  // has ended.
  bool running = true;
  // The reader is spawned bound to this signal's slot; emitting cancels its pending read.
  asio::cancellation_signal stop;
};

namespace {

// The session's reader of the event stream: the endpoint, then the replies, until the stream ends.
asio::awaitable<void> read_stream(std::shared_ptr<SseStream> st, std::string url,
                                std::vector<std::pair<std::string, std::string>> headers, net::HttpLimits limits,
                                std::size_t max_event) {
  // Stays 0 until a response head arrives; the body handler needs the real status to tell events
  // from the text of a refusal.
  int status = 0;
  std::string refused;
  net::SseReader events(
      [&](const net::SseEvent& ev) -> Result<void> {
        if (ev.event == "endpoint") {
          // Only the first endpoint counts, so a later event cannot move the session's messages
          // elsewhere.
          if (st->endpoint) return {};
          auto to = endpoint_url(url, ev.data);
          if (!to.ok()) return Error(to.error());
          st->endpoint = *to;
          // Wakes open(). A cancel with nobody waiting is lost, which is why open() looks at the
          // endpoint before it waits.
          st->endpoint_ready.cancel();
          return {};
        }
        if (ev.event != "message") return {};
        // With exceptions off, text that is not JSON gives a discarded value and the event is
        // dropped instead of ending the stream.
        const Json m = Json::parse(ev.data, nullptr, false);
        if (!m.is_discarded()) st->replies.deliver(m);
        return {};
      },
      max_event);
  net::HttpHandlers handlers;
  handlers.on_head = [&](const net::HttpResponseHead& head) -> Result<void> {
    status = head.status;
    return {};
  };
  handlers.on_body = [&](std::string_view piece) -> asio::awaitable<Result<void>> {
    // A refused request has no events in its body: its first 512 bytes are kept for the error and
    // the rest is read and ignored. With 500 bytes held, a piece of 100 adds 12.
    if (status < 200 || status >= 300) {
      if (refused.size() < kSseExcerpt) refused.append(piece.substr(0, kSseExcerpt - refused.size()));
      co_return Result<void>{};
    }
    co_return events.feed(piece);
  };
  net::HttpRequest req{"GET", url, headers, ""};
  // Stands when a successful response simply ends; the other outcomes below replace it.
  std::string why = "MCP_PROTOCOL:the SSE stream ended";
  try {
    auto done = co_await net::exchange(std::move(req), limits, std::move(handlers));
    if (!done.ok()) why = done.error();
    else if (status < 200 || status >= 300) why = "MCP_HTTP_ERROR:" + std::to_string(status) + ": " + refused;
  } catch (const boost::system::system_error&) {
    // Cancelled by close: the session is over.
    why = "MCP_PROTOCOL:the SSE session was closed";
  }
  // The outcome is recorded before anyone is woken: open(), woken without an endpoint, takes its
  // error from ended(), and close() waits on `done` only while `running` is true.
  st->running = false;
  st->replies.end(why);
  if (!st->endpoint) st->endpoint_ready.cancel();
  st->done.cancel();
}

}  // namespace

McpSseSession::McpSseSession(HttpServerParams params, std::optional<std::string> caller_scope, McpLimits limits)
    : McpSession(limits), params_(std::move(params)), scope_(std::move(caller_scope)) {}

McpSseSession::~McpSseSession() {
  // A session dropped without close still ends its stream (its reader holds the state).
  if (stream_ && stream_->running) stream_->stop.emit(asio::cancellation_type::terminal);
}

asio::awaitable<Result<void>> McpSseSession::open() {
  auto ex = co_await asio::this_coro::executor;
  stream_ = std::make_shared<SseStream>(ex);
  // A copy of its own keeps the state alive across the waits below, whatever happens to stream_.
  std::shared_ptr<SseStream> st = stream_;
  std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "text/event-stream"}};
  for (const auto& [k, v] : params_.headers) headers.emplace_back(k, v);
  const std::string url = params_.url;
  const std::size_t max_event = limits_.max_reply_bytes;
  net::HttpLimits limits;
  limits.connect_timeout = limits_.connect_timeout;
  limits.read_gap = kStreamSilence;
  limits.max_body_bytes = kStreamBytes;

  asio::co_spawn(ex, read_stream(st, url, std::move(headers), limits, max_event), asio::bind_cancellation_slot(st->stop.slot(), asio::detached));

  // The reader may already have found the endpoint or ended. Its cancel() would then lie in the
  // past, and waiting now would last the full time-out for nothing.
  if (!st->endpoint && st->running) {
    // Turns the event into a deadline. The error code is ignored, because the presence of the
    // endpoint decides what happened.
    st->endpoint_ready.expires_after(limits_.reply_timeout);
    boost::system::error_code ec;
    co_await st->endpoint_ready.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // If the reader ended, its reason is reported; if it still runs, the time simply ran out.
  if (!st->endpoint) co_return Error(st->replies.ended().value_or("HTTP_TIMEOUT:the SSE server named no endpoint"));

  const Json init = jsonrpc::initialize_message(next_id());
  const Json id = init["id"];
  // Registered before the POST, because the reply can arrive on the stream before the POST itself
  // is answered.
  st->replies.expect(id, ex);
  if (auto sent = co_await post(init, true); !sent.ok()) {
    st->replies.forget(id);
    co_return sent;
  }
  LINVO_CO_ASSIGN_OR_RETURN(auto reply, co_await st->replies.wait(id, limits_.reply_timeout));
  LINVO_CO_ASSIGN_OR_RETURN(auto result, jsonrpc::result_of(reply));
  LINVO_CO_TRY(accept_initialize(result));
  co_return co_await post(jsonrpc::initialized_message(), false);
}

asio::awaitable<Result<void>> McpSseSession::post(const Json& message, bool with_scope) {
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  for (const auto& [k, v] : params_.headers) headers.emplace_back(k, v);
  // Only "initialize" is posted with the caller's scope; the other calls of post() pass false.
  if (with_scope && scope_) headers.emplace_back(CALLER_SCOPE_HEADER, *scope_);
  net::HttpLimits limits;
  limits.connect_timeout = limits_.connect_timeout;
  limits.read_gap = limits_.reply_timeout;
  limits.total = limits_.reply_timeout;
  // The body of a POST is at most an acknowledgement or an error text, since the real reply comes
  // on the stream.
  limits.max_body_bytes = 64 * 1024;
  net::HttpRequest req{"POST", *stream_->endpoint, std::move(headers), message.dump()};
  LINVO_CO_ASSIGN_OR_RETURN(auto answered, co_await net::exchange_whole(std::move(req), limits));
  const int status = answered.head.status;
  if (status < 200 || status >= 300)
    co_return Error("MCP_HTTP_ERROR", std::to_string(status) + ": " + answered.body.substr(0, kSseExcerpt));
  co_return Result<void>{};
}

asio::awaitable<Result<Json>> McpSseSession::request(const std::string& method, Json params,
                                                     std::optional<std::chrono::milliseconds> timeout) {
  // post() dereferences the endpoint unchecked, so a session that never opened must be stopped
  // here.
  if (!stream_ || !stream_->endpoint) co_return Error("MCP_PROTOCOL", "the session is not open");
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<SseStream> st = stream_;
  const Json msg = jsonrpc::request_message(next_id(), method, std::move(params));
  const Json id = msg["id"];
  st->replies.expect(id, ex);
  if (auto sent = co_await post(msg, false); !sent.ok()) {
    st->replies.forget(id);
    co_return Error(sent.error());
  }
  // The time-out given by the caller bounds this wait alone; the POST before it has reply_timeout
  // as its own limit.
  LINVO_CO_ASSIGN_OR_RETURN(auto reply, co_await st->replies.wait(id, timeout.value_or(limits_.reply_timeout)));
  co_return jsonrpc::result_of(reply);
}

asio::awaitable<void> McpSseSession::close() {
  if (!stream_) co_return;
  std::shared_ptr<SseStream> st = stream_;
  // Once the reader has ended, `done` has had its cancel, and a new wait on a timer that never
  // expires would hang.
  if (st->running) {
    st->stop.emit(asio::cancellation_type::terminal);
    boost::system::error_code ec;
    co_await st->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // From here on request() reports a session that is not open, and a second close() returns at
  // once.
  stream_.reset();
}

}  // namespace kestrum::mcp
