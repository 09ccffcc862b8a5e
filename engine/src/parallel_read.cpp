#include "engine/src/parallel_read.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "engine/src/scan_bytes.hpp"

namespace linvo::engine {

namespace {

// Below a megabyte a piece is read in well under a millisecond, where handing it out and starting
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
  return std::min({by_size, 4 * hardware_threads(), std::size_t{256}});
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

void run_pieces(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  std::vector<std::exception_ptr> errors(n);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        fn(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t helpers = std::min(n, hardware_threads()) - 1;
    threads.reserve(helpers);
    try {
      for (std::size_t k = 0; k < helpers; ++k) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // No more threads to be had: the ones started and this one share the pieces.
    }
    work();
  }  // joined here
  for (const std::exception_ptr& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

std::size_t TEST_set_min_piece_bytes(std::size_t bytes) { return min_piece_bytes.exchange(bytes); }

}  // namespace linvo::engine
