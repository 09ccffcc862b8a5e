#pragma once
// The start-up environment the supervisor sets up, checked fail-closed and turned into one
// immutable record before anything is written: loopback host, one worker, no documents, no
// authentication switch, and the identity and channel of this one start.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace linvo_kestrum {

// The platform family the protocol runs under: "nt" speaks the stdio channel, "posix" the fd one.
enum class PlatformFamily { posix, nt };
PlatformFamily current_platform();
std::string_view platform_name(PlatformFamily p);      // "posix" / "nt"
std::string_view supervisor_channel(PlatformFamily p);  // "fd" / "stdio"

struct EmbeddedRuntimeSettings {
  std::string boot_nonce;
  std::string kestrum_digest;
  std::string driver_version;
  std::string internal_token;
  std::string host;                // always "127.0.0.1"
  std::string supervisor_channel;  // "stdio" or "fd"
  std::optional<int> listen_fd;
  std::optional<int> supervisor_lifeline_fd;
};

// The first failing check's message as an invalid-value error; values are never echoed.
linvo::base::Result<EmbeddedRuntimeSettings> validate_embedded_environment(
    const kestrum::config::Environment& env, PlatformFamily platform = current_platform());

}  // namespace linvo_kestrum
