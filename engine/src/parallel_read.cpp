#include "engine/src/parallel_read.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/json.hpp"
#include "engine/src/scan_bytes.hpp"

namespace linvo::engine {

namespace {

// Below a megabyte a piece is read in well under a millisecond, where handing it out and waking
// a thread begin to count.
std::atomic<std::size_t> min_piece_bytes{1u << 20};

constexpr std::string_view kUnitEnd = "</trans-unit>";

}  // namespace

std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

std::size_t pieces_of_at_least(std::size_t items, std::size_t min_items) {
  const std::size_t by_size = items / std::max<std::size_t>(1, min_items);
  if (by_size < 2) return 1;
  return std::min({by_size, 8 * hardware_threads(), std::size_t{256}});
}

std::size_t piece_count(std::size_t bytes) { return pieces_of_at_least(bytes, min_piece_bytes.load()); }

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
    static Helpers* helpers = new Helpers();
    return *helpers;
  }

  void run(Job& job, const std::function<void()>* own) {
    std::shared_ptr<const PostTask> post;
    {
      std::lock_guard lock(m_);
      queue_.push_back(&job);
      post = post_;
      if (!post) start_own_threads();
    }
    wake_.notify_all();
    if (post) {
      // Each task serves one job from the queue, if there is one still: a task that starts after
      // this job ended finds it gone and returns.
      const std::size_t tasks = std::min(job.n, hardware_threads()) - 1;
      for (std::size_t k = 0; k < tasks; ++k) {
        try {
          (*post)([this] { serve_one(); });
        } catch (...) {
          break;  // the pool takes no more tasks: the caller does the work
        }
      }
    }
    job.run_own(own);
    job.work();
    std::unique_lock lock(m_);
    drop(job);
    left_.wait(lock, [&] { return job.active == 0; });
  }

  std::uint64_t use(PostTask post) {
    std::lock_guard lock(m_);
    post_ = post ? std::make_shared<const PostTask>(std::move(post)) : nullptr;
    return ++ticket_;
  }

  void clear(std::uint64_t ticket) {
    std::lock_guard lock(m_);
    if (ticket == ticket_) post_ = nullptr;
  }

 private:
  Helpers() = default;

  // The engine's own threads, one per hardware thread beside the caller, started the first time
  // no pool is handed over.
  void start_own_threads() {
    if (own_started_) return;
    own_started_ = true;
    for (std::size_t k = 0; k + 1 < hardware_threads(); ++k) {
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
      serve_front(lock);
    }
  }

  void serve_one() {
    std::unique_lock lock(m_);
    if (!queue_.empty()) serve_front(lock);
  }

  void serve_front(std::unique_lock<std::mutex>& lock) {
    Job& job = *queue_.front();
    ++job.active;
    lock.unlock();
    job.work();
    lock.lock();
    drop(job);  // every call of it is handed out
    if (--job.active == 0) left_.notify_all();
  }

  // Takes the job out of the queue, if it is still there.
  void drop(Job& job) {
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
  }

  std::mutex m_;
  std::condition_variable wake_, left_;
  std::deque<Job*> queue_;
  std::shared_ptr<const PostTask> post_;
  std::uint64_t ticket_ = 0;
  bool own_started_ = false;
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

void append_compact_list_in_pieces(std::string& out, std::size_t n, std::size_t pieces,
                                   const std::function<void(base::JsonWriter&, std::size_t)>& write_one,
                                   std::size_t then) {
  pieces = std::max<std::size_t>(pieces, 1);
  std::vector<std::string> texts(pieces);
  run_pieces(pieces, [&](std::size_t k) {
    base::JsonWriter w(base::JsonStyle::compact);
    w.begin_array();
    for (std::size_t i = n * k / pieces, end = n * (k + 1) / pieces; i < end; ++i) write_one(w, i);
    w.end_array();
    texts[k] = w.take();
  });
  std::size_t bytes = out.size() + 2 + pieces + then;
  for (const auto& t : texts) bytes += t.size();
  out.reserve(bytes);
  out.push_back('[');
  base::append_array_elements(out, texts);
  out.push_back(']');
}

void run_pieces(std::size_t n, const std::function<void(std::size_t)>& fn) {
  run_all(n, fn, nullptr);
}

void run_pieces(std::size_t n, const std::function<void(std::size_t)>& fn,
                const std::function<void()>& own) {
  run_all(n, fn, &own);
}

std::uint64_t use_piece_threads(PostTask post) { return Helpers::get().use(std::move(post)); }

void clear_piece_threads(std::uint64_t ticket) { Helpers::get().clear(ticket); }

std::size_t TEST_set_min_piece_bytes(std::size_t bytes) { return min_piece_bytes.exchange(bytes); }

}  // namespace linvo::engine
