#pragma once
// The worker's client of the cloud's chat-completions endpoint: the desktop's HTTP client with
// redirects off, read as the connector needs it. One exchange blocks its thread; the reply head
// and each piece of the body are handed over as they arrive. A failure tells a failed connection
// (nothing can have reached the cloud) from one after the connection stood, which decides
// whether a call may be resent.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::agent::model_connector {

struct UpstreamHead {
  int status = 0;
  std::vector<platform::HttpHeader> headers;  // as received, names as sent by the peer
  // The first value of a header (names compared without case).
  std::optional<std::string> header(std::string_view name) const;
};

struct UpstreamFailure {
  enum class Kind {
    connect,          // the connection could not be established
    connect_timeout,  // the connect time-out fired
    timeout,          // a time-out after the connection stood
    transport,        // any other failure
  } kind = Kind::transport;
  bool head_received = false;
  std::string description;
};

struct UpstreamHandlers {
  std::function<bool(const UpstreamHead&)> on_head;  // false stops the exchange
  std::function<bool(std::string_view)> on_body;     // false stops the exchange
  // Asked while the exchange waits too (about once a second), so that a silent cloud does not
  // hold an exchange nobody wants any more; false stops it.
  std::function<bool()> keep_going;
};

class UpstreamClient {
 public:
  // `total_timeout` 0: none. Redirects are never followed. Fails when curl cannot be set up.
  static base::Result<std::shared_ptr<UpstreamClient>> create(std::chrono::milliseconds connect_timeout,
                                                             std::chrono::milliseconds total_timeout);
  // One POST exchange (whatever `request`'s method says). None when it ran to its end or a
  // handler stopped it. The request is taken, not copied: its body can be a few hundred KB.
  std::optional<UpstreamFailure> exchange(platform::HttpRequest request, const UpstreamHandlers& handlers) const;

 private:
  explicit UpstreamClient(std::shared_ptr<platform::HttpClient> http) : http_(std::move(http)) {}
  std::shared_ptr<platform::HttpClient> http_;
};

// The client the desktop's runtime service uses for its own cloud calls: the checked base URL
// (no trailing "/") and a client that never follows redirects, connects within 10 s and ends a
// whole request after 30 s. Errors: those of `connector_server_url_check`, or
// "REQUEST_AUTHORITY_CLIENT_BUILD_FAILED:<reason>".
base::Result<std::pair<std::string, std::shared_ptr<platform::HttpClient>>> connector_upstream_client(
    std::string_view base_url);

}  // namespace linvo::app::agent::model_connector
