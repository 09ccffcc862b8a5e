#include "platform/off_loop.hpp"

#include <pthread.h>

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

OffLoopPool::~OffLoopPool() {
  pool_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace linvo::platform
