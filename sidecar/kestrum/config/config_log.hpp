#pragma once
// The log lines of the configuration package go to one sink that the program's logging set-up
// installs (nothing is written until then). Levels are the standard numeric ones (10 debug,
// 20 info, 30 warning, 40 error).
#include <string_view>

namespace kestrum::config {

using ConfigLogSink = void (*)(int level, std::string_view message);
// Returns the previous sink; nullptr discards.
ConfigLogSink set_config_log_sink(ConfigLogSink sink);
void config_log(int level, std::string_view message);

}  // namespace kestrum::config
