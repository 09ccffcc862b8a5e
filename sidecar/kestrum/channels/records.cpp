/*
 * Gives the text name of a message type and the wall-clock time that stamps new records by
 * default.
 */
#include "sidecar/kestrum/channels/records.hpp"

#include <chrono>

namespace kestrum::channels {

const char* to_string(InboundMessageType t) { return t == InboundMessageType::command ? "command" : "chat"; }

double epoch_seconds_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace kestrum::channels
