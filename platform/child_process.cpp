#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/spawn_attributes.hpp"

extern char** environ;

namespace linvo::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::strerror(err); }

// Milliseconds left for poll(): -1 for no deadline, 0 once it has passed.
int poll_timeout(const Deadline& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool wait_ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, poll_timeout(deadline));
    if (rc > 0) return true;
    if (rc == 0) {
      if (passed(deadline)) return false;
      continue;
    }
    if (rc < 0 && errno != EINTR) return true;  // let the read or write report the failure
  }
}

ReadOutcome read_fd(int fd, char* buf, std::size_t size, const Deadline& deadline) {
  if (fd < 0) return {IoStatus::failed, 0, "stream not piped"};
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n > 0) return {IoStatus::ok, static_cast<std::size_t>(n), {}};
    if (n == 0) return {IoStatus::eof, 0, {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::failed, 0, os_text(errno)};
    if (!wait_ready(fd, POLLIN, deadline)) return {IoStatus::timed_out, 0, {}};
  }
}

// While a write to a pipe whose reader has gone runs, SIGPIPE is blocked for this thread and a
// SIGPIPE it raised is taken back, so the write fails with EPIPE instead of ending the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  void raised() { raised_ = true; }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool executable_file(const std::string& path, int& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = EACCES;
    return false;
  }
  if (::access(path.c_str(), X_OK) != 0) {
    err = errno;
    return false;
  }
  return true;
}

// The child's end of one standard stream: a pipe end to dup2 onto `target`, or /dev/null.
struct StreamPlan {
  int parent = -1;
  int child = -1;
};

base::Result<StreamPlan> plan_stream(StdStream mode, bool child_reads) {
  StreamPlan p;
  if (mode != StdStream::pipe) return p;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error{os_text(errno)};
  p.parent = child_reads ? fds[1] : fds[0];
  p.child = child_reads ? fds[0] : fds[1];
  ::fcntl(p.parent, F_SETFL, ::fcntl(p.parent, F_GETFL) | O_NONBLOCK);
  return p;
}

void add_stream_action(posix_spawn_file_actions_t& fa, StdStream mode, const StreamPlan& p, int target,
                       bool child_reads) {
  if (mode == StdStream::pipe)
    posix_spawn_file_actions_adddup2(&fa, p.child, target);
  else if (mode == StdStream::null)
    posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
}


// ---- what the child started -----------------------------------------------------------------

struct ProcLinks {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
  bool ended = false;  // a zombie: nothing to kill, and it forks no more
};

// Every process of the system with its parent, group and session, as /proc lists them now. A
// process may end while it is read; it is then simply left out.
std::vector<ProcLinks> proc_links(bool with_ended = false) {
  std::vector<ProcLinks> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // The command name in parentheses may hold anything, so the fields start after the last ')'.
    const char* close = std::strrchr(buf, ')');
    if (!close) continue;
    ProcLinks l;
    char state = 0;
    long pid = std::strtol(buf, nullptr, 10), ppid = 0, pgrp = 0, sid = 0;
    if (std::sscanf(close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &sid) != 4) continue;
    l.ended = state == 'Z' || state == 'X';
    if (l.ended && !with_ended) continue;
    l.pid = static_cast<pid_t>(pid);
    l.ppid = static_cast<pid_t>(ppid);
    l.pgrp = static_cast<pid_t>(pgrp);
    l.sid = static_cast<pid_t>(sid);
    out.push_back(l);
  }
  return out;
}

// Stops every process that `seed` picks and every descendant of one of them by parent link, so
// that none can fork past the scan; the scan repeats until it finds nothing new, then all of them
// get SIGKILL. This process is never one of them. Returns the members.
template <class Seed>
std::set<pid_t> stop_and_kill(Seed&& seed) {
  const pid_t self = ::getpid();
  std::set<pid_t> members;
  for (int round = 0; round < 64; ++round) {
    const auto links = proc_links();
    std::size_t before = members.size();
    bool grew = true;
    while (grew) {
      grew = false;
      for (const auto& l : links) {
        if (l.pid == self || members.count(l.pid)) continue;
        if (!seed(l) && !members.count(l.ppid)) continue;
        members.insert(l.pid);
        ::kill(l.pid, SIGSTOP);
        grew = true;
      }
    }
    if (members.size() == before) break;
  }
  for (pid_t p : members) ::kill(p, SIGKILL);
  return members;
}

// Kills everything the child `leader` started: its process group, its session when it leads
// one, and every descendant by parent link of any of these, so that a grandchild that moved to
// a group or session of its own still goes. The caller guarantees the leader is not yet reaped,
// so its pid, group and session ids are still reserved and no stranger can carry them; the
// others are reached only through a live parent link to a member.
void kill_tree(pid_t leader, bool own_session) {
  stop_and_kill([&](const ProcLinks& l) {
    return l.pid == leader || l.pgrp == leader || (own_session && l.sid == leader) || l.ppid == leader;
  });
  ::kill(-leader, SIGKILL);
}

// The children this process started through ChildProcess and has not reaped yet; every other
// child it has was adopted (as a subreaper) and is nobody else's to wait for.
std::mutex g_own_mu;
std::set<pid_t>& own_children() {
  static std::set<pid_t> pids;
  return pids;
}
void note_own_child(pid_t pid) {
  std::lock_guard lk(g_own_mu);
  own_children().insert(pid);
}
void forget_own_child(pid_t pid) {
  std::lock_guard lk(g_own_mu);
  own_children().erase(pid);
}

// Whether the environment `pid` was started with holds the entry `entry` ("NAME=value").
bool started_with_entry(pid_t pid, const std::string& entry) {
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || env.size() > (4u << 20)) break;
    env.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  for (std::size_t at = 0; at < env.size();) {
    const std::size_t end = std::min(env.find('\0', at), env.size());
    if (env.compare(at, end - at, entry) == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

Deadline deadline_after(std::uint64_t seconds) {
  auto now = Clock::now();
  using Rep = Clock::duration::rep;
  const auto per_second = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count();
  const Rep room = (std::numeric_limits<Rep>::max() - now.time_since_epoch().count()) / per_second;
  if (seconds >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

base::Result<std::string> resolve_program(std::string_view command) {
  if (command.empty()) return base::Error{os_text(ENOENT)};
  if (command.find('/') != std::string_view::npos) {
    if (command.front() != '/') return base::Error{"not an absolute path nor a program name found on PATH"};
    return std::string(command);
  }
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  int err = ENOENT;
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Empty and relative entries would search the working directory: never taken.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(command);
    int e = 0;
    if (executable_file(candidate, e)) return candidate;
    if (e == EACCES) err = EACCES;
  }
  return base::Error{os_text(err)};
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::string& command,
                                                                const std::vector<std::string>& args,
                                                                const ChildOptions& options) {
  LINVO_ASSIGN_OR_RETURN(std::string program, resolve_program(command));

  int max_target = 2;
  for (const auto& m : options.fds) {
    bool repeated = false;
    for (const auto& o : options.fds) repeated |= (&o != &m && o.child_fd == m.child_fd);
    if (m.child_fd < 3 || m.parent_fd < 0 || repeated) return base::Error{"invalid inherited descriptor"};
    max_target = std::max(max_target, m.child_fd);
  }
  // Each source is first copied above every target number, so that placing one descriptor never
  // overwrites the source of another; the copies are close-on-exec and closed in the child anyway.
  std::vector<int> sources;
  auto close_sources = [&] {
    for (int& fd : sources) close_fd(fd);
  };
  for (const auto& m : options.fds) {
    int copy = ::fcntl(m.parent_fd, F_DUPFD_CLOEXEC, max_target + 1);
    if (copy < 0) {
      int e = errno;
      close_sources();
      return base::Error{os_text(e)};
    }
    sources.push_back(copy);
  }

  StreamPlan plans[3];
  const StdStream modes[3] = {options.in, options.out, options.err};
  auto close_plans = [&] {
    for (auto& p : plans) {
      close_fd(p.parent);
      close_fd(p.child);
    }
    close_sources();
  };
  for (int i = 0; i < 3; ++i) {
    auto p = plan_stream(modes[i], i == 0);
    if (!p) {
      close_plans();
      return std::move(p).take_error();
    }
    plans[i] = *p;
  }

  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(command);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) add_stream_action(fa, modes[i], plans[i], i, i == 0);
  // Nothing of this process but the three streams and the given descriptors reaches the child.
  for (int n = 3; n <= max_target; ++n) {
    bool target = false;
    for (const auto& m : options.fds) target |= m.child_fd == n;
    if (!target) posix_spawn_file_actions_addclose(&fa, n);
  }
  for (std::size_t i = 0; i < options.fds.size(); ++i)
    posix_spawn_file_actions_adddup2(&fa, sources[i], options.fds[i].child_fd);
  posix_spawn_file_actions_addclosefrom_np(&fa, max_target + 1);
  if (options.working_directory) posix_spawn_file_actions_addchdir_np(&fa, options.working_directory->c_str());

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  if (options.environment) {
    env_storage = *options.environment;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  posix_spawnattr_t attr;
  if (options.new_session) {
    init_spawn_attributes(attr, POSIX_SPAWN_SETSID);  // a session, and so a group, of its own
  } else {
    init_spawn_attributes(attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, killed as one
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(),
                         options.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (auto& p : plans) close_fd(p.child);
  close_sources();
  if (rc != 0) {
    close_plans();
    return base::Error{os_text(rc)};
  }

  note_own_child(pid);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->in_ = plans[0].parent;
  child->out_ = plans[1].parent;
  child->err_ = plans[2].parent;
  child->keep_group_ = options.keep_group_after_exit;
  child->own_session_ = options.new_session;
  return child;
}

ChildProcess::~ChildProcess() {
  kill();
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

ReadOutcome ChildProcess::write_stdin(std::string_view bytes, const Deadline& deadline) {
  if (in_ < 0) return {IoStatus::failed, 0, "stream not piped"};
  SigpipeGuard guard;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(in_, POLLOUT, deadline)) return {IoStatus::timed_out, done, {}};
      continue;
    }
    int e = n < 0 ? errno : EIO;
    if (e == EPIPE) guard.raised();
    return {IoStatus::failed, done, os_text(e)};
  }
  return {IoStatus::ok, done, {}};
}

void ChildProcess::close_stdin() { close_fd(in_); }

int ChildProcess::release_stdout() { return std::exchange(out_, -1); }
int ChildProcess::release_stderr() { return std::exchange(err_, -1); }

ReadOutcome ChildProcess::read_stdout(char* buf, std::size_t size, const Deadline& deadline) {
  return read_fd(out_, buf, size, deadline);
}

ReadOutcome ChildProcess::read_stderr(char* buf, std::size_t size, const Deadline& deadline) {
  return read_fd(err_, buf, size, deadline);
}

bool ChildProcess::exited() {
  if (status_) return true;
  if (pid_ < 0) return true;
  // Look without reaping first: while the ended leader is not reaped its process group id stays
  // reserved, so whatever it left in its group can still be killed safely.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return false;
  if (!keep_group_) kill_tree(pid_, own_session_);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  reaped_.store(true);
  forget_own_child(pid_);
  return true;
}

bool ChildProcess::wait(const Deadline& deadline) {
  for (;;) {
    if (exited()) return true;
    if (passed(deadline)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::kill() {
  if (status_ || pid_ < 0) return;
  kill_tree(pid_, own_session_);
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  status_ = st;
  reaped_.store(true);
  forget_own_child(pid_);
}

void ChildProcess::kill_from_other_thread() const {
  // While the leader is not reaped its pid and group id stay reserved, so this never reaches a
  // process that took over the number.
  if (pid_ < 0 || reaped_.load()) return;
  kill_tree(pid_, own_session_);
  ::kill(pid_, SIGKILL);
}

base::Result<void> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return base::Error{os_text(errno)};
  return {};
}

namespace {

bool own_child(pid_t pid) {
  std::lock_guard lk(g_own_mu);
  return own_children().count(pid) > 0;
}

// Waits for each killed process that is an adopted child of this one: SIGKILL has reached it, so
// the wait is short, and it leaves no zombie.
void reap_killed(const std::set<pid_t>& killed) {
  const pid_t self = ::getpid();
  for (const auto& l : proc_links(true)) {
    if (l.ppid != self || !killed.count(l.pid) || own_child(l.pid)) continue;
    while (::waitpid(l.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

void kill_all_descendants() {
  const pid_t self = ::getpid();
  reap_killed(stop_and_kill([self](const ProcLinks& l) { return l.ppid == self; }));
  reap_adopted_children();
}

std::size_t kill_processes_started_with(const std::string& name, const std::string& value) {
  const std::string entry = name + "=" + value;
  const uid_t uid = ::getuid();
  std::set<pid_t> checked, marked;
  const auto killed = stop_and_kill([&](const ProcLinks& l) {
    if (!checked.insert(l.pid).second) return marked.count(l.pid) > 0;
    struct stat st {};
    // Only this user's processes can carry a marker this process handed out.
    if (::stat(("/proc/" + std::to_string(l.pid)).c_str(), &st) != 0 || st.st_uid != uid) return false;
    if (!started_with_entry(l.pid, entry)) return false;
    marked.insert(l.pid);
    return true;
  });
  reap_killed(killed);
  reap_adopted_children();
  return killed.size();
}

void reap_adopted_children() {
  const pid_t self = ::getpid();
  for (const auto& l : proc_links(true)) {
    if (l.ppid != self || !l.ended || own_child(l.pid)) continue;
    int st = 0;
    while (::waitpid(l.pid, &st, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace linvo::platform
