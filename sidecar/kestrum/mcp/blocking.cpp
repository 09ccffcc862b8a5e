/*
 * Creates the shared pool for blocking MCP work on its first use.
 */
#include "sidecar/kestrum/mcp/blocking.hpp"

namespace kestrum::mcp {

linvo::platform::OffLoopPool& mcp_blocking_pool() {
  static linvo::platform::OffLoopPool pool("mcp-blocking", 4);
  return pool;
}

}  // namespace kestrum::mcp
