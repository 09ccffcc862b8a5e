/*
 * Runs the connector worker as a child process and talks to it in lines: configuration and fresh
 * tokens go down its standard input, the ready line and later events come back on its standard
 * output. A launch spawns the worker, sends the configuration, checks the ready line and only then
 * creates the control pipe and the detached thread that answers access-expired events. The handle,
 * the line reader and the control pipe share ownership of the child, while that thread holds the
 * pipe only weakly. Stopping therefore begins by giving the pipe up, then waits for the exit, and
 * sweeps the ledger last.
 */
#include "desktop/src/agent/model_connector/launch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/diagnostic.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/ledger/billing.hpp"
#include "desktop/src/agent/model_connector/protocol.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "platform/child_process.hpp"

namespace linvo::app::agent::model_connector {

namespace {

// Applied twice in a launch, once to writing the configuration and once to waiting for the ready
// line, so the two together can block for about 20 s.
constexpr std::uint64_t kReadySeconds = 10;
// Bounds the wait for the worker's exit and also each token write to the control pipe.
constexpr std::uint64_t kStopSeconds = 10;
constexpr auto kRefreshLimit = std::chrono::seconds(30);

// Overwrites a buffer that held a secret before it is released.
void wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
  // not read again. It has to run before clear(), which sets the size the loop depends on to zero.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The worker's standard output as lines (without "\n" or "\r\n"); one reader at a time: the
// launch for the ready line, then the control task.
class StdoutLines {
 public:
  explicit StdoutLines(std::shared_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
  enum class Status { line, eof, timed_out, failed };
  // Each read gets the same deadline, so a line arriving in pieces does not earn extra time. Text
  // still lacking its line feed when the output ends is not returned; the caller sees eof.
  Status next(std::string& line, const platform::Deadline& deadline, std::string& error) {
    for (;;) {
      // The buffer is searched before reading, because one chunk can carry several lines:
      // "a\r\nb\n" yields "a" now and "b" on the next call without another read.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!base::utf8_valid(line)) {
          error = "stream did not contain valid UTF-8";
          return Status::failed;
        }
        return Status::line;
      }
      char chunk[4096];
      auto r = child_->read_stdout(chunk, sizeof chunk, deadline);
      switch (r.status) {
        case platform::IoStatus::ok:
          buf_.append(chunk, r.bytes);
          break;
        case platform::IoStatus::eof:
          return Status::eof;
        case platform::IoStatus::timed_out:
          return Status::timed_out;
        case platform::IoStatus::failed:
          error = r.error;
          return Status::failed;
      }
    }
  }

 private:
  std::shared_ptr<platform::ChildProcess> child_;
  std::string buf_;
};

using Diagnostic = std::function<void(const std::string&)>;

// Follows the worker's events; each access-expired event runs the refresh hook (at most 30 s)
// and hands the new token to the worker. Ends with the worker's output, or when a refresh
// succeeds after the handle gave the pipe up.
void connector_control_task(StdoutLines lines, std::shared_ptr<AccessHookSlot> hooks,
                            std::weak_ptr<ControlPipe> pipe, Diagnostic diag) {
  for (;;) {
    std::string line, error;
    // No deadline here, as events may be far apart. Anything but a line ends the task, including a
    // failed read or a line that is not valid UTF-8.
    if (lines.next(line, std::nullopt, error) != StdoutLines::Status::line) return;
    auto event = read_worker_event(line);
    // A line that does not parse, or that names another event, is skipped and does not end the
    // task.
    if (!event || event->event != kAccessExpiredEvent) continue;
    // The slot is read again for each event, so a hook installed or replaced after the launch
    // takes effect at the next one.
    auto hook = hooks ? hooks->get() : nullptr;
    if (!hook || !*hook) {
      diag("MODEL_CONNECTOR_ACCESS_EXPIRED_UNHANDLED:refresh hook not installed");
      continue;
    }
    auto future = (*hook)(event->used_generation);
    if (!future.valid()) {
      diag("MODEL_CONNECTOR_ACCESS_REFRESH_FAILED:refresh hook gave no result");
      continue;
    }
    // No further event is read during this wait. On a timeout the future moves to a thread of its
    // own, because one made by std::async would block in its destructor and hold up this loop.
    if (future.wait_for(kRefreshLimit) != std::future_status::ready) {
      diag("MODEL_CONNECTOR_ACCESS_REFRESH_TIMEOUT");
      // The hook keeps running on its own; its late result is dropped with the future's state.
      std::thread([f = std::move(future)]() mutable { f.wait(); }).detach();
      continue;
    }
    auto refreshed = future.get();
    if (!refreshed) {
      diag("MODEL_CONNECTOR_ACCESS_REFRESH_FAILED:" + refreshed.error());
      continue;
    }
    // The pipe is locked only after the refresh. A strong reference held during the wait would
    // keep the worker's input open for up to 30 s after the handle was given up.
    auto strong = pipe.lock();
    if (!strong) return;
    if (auto w = connector_control_write(*strong, refreshed->cloud_access_token, refreshed->access_generation); !w)
      diag("MODEL_CONNECTOR_CONTROL_PUSH_FAILED:" + w.error());
  }
}

// Turns a raw wait status into text: an exit with code 3 gives "exit code: 3", an end by SIGKILL
// gives "signal: 9".
std::string exit_text(int status) {
  if (WIFEXITED(status)) {
    const unsigned code = static_cast<unsigned>(WEXITSTATUS(status));
    if (code >= 0x80000000u) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", code);
      return std::string("exit code: ") + hex;
    }
    return "exit code: " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status: " + std::to_string(status);
}

}  // namespace

void AccessHookSlot::install(AccessRefreshHook hook) {
  auto h = std::make_shared<const AccessRefreshHook>(std::move(hook));
  std::unique_lock lk(mu_);
  hook_ = std::move(h);
}

// The caller shares ownership of the hook, so a concurrent install cannot destroy it while it is
// being called, and the lock is not held during the call.
std::shared_ptr<const AccessRefreshHook> AccessHookSlot::get() const {
  std::shared_lock lk(mu_);
  return hook_;
}

// The child is shared with the handle and the line reader, so dropping this reference alone would
// not close its input; it has to be closed explicitly.
ControlPipe::~ControlPipe() {
  std::lock_guard lk(mu_);
  if (child_) child_->close_stdin();
}

base::Result<void> ControlPipe::write_control(const std::string& token, std::uint64_t generation) {
  std::string line = encode_worker_control(ConnectorWorkerControl{token, generation});
  line.push_back('\n');
  // The lock covers the whole write, so lines from two callers cannot mix.
  std::lock_guard lk(mu_);
  auto w = child_->write_stdin(line, platform::deadline_after(kStopSeconds));
  // Wiped before the result is looked at, so the failure paths clear the token too.
  wipe(line);
  if (w.status == platform::IoStatus::timed_out)
    return base::Error{"MODEL_CONNECTOR_CONTROL_WRITE_FAILED:timed out"};
  if (w.status != platform::IoStatus::ok) return base::Error{"MODEL_CONNECTOR_CONTROL_WRITE_FAILED:" + w.error};
  return {};
}

base::Result<void> connector_control_write(ControlPipe& pipe, const std::string& token, std::uint64_t generation) {
  return pipe.write_control(token, generation);
}

// The move leaves the source without a child, so destroying it does not kill the worker that now
// belongs to the new handle.
ConnectorHandle::ConnectorHandle(ConnectorHandle&&) noexcept = default;
ConnectorHandle& ConnectorHandle::operator=(ConnectorHandle&& other) noexcept {
  if (this != &other) {
    // The worker held so far would have no owner after the assignment, so it is ended first.
    if (child_) child_->kill();
    child_ = std::move(other.child_);
    token_ = std::move(other.token_);
    port_ = other.port_;
    pipe_ = std::move(other.pipe_);
    db_path_ = std::move(other.db_path_);
  }
  return *this;
}

ConnectorHandle::~ConnectorHandle() {
  pipe_.reset();
  if (child_) child_->kill();
  wipe(token_);
}

std::optional<pid_t> ConnectorHandle::process_id() const {
  // Once an exit status is recorded no id is given out, since the system may reuse the number of a
  // reaped process.
  if (!child_ || child_->wait_status()) return std::nullopt;
  return child_->pid();
}

bool ConnectorHandle::exited() { return !child_ || child_->exited(); }

base::Result<ConnectorHandle> connector_process_launch(ConnectorLaunchInputs inputs) {
  auto url = auth::cloud_default_server_url();
  if (!url) return base::Error{"MODEL_CONNECTOR_SERVER_URL_INVALID:" + url.error()};
  LINVO_ASSIGN_OR_RETURN(auto base_url, connector_server_url_check(*url));
  if (inputs.cloud_access_token.empty()) return base::Error{"MODEL_CONNECTOR_CLOUD_TOKEN_EMPTY"};
  std::string token = base::random_hex(16) + base::random_hex(16);

  platform::ChildOptions options;
  options.in = platform::StdStream::pipe;
  options.out = platform::StdStream::pipe;
  options.err = platform::StdStream::inherit;
  // Only the flag goes on the command line, where other processes could read it; both tokens
  // travel over the standard input pipe.
  auto spawned = platform::ChildProcess::spawn(inputs.executable.string(), {std::string(kWorkerFlag)}, options);
  if (!spawned) return base::Error{"MODEL_CONNECTOR_SPAWN_FAILED:" + spawned.error()};
  // The handle takes the child straight away, so each error return below ends the worker through
  // the handle's destructor.
  ConnectorHandle handle;
  handle.child_ = std::shared_ptr<platform::ChildProcess>(std::move(spawned.value()));
  handle.db_path_ = inputs.db_path;
  auto& child = handle.child_;
  if (!child->has_stdin()) return base::Error{"MODEL_CONNECTOR_STDIN_MISSING"};

  const std::string db_path = inputs.db_path.string();
  if (!base::utf8_valid(db_path))
    return base::Error{"MODEL_CONNECTOR_CONFIG_ENCODE_FAILED:path contains invalid UTF-8 characters"};
  std::string line = encode_worker_config(
      ConnectorWorkerConfig{base_url, inputs.cloud_access_token, inputs.access_generation, db_path, token});
  line.push_back('\n');
  auto w = child->write_stdin(line, platform::deadline_after(kReadySeconds));
  wipe(line);
  if (w.status != platform::IoStatus::ok)
    return base::Error{"MODEL_CONNECTOR_CONFIG_WRITE_FAILED:" +
                       (w.status == platform::IoStatus::timed_out ? std::string("timed out") : w.error)};

  if (!child->has_stdout()) return base::Error{"MODEL_CONNECTOR_STDOUT_MISSING"};
  StdoutLines lines(child);
  std::string first, error;
  switch (lines.next(first, platform::deadline_after(kReadySeconds), error)) {
    case StdoutLines::Status::line:
      break;
    case StdoutLines::Status::timed_out:
      return base::Error{"MODEL_CONNECTOR_READY_TIMEOUT"};
    case StdoutLines::Status::eof:
      return base::Error{"MODEL_CONNECTOR_READY_EOF"};
    case StdoutLines::Status::failed:
      return base::Error{"MODEL_CONNECTOR_READY_READ_FAILED:" + error};
  }
  auto ready = read_worker_ready(first);
  if (!ready) return base::Error{"MODEL_CONNECTOR_READY_INVALID:" + ready.error()};
  const std::string prefix = "127.0.0.1:";
  std::uint16_t port = 0;
  bool address_ok = ready->address.rfind(prefix, 0) == 0;
  if (address_ok) {
    const std::string p = ready->address.substr(prefix.size());
    address_ok = !p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos &&
                 std::stoul(p) <= 65535;
    if (address_ok) port = static_cast<std::uint16_t>(std::stoul(p));
  }
  // The reported pid must be that of the spawned child. The test for an id comes before the
  // dereference, as a worker that has already exited has none.
  if (ready->event != kReadyEvent || !handle.process_id() ||
      ready->pid != static_cast<std::uint32_t>(*handle.process_id()) || !address_ok)
    return base::Error{"MODEL_CONNECTOR_READY_IDENTITY_MISMATCH"};

  handle.token_ = std::move(token);
  handle.port_ = port;
  handle.pipe_ = std::make_shared<ControlPipe>(child);
  Diagnostic diag = inputs.diagnostic ? inputs.diagnostic : Diagnostic([](const std::string& line) { base::diagnostic_line(line); });
  // The reader is moved along with its buffer, so events that arrived in the same chunk as the
  // ready line are not lost. The thread is never joined; it ends when the worker's output does.
  std::thread(connector_control_task, std::move(lines), inputs.hooks, std::weak_ptr<ControlPipe>(handle.pipe_),
              std::move(diag))
      .detach();
  return handle;
}

std::vector<std::pair<std::string, std::string>> connector_sidecar_env(const ConnectorHandle& handle) {
  return {{"LINVO_MODEL_CONNECTOR_TOKEN", handle.loopback_token()},
          {"LINVO_MODEL_CONNECTOR_URL", "http://127.0.0.1:" + std::to_string(handle.port()) + "/v1"}};
}

base::Result<void> connector_process_stop(ConnectorHandle handle) {
  // Closing the input is what asks the worker to finish, so it must precede the wait.
  handle.pipe_.reset();
  auto child = handle.child_;
  base::Result<void> result;
  if (child) {
    if (!child->wait(platform::deadline_after(kStopSeconds))) {
      child->kill();
      result = base::Error{"MODEL_CONNECTOR_PROCESS_SHUTDOWN_TIMEOUT"};
    } else if (auto st = child->wait_status(); st && !(WIFEXITED(*st) && WEXITSTATUS(*st) == 0)) {
      result = base::Error{"MODEL_CONNECTOR_PROCESS_EXIT_FAILED:" + exit_text(*st)};
    }
  }
  // The worker is gone: an attempt it left "DISPATCHING" (a stop in the middle of a call, or a
  // settlement that never got through) can no longer be finished by it. Handing it to the
  // billing reconcile keeps its usage from being lost while the agent may have seen a success.
  if (!handle.db_path_.empty()) {
    // Runs after a timeout and kill as well. A failed sweep is only reported as a diagnostic and
    // leaves the returned result unchanged.
    auto swept = ledger_release_orphaned_model_calls(RuntimeStore{handle.db_path_});
    if (!swept) base::diagnostic_line("MODEL_CONNECTOR_ORPHAN_SWEEP_FAILED:" + swept.error());
  }
  return result;
}

}  // namespace linvo::app::agent::model_connector
