#pragma once
// The async runtime of the desktop process: one multi-threaded io_context that runs every async
// command, background task and server, and a separate thread pool for blocking work (database,
// file scans, child-process launches). Code that co_spawns coroutines includes Asio itself and
// uses io(); everything else uses spawn / spawn_blocking.
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace linvo::app::shell {

class AsyncRuntime {
 public:
  // workers / blocking_threads of 0 pick a size from the machine.
  explicit AsyncRuntime(std::size_t workers = 0, std::size_t blocking_threads = 0);
  ~AsyncRuntime();  // stops both and joins their threads
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);
  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking_pool();
  std::size_t worker_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace linvo::app::shell
