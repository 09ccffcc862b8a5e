#include "platform/off_loop.hpp"

#include <pthread.h>

#include <latch>
#include <memory>

#include <boost/asio/post.hpp>

#include "platform/thread_role.hpp"

namespace linvo::platform {

OffLoopPool::OffLoopPool(std::string name, std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    const std::string suffix = "-" + std::to_string(i);
    const std::string thread_name = name.substr(0, 15 - suffix.size()) + suffix;
    threads_.emplace_back([this, thread_name] {
      pthread_setname_np(pthread_self(), thread_name.c_str());
      ThreadRoleScope role(ThreadRole::blocking_job);
      pool_.attach();
    });
  }
}

void OffLoopPool::TEST_wait_until_idle() {
  // One job per thread, each held until all have started: a thread takes a job only after it
  // has finished the one before.
  // The latch is shared: a thread woken from it may still read it after this call returned.
  auto all_started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads_.size()) + 1);
  for (std::size_t i = 0; i < threads_.size(); ++i)
    boost::asio::post(pool_, [all_started] { all_started->arrive_and_wait(); });
  all_started->arrive_and_wait();
}

OffLoopPool::~OffLoopPool() {
  pool_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace linvo::platform
