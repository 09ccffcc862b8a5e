#pragma once
// The desktop program's client of one running agent sidecar: a plain loopback HTTP origin, the
// internal token on every request, the sidecar's identity checked on every reply, and the
// per-execution and per-attempt state that the run drivers of that sidecar share.
//
// One `KestrumDriver` exists per sidecar launch and is shared (`std::shared_ptr`) by every run
// task, the reconcile and the agent commands. Its texts and HTTP client are read-only after
// `driver::create`; each map and sink slot has a lock of its own, held for one operation only and
// never across a network or database wait or while a sink runs.
//
// Every exchange blocks its calling thread (the HTTP client does), so callers on the async
// runtime run the driver's operations on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::agent::driver {

// Driver messages on the diagnostic log go to this target and begin with "[kestrum]".
inline constexpr std::string_view kLogTarget = "app_lib::agent::kestrum_driver";
void warn(std::string_view text);

// Caps on what the sidecar may make the desktop program hold in memory. A reply read whole past
// kReplyBodyCap fails as a transport failure of its route with the client's "larger than" text.
inline constexpr std::uint64_t kReplyBodyCap = 64ull << 20;
// The stream reader's pending bytes and one frame (see stream.hpp).
inline constexpr std::size_t kStreamPendingCap = 16u << 20;
inline constexpr std::size_t kStreamFrameCap = 8u << 20;

struct StreamDelta {
  std::string conversation_id;
  std::string execution_id;
  std::int64_t attempt_no = 0;
  std::string message_key;
  std::string channel;  // "reasoning" or "content"
  std::string delta;
  std::uint64_t seq = 0;
  bool operator==(const StreamDelta&) const = default;
};

struct TodoItem {
  std::string content;
  std::string status;
  bool operator==(const TodoItem&) const = default;
};

struct ShellState {
  std::string conversation_id;
  std::optional<std::string> title;
  std::optional<std::vector<TodoItem>> todos;
  std::optional<std::vector<std::string>> artifacts;
  bool operator==(const ShellState&) const = default;
};

using StreamDeltaSink = std::function<void(StreamDelta)>;
using ShellStateSink = std::function<void(ShellState)>;

// What the sidecar launch handed over; `driver::create` checks it.
struct DriverSettings {
  std::string base_url;
  std::string internal_token;
  std::string boot_nonce;
  std::string driver_version;
  std::string harness_digest;
};

class KestrumDriver {
 public:
  KestrumDriver(const KestrumDriver&) = delete;
  KestrumDriver& operator=(const KestrumDriver&) = delete;

  // "http://127.0.0.1:<port>/" as the URL parser normalised it.
  const std::string& base_url() const { return base_url_; }
  const std::string& internal_token() const { return s_.internal_token; }
  const std::string& boot_nonce() const { return s_.boot_nonce; }
  const std::string& driver_version() const { return s_.driver_version; }
  const std::string& harness_digest() const { return s_.harness_digest; }
  const platform::HttpClient& http() const { return *http_; }

  // The pause between follow passes; a test replaces it to count and skip the waits.
  void pause(std::chrono::milliseconds d) const;
  void TEST_set_pause(std::function<void(std::chrono::milliseconds)> pause);

 private:
  friend base::Result<std::shared_ptr<KestrumDriver>> create(const DriverSettings& settings);
  KestrumDriver(DriverSettings s, std::string base_url, std::shared_ptr<platform::HttpClient> http);

  DriverSettings s_;
  std::string base_url_;
  std::shared_ptr<platform::HttpClient> http_;
  std::function<void(std::chrono::milliseconds)> pause_;

 public:
  // ---- shared state; use the functions below ----
  struct DeltaState {
    std::set<std::string, std::less<>> seen_keys;
    std::uint64_t next_seq = 0;
  };
  mutable std::shared_mutex sink_mu_delta;
  std::shared_ptr<const StreamDeltaSink> delta_sink;
  mutable std::shared_mutex sink_mu_shell;
  std::shared_ptr<const ShellStateSink> shell_sink;
  std::mutex delta_mu;
  std::map<std::string, DeltaState, std::less<>> delta_states;
  std::mutex flags_mu;
  std::map<std::string, bool, std::less<>> thinking_flags;
  std::mutex bindings_mu;
  std::map<std::string, std::string, std::less<>> run_bindings;
};

using DriverPtr = std::shared_ptr<KestrumDriver>;

// Checks the origin and the launch's texts in a fixed order (the first failure decides) and
// builds the client: redirects off, no proxy, 5 s to connect, no overall time-out.
base::Result<DriverPtr> create(const DriverSettings& settings);

// The base URL without its trailing "/" followed by `path` as given, with the internal token.
platform::HttpRequest build_request(const KestrumDriver& d, std::string_view method, std::string_view path);

// The three identity headers of a reply, in order; "DRIVER_SIDECAR_IDENTITY_MISMATCH:<header>:<status>".
base::Result<void> check_identity(const KestrumDriver& d, const platform::HttpResponseHead& head);

// code ":" status ":" the first 512 characters of the body (invalid UTF-8 replaced).
std::string error_body_detail(std::string_view body, std::string_view code, int status);

DriverIdentity identity(const KestrumDriver& d);

// Version 5 UUIDs in the URL namespace.
std::string thread_id_for_session(std::string_view session_id);
std::string permission_batch_id(std::string_view run_attempt_id, std::string_view interrupt_id);

// A reply read whole (up to kReplyBodyCap) after the identity check passed.
struct DriverReply {
  int status = 0;
  std::vector<platform::HttpHeader> headers;
  std::string body;
};
// Sends, checks the identity and reads the body. A transport failure is `transport_code` ":"
// the client's text; an identity failure its own text, with `identity_failed` set when given.
base::Result<DriverReply> send_request(const KestrumDriver& d, const platform::HttpRequest& request,
                                          std::string_view transport_code, bool* identity_failed = nullptr);

// ---- per-execution maps ----
void run_binding_put(KestrumDriver& d, std::string_view execution_id, std::string_view turn_text);
std::optional<std::string> run_binding_get(KestrumDriver& d, std::string_view execution_id);
void run_binding_remove(KestrumDriver& d, std::string_view execution_id);
void run_flag_put(KestrumDriver& d, std::string_view execution_id, bool thinking);
std::optional<bool> run_flag_get(KestrumDriver& d, std::string_view execution_id);
void run_flag_remove(KestrumDriver& d, std::string_view execution_id);
// The stream-delta state of one run attempt goes once its run has ended.
void delta_state_remove(KestrumDriver& d, std::string_view run_attempt_id);
std::size_t delta_state_count(KestrumDriver& d);

// ---- sinks ----
void set_stream_delta_sink(KestrumDriver& d, StreamDeltaSink sink);
void set_shell_state_sink(KestrumDriver& d, ShellStateSink sink);
void emit_shell_state(KestrumDriver& d, ShellState state);

}  // namespace linvo::app::agent::driver
