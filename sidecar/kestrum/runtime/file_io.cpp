#include "sidecar/kestrum/runtime/file_io.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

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

namespace {

// The jobs of every lane that are queued or running.
struct LaneJobs {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t outstanding = 0;
};

LaneJobs& lane_jobs() {
  static auto* jobs = new LaneJobs();  // never destroyed, like the lanes
  return *jobs;
}

}  // namespace

void wait_for_thread_lanes() {
  LaneJobs& j = lane_jobs();
  std::unique_lock lock(j.mu);
  j.idle.wait(lock, [&] { return j.outstanding == 0; });
}

void ThreadFileLane::submit(std::function<void()> job) {
  {
    std::lock_guard lock(lane_jobs().mu);
    ++lane_jobs().outstanding;
  }
  bool start = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    start = !std::exchange(draining_, true);
  }
  if (start) boost::asio::post(file_io_pool().get_executor(), [this] { drain(); });
}

// One pool thread at a time runs the lane's jobs; it stops when none is left.
void ThreadFileLane::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      if (jobs_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Counted off however the job ends, so that the stop's wait for the lanes cannot hang on it.
    struct Done {
      ~Done() {
        LaneJobs& j = lane_jobs();
        std::lock_guard lock(j.mu);
        if (--j.outstanding == 0) j.idle.notify_all();
      }
    };
    {
      const Done done;
      job();
      job = nullptr;
    }
  }
}

ThreadFileLane& thread_file_lane(const std::string& thread_id) {
  static std::mutex mu;
  // Never destroyed, like the pool: a lane is small, and one is kept per conversation the process
  // has written for.
  static auto* lanes = new std::map<std::string, std::unique_ptr<ThreadFileLane>>();
  std::lock_guard lock(mu);
  auto& lane = (*lanes)[thread_id];
  if (!lane) lane = std::make_unique<ThreadFileLane>();
  return *lane;
}

}  // namespace kestrum::runtime
