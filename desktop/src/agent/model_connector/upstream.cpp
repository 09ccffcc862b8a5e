/*
 * Runs blocking POST exchanges over the platform HTTP client and sorts their failures by how far
 * the connection got. UpstreamClient::exchange wraps the caller's handlers, passes them to the
 * HTTP stream call and turns its result into either nothing or an UpstreamFailure. A stop asked
 * for by a handler takes precedence over whatever the stream call reports. A separate function
 * checks a base URL and pairs it with a plain HTTP client that has fixed time-outs.
 */
#include "desktop/src/agent/model_connector/upstream.hpp"

#include <strings.h>

#include "desktop/src/agent/model_connector/protocol.hpp"

namespace linvo::app::agent::model_connector {

namespace {

UpstreamFailure::Kind upstream_failure_kind(const platform::HttpFailure& failure) {
  using Kind = UpstreamFailure::Kind;
  // The order decides when several flags are set: without a connection, unreachable wins over
  // timed_out. A failure before the connection with neither flag falls through to transport, so
  // transport alone does not prove that a connection stood.
  if (!failure.connected && failure.unreachable) return Kind::connect;
  if (!failure.connected && failure.timed_out) return Kind::connect_timeout;
  if (failure.timed_out) return Kind::timeout;
  return Kind::transport;
}

}  // namespace

std::optional<std::string> UpstreamHead::header(std::string_view name) const {
  // Equal lengths are required first, so a name that is only a prefix of another does not match.
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return std::nullopt;
}

base::Result<std::shared_ptr<UpstreamClient>> UpstreamClient::create(std::chrono::milliseconds connect_timeout,
                                                                     std::chrono::milliseconds total_timeout) {
  platform::HttpClientOptions o;
  o.redirects = platform::RedirectPolicy::none;
  o.connect_timeout = connect_timeout;
  o.total_timeout = total_timeout;
  auto http = platform::HttpClient::create(o);
  if (!http) return base::Error{"curl could not be initialised"};
  // The constructor is private, which rules out std::make_shared here.
  return std::shared_ptr<UpstreamClient>(new UpstreamClient(std::move(http.value())));
}

std::optional<UpstreamFailure> UpstreamClient::exchange(platform::HttpRequest request,
                                                        const UpstreamHandlers& handlers) const {
  bool head_seen = false;
  bool stopped = false;
  // A handler's false ends the exchange with no failure, as the handler asked.
  auto stop_unless = [&stopped](bool go_on) {
    // Once set, stopped stays set for the rest of the exchange.
    if (!go_on) stopped = true;
    return go_on;
  };
  // These lambdas refer to locals of this call, so they are valid only while stream() runs. A
  // handler the caller left empty counts as a wish to go on.
  platform::HttpStreamHandlers h;
  h.on_head = [&](const platform::HttpResponseHead& head) {
    head_seen = true;
    return stop_unless(!handlers.on_head || handlers.on_head(UpstreamHead{head.status, head.headers}));
  };
  h.on_body = [&](std::string_view piece) { return stop_unless(!handlers.on_body || handlers.on_body(piece)); };
  h.keep_going = [&] { return stop_unless(!handlers.keep_going || handlers.keep_going()); };
  request.method = "POST";
  auto result = http_->stream(request, h);
  // Tested before the result, so a failure reported after a handler's stop is not passed on. The
  // caller must remember its own stop, since a completed exchange returns the same nothing.
  if (stopped) return std::nullopt;
  if (result.ok()) {
    if (!head_seen) return UpstreamFailure{UpstreamFailure::Kind::transport, false, "the reply had no head"};
    return std::nullopt;
  }
  const auto& f = result.failure();
  // head_received comes from the stage the failure names, not from head_seen.
  return UpstreamFailure{upstream_failure_kind(f), f.stage == platform::HttpFailure::Stage::body, f.description};
}

base::Result<std::pair<std::string, std::shared_ptr<platform::HttpClient>>> connector_upstream_client(
    std::string_view base_url) {
  LINVO_ASSIGN_OR_RETURN(auto checked, connector_server_url_check(base_url));
  platform::HttpClientOptions o;
  o.redirects = platform::RedirectPolicy::none;
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(30);
  auto client = platform::HttpClient::create(o);
  if (!client) return base::Error{"REQUEST_AUTHORITY_CLIENT_BUILD_FAILED:" + client.error()};
  while (!checked.empty() && checked.back() == '/') checked.pop_back();
  return std::make_pair(std::move(checked), std::move(client.value()));
}

}  // namespace linvo::app::agent::model_connector
