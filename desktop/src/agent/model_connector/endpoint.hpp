#pragma once
// The worker's loopback chat-completions endpoint: POST "/v1/chat/completions" on 127.0.0.1.
// Each call is admitted (loopback credential, run binding, call kind, canonical body), allocated
// and opened in the billing ledger before a byte goes to the cloud, forwarded, relayed back
// unchanged and settled exactly once; a refused call leaves no trace anywhere.
//
// The tree's HTTP server carries the connections on the thread that calls `run`; each call is
// handled on an event loop of the connector's own up to its reply's head (a streamed body is
// relayed by the server's loop), ledger steps run on a small blocking pool, each cloud exchange
// on a thread of its own.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent::model_connector {

inline constexpr std::size_t kConnectorBodyLimit = 2097152;
// A reply that is read whole (not relayed as a stream) is held in memory; past this it is not
// read on, the call is settled as of unknown usage and the agent gets 502.
inline constexpr std::size_t kMaxWholeReplyBytes = 16 * 1024 * 1024;
inline constexpr std::string_view kConnectorModel = "linvo-agent-v1";

// The connector's own error reply body: {"error":{"code","message","param":null,"type"}} with
// "type" "invalid_request_error" for 400..499 and "server_error" otherwise.
std::string connector_error_body(int status, std::string_view code, std::string_view message);

// The credential check: SHA-256 of the raw "authorization" value against `digest`, compared over
// all 32 bytes without an early exit. An absent header never matches.
bool connector_token_matches(const std::optional<std::string_view>& authorization,
                             const std::array<unsigned char, 32>& digest);
// A run-binding header value: tab or 0x20..0x7E only, trimmed, 1..256 bytes; else none.
std::optional<std::string> connector_binding_header(const std::optional<std::string_view>& raw);
// "main", "title" or "summarize" (absent: "main"); the error text is the reply's message.
base::Result<std::string> connector_call_kind(const std::optional<std::string_view>& raw);
// The base text of the already-charged reply, with "(<detail>)" when the detail is not empty.
std::string connector_already_charged_message(std::string_view detail);

struct ConnectorOptions {
  std::string loopback_token;
  std::string cloud_base_url;  // already accepted by connector_server_url_check
  std::string cloud_access_token;
  std::uint64_t access_generation = 0;
  RuntimeStore store;
  // The sending end of the access-expired event queue; empty: the queue is closed.
  std::function<void(std::uint64_t used_generation)> on_access_expired;

  // How long the handler waits; the defaults are the system's, tests shorten them.
  std::chrono::milliseconds allocation_deadline{120000};
  std::chrono::milliseconds allocation_retry{500};
  std::chrono::milliseconds refresh_deadline{15000};
  std::chrono::milliseconds resend_delay{25};
  std::chrono::milliseconds connect_window{10000};
  std::chrono::milliseconds connect_timeout{10000};
  std::size_t max_whole_reply_bytes = kMaxWholeReplyBytes;
  std::size_t max_event_bytes = 4 * 1024 * 1024;
  // Connections open at once (one accepted beyond is closed at once), and how long one may wait
  // for its next request before it is closed.
  std::size_t max_connections = 64;
  std::chrono::milliseconds idle_timeout{60000};
  // What the start does ahead of the first call (its first lane's ledger connection made with the
  // steps' statements, that lane's random generator set up, an exchange thread waiting); tests
  // switch it off to compare a first call without it.
  bool prepare_first_call = true;
  // Diagnostic lines (one line each, no line feed); default: standard error.
  std::function<void(const std::string&)> diagnostic;
};

class ConnectorServer {
 public:
  // Builds the handler state and binds 127.0.0.1 on a free port. Errors:
  // "MODEL_CONNECTOR_CLIENT_BUILD_FAILED:", "BIND_FAILED:", "ADDRESS_FAILED:" with the reason.
  static base::Result<std::unique_ptr<ConnectorServer>> create(ConnectorOptions options);
  ~ConnectorServer();
  ConnectorServer(const ConnectorServer&) = delete;
  ConnectorServer& operator=(const ConnectorServer&) = delete;

  std::uint16_t port() const;
  // A fresh cloud token (thread-safe); kept only when its generation is higher.
  bool update_access(std::string token, std::uint64_t generation);
  std::uint64_t access_generation() const;
  // Starts the graceful shutdown (thread-safe, idempotent): no new connection is accepted, idle
  // ones are closed, and each open one finishes the request it serves (a stream to its end).
  void shutdown();
  // Serves until the shutdown has drained every connection. Errors: "SERVE_FAILED:<reason>".
  base::Result<void> run();

 private:
  struct Impl;
  explicit ConnectorServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace linvo::app::agent::model_connector
