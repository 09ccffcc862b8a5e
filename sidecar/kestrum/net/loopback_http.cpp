/*
 * Carries out one HTTP exchange over a loopback TCP connection as a coroutine. The URL is checked
 * before a socket is opened; then connecting, writing, reading the head and reading the body
 * follow in order, each under a deadline worked out just before it. Ordinary failures come back as
 * error results, while a cancelled wait leaves as an exception. The variant that keeps the whole
 * body is the streaming exchange with a handler that appends each piece, and a blocking helper
 * lets synchronous code wait for such coroutines.
 */
#include "sidecar/kestrum/net/loopback_http.hpp"

#include <algorithm>
#include <exception>
#include <thread>

#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/unicode.hpp"
#include "platform/block_on.hpp"

namespace kestrum::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using linvo::base::Error;
using linvo::base::Result;

namespace {

// With this token an operation returns its error code as a value instead of throwing it, so each
// step can tell a timeout, a cancel and a plain failure apart.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A cancelled exchange ends the way every cancelled Asio wait does, so that a cancelled agent pass
// stops here as well.
void throw_if_cancelled(const boost::system::error_code& ec) {
  // Callers run this before they map the code to an `Error`; in the other order a cancel would
  // come back as an ordinary failed exchange.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

Error io_error(const char* stage, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Error("HTTP_TIMEOUT", std::string("the peer sent nothing in time (") + stage + ")");
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
      ec == asio::error::connection_reset)
    return Error("HTTP_IO", std::string("the connection closed before the reply ended (") + stage + ")");
  if (ec == http::error::header_limit) return Error("HTTP_PROTOCOL", "response head over the limit");
  // `bad_target` serves only to obtain the category that Beast's HTTP errors share. The codes that
  // mean a cut connection or a head over the limit were picked out above, so the remaining parse
  // errors become protocol errors here.
  if (ec.category() == http::make_error_code(http::error::bad_target).category())
    return Error("HTTP_PROTOCOL", std::string(stage) + ": " + ec.message());
  return Error("HTTP_IO", std::string(stage) + ": " + ec.message());
}

// The time the next operation may take: the gap, cut to what is left of the whole exchange. A
// function, not a lambda of the exchange: its coroutine frame would hold the lambda, which g++
// warns of (-Wsubobject-linkage).
std::optional<std::chrono::milliseconds> budget(const HttpLimits& limits, std::chrono::steady_clock::time_point started,
                                               std::chrono::milliseconds gap) {
  if (limits.total.count() <= 0) return gap;
  const auto used = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // With a total of 1000 ms, a gap of 60000 ms and 900 ms used, the next step gets 100 ms. At 1000
  // ms used there is no budget, and the caller ends the exchange without starting the step.
  if (used >= limits.total) return std::nullopt;
  return std::min(gap, limits.total - used);
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (linvo::base::ascii_iequal(k, name)) return v;
  return std::nullopt;
}

Result<LoopbackUrl> parse_loopback_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return Error("HTTP_URL_INVALID", "only http:// loopback URLs are reached");
  std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A fragment is not sent to the peer. If it was all that followed the port, the target is now
  // empty and the next line makes it "/".
  if (const auto hash = target.find('#'); hash != std::string::npos) target.erase(hash);
  if (target.empty() || target[0] != '/') target.insert(target.begin(), '/');
  if (authority.find('@') != std::string_view::npos) return Error("HTTP_URL_INVALID", "user information is not allowed");
  LoopbackUrl out;
  std::string_view port_text;
  // Brackets keep the colons of an IPv6 address apart from the one before the port. In "[::1]:9"
  // `close` is 4, the host is "::1" and the port text starts at `close + 2`.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("HTTP_URL_INVALID", "unclosed IPv6 address");
    out.host = std::string(authority.substr(1, close - 1));
    if (close + 1 >= authority.size() || authority[close + 1] != ':') return Error("HTTP_URL_INVALID", "a port is required");
    port_text = authority.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, out.host.c_str(), &a6) != 1 || !IN6_IS_ADDR_LOOPBACK(&a6))
      return Error("HTTP_URL_INVALID", "the host must be a loopback address");
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return Error("HTTP_URL_INVALID", "a port is required");
    out.host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
    in_addr a4{};
    if (inet_pton(AF_INET, out.host.c_str(), &a4) != 1 || (ntohl(a4.s_addr) >> 24) != 127)
      return Error("HTTP_URL_INVALID", "the host must be a loopback address");
  }
  // Five digits at most keep `std::stoi` within an int, so it cannot throw. A value such as 70000
  // passes here and is refused by the range check below.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Error("HTTP_URL_INVALID", "the port must be a number");
  const int port = std::stoi(std::string(port_text));
  if (port < 1 || port > 65535) return Error("HTTP_URL_INVALID", "the port is out of range");
  out.port = static_cast<std::uint16_t>(port);
  out.target = std::move(target);
  return out;
}

// The parameters are taken by value so that the coroutine's frame owns them across every
// suspension.
asio::awaitable<Result<HttpResponseHead>> exchange(HttpRequest request, HttpLimits limits, HttpHandlers handlers) {
  LINVO_CO_ASSIGN_OR_RETURN(const auto url, parse_loopback_url(request.url));
  const auto started = std::chrono::steady_clock::now();

  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  boost::system::error_code addr_ec;
  const auto address = asio::ip::make_address(url.host, addr_ec);
  if (addr_ec) co_return Error("HTTP_URL_INVALID", "bad address");
  auto wait = budget(limits, started, limits.connect_timeout);
  if (!wait) co_return Error("HTTP_TIMEOUT", "the exchange took too long");
  // A deadline on the stream stays in force until it is replaced, so it is set anew before each
  // operation. Otherwise a later step would run on what an earlier one left over.
  stream.expires_after(*wait);
  auto [cec] = co_await stream.async_connect(asio::ip::tcp::endpoint(address, url.port), kTuple);
  throw_if_cancelled(cec);
  if (cec) {
    if (cec == beast::error::timeout) co_return Error("HTTP_TIMEOUT", "connecting took too long");
    co_return Error("HTTP_CONNECT_FAILED", cec.message());
  }

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url.target);
  req.version(11);
  // Parsing removed the brackets from an IPv6 host, and the Host header needs them back: "::1"
  // with port 9 is sent as "[::1]:9".
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  req.set(http::field::host, host + ":" + std::to_string(url.port));
  req.set(http::field::connection, "close");
  for (const auto& [k, v] : request.headers) req.insert(k, v);
  req.body() = std::move(request.body);
  // This derives the length header from the body, so it has to come after the body is set.
  req.prepare_payload();
  wait = budget(limits, started, limits.read_gap);
  if (!wait) co_return Error("HTTP_TIMEOUT", "the exchange took too long");
  stream.expires_after(*wait);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  (void)wn;
  throw_if_cancelled(wec);
  if (wec) co_return io_error("request", wec);

  // The extra 16 KiB leave room for body bytes that arrive in the same read as a head close to its
  // limit.
  beast::flat_buffer buffer(limits.max_header_bytes + 16 * 1024);
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.max_header_bytes, UINT32_MAX)));
  // The parser's own body limit is switched off; the count in the loop below enforces
  // `max_body_bytes` instead.
  parser.body_limit(boost::none);
  wait = budget(limits, started, limits.read_gap);
  if (!wait) co_return Error("HTTP_TIMEOUT", "the exchange took too long");
  stream.expires_after(*wait);
  auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  (void)hn;
  throw_if_cancelled(hec);
  if (hec) co_return io_error("response head", hec);

  HttpResponseHead head;
  head.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // The handler sees the head before the loop starts reading the body, and an error from it ends
  // the exchange there.
  if (handlers.on_head) {
    LINVO_CO_TRY(handlers.on_head(head));
  }

  std::size_t body_bytes = 0;
  char piece[16 * 1024];
  while (!parser.is_done()) {
    // The parser moves this pointer and lowers the size as it writes, so both are reset on each
    // pass.
    parser.get().body().data = piece;
    parser.get().body().size = sizeof(piece);
    wait = budget(limits, started, limits.read_gap);
    if (!wait) co_return Error("HTTP_TIMEOUT", "the exchange took too long");
    stream.expires_after(*wait);
    // Whatever has arrived is handed on at once: a streamed reply (model deltas) must not wait
    // for the piece to fill or for the reply to end.
    auto [rec, rn] = co_await http::async_read_some(stream, buffer, parser, kTuple);
    (void)rn;
    throw_if_cancelled(rec);
    // `need_buffer` only says that the piece is full; the next pass offers it again, empty.
    if (rec && rec != http::error::need_buffer) co_return io_error("response body", rec);
    // The size field now holds the room left: 16000 left of 16384 means 384 bytes arrived. Zero
    // can mean that only chunk framing was read, so there is nothing to hand on.
    const std::size_t got = sizeof(piece) - parser.get().body().size;
    if (got == 0) continue;
    body_bytes += got;
    // The count is checked before the handler runs, so a piece that crosses the cap is not
    // delivered. A body of exactly the cap passes.
    if (body_bytes > limits.max_body_bytes)
      co_return Error("HTTP_BODY_TOO_LARGE", "the reply is larger than " + std::to_string(limits.max_body_bytes) + " bytes");
    if (handlers.on_body) {
      // The next read reuses `piece`, so the handler has to finish first. A slow handler therefore
      // also holds back further reading.
      LINVO_CO_TRY(co_await handlers.on_body(std::string_view(piece, got)));
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return head;
}

asio::awaitable<Result<HttpResponse>> exchange_whole(HttpRequest request, HttpLimits limits) {
  HttpResponse out;
  HttpHandlers handlers;
  // Capturing `out` by reference works because it lives in this coroutine's frame, which stays
  // suspended until the exchange ends.
  handlers.on_body = [&out](std::string_view piece) -> asio::awaitable<Result<void>> {
    out.body.append(piece);
    co_return Result<void>{};
  };
  LINVO_CO_ASSIGN_OR_RETURN(out.head, co_await exchange(std::move(request), limits, std::move(handlers)));
  co_return out;
}

Result<void> run_to_end(std::function<asio::awaitable<void>()> task) {
  std::optional<Error> failure;
  // An exception that left the thread function would terminate the process, so both handlers turn
  // it into a value. A cancelled exchange also ends up here, as "ASYNC_FAILED".
  std::thread worker([&] {
    try {
      linvo::platform::block_on(task());
    } catch (const std::exception& x) {
      failure = Error("ASYNC_FAILED", x.what());
    } catch (...) {
      failure = Error("ASYNC_FAILED", "unknown failure");
    }
  });
  // Joining first makes `failure`, and whatever the task wrote through its captures, readable
  // without a lock.
  worker.join();
  if (failure) return *failure;
  return {};
}

}  // namespace kestrum::net
