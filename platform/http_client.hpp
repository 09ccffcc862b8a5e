#pragma once
// The HTTP client of the desktop program (libcurl underneath): HTTPS with the system's trust
// store, a redirect policy chosen per client, response bodies handed over piece by piece as they
// arrive, and requests that another thread can abort while they wait for the server.
//
// A client may be shared by several threads; each exchange blocks its calling thread, so callers
// on the async runtime run it on the blocking pool. Only http and https URLs are accepted, also
// after a redirect. Unless the client turns it off, the proxy comes from HTTPS_PROXY, HTTP_PROXY
// and ALL_PROXY (upper or lower case), except for the hosts named in NO_PROXY and loopback hosts,
// which are never proxied.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::platform {

// A one-way switch that ends the exchanges watching it at once, even while they wait for a
// response. It is never reset. Thread-safe.
class AbortSignal {
 public:
  bool aborted() const { return aborted_.load(std::memory_order_seq_cst); }
  void abort();

  // Calls `wake` once when the signal is aborted (at once when it already is) until the returned
  // id is passed to unwatch; after unwatch returns, `wake` is never called again.
  std::uint64_t watch(std::function<void()> wake) const;
  void unwatch(std::uint64_t id) const;

 private:
  std::atomic<bool> aborted_{false};
  mutable std::mutex mu_;
  mutable std::uint64_t next_id_ = 1;
  mutable std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
};

// Watches a signal, when there is one, for as long as the guard lives: `wake` is called once if
// the signal is aborted meanwhile, and never after the guard is gone.
class AbortWatch {
 public:
  AbortWatch(const AbortSignal* signal, std::function<void()> wake)
      : signal_(signal), id_(signal ? signal->watch(std::move(wake)) : 0) {}
  ~AbortWatch() {
    if (signal_) signal_->unwatch(id_);
  }
  AbortWatch(const AbortWatch&) = delete;
  AbortWatch& operator=(const AbortWatch&) = delete;

 private:
  const AbortSignal* signal_;
  std::uint64_t id_;
};

enum class RedirectPolicy {
  none,         // a 3xx response is the answer
  follow,       // follow up to max_redirects, to any http(s) address
  same_origin,  // follow up to max_redirects within scheme, host and port; another origin fails
};

struct HttpClientOptions {
  RedirectPolicy redirects = RedirectPolicy::follow;
  int max_redirects = 10;
  std::chrono::milliseconds connect_timeout{0};  // 0: none
  std::chrono::milliseconds total_timeout{0};    // the whole exchange, body included; 0: none
  // A peer that sends nothing for this long (before or within the body) ends the exchange with
  // the HTTP library's time-out text; 0: none. Unlike total_timeout it never cuts a slow answer
  // that keeps arriving.
  std::chrono::seconds stall_timeout{0};
  // send() only: a body longer than this (declared or received) fails at the "body" stage
  // instead of being kept; 0: no cap.
  std::uint64_t max_body_bytes = 0;
  // false: every exchange goes straight to its host, whatever the proxy variables say (a client
  // of a loopback peer must never hand its secrets to a proxy).
  bool use_environment_proxy = true;
  // true: the exchange's connections go past the process's socket check (socket_interpose.hpp). Only for a client that reaches a service outside the machine
  // from a process whose check refuses that (the sidecar's web search under its outbound guard).
  bool connect_past_socket_check = false;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};  // sent in this order, after the client's "accept: */*"
  std::string body{};                 // sent when not empty
  // Replaces the client's total_timeout for this exchange; zero: none at all.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct HttpResponseHead {
  int status = 0;
  std::vector<HttpHeader> headers;           // as received
  std::optional<std::uint64_t> content_length;  // the declared length, when one was declared
  std::string url;                           // the address that answered (after redirects)
};

// Why an exchange failed. `stage` tells whether a response head had arrived.
struct HttpFailure {
  enum class Stage { request, body } stage = Stage::request;
  bool aborted = false;  // ended by the AbortSignal
  std::string description;
  // Whether a connection to the peer stood (made or reused) before it failed: while it is false,
  // nothing of the request can have reached the peer, so a caller may send it again.
  bool connected = false;
  bool unreachable = false;  // no connection could be made (refused, name or proxy not resolved)
  bool timed_out = false;    // a time-out of the client's (connect, total or stall) ended it
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// Either the value or the failure of one exchange.
template <class T>
class HttpResult {
 public:
  HttpResult(T value) : value_(std::move(value)) {}                   // NOLINT: implicit by design
  HttpResult(HttpFailure failure) : failure_(std::move(failure)) {}  // NOLINT
  bool ok() const { return !failure_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const HttpFailure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<HttpFailure> failure_;
};

// What the reader of a streamed exchange does with the head and each piece of the body; return
// false to stop the exchange there (it then ends successfully with what was read).
struct HttpStreamHandlers {
  std::function<bool(const HttpResponseHead&)> on_head;
  std::function<bool(std::string_view piece)> on_body;
  // Asked while the exchange waits too (about once a second), so that a silent peer does not
  // hold an exchange nobody wants any more; false stops it like the two above.
  std::function<bool()> keep_going;
};

class HttpClient {
 public:
  // Fails only when the HTTP library cannot be set up.
  static base::Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpClientOptions& options() const { return options_; }

  // One exchange: sends the request (following redirects by the policy), then calls on_head once
  // with the final response head and on_body with each piece of its body.
  HttpResult<HttpResponseHead> stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                      const AbortSignal* abort = nullptr) const;
  // One exchange whose whole body is kept, up to the client's max_body_bytes: past it the
  // exchange fails with "response body larger than <cap> bytes".
  HttpResult<HttpResponse> send(const HttpRequest& request, const AbortSignal* abort = nullptr) const;

 private:
  struct Impl;
  explicit HttpClient(HttpClientOptions options);
  HttpClientOptions options_;
  std::unique_ptr<Impl> impl_;
};

// ---- URLs (curl's URL parser) ----

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 without brackets
  int port = 0;        // explicit or the scheme's default
  std::string path;    // "/" at least
};

// Parses an absolute http or https URL. Errors: "URL_INVALID:<reason>".
base::Result<UrlParts> parse_http_url(std::string_view url);
// Resolves `reference` (absolute or relative) against the absolute `base`.
base::Result<std::string> resolve_url(std::string_view base, std::string_view reference);
// True when both are http(s) URLs of the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);

// True for "localhost", "::1" and dotted 127.0.0.0/8 addresses: the hosts a request reaches
// without any proxy, whatever the environment names.
bool is_loopback_host(std::string_view host);

// The standard reason phrase of a status ("Unauthorized"), or empty when it has none.
std::string_view http_reason_phrase(int status);

}  // namespace linvo::platform
