#include "sidecar/kestrum/runtime/file_io.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/diagnostic.hpp"

namespace kestrum::runtime {

std::size_t file_io_worker_count(const std::optional<std::string>& configured, unsigned processors) {
  const std::size_t fallback = std::min<std::size_t>(32, static_cast<std::size_t>(processors ? processors : 1) + 4);
  if (!configured || configured->empty()) return fallback;
  const std::string& v = *configured;
  const bool digits = std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits && v.size() <= 6) {
    const long n = std::strtol(v.c_str(), nullptr, 10);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  linvo::base::diagnostic_line("WARNING Invalid KESTRUM_FILE_IO_WORKERS value; using default file IO worker count");
  return fallback;
}

linvo::platform::OffLoopPool& file_io_pool() {
  // Never destroyed: at exit queued work is dropped instead of being waited for.
  static auto* pool = [] {
    const char* v = std::getenv("KESTRUM_FILE_IO_WORKERS");
    return new linvo::platform::OffLoopPool(
        "file-io",
        file_io_worker_count(v ? std::optional<std::string>(v) : std::nullopt, std::thread::hardware_concurrency()));
  }();
  return *pool;
}

boost::asio::strand<boost::asio::thread_pool::executor_type> thread_file_lane(const std::string& thread_id) {
  static std::mutex mu;
  // A strand is a small handle; one is kept per conversation the process has written for.
  static std::map<std::string, boost::asio::strand<boost::asio::thread_pool::executor_type>> lanes;
  std::lock_guard lock(mu);
  auto it = lanes.find(thread_id);
  if (it == lanes.end()) it = lanes.emplace(thread_id, boost::asio::make_strand(file_io_pool().get_executor())).first;
  return it->second;
}

}  // namespace kestrum::runtime
