#include "engine/src/parallel_read.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/src/scan_bytes.hpp"

namespace linvo::engine {

namespace {

// Below a megabyte a piece is read in well under a millisecond, where handing it out and waking
// a thread begin to count.
std::atomic<std::size_t> min_piece_bytes{1u << 20};

constexpr std::string_view kUnitEnd = "</trans-unit>";

}  // namespace

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::size_t piece_count(std::size_t bytes) {
  const std::size_t min_bytes = std::max<std::size_t>(1, min_piece_bytes.load());
  const std::size_t by_size = bytes / min_bytes;
  if (by_size < 2) return 1;
  // A few pieces per thread: a thread that the machine's other work slows down takes fewer of
  // them, instead of holding up the end.
  return std::min({by_size, 8 * hardware_threads(), std::size_t{256}});
}

std::vector<std::string_view> cut_at_unit_ends(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (std::size_t k = 1; k < count && begin < text.size(); ++k) {
    const std::size_t aim = std::max(begin, text.size() / count * k);
    const std::size_t close = scan_bytes::find_str(text, kUnitEnd, aim);
    if (close == scan_bytes::npos) break;
    const std::size_t cut = close + kUnitEnd.size();
    out.push_back(text.substr(begin, cut - begin));
    begin = cut;
  }
  out.push_back(text.substr(begin));
  return out;
}

namespace {

// One call of run_pieces: its calls are handed out by `next`; `active` counts the helpers inside
// it, which the caller waits out before its frame (and the job) goes away.
struct Job {
  Job(const std::function<void(std::size_t)>& calls, std::size_t count,
      std::vector<std::exception_ptr>& call_errors)
      : fn(calls), n(count), errors(call_errors) {}

  const std::function<void(std::size_t)>& fn;
  std::size_t n;
  std::vector<std::exception_ptr>& errors;
  std::atomic<std::size_t> next{0};
  std::size_t active = 0;  // guarded by the helpers' mutex

  std::exception_ptr own_error;

  void run_own(const std::function<void()>* own) {
    if (!own) return;
    try {
      (*own)();
    } catch (...) {
      own_error = std::current_exception();
    }
  }

  void work() {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  }
};

// Threads that live as long as the process. Starting a set of threads takes about as long as
// reading a few megabytes, and one verification reads in pieces several times over.
//
// A caller always works on its own job and waits only for helpers inside it, which are running
// calls of it: a call that itself runs pieces (on a helper or not) finishes its own job the same
// way, so nothing waits on a thread that waits back.
class Helpers {
 public:
  // Never destroyed: helpers may still wait on it while the process exits.
  static Helpers& get() {
    static Helpers* helpers = new Helpers(hardware_threads() - 1);
    return *helpers;
  }

  void run(Job& job, const std::function<void()>* own) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(&job);
    }
    wake_.notify_all();
    job.run_own(own);
    job.work();
    std::unique_lock lock(m_);
    drop(job);
    left_.wait(lock, [&] { return job.active == 0; });
  }

 private:
  explicit Helpers(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the callers do the work
      }
    }
  }

  void serve() {
    std::unique_lock lock(m_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job& job = *queue_.front();
      ++job.active;
      lock.unlock();
      job.work();
      lock.lock();
      drop(job);  // every call of it is handed out
      if (--job.active == 0) left_.notify_all();
    }
  }

  // Takes the job out of the queue, if it is still there.
  void drop(Job& job) {
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
  }

  std::mutex m_;
  std::condition_variable wake_, left_;
  std::deque<Job*> queue_;
};

}  // namespace

namespace {

void run_all(std::size_t n, const std::function<void(std::size_t)>& fn,
             const std::function<void()>* own) {
  std::vector<std::exception_ptr> errors(n);
  Job job(fn, n, errors);
  if (n <= 1 || hardware_threads() == 1) {
    job.run_own(own);
    job.work();
  } else {
    Helpers::get().run(job, own);
  }
  if (job.own_error) std::rethrow_exception(job.own_error);
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace

void run_pieces(std::size_t n, const std::function<void(std::size_t)>& fn) {
  run_all(n, fn, nullptr);
}

void run_pieces(std::size_t n, const std::function<void(std::size_t)>& fn,
                const std::function<void()>& own) {
  run_all(n, fn, &own);
}

std::size_t TEST_set_min_piece_bytes(std::size_t bytes) { return min_piece_bytes.exchange(bytes); }

}  // namespace linvo::engine
