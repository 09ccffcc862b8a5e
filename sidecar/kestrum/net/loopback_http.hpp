#pragma once
// One HTTP/1.1 exchange with a peer on this machine (the model connector, the desktop program's
// MCP endpoint): plain HTTP to a numeric loopback address, no proxy, no redirects, no retries.
// The response head and every piece of the body are handed over as they arrive, so streamed
// replies (server-sent events) are read while the peer still writes them.
//
// Every buffer the peer fills is bounded: the head by `max_header_bytes`, the body by
// `max_body_bytes` (a longer body ends the exchange with "HTTP_BODY_TOO_LARGE:..."). The time
// the peer may stay silent between two reads is `read_gap`; past it the exchange fails with
// "HTTP_TIMEOUT:...". The exchange runs on the caller's executor under its cancellation slot.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace kestrum::net {

struct HttpRequest {
  std::string method = "POST";
  std::string url;  // "http://<loopback address>:<port><path>"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds read_gap{60000};  // longest silence of the peer
  // The whole exchange; zero: none (streamed replies may run long while they keep arriving).
  std::chrono::milliseconds total{0};
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;
};

struct HttpResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpHandlers {
  std::function<linvo::base::Result<void>(const HttpResponseHead&)> on_head;
  // Return an error to end the exchange with it. The piece stays valid until the returned task ends.
  std::function<boost::asio::awaitable<linvo::base::Result<void>>(std::string_view piece)> on_body;
};

// Errors: "HTTP_URL_INVALID:...", "HTTP_CONNECT_FAILED:...", "HTTP_TIMEOUT:...",
// "HTTP_BODY_TOO_LARGE:...", "HTTP_PROTOCOL:...", "HTTP_IO:...", or the handler's own error.
boost::asio::awaitable<linvo::base::Result<HttpResponseHead>> exchange(HttpRequest request, HttpLimits limits,
                                                                       HttpHandlers handlers);

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};
// The same with the whole body kept.
boost::asio::awaitable<linvo::base::Result<HttpResponse>> exchange_whole(HttpRequest request, HttpLimits limits);

// The address parts of a loopback URL; fails with "HTTP_URL_INVALID:..." for anything but
// "http://" with a numeric loopback host (127.0.0.0/8 or [::1]) and a port.
struct LoopbackUrl {
  std::string host;
  std::uint16_t port = 0;
  std::string target = "/";  // path and query
};
linvo::base::Result<LoopbackUrl> parse_loopback_url(std::string_view url);

// Runs `task` to its end on a fresh event loop in a thread of its own, so that synchronous code
// (also code on an event-loop thread) can wait for an asynchronous load. The task hands its result
// out through what it captured; an exception that escapes it becomes the returned error.
linvo::base::Result<void> run_to_end(std::function<boost::asio::awaitable<void>()> task);

}  // namespace kestrum::net
