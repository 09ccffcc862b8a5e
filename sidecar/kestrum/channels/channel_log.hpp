#pragma once
// The log lines of the channel layer go to one sink (standard error until one is installed).
// Levels are the standard numeric ones (10 debug, 20 info, 30 warning, 40 error). No secret,
// token or key is ever handed to it.
#include <functional>
#include <string_view>

namespace kestrum::channels {

using ChannelLogSink = std::function<void(int level, std::string_view message)>;
// Returns the previous sink; an empty sink restores standard error.
ChannelLogSink set_channel_log_sink(ChannelLogSink sink);
void channel_log(int level, std::string_view message);

}  // namespace kestrum::channels
