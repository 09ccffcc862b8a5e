/*
 * Runs posted tasks on two sets of threads: workers that all run one io_context, and a pool for
 * tasks that may block. The constructor starts both, and the destructor stops and joins them
 * before the shared Impl goes away. Both spawn calls only queue the task and return.
 */
#include "desktop/src/shell/runtime.hpp"

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace linvo::app::shell {

struct AsyncRuntime::Impl {
  boost::asio::io_context io;
  // Keeps run() from returning while no task is queued; without it idle workers would end.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  boost::asio::thread_pool pool;
  explicit Impl(std::size_t blocking) : pool(blocking) {}
};

namespace {
// hardware_concurrency may return 0 when the count is unknown, hence the floor of 2. With 2
// hardware threads the defaults are 2 workers and 4 blocking threads.
std::size_t machine_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }
}  // namespace

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads ? blocking_threads : std::max<std::size_t>(4, machine_threads()))) {
  std::size_t n = workers ? workers : machine_threads();
  for (std::size_t i = 0; i < n; ++i) impl_->threads.emplace_back([this] { impl_->io.run(); });
}

AsyncRuntime::~AsyncRuntime() {
  impl_->guard.reset();
  // Tasks already running finish, but queued ones are dropped. The joins below wait for the
  // running ones, so the runtime must not be destroyed from one of its own threads.
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->pool.stop();
  impl_->pool.join();
}

void AsyncRuntime::spawn(std::function<void()> task) { boost::asio::post(impl_->io, std::move(task)); }
void AsyncRuntime::spawn_blocking(std::function<void()> task) { boost::asio::post(impl_->pool, std::move(task)); }
boost::asio::io_context& AsyncRuntime::io() { return impl_->io; }
boost::asio::thread_pool& AsyncRuntime::blocking_pool() { return impl_->pool; }
std::size_t AsyncRuntime::worker_count() const { return impl_->threads.size(); }

}  // namespace linvo::app::shell
