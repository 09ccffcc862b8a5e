#include "sidecar/kestrum/mcp/blocking.hpp"

namespace kestrum::mcp {

boost::asio::thread_pool& mcp_blocking_pool() {
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace kestrum::mcp
