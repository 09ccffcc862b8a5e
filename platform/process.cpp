#include "platform/process.hpp"

#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace linvo::platform {

base::Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::make_error("CURRENT_EXE_UNRESOLVED", ec.message());
  return p;
}

namespace {

// A new session of its own, default signal handling and an empty signal mask, so the program
// starts as if launched by the user; posix_spawn keeps this safe in a multi-threaded process.
int spawn_in_new_session(const std::string& program, std::vector<char*>& argv) {
  posix_spawnattr_t attr;
  if (int rc = init_spawn_attributes(attr, POSIX_SPAWN_SETSID); rc != 0) return rc;
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // Nobody waits for a detached program, yet it stays our child: reap it when it ends, or every
  // start would leave a zombie for as long as this process lives.
  if (rc == 0) {
    try {
      std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the program has started, and one unreaped zombie beats failing it.
    }
  }
  return rc;
}

}  // namespace

base::Result<void> spawn_detached(const std::filesystem::path& program,
                                  const std::vector<std::string>& args) {
  std::string prog = program.string();
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(prog);
  for (const auto& a : args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  int rc = spawn_in_new_session(prog, argv);
  if (rc != 0) return base::make_error("SPAWN_FAILED", prog + ": " + std::strerror(rc));
  return {};
}

base::Result<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (p.is_absolute()) return p;
  }
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return base::make_error("DATA_DIR_UNRESOLVED", "no home directory");
  return std::filesystem::path(h) / ".local" / "share";
}

namespace {

// Fields 50 and 51 of /proc/self/stat: where the kernel placed the environment strings at exec.
base::Result<std::pair<std::uintptr_t, std::uintptr_t>> initial_environment_bounds() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return base::make_error("ENVIRONMENT_SCRUB_FAILED", "unreadable /proc/self/stat");
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uintptr_t start = 0, end = 0;
  // The text after ')' begins with field 3 (the state).
  for (int n = 3; n <= 51 && (fields >> field); ++n) {
    if (n == 50) start = std::strtoull(field.c_str(), nullptr, 10);
    if (n == 51) end = std::strtoull(field.c_str(), nullptr, 10);
  }
  if (start == 0 || end <= start) return base::make_error("ENVIRONMENT_SCRUB_FAILED", "no environment bounds");
  return std::make_pair(start, end);
}

}  // namespace

base::Result<void> scrub_initial_environment() {
  LINVO_ASSIGN_OR_RETURN(auto bounds, initial_environment_bounds());
  const auto [start, end] = bounds;
  std::size_t count = 0;
  while (environ && environ[count]) ++count;
  // The copies live as long as the process, as the block did.
  auto** moved = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
  if (!moved) return base::make_error("ENVIRONMENT_SCRUB_FAILED", "out of memory");
  for (std::size_t i = 0; i < count; ++i) {
    const auto at = reinterpret_cast<std::uintptr_t>(environ[i]);
    // An entry set before main already lives elsewhere and is kept as it is.
    moved[i] = at >= start && at < end ? ::strdup(environ[i]) : environ[i];
    if (!moved[i]) {
      for (std::size_t j = 0; j < i; ++j)
        if (moved[j] != environ[j]) std::free(moved[j]);
      std::free(moved);
      return base::make_error("ENVIRONMENT_SCRUB_FAILED", "out of memory");
    }
  }
  environ = moved;
  std::memset(reinterpret_cast<void*>(start), 0, end - start);
  return {};
}

std::uint64_t raise_descriptor_limit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
  }
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

void return_free_heap() {
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer every allocation is the sanitizer's: glibc's arenas are not the
  // heap, and trimming them from several threads at once reads arena state the sanitizer never
  // set up (a crash seen in the window walks under load).
  return;
#else
  ::malloc_trim(0);
#endif
}

}  // namespace linvo::platform
