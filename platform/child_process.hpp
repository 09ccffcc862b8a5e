#pragma once
// Child processes owned by this process: what a Windows job object set to kill on close gives.
// A child is started without a shell, with exactly the given argument vector, as the leader of a
// process group of its own, with its standard streams piped, discarded or inherited. Discarding
// the handle kills the whole group and reaps the child, so nothing it started outlives it and no
// zombie is left behind. A descendant that moved to a group or session of its own is found by
// its parent links and killed with the group, as long as those links still lead to the child
// (a process whose parent has already ended belongs to init, and nothing here can trace it).
//
// A handle is used by one thread at a time; the reads and writes of its pipes never block past
// the deadline they are given.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::platform {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;  // none: wait for ever

// `now + seconds`, or none when the sum cannot be represented (such a deadline never fires).
Deadline deadline_after(std::uint64_t seconds);

enum class StdStream { pipe, null, inherit };

// A descriptor of this process that the child receives under a set number (>= 3), for protocols
// that name their descriptors in the child's environment.
struct InheritedFd {
  int parent_fd = -1;
  int child_fd = -1;
};

struct ChildOptions {
  StdStream in = StdStream::pipe;
  StdStream out = StdStream::pipe;
  StdStream err = StdStream::null;
  // The child's whole environment as "NAME=value" entries; none: this process's environment.
  std::optional<std::vector<std::string>> environment{};
  // Given to the child at their numbers; every other descriptor above 2 is closed in it.
  std::vector<InheritedFd> fds{};
  // The child leads a new session (and so a new process group) instead of only a new group, so
  // that it has no controlling terminal of ours either.
  bool new_session = false;
  // Once the child has ended, what it left running in its group is left alone (a command's
  // background server); by default ending or discarding the child kills its whole group.
  bool keep_group_after_exit = false;
  // The child's current directory; none: this process's. A program given by a relative path is
  // refused anyway, so the change never alters which program runs.
  std::optional<std::string> working_directory{};
};

// Where `command` is run from: an absolute path as it is, or a bare name (no '/') searched on
// PATH for an executable regular file. A relative path ("./agent", "bin/agent") is refused, so
// that what runs never depends on the working directory. Errors are the system's texts.
base::Result<std::string> resolve_program(std::string_view command);

enum class IoStatus { ok, eof, timed_out, failed };

struct ReadOutcome {
  IoStatus status = IoStatus::ok;
  std::size_t bytes = 0;  // ok: at least one byte was read
  std::string error;      // failed: the system's text
};

class ChildProcess {
 public:
  // Starts `command` (resolved by resolve_program) with argv[0] = `command` and then `args`; the
  // working directory is inherited, the environment unless `options` gives one; every descriptor
  // but the streams and `options.fds` is closed in the child. A child number below 3 or given
  // twice is refused ("invalid inherited descriptor"). Errors are the system's texts (the caller adds what was being started).
  static base::Result<std::unique_ptr<ChildProcess>> spawn(const std::string& command,
                                                           const std::vector<std::string>& args,
                                                           const ChildOptions& options = {});
  ~ChildProcess();  // kill() and reap
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return in_ >= 0; }
  bool has_stdout() const { return out_ >= 0; }
  bool has_stderr() const { return err_ >= 0; }

  // Writes every byte to the child's standard input. A child that has closed its end gives
  // `failed` ("Broken pipe"), never a signal to this process.
  ReadOutcome write_stdin(std::string_view bytes, const Deadline& deadline);
  void close_stdin();
  // Reads what is there (at most `size` bytes), waiting for at least one byte until `deadline`.
  ReadOutcome read_stdout(char* buf, std::size_t size, const Deadline& deadline);
  ReadOutcome read_stderr(char* buf, std::size_t size, const Deadline& deadline);

  // Hands the parent's end of the child's standard output (or error) to the caller, who then
  // owns and closes it; -1 when the stream is not piped or was taken. The descriptor is
  // non-blocking and close-on-exec.
  int release_stdout();
  int release_stderr();

  // True once the child has ended (it is reaped then); never waits.
  bool exited();
  // The exit status as waitpid reports it, once the child has ended and was reaped.
  std::optional<int> wait_status() const { return status_; }
  // Waits until the child has ended or the deadline passed; true when it has ended.
  bool wait(const Deadline& deadline);
  // Kills the child's process group and every descendant at once (SIGKILL) and reaps the child.
  // Idempotent.
  void kill();
  // Sends SIGKILL to the child's process group and descendants without reaping, so that a read or wait of the
  // thread that owns this object ends at once. The one member safe to call from another thread.
  void kill_from_other_thread() const;

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool keep_group_ = false;
  bool own_session_ = false;
  std::optional<int> status_;
  std::atomic<bool> reaped_{false};  // set with status_; read by kill_from_other_thread
};

// ---- what outlives its parent --------------------------------------------------------------
// A process that starts commands in sessions of their own cannot rely on group kills: a command
// that double-forks or calls setsid leaves every group it knows of. These calls keep such
// descendants reachable without cgroups.

// Makes this process the reaper of its orphaned descendants (PR_SET_CHILD_SUBREAPER): whatever a
// child started stays linked to this process by parent links when that child ends.
// Errors are the system's texts.
base::Result<void> become_subreaper();

// Kills every descendant of this process (stopped first, so none forks past the scan), and reaps
// those of them that were adopted; children started through ChildProcess die too, reaped by their handles.
void kill_all_descendants();

// Kills every process of this user whose environment at its start held "name=value", with what
// each of them started, and reaps the adopted ones: what is left of a process tree whose root
// (which handed the entry down) ended. Returns how many processes were killed. A process that
// started itself again with a cleared environment is not found.
std::size_t kill_processes_started_with(const std::string& name, const std::string& value);

// Reaps the ended children of this process that ChildProcess did not start (adopted ones), so a
// subreaper leaves no zombies behind.
void reap_adopted_children();

}  // namespace linvo::platform
