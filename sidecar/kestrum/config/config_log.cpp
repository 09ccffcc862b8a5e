/*
 * Passes each message and its level to one atomically swappable function pointer, or drops it
 * while that is null.
 */
#include "sidecar/kestrum/config/config_log.hpp"

#include <atomic>

namespace kestrum::config {

namespace {
std::atomic<ConfigLogSink> g_sink{nullptr};
}

ConfigLogSink set_config_log_sink(ConfigLogSink sink) { return g_sink.exchange(sink); }

void config_log(int level, std::string_view message) {
  if (auto sink = g_sink.load()) sink(level, message);
}

}  // namespace kestrum::config
