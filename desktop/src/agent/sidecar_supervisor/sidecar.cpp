/*
 * Starts one sidecar child process, proves that it is the expected one, and stops it again.
 * sidecar_start checks the plan, takes the process-wide slot, binds a loopback listener, makes the
 * pipes and spawns the child; then it waits for the ready line, the matching identity and a
 * passing health probe, in that order and against one deadline. Two detached threads read the
 * child: standard output reaches wait_event through a LineChannel, standard error is redacted and
 * goes to the log and the tail. The end comes either by closing the lifeline and awaiting an
 * acknowledgement, or by a kill; both then sweep up leftover processes.
 */
#include "desktop/src/agent/sidecar_supervisor/sidecar.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include <algorithm>
#include <cctype>
#include "base/utf8.hpp"
#include "platform/child_process.hpp"
#include "base/fs.hpp"

extern char** environ;

namespace linvo::app::agent::sidecar_supervisor {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The sidecar's descriptor numbers on the fd channel.
constexpr int kChildListenFd = 3;
// Open in the child only when the plan has secrets; LINVO_SECRET_HANDOFF_FD is set under the same
// condition.
constexpr int kChildHandoffFd = 4;
// The child holds the read end. The write end stays in this process, so the child sees end of file
// on an orderly close and also when this process dies.
constexpr int kChildLifelineFd = 5;
// Counts the JSON text plus one byte: 4095 bytes of JSON pass, 4096 are refused as 4097. The
// parent writes the whole text in one go, so the limit must stay within what a pipe buffers.
constexpr std::size_t kHandoffLimit = 4096;

// Taken by sidecar_start and given back by the handle that owns it: after a successful graceful
// shutdown, otherwise in the destructor.
std::atomic<bool> g_sidecar_slot{false};

// Resets the number to -1, so the stop paths and the destructor can each call it on the same field
// without closing a reused descriptor.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Bytes are read as unsigned, so anything past 0x7e is refused rather than seen as negative. An
// empty text passes; callers test for that themselves.
bool printable_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

namespace sidecar_parts {
// Lines of one pipe, handed from its reader thread to the waits. Not in the anonymous namespace:
// the process handle's Impl, a class with linkage, holds one, which g++ warns of where this file
// is not the main one (-Wsubobject-linkage).
struct LineChannel {
  // Guards both `lines` and `closed`.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  // Set once, when the reader has ended. Lines queued before that are still there to be taken.
  bool closed = false;

  void push(std::string line) {
    {
      std::lock_guard lk(mu);
      lines.push_back(std::move(line));
    }
    cv.notify_all();
  }
  void close() {
    {
      // The flag changes under the lock, so a waiter that has just tested its condition cannot
      // miss the wake-up.
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};
}  // namespace sidecar_parts

using sidecar_parts::LineChannel;

namespace {

// Reads one stream of the child to its end, line by line (8 KiB reads); stops at a line that is
// not UTF-8. `on_line` gets each line without its "\n" (and a "\r" before it).
template <class OnLine>
void read_lines(platform::ChildProcess& child, bool err, OnLine on_line) {
  // Holds the unfinished line between reads: "ab\ncd" followed by "e\n" gives "ab" and then "cde".
  std::string pending;
  char buf[8192];
  for (;;) {
    auto r = err ? child.read_stderr(buf, sizeof buf, std::nullopt) : child.read_stdout(buf, sizeof buf, std::nullopt);
    // End of stream and read errors end the loop alike; what is pending is still delivered below.
    if (r.status != platform::IoStatus::ok) break;
    pending.append(buf, r.bytes);
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Returns instead of skipping the line, so nothing after it is delivered, the pending rest
      // included.
      if (!base::utf8_valid(line)) return;
      on_line(std::move(line));
    }
  }
  // A last line that the child never ended with a newline still counts.
  if (!pending.empty() && base::utf8_valid(pending)) on_line(std::move(pending));
}

// The caller owns the returned descriptor. `port` is written only on success.
base::Result<int> bind_loopback_listener(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error{"SIDECAR_LISTENER_BIND_FAILED:" + base::errno_text(errno)};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free one; getsockname below reads back which.
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Listening starts before the child exists, so early connections queue in the backlog until it
  // accepts them.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Error{"SIDECAR_LISTENER_BIND_FAILED:" + base::errno_text(e)};
  }
  sockaddr_in b{};
  socklen_t len = sizeof b;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&b), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::Error{"SIDECAR_LISTENER_ADDRESS_FAILED:" + base::errno_text(e)};
  }
  if (b.sin_family != AF_INET || b.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    ::close(fd);
    return base::Error{"SIDECAR_LISTENER_NOT_LOOPBACK"};
  }
  port = ntohs(b.sin_port);
  return fd;
}

}  // namespace

// Takes the raw wait status, not an exit code: on Linux 256 reads "exit code: 1" and 9 reads
// "signal: 9".
std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return "exit code: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status: " + std::to_string(status);
}

EnvMap sidecar_secret_env(EnvMap& env) {
  EnvMap secrets;
  for (const char* name : {"LINVO_MODEL_CONNECTOR_TOKEN", "LINVO_MCP_TOKEN", "KESTRUM_INTERNAL_AUTH_TOKEN"}) {
    auto it = env.find(name);
    if (it == env.end()) continue;
    // The value is moved out of the node, so this must come before the erase that destroys it.
    secrets.emplace(it->first, std::move(it->second));
    env.erase(it);
  }
  return secrets;
}

base::Result<std::optional<std::string>> sidecar_secret_handoff_payload(const SidecarLaunchPlan& plan) {
  // No value here means that sidecar_start makes no hand-off pipe and sets no variable for one.
  if (plan.secrets.empty()) return std::optional<std::string>();
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& [k, v] : plan.secrets) obj[k] = v;
  std::string text = obj.dump();
  if (text.size() + 1 > kHandoffLimit)
    return base::Error{"SIDECAR_SECRET_HANDOFF_TOO_LARGE:" + std::to_string(text.size() + 1)};
  return std::optional<std::string>(std::move(text));
}

// The first failing check decides the error. sidecar_start calls this before it takes the slot, so
// a refused plan leaves nothing to undo.
base::Result<void> sidecar_validate_launch(const SidecarLaunchPlan& plan) {
  // With an error code the filesystem calls do not throw; a path that cannot be examined counts as
  // missing.
  std::error_code ec;
  if (!fs::is_regular_file(plan.program, ec)) return base::Error{"SIDECAR_EXECUTABLE_MISSING:" + plan.program.string()};
  if (!fs::is_directory(plan.working_directory, ec))
    return base::Error{"SIDECAR_WORKING_DIRECTORY_MISSING:" + plan.working_directory.string()};
  if (plan.ready_timeout.count() <= 0) return base::Error{"SIDECAR_READY_TIMEOUT_ZERO"};
  // Built here only to have its size checked early; sidecar_start builds it again for the pipe.
  LINVO_TRY(sidecar_secret_handoff_payload(plan));
  const auto& id = plan.identity;
  if (id.boot_nonce.empty() || id.boot_nonce.size() > 128 || !printable_ascii(id.boot_nonce))
    return base::Error{"SIDECAR_BOOT_NONCE_INVALID"};
  // Stricter than printable, since the nonce also goes to the opening of the stderr log: "a b" or
  // "a/b" passes the test above and fails here.
  for (unsigned char c : id.boot_nonce)
    if (!std::isalnum(c) && c != '-' && c != '.' && c != '_') return base::Error{"SIDECAR_BOOT_NONCE_PATH_UNSAFE"};
  if (id.driver_version.empty() || id.driver_version.size() > 128 || !printable_ascii(id.driver_version))
    return base::Error{"SIDECAR_DRIVER_VERSION_INVALID"};
  // "sha256:" is 7 characters and the digest 64 hex digits, 71 together. Upper-case digits are
  // refused.
  bool digest_ok = id.kestrum_digest.size() == 71 && id.kestrum_digest.rfind("sha256:", 0) == 0;
  for (std::size_t i = 7; digest_ok && i < id.kestrum_digest.size(); ++i) {
    char c = id.kestrum_digest[i];
    digest_ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!digest_ok) return base::Error{"SIDECAR_DIGEST_INVALID"};
  bool token_ok = !id.internal_token.empty() && id.internal_token.size() <= 4096;
  for (std::size_t i = 0; token_ok && i < id.internal_token.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id.internal_token[i]);
    // Refuses the ASCII control characters, DEL included.
    token_ok = !(c < 0x20 || c == 0x7f);
    // U+0080..U+009F are two bytes in UTF-8: C2 80..C2 9F.
    if (token_ok && c == 0xc2 && i + 1 < id.internal_token.size()) {
      // C2 85 is refused as a control character, while C2 A0 passes.
      unsigned char d = static_cast<unsigned char>(id.internal_token[i + 1]);
      token_ok = !(d >= 0x80 && d <= 0x9f);
    }
  }
  if (!token_ok) return base::Error{"SIDECAR_INTERNAL_TOKEN_INVALID"};
  return {};
}

// Later steps win over earlier ones: base, plan variables, removal of the listed names, then the
// supervisor's own values. Moving the removal up would let the plan bring a secret back in.
std::vector<std::string> sidecar_build_environment(const SidecarLaunchPlan& plan, bool with_handoff) {
  std::map<std::string, std::string> env;
  // A base that is present but empty means that nothing is inherited from this process.
  if (plan.base_environment) {
    for (const auto& e : *plan.base_environment) {
      auto eq = e.find('=');
      // Splits at the first "=" only, so "A=b=c" sets A to "b=c". A repeated name keeps its last
      // value.
      if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
    }
  } else {
    for (char** p = environ; p && *p; ++p) {
      std::string e(*p);
      auto eq = e.find('=');
      if (eq != std::string::npos) env[e.substr(0, eq)] = e.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : plan.environment) env[k] = v;
  // None of the secrets may reach the child's environment, wherever they came from.
  for (const char* name : {"KESTRUM_AUTH_DISABLED", "KESTRUM_INTERNAL_AUTH_TOKEN", "LINVO_MCP_TOKEN",
                           "LINVO_MODEL_CONNECTOR_TOKEN", "LINVO_SECRET_HANDOFF_FD", "LINVO_SECRET_HANDOFF_STDIO",
                           "LINVO_LISTEN_FD", "LINVO_SUPERVISOR_LIFELINE_FD"})
    env.erase(name);
  // From here on nothing can be overridden by the plan. end_leftovers finds the sidecar's commands
  // by this variable and value.
  env["LINVO_BOOT_NONCE"] = plan.identity.boot_nonce;
  env["LINVO_KESTRUM_DIGEST"] = plan.identity.kestrum_digest;
  env["LINVO_KESTRUM_STATE_DIR"] = plan.state_directory.string();
  env["LINVO_DRIVER_VERSION"] = plan.identity.driver_version;
  env["KESTRUM_PROJECT_ROOT"] = plan.working_directory.string();
  env["GATEWAY_ENABLE_DOCS"] = "false";
  env["GATEWAY_HOST"] = "127.0.0.1";
  env["GATEWAY_WORKERS"] = "1";
  env["LINVO_SUPERVISOR_CHANNEL"] = "fd";
  env["LINVO_LISTEN_FD"] = std::to_string(kChildListenFd);
  env["LINVO_SUPERVISOR_LIFELINE_FD"] = std::to_string(kChildLifelineFd);
  if (with_handoff) env["LINVO_SECRET_HANDOFF_FD"] = std::to_string(kChildHandoffFd);
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

base::Result<void> sidecar_ensure_state_dir(const fs::path& path, const fs::path& data_dir) {
  std::error_code ec;
  // Looks at the entry itself without following it, so a link to a directory is seen as a link.
  auto st = fs::symlink_status(path, ec);
  if (!ec && fs::exists(st) && (!fs::is_directory(st) || fs::is_symlink(st))) {
    const fs::path norm = path.lexically_normal();
    const fs::path base = data_dir.lexically_normal();
    // Compares whole path elements: with base /data/app, /data/app/state is inside and /data/app2
    // is not. Normalizing first turns /data/app/../x into /data/x, which is outside.
    auto [b_end, p_it] = std::mismatch(base.begin(), base.end(), norm.begin(), norm.end());
    bool inside = !data_dir.empty() && b_end == base.end() && norm != base;
    // A trailing empty element ("dir/") counts as the folder itself.
    if (!inside && b_end != base.end() && std::next(b_end) == base.end() && b_end->empty()) inside = norm != base;
    if (!inside)
      return base::Error{"SIDECAR_STATE_DIRECTORY_OCCUPIED:" + path.string() +
                         ":not a directory, and outside the application data folder"};
    // Removes a single entry: for a link the link itself, not its target.
    if (!fs::remove(path, ec) || ec) return base::Error{"SIDECAR_STATE_DIRECTORY_OCCUPIED:" + path.string() + ":" + ec.message()};
  }
  // The state folder holds every message and every command of the agent: the user's alone.
  if (auto e = base::create_owner_only_directory(path)) return base::Error{"SIDECAR_STATE_DIRECTORY_CREATE_FAILED:" + e.message()};
  return {};
}

// ---- the process handle ----------------------------------------------------------------------

struct SidecarProcess::Impl {
  // Shared with the detached reader thread, which may outlive the handle.
  std::shared_ptr<LineChannel> out = std::make_shared<LineChannel>();
};

SidecarProcess::SidecarProcess() : impl_(std::make_unique<Impl>()), tail_(std::make_shared<SidecarStderrTail>()) {}

// The slot is freed last, after the kill, so another start cannot get in while this child is still
// being stopped. After a successful graceful shutdown only harmless repeats remain.
SidecarProcess::~SidecarProcess() {
  stop_now();
  close_fd(listen_fd_);
  close_fd(lifeline_fd_);
  if (owns_slot_) g_sidecar_slot.store(false);
}

void SidecarProcess::stop_now() {
  if (stopped_) return;
  // Killed before its lifeline closes: a closed lifeline asks the sidecar for its orderly stop,
  // which stores its running runs as interrupted, and the next start would read that as the
  // translator's cancel of turns nobody cancelled.
  if (child_) child_->kill();
  end_leftovers();
  close_fd(lifeline_fd_);
  close_fd(listen_fd_);
  stopped_ = true;
}

void SidecarProcess::end_leftovers() {
  if (leftovers_ended_ || !child_) return;
  // Set before the sweep, so callers that keep polling try_wait do not search the processes again
  // each time.
  leftovers_ended_ = true;
  // The sidecar hands this variable to every command it runs; its own block is scrubbed, and it
  // is gone by now anyway.
  platform::kill_processes_started_with("LINVO_BOOT_NONCE", identity_.boot_nonce);
}

std::optional<std::string> SidecarProcess::try_wait() {
  if (stopped_) return std::string("SIDECAR_ALREADY_STOPPED");
  if (!child_) return std::string("SIDECAR_CHILD_HANDLE_MISSING");
  if (!child_->exited()) return std::nullopt;
  end_leftovers();
  return "SIDECAR_EXITED:" + exit_status_text(child_->wait_status().value_or(0));
}

// Returns the raw line of the named event for check_identity to parse. Lines of other events are
// consumed and dropped, so events must be awaited in the order in which the sidecar sends them.
base::Result<std::string> SidecarProcess::wait_event(const std::string& name, Clock::time_point deadline) {
  auto& ch = *impl_->out;
  for (;;) {
    if (Clock::now() >= deadline) return base::Error{"SIDECAR_PROTOCOL_TIMEOUT:" + name};
    std::unique_lock lk(ch.mu);
    // An exit of the child does not signal the condition variable, so the wait is cut into slices
    // of at most 50 ms, and the exit is tested between them.
    auto wait = std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50));
    ch.cv.wait_for(lk, wait, [&] { return !ch.lines.empty() || ch.closed; });
    // Tested before `closed`, so lines queued ahead of the end of the stream are still seen.
    if (!ch.lines.empty()) {
      std::string line = std::move(ch.lines.front());
      ch.lines.pop_front();
      // Parsing happens without the lock, so the reader can go on pushing.
      lk.unlock();
      auto j = nlohmann::json::parse(line, nullptr, false);
      // Parsing is set not to throw; output that is no JSON object is passed over.
      if (j.is_discarded() || !j.is_object()) continue;
      auto ev = j.find("event");
      if (ev == j.end() || !ev->is_string()) continue;
      // A reported failure ends the wait for any event, without waiting for the deadline.
      if (*ev == "linvo_sidecar_failed") return base::Error{"SIDECAR_REPORTED_FAILURE:" + line};
      if (*ev == name) return line;
      continue;
    }
    if (ch.closed) return base::Error{"SIDECAR_STDOUT_CLOSED:" + name};
    lk.unlock();
    if (!child_) return base::Error{"SIDECAR_CHILD_MISSING"};
    if (child_->exited()) {
      std::lock_guard lk2(ch.mu);
      // The wanted line may have arrived between the empty test above and the exit, so the queue
      // is searched once more before the exit becomes the error.
      while (!ch.lines.empty()) {
        std::string line = std::move(ch.lines.front());
        ch.lines.pop_front();
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", std::string()) == name) return line;
      }
      return base::Error{"SIDECAR_EXITED_BEFORE_PROTOCOL_EVENT:" + name + ":" +
                         exit_status_text(child_->wait_status().value_or(0))};
    }
  }
}

base::Result<void> SidecarProcess::check_identity(const std::string& line, const std::string& name) const {
  auto j = nlohmann::json::parse(line, nullptr, false);
  std::string actual = "absent";
  bool pid_ok = false;
  if (j.is_object()) {
    auto p = j.find("pid");
    if (p != j.end() && p->is_number_integer()) {
      actual = "present(" + std::to_string(p->get<long long>()) + ")";
      pid_ok = p->get<long long>() == pid_;
    }
  }
  // Must stay ahead of the lookups below: a line that is no JSON object fails here, so they only
  // ever see an object.
  if (!pid_ok)
    return base::Error{"SIDECAR_PROTOCOL_PID_MISMATCH:expected=" + std::to_string(pid_) + ":actual=" + actual};
  auto same = [&](const char* key, const std::string& want) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() && it->get<std::string>() == want;
  };
  // Three of the four identity texts are compared; the internal token is not expected in the line.
  if (!same("boot_nonce", identity_.boot_nonce) || !same("driver_version", identity_.driver_version) ||
      !same("kestrum_digest", identity_.kestrum_digest))
    return base::Error{"SIDECAR_PROTOCOL_IDENTITY_MISMATCH:" + name};
  return {};
}

base::Result<void> SidecarProcess::health_until(Clock::time_point deadline) {
  // Stays in the error text when the deadline had already passed before the first probe.
  std::string last = "SIDECAR_HEALTH_NOT_ATTEMPTED";
  for (;;) {
    if (Clock::now() >= deadline) return base::Error{"SIDECAR_HEALTH_TIMEOUT:" + last};
    if (!child_) return base::Error{"SIDECAR_CHILD_MISSING"};
    // An exited child can never become healthy, so its exit status is reported at once.
    if (child_->exited())
      return base::Error{"SIDECAR_EXITED_BEFORE_HEALTH:" + exit_status_text(child_->wait_status().value_or(0))};
    auto r = sidecar_health_probe_http(endpoint());
    if (r.ok()) return {};
    last = r.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

base::Result<std::string> SidecarProcess::shutdown_graceful(std::chrono::milliseconds timeout) {
  if (stopped_) return base::Error{"SIDECAR_ALREADY_STOPPED"};
  // Closing the write end is the stop request: the sidecar reads end of file on its lifeline.
  close_fd(lifeline_fd_);
  close_fd(listen_fd_);
  const auto deadline = Clock::now() + timeout;
  // Every failure past this point ends in a kill and the sweep, and marks the handle stopped. The
  // slot stays taken until the handle is destroyed.
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    if (child_) child_->kill();
    end_leftovers();
    stopped_ = true;
    return e;
  };
  auto ack = wait_event("linvo_sidecar_shutdown_ack", deadline);
  if (!ack.ok()) return fail(std::move(ack).take_error());
  if (auto r = check_identity(*ack, "linvo_sidecar_shutdown_ack"); !r.ok()) return fail(std::move(r).take_error());
  if (!child_) return fail(base::Error{"SIDECAR_CHILD_MISSING"});
  // Shares the deadline with the acknowledgement: with a timeout of 5 s and an acknowledgement
  // after 4 s, 1 s is left for the exit.
  while (!child_->exited()) {
    if (Clock::now() >= deadline) return fail(base::Error{"SIDECAR_SHUTDOWN_TIMEOUT"});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int status = child_->wait_status().value_or(0);
  // An acknowledgement alone is not enough: a non-zero exit code or a signal still makes the
  // shutdown fail.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail(base::Error{"SIDECAR_GRACEFUL_EXIT_FAILED:" + exit_status_text(status)});
  // The leader is reaped; its group was killed with it, and what left its group with it.
  end_leftovers();
  stopped_ = true;
  if (owns_slot_) {
    g_sidecar_slot.store(false);
    // Without this the destructor would later free a slot that a newer sidecar may hold by then.
    owns_slot_ = false;
  }
  return "sidecar:" + identity_.boot_nonce + ":pid=" + std::to_string(pid_) + ":descendants-empty";
}

// ---- start -------------------------------------------------------------------------------------

base::Result<std::unique_ptr<SidecarProcess>> sidecar_start(SidecarLaunchPlan plan) {
  LINVO_TRY(sidecar_validate_launch(plan));
  bool expected = false;
  // Test and set in one step, so of two starts at the same moment only one goes on.
  if (!g_sidecar_slot.compare_exchange_strong(expected, true)) return base::Error{"SIDECAR_ALREADY_ACTIVE"};
  // From here each early return destroys the handle, which kills a child already spawned and
  // closes the descriptors stored in it.
  std::unique_ptr<SidecarProcess> proc(new SidecarProcess());
  proc->owns_slot_ = true;  // from here the handle frees the slot when it goes
  proc->identity_ = plan.identity;

  if (auto ec = base::create_owner_only_directory(plan.state_directory))
    return base::Error{"SIDECAR_STATE_DIRECTORY_CREATE_FAILED:" + ec.message()};
  LINVO_ASSIGN_OR_RETURN(int listener, bind_loopback_listener(proc->port_));
  proc->listen_fd_ = listener;

  LINVO_ASSIGN_OR_RETURN(auto handoff, sidecar_secret_handoff_payload(plan));
  int handoff_pipe[2] = {-1, -1};
  int lifeline_pipe[2] = {-1, -1};
  if (::pipe2(lifeline_pipe, O_CLOEXEC) != 0) return base::Error{"SIDECAR_SPAWN_FAILED:" + base::errno_text(errno)};
  // Handed to the handle at once, so the error returns below need to close only the read end
  // themselves.
  proc->lifeline_fd_ = lifeline_pipe[1];
  if (handoff && ::pipe2(handoff_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    close_fd(lifeline_pipe[0]);
    return base::Error{"SIDECAR_SPAWN_FAILED:" + base::errno_text(e)};
  }

  platform::ChildOptions opts;
  opts.in = platform::StdStream::null;
  opts.out = platform::StdStream::pipe;
  opts.err = platform::StdStream::pipe;
  opts.environment = sidecar_build_environment(plan, handoff.has_value());
  opts.working_directory = plan.working_directory.string();
  opts.fds.push_back({listener, kChildListenFd});
  opts.fds.push_back({lifeline_pipe[0], kChildLifelineFd});
  if (handoff) opts.fds.push_back({handoff_pipe[0], kChildHandoffFd});
  auto child = platform::ChildProcess::spawn(plan.program.string(), plan.arguments, opts);
  // Done whether or not the spawn worked. The parent must not keep the read end of the hand-off,
  // or a write to a dead child would go unnoticed.
  close_fd(lifeline_pipe[0]);
  close_fd(handoff_pipe[0]);
  if (!child.ok()) {
    close_fd(handoff_pipe[1]);
    return base::Error{"SIDECAR_SPAWN_FAILED:" + child.error()};
  }
  proc->child_ = std::shared_ptr<platform::ChildProcess>(std::move(*child));
  proc->pid_ = proc->child_->pid();
  // The child has its own copy of the listener. Ours would keep the port accepting after the child
  // died, and every request would then wait out its time-out instead of being refused at once.
  close_fd(proc->listen_fd_);

  if (handoff) {
    // The whole object up to the pipe's end; it fits the pipe's buffer, so this never waits for
    // the child.
    std::string_view rest(*handoff);
    while (!rest.empty()) {
      ssize_t n = ::write(handoff_pipe[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes is treated as an I/O error, so the loop cannot spin.
      if (n <= 0) {
        int e = n < 0 ? errno : EIO;
        close_fd(handoff_pipe[1]);
        return base::Error{"SIDECAR_SECRET_HANDOFF_WRITE_FAILED:" + base::errno_text(e)};
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The end of file tells the child that the object is complete.
    close_fd(handoff_pipe[1]);
  }

  // The readers keep the child object alive until both of its pipes end, which the kill of its
  // group guarantees.
  auto out = proc->impl_->out;
  // The threads capture shared pointers and never the handle, which may be gone while they still
  // run.
  auto child_ref = proc->child_;
  std::thread([child_ref, out] {
    read_lines(*child_ref, false, [&](std::string line) { out->push(std::move(line)); });
    // Runs however the reading ended, so wait_event learns that no more lines will come.
    out->close();
  }).detach();
  std::shared_ptr<SidecarStderrLog> log;
  auto opened = SidecarStderrLog::open(plan.state_directory, plan.identity.boot_nonce);
  if (opened.ok()) {
    log = std::shared_ptr<SidecarStderrLog>(std::move(*opened));
    proc->log_path_ = log->path();
  } else {
    // A missing log does not stop the start; the tail notes it and goes on collecting.
    proc->tail_->append("[linvo-supervisor] stderr forensic log unavailable: " + opened.error());
  }
  auto tail = proc->tail_;
  std::thread([child_ref, tail, log] {
    read_lines(*child_ref, true, [&](std::string line) {
      // Redacted before either destination gets the line.
      std::string masked = sidecar_redact_line(line);
      if (log) log->append(masked);
      tail->append(std::move(masked));
    });
    tail->close();
  }).detach();

  // A failed start reports what the sidecar said on standard error: the reader gets up to a
  // second to reach its end (a grandchild may hold it open; then the tail read so far is used).
  auto with_tail = [&](base::Error e) {
    proc->tail_->wait_closed(std::chrono::milliseconds(1000));
    return base::Error{sidecar_error_with_stderr(*proc->tail_, e.text())};
  };
  // One deadline for the ready line and the health probe: with the default 30 s, a ready line
  // after 29 s leaves 1 s for health.
  const auto deadline = Clock::now() + plan.ready_timeout;
  auto ready = proc->wait_event("linvo_sidecar_ready", deadline);
  if (!ready.ok()) return with_tail(std::move(ready).take_error());
  if (auto r = proc->check_identity(*ready, "linvo_sidecar_ready"); !r.ok()) return with_tail(std::move(r).take_error());
  if (auto r = proc->health_until(deadline); !r.ok()) return with_tail(std::move(r).take_error());
  return proc;
}

}  // namespace linvo::app::agent::sidecar_supervisor
