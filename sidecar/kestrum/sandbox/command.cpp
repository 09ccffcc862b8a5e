/*
 * Runs a shell command for the sandbox and turns its result into text, and holds the rules for
 * which shell runs it and which environment variables it may see. choose_shell picks a shell from
 * a ShellProbe, and build_sandbox_env copies the process environment without secret-looking names
 * and then adds the injected entries. run_posix_command spawns the child, lets one detached thread
 * per pipe fill a bounded capture, waits with a deadline, and kills the process group when the
 * deadline passes. The captures are shared with those threads and locked, because a thread can
 * still be reading after the command has returned its outcome. assemble_command_output then joins
 * both streams with the timeout notice or the exit code.
 */
#include "sidecar/kestrum/sandbox/command.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "base/ascii.hpp"
#include "base/diagnostic.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace kestrum::sandbox {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// Plain ASCII ranges keep the answer independent of the locale: "_A1" passes, while "1A", "A-B"
// and the empty name do not.
bool valid_env_name(std::string_view k) {
  if (k.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

// Directories usually carry the execute bit too, so the regular-file test is needed beside
// access(). stat follows symbolic links, so a link to a shell counts.
bool host_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// One output pipe drained by a thread of its own into its capture. The state is shared with the
// thread, which may outlive the command (a background process that still holds the pipe).
struct Drain {
  BoundedPipeCapture capture;
  // Guards only done; the capture has a lock of its own, so its text can be read while the thread
  // is still appending.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Returns false when the time runs out first. The predicate covers a drain that finished before
  // the call as well as spurious wakeups.
  bool wait_done(double seconds) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return done; });
  }
};

// Owns fd and closes it on every way out of the loop. End of file comes only when the last holder
// of the pipe's write end closes it, which may be long after the shell itself has exited.
void drain_loop(int fd, std::shared_ptr<Drain> d) {
  char buf[PIPE_READ_CHUNK_BYTES];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      d->capture.append(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // A non-blocking descriptor with nothing to read is waited on without a time limit instead of
    // spinning; a signal during the poll just leads back to the read.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      continue;
    }
    break;  // the pipe failed: what was read stays
  }
  ::close(fd);
  {
    // Set under the lock, so that a waiter between its check and its sleep cannot miss the
    // notification.
    std::lock_guard lock(d->mu);
    d->done = true;
  }
  d->cv.notify_all();
}

std::shared_ptr<Drain> start_drain(int fd, const char* thread_name) {
  auto d = std::make_shared<Drain>();
  // Without a pipe there is nothing to drain; done is set at once so that wait_done does not sit
  // out its full time.
  if (fd < 0) {
    d->done = true;
    return d;
  }
  // d is captured by value, which keeps the state alive after the caller drops its own pointer.
  // thread_name is captured as a bare pointer and must outlive the thread's start; the callers
  // here pass literals.
  std::thread t([fd, d, thread_name] {
    // The kernel keeps 15 characters of a thread name.
    char name[16];
    std::snprintf(name, sizeof name, "%s", thread_name);
    ::pthread_setname_np(::pthread_self(), name);
    drain_loop(fd, d);
  });
  t.detach();  // never keeps the sidecar alive at exit
  return d;
}

// An exit code stays as it is and a signal becomes its negative: exit 3 gives 3, SIGKILL gives -9.
int status_of(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return 0;
}

linvo::platform::Deadline after_seconds(double s) {
  // Written as a negation so that NaN also lands here, along with infinity and huge values that
  // would overflow the clock's duration. They get no deadline; negative times become zero.
  if (!(s < 1e9)) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
}

}  // namespace

// ---- capture ----

void BoundedPipeCapture::append(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // Counts the discarded bytes too, since read() compares this total with what was kept. With a
  // limit of 10 and 8 bytes kept, a chunk of 5 adds 2 bytes and brings the total to 13.
  total_ += chunk.size();
  if (kept_.size() >= limit_) return;
  kept_.append(chunk.substr(0, limit_ - kept_.size()));
}

std::string BoundedPipeCapture::read() const {
  std::string bytes;
  std::size_t total = 0;
  {
    // Both values are copied under one lock so that they belong together; the decoding happens
    // outside it and does not hold up the drain thread.
    std::lock_guard lock(mu_);
    bytes = kept_;
    total = total_;
  }
  std::string text = linvo::base::utf8_lossy(bytes);
  if (total > bytes.size())
    text += "\n... [output truncated after " + std::to_string(bytes.size()) + " of " + std::to_string(total) +
            " bytes; remaining output discarded] ...";
  return text;
}

std::size_t BoundedPipeCapture::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

std::size_t BoundedPipeCapture::total_bytes() const {
  std::lock_guard lock(mu_);
  return total_;
}

// ---- environment policy ----

const std::vector<std::string>& secret_name_patterns() {
  static const std::vector<std::string> p = {"*KEY*", "*SECRET*", "*TOKEN*", "*PASS*", "*CREDENTIAL*", "*DSN*"};
  return p;
}

const std::vector<std::string>& blocked_exact_names() {
  // None of these contains a word from the patterns above, so each is blocked only by being
  // listed. Entries must be upper case, as they are compared with an upper-cased name.
  static const std::vector<std::string> n = {
      "GH_PAT",       "AMQP_URL",     "CONN_STR",      "MONGO_URL",     "MYSQL_PWD",      "MYSQL_URL",
      "REDIS_URL",    "GITHUB_PAT",   "REDIS_AUTH",    "MONGODB_URI",   "DATABASE_URI",   "DATABASE_URL",
      "POSTGRES_URL", "RABBITMQ_URL", "PGSERVICEFILE", "REDISCLI_AUTH", "CLICKHOUSE_URL", "POSTGRESQL_URL",
      "CONNECTION_STRING"};
  return n;
}

const std::vector<std::string>& handoff_secret_names() {
  static const std::vector<std::string> n = {"LINVO_MODEL_CONNECTOR_TOKEN", "LINVO_MCP_TOKEN",
                                             "KESTRUM_INTERNAL_AUTH_TOKEN", "LINVO_MCP_AUTHORIZATION_TOKEN"};
  return n;
}

Result<void> validate_extra_env(const std::optional<EnvMap>& env) {
  if (!env) return {};
  for (const auto& [k, v] : *env)
    if (!valid_env_name(k))
      return Error("extra_env key '" + k +
                   "' is not a valid POSIX environment variable name (must match ^[A-Za-z_][A-Za-z0-9_]*$). This "
                   "protects shell-using sandbox implementations from command injection via the key.");
  return {};
}

bool is_blocked_env_name(std::string_view name) {
  const std::string u = linvo::base::ascii_upper(name);
  const auto& exact = blocked_exact_names();
  if (std::find(exact.begin(), exact.end(), u) != exact.end()) return true;
  // Named explicitly, so that a renamed pattern list can never let them through.
  const auto& handoff = handoff_secret_names();
  if (std::find(handoff.begin(), handoff.end(), u) != handoff.end()) return true;
  // Strips the asterisks and looks for the word anywhere, so "*KEY*" blocks API_KEY and also
  // MONKEY_HOME.
  for (const auto& p : secret_name_patterns())
    if (u.find(p.substr(1, p.size() - 2)) != std::string::npos) return true;
  return false;
}

EnvMap build_sandbox_env(const std::optional<EnvMap>& injected) {
  EnvMap out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives A with "b=c".
    // Entries with no name are skipped.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string name(entry.substr(0, eq));
    if (is_blocked_env_name(name)) continue;
    out.emplace(std::move(name), std::string(entry.substr(eq + 1)));
  }
  // Injected entries come last and are not matched against the blocklist: they replace inherited
  // values and may carry names that would be filtered above.
  if (injected)
    for (const auto& [k, v] : *injected) out[k] = v;
  return out;
}

void seal_handoff_secrets(config::ProcessEnvironment& env) {
  for (const auto& name : handoff_secret_names()) {
    // The value has to be read before unset removes it; a name that had none stays unset.
    auto value = env.get(name);
    env.unset(name);  // the layer and the process environment
    if (value) env.set(name, std::move(*value));
  }
}

// ---- shells ----

ShellKind shell_kind(std::string_view shell_path) {
  // Works on a lower-cased copy with forward slashes, so "C:\Program Files\Git\bin\bash.exe" is
  // found to be msys by its "/git/" part, while a bash.exe outside such folders counts as posix.
  std::string p(shell_path);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = linvo::base::ascii_lower(p);
  const std::string name = p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1);
  if (name == "pwsh" || name == "powershell" || name == "pwsh.exe" || name == "powershell.exe")
    return ShellKind::powershell;
  if (name == "cmd" || name == "cmd.exe") return ShellKind::cmd;
  if ((name == "sh.exe" || name == "bash.exe") &&
      (p.find("/git/") != std::string::npos || p.find("/mingw") != std::string::npos ||
       p.find("/msys") != std::string::npos))
    return ShellKind::msys;
  return ShellKind::posix;
}

ShellProbe host_shell_probe() {
  ShellProbe p;
  p.windows = false;
  p.is_executable_file = host_executable_file;
  p.which = [](const std::string& name) -> std::optional<std::string> {
    auto r = linvo::platform::resolve_program(name);
    if (!r) return std::nullopt;
    return *r;
  };
  if (const char* root = std::getenv("SystemRoot")) p.system_root = root;
  return p;
}

// The first hit wins, and the POSIX shells are tried even when the probe says Windows. Probe
// functions left empty are skipped.
Result<std::string> choose_shell(const ShellProbe& probe) {
  for (const char* s : {"/bin/zsh", "/bin/bash", "/bin/sh"})
    if (probe.is_executable_file && probe.is_executable_file(s)) return std::string(s);
  if (probe.which)
    if (auto sh = probe.which("sh")) return *sh;
  if (probe.windows) {
    for (const char* n : {"pwsh", "pwsh.exe", "powershell", "powershell.exe"})
      if (probe.which)
        if (auto p = probe.which(n)) return *p;
    const std::string root = probe.system_root.value_or("C:\\Windows");
    const std::string ps = root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    if (probe.is_executable_file && probe.is_executable_file(ps)) return ps;
    if (probe.which)
      if (auto c = probe.which("cmd.exe")) return *c;
    return Error(
        "No suitable shell executable found. Tried /bin/zsh, /bin/bash, /bin/sh, `sh` on PATH, then PowerShell and "
        "cmd.exe fallbacks for Windows.");
  }
  return Error("No suitable shell executable found. Tried /bin/zsh, /bin/bash, /bin/sh, and `sh` on PATH.");
}

ShellLaunch windows_shell_launch(const std::string& shell, const std::string& command) {
  ShellLaunch l;
  switch (shell_kind(shell)) {
    case ShellKind::powershell:
      l.argv = {shell, "-NoProfile", "-Command", command};
      break;
    case ShellKind::cmd:
      l.argv = {shell, "/c", command};
      break;
    case ShellKind::msys:
      l.argv = {shell, "-c", command};
      // The host paths in the command are already in their final form.
      l.extra_env = {{"MSYS_NO_PATHCONV", "1"}, {"MSYS2_ARG_CONV_EXCL", "*"}};
      break;
    case ShellKind::posix:
      l.argv = {shell, "-c", command};
      break;
  }
  return l;
}

// ---- running ----

bool process_group_alive(std::optional<int> pgid) {
  // Zero would make kill address the caller's own group, and a negative id would turn into a
  // single process id.
  if (!pgid || *pgid <= 0) return false;
  if (::kill(-*pgid, 0) == 0) return true;
  // EPERM means the group exists but may not be signalled, so it counts as alive.
  return errno == EPERM;
}

Result<CommandOutcome> run_posix_command(const std::vector<std::string>& argv, double timeout_seconds,
                                         const EnvMap& env) {
  if (argv.empty()) return Error(std::strerror(ENOENT));
  linvo::platform::ChildOptions opts;
  opts.in = linvo::platform::StdStream::null;
  opts.out = linvo::platform::StdStream::pipe;
  opts.err = linvo::platform::StdStream::pipe;
  // A group apart from the sidecar's own lets the timeout kill reach the shell's children without
  // hitting this process.
  opts.new_session = true;
  opts.keep_group_after_exit = true;
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  opts.environment = std::move(entries);
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  LINVO_ASSIGN_OR_RETURN(auto child, linvo::platform::ChildProcess::spawn(argv[0], args, opts));

  // Both drains must run before the wait: a child that fills a pipe nobody reads blocks, and would
  // then run into the timeout.
  auto out = start_drain(child->release_stdout(), "kestrum-bash-stdout-drain");
  auto err = start_drain(child->release_stderr(), "kestrum-bash-stderr-drain");
  std::optional<int> pgid;
  if (pid_t g = ::getpgid(child->pid()); g > 0) pgid = g;

  CommandOutcome outcome;
  if (!child->wait(after_seconds(timeout_seconds))) {
    outcome.timed_out = true;
    // Falls back to the child alone when its group is unknown or cannot be signalled.
    if (!pgid || ::kill(-*pgid, SIGKILL) != 0) ::kill(child->pid(), SIGKILL);
    // This second wait is bounded too, so a process that does not go away cannot hang the caller.
    // The exit status is then reported as 0, with timed_out telling the real story.
    if (!child->wait(after_seconds(KILL_WAIT_SECONDS)))
      linvo::base::diagnostic("kestrum.sandbox", "warning",
                              "Process group for pid " + std::to_string(child->pid()) + " did not exit after SIGKILL");
  }
  outcome.exit_status = child->wait_status() ? status_of(*child->wait_status()) : 0;

  // A group still alive after a normal exit means background processes may hold the pipes open, so
  // end of file may not come; that case has its own limit. The limit applies to each pipe in turn,
  // and whatever has been captured by then is returned.
  const double join_wait = (outcome.timed_out || !process_group_alive(pgid)) ? DRAIN_WAIT_AFTER_TIMEOUT_SECONDS
                                                                             : PIPE_DRAIN_JOIN_TIMEOUT_SECONDS;
  out->wait_done(join_wait);
  err->wait_done(join_wait);
  outcome.stdout_text = out->capture.read();
  outcome.stderr_text = err->capture.read();
  // What the command's own children left behind ended as this process's adopted children.
  linvo::platform::reap_adopted_children();
  return outcome;
}

std::string format_timeout_duration(double seconds) {
  std::string number;
  // Whole numbers print without a fraction or exponent, and the bound keeps the cast within long
  // long: 600 gives "600 seconds", 2.5 gives "2.5 seconds", 1 gives "1 second".
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e18) {
    number = std::to_string(static_cast<long long>(seconds));
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    number = buf;
  }
  return number + (seconds == 1.0 ? " second" : " seconds");
}

std::string assemble_command_output(const CommandOutcome& o, double timeout_seconds) {
  std::string output = o.stdout_text;
  if (!o.stderr_text.empty()) {
    // The heading only separates the two streams; stderr on its own is shown without it.
    if (!output.empty()) output += "\nStd Error:\n" + o.stderr_text;
    else output = o.stderr_text;
  }
  // A timeout hides the exit code, which would only reflect the kill. Otherwise a silent command
  // that exits with 3 yields "\nExit Code: 3", and one that exits with 0 yields "(no output)".
  if (o.timed_out) {
    const std::string notice =
        "Command timed out after " + format_timeout_duration(timeout_seconds) +
        " and was terminated. To run a long-lived process such as a web server, start it in the background and "
        "redirect its output, e.g. `your-command > /mnt/user-data/workspace/server.log 2>&1 &`.";
    output = output.empty() ? notice : output + "\n" + notice;
  } else if (o.exit_status != 0) {
    output += "\nExit Code: " + std::to_string(o.exit_status);
  }
  return output.empty() ? "(no output)" : output;
}

}  // namespace kestrum::sandbox
