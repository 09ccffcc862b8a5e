/*
 * Filters byte by byte, which keeps multi-byte UTF-8 intact, since its bytes are never these
 * three.
 */
#include "sidecar/gateway/services/log_params.hpp"

namespace kestrum::gateway::services {

std::string sanitize_log_param(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\n' && c != '\r' && c != '\0') out.push_back(c);
  return out;
}

}  // namespace kestrum::gateway::services
