/*
 * Formats log lines and tracks the trace id that ties them to a request. configure_logging sets a
 * process-wide layout and level, which log_line and format_log_line read under one mutex. The
 * trace id is kept per thread instead: a TraceScope sets it, lines formatted on that thread pick
 * it up, and the destructor puts the previous id back. Scopes on a thread must therefore end in
 * the reverse order of their creation.
 */
#include "sidecar/gateway/http/logging.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/diagnostic.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"

namespace kestrum::gateway::http {
namespace {

enum class Layout { text, trace_text, json };

// Guards g_layout and g_level. It is not recursive, so it must be released before calling another
// function that takes it.
std::mutex g_mu;
Layout g_layout = Layout::text;
LogLevel g_level = LogLevel::info;
thread_local std::optional<std::string> t_trace_id;

std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::critical: return "CRITICAL";
  }
  return "INFO";
}

std::string local_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string utc_iso() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps just the part below one second: 5 microseconds prints as ".000005+00:00".
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06lld+00:00", static_cast<long long>(us));
  return std::string(buf) + frac;
}

}  // namespace

void configure_logging(const LoggingSettings& s) {
  std::lock_guard lock(g_mu);
  if (!s.enhance_enabled) {
    g_layout = Layout::text;
  } else {
    // Case and outer blanks are ignored, so " JSON " selects json; any other value falls back to
    // text with a trace id.
    g_layout = linvo::base::ascii_lower(linvo::base::unicode_trim(s.enhance_format)) == "json" ? Layout::json
                                                                                              : Layout::trace_text;
  }
  g_level = s.level;
}

std::string format_log_line(std::string_view logger, LogLevel level, std::string_view message) {
  Layout layout;
  {
    std::lock_guard lock(g_mu);
    layout = g_layout;
  }
  // Without a bound id the line shows "-". The plain text layout leaves the id out altogether.
  const std::string trace = t_trace_id.value_or("-");
  if (layout == Layout::json) {
    nlohmann::ordered_json j;
    j["timestamp"] = utc_iso();
    j["logger"] = std::string(logger);
    j["level"] = std::string(level_name(level));
    j["trace_id"] = trace;
    j["message"] = std::string(message);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string out = local_time() + " - " + std::string(logger) + " - " + std::string(level_name(level)) + " - ";
  if (layout == Layout::trace_text) out += "[trace_id=" + trace + "] - ";
  return out + std::string(message);
}

void log_line(std::string_view logger, LogLevel level, std::string_view message) {
  {
    std::lock_guard lock(g_mu);
    // Relies on the LogLevel values rising with severity; a line exactly at the configured level
    // is written. The lock ends with this block because format_log_line takes it again.
    if (static_cast<int>(level) < static_cast<int>(g_level)) return;
  }
  linvo::base::diagnostic_line(format_log_line(logger, level, message));
}

// Dropping the four hyphens of the UUID's 36 characters leaves 32 hex digits.
std::string generate_trace_id() {
  std::string u = linvo::base::uuid_v4();
  std::erase(u, '-');
  return u;
}

// The limit of 512 bytes applies after trimming. Only printable ASCII passes, so a line break
// inside an id cannot split a log line; inner spaces are allowed.
std::optional<std::string> normalize_trace_id(std::string_view value) {
  std::string_view t = linvo::base::unicode_trim(value);
  if (t.empty() || t.size() > 512) return std::nullopt;
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> get_current_trace_id() { return t_trace_id; }

// Saves the current id before replacing it. A missing or invalid id gets a fresh one, even when
// the thread already has an id bound.
TraceScope::TraceScope(std::optional<std::string_view> trace_id) : previous_(t_trace_id) {
  auto n = trace_id ? normalize_trace_id(*trace_id) : std::nullopt;
  id_ = n ? *n : generate_trace_id();
  t_trace_id = id_;
}

// Binds the id unchecked, so the caller must pass one already normalized or generated.
TraceScope::TraceScope(Bound, std::string id) : id_(std::move(id)), previous_(t_trace_id) { t_trace_id = id_; }

TraceScope::~TraceScope() { t_trace_id = previous_; }

TraceScope request_trace_context(std::optional<std::string_view> trace_id) { return TraceScope(trace_id); }

// Prefers a valid given id, then the one already bound to this thread, and generates a new one
// last. Nested work thus keeps its caller's id, unlike with request_trace_context.
TraceScope ensure_trace_context(std::optional<std::string_view> trace_id) {
  auto n = trace_id ? normalize_trace_id(*trace_id) : std::nullopt;
  if (!n) n = t_trace_id;
  return TraceScope(TraceScope::Bound{}, n ? *n : generate_trace_id());
}

std::string utc_iso_timestamp() { return utc_iso(); }

}  // namespace kestrum::gateway::http
