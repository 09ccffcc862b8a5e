#include "base/diagnostic.hpp"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/fs.hpp"

namespace linvo::base {

void diagnostic(std::string_view target, std::string_view level, std::string_view text) {
  std::string line;
  line.reserve(target.size() + level.size() + text.size() + 4);
  line.append("[").append(target).append(" ").append(level).append("] ").append(text);
  diagnostic_line(line);
}

void diagnostic_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).append("\n");
  // A short write is resumed, so the lock keeps a resumed line whole among other threads' lines.
  static std::mutex mu;
  std::lock_guard lock(mu);
  (void)write_all(STDERR_FILENO, out);
}

}  // namespace linvo::base
