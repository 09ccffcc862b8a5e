/*
 * Limits how many coroutines pass at once: acquire parks on a timer that never expires, and
 * release frees a place and cancels the front waiter's timer.
 */
#include "sidecar/kestrum/channels/async_gate.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::channels {

namespace asio = boost::asio;

asio::awaitable<void> AsyncGate::acquire() {
  while (free <= 0) {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    waiters.push_back(&t);
    // Cancelling ends the wait with an error code; catching it here avoids an exception, and the
    // loop checks free again.
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::erase(waiters, &t);
  }
  --free;
}

void AsyncGate::release() {
  ++free;
  if (!waiters.empty()) waiters.front()->cancel();
}

}  // namespace kestrum::channels
