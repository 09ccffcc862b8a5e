#pragma once
// A counting lock of one event loop: waiters go through in the order they asked. Not thread-safe;
// every user is a coroutine of the same loop.
#include <deque>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrum::channels {

struct AsyncGate {
  int free;
  std::deque<boost::asio::steady_timer*> waiters;
  explicit AsyncGate(int n) : free(n) {}
  boost::asio::awaitable<void> acquire();
  void release();
};

}  // namespace kestrum::channels
