/*
 * Passes each log line to the installed sink, or to the diagnostic output while none is set, with
 * one mutex guarding swap and call.
 */
#include "sidecar/kestrum/channels/channel_log.hpp"

#include <mutex>

#include "base/diagnostic.hpp"

namespace kestrum::channels {
namespace {
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
ChannelLogSink& sink() {
  static ChannelLogSink s;
  return s;
}
}  // namespace

ChannelLogSink set_channel_log_sink(ChannelLogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  auto previous = std::move(sink());
  sink() = std::move(s);
  return previous;
}

void channel_log(int level, std::string_view message) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  // The sink runs under the lock, so it must not log through channel_log itself.
  if (sink()) {
    sink()(level, message);
    return;
  }
  linvo::base::diagnostic_line("[channels] " + std::string(message));
}

}  // namespace kestrum::channels
