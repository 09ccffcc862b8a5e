#pragma once
// Log lines and the request trace identity: the root log sink (standard error) with its three
// layouts and the trace id bound to the request being handled on this thread (the tracing hooks
// of the agent side are tracing.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrum::gateway::http {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

struct LoggingSettings {
  bool enhance_enabled = false;   // logging.enhance.enabled
  std::string enhance_format;     // logging.enhance.format: "json" or text
  LogLevel level = LogLevel::info;  // log_level
};

// Applies the settings to the root sink: default text, trace text or JSON lines.
void configure_logging(const LoggingSettings& settings);
void log_line(std::string_view logger, LogLevel level, std::string_view message);
// The formatted line that log_line would write now (without writing it).
std::string format_log_line(std::string_view logger, LogLevel level, std::string_view message);

// ---- trace context ----
std::string generate_trace_id();  // 32 lowercase hex digits of a random UUID
// Trimmed, 1..512 characters of printable ASCII; otherwise none.
std::optional<std::string> normalize_trace_id(std::string_view value);
std::optional<std::string> get_current_trace_id();

// Binds the normalised id, or a fresh one when it is not acceptable; restores on exit, also
// when the scope is left by an error.
class TraceScope {
 public:
  explicit TraceScope(std::optional<std::string_view> trace_id = {});
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;
  const std::string& id() const { return id_; }

 private:
  friend TraceScope ensure_trace_context(std::optional<std::string_view> trace_id);
  struct Bound {};
  TraceScope(Bound, std::string id);
  std::string id_;
  std::optional<std::string> previous_;
};

// The scope of one request: the given id when it is acceptable, else a fresh one.
TraceScope request_trace_context(std::optional<std::string_view> trace_id = {});
// The scope of work that may run inside a request or on its own: the given id when acceptable,
// else the id already bound, else a fresh one.
TraceScope ensure_trace_context(std::optional<std::string_view> trace_id = {});

// The current time in UTC as ISO 8601 with microseconds and "+00:00".
std::string utc_iso_timestamp();

}  // namespace kestrum::gateway::http
