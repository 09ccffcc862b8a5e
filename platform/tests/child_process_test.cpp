// Child processes: program resolution, the exact argument vector, pipes with deadlines, and
// lifetimes (group kill, reaping, no inherited descriptors).
#include "platform/child_process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/tests/proc_status.hpp"

namespace linvo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Everything the child writes to its standard output until it closes it.
std::string read_all(ChildProcess& c) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = c.read_stdout(buf, sizeof buf, deadline_after(5));
    if (r.status != IoStatus::ok) return out;
    out.append(buf, r.bytes);
  }
}

std::unique_ptr<ChildProcess> start(const std::string& cmd, const std::vector<std::string>& args,
                                    ChildOptions o = {}) {
  auto c = ChildProcess::spawn(cmd, args, o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() ? std::move(*c) : nullptr;
}

// The pid a child printed as its first output.
pid_t first_line_pid(ChildProcess& c) {
  char buf[64];
  auto r = c.read_stdout(buf, sizeof buf, deadline_after(5));
  return r.status == IoStatus::ok ? static_cast<pid_t>(std::stol(std::string(buf, r.bytes))) : 0;
}

class PathScope {
 public:
  explicit PathScope(const char* value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value, 1);
  }
  ~PathScope() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
  }

 private:
  std::optional<std::string> old_;
};

TEST(ResolveProgram, AbsolutePathsAndNamesOnPathOnly) {
  PathScope path(".:relative/bin:/nonexistent-dir:/bin:/usr/bin");
  struct Case {
    std::string command;
    bool ok;
    std::string want;  // the path, or a piece of the error
  };
  const Case cases[] = {
      {"/bin/sh", true, "/bin/sh"},
      {"sh", true, "/bin/sh"},
      {"./sh", false, "absolute"},
      {"bin/sh", false, "absolute"},
      {"", false, "No such file or directory"},
      {"no-such-program-linvo", false, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = resolve_program(c.command);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    if (c.ok)
      EXPECT_EQ(*r, c.want);
    else
      EXPECT_THAT(r.error(), HasSubstr(c.want));
  }
}

TEST(ResolveProgram, IgnoresTheWorkingDirectoryOnPath) {
  // A program in the working directory is not found through an empty or "." entry.
  PathScope path(".::/nonexistent-dir");
  auto r = resolve_program("sh");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(ChildProcess, RunsExactlyTheArgumentVectorWithoutAShell) {
  auto c = start("sh", {"-c", "printf '%s|' \"$0\" \"$@\"", "a b", "$HOME", "'q'", "", "; rm -rf /nope"});
  ASSERT_TRUE(c);
  EXPECT_EQ(read_all(*c), "a b|$HOME|'q'||; rm -rf /nope|");
  ASSERT_TRUE(c->wait(deadline_after(5)));
  ASSERT_TRUE(c->wait_status());
  EXPECT_TRUE(WIFEXITED(*c->wait_status()));
  EXPECT_EQ(WEXITSTATUS(*c->wait_status()), 0);
}

TEST(ChildProcess, SpawnFailuresAreTheSystemText) {
  auto missing = ChildProcess::spawn("/nonexistent/agent", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
  auto dir = ChildProcess::spawn("/tmp", {});
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "Permission denied");
}

TEST(ChildProcess, StandardInputAndOutputArePiped) {
  auto c = start("cat", {});
  ASSERT_TRUE(c);
  auto w = c->write_stdin("line one\nline two\n", deadline_after(5));
  ASSERT_EQ(w.status, IoStatus::ok);
  c->close_stdin();
  EXPECT_EQ(read_all(*c), "line one\nline two\n");
}

TEST(ChildProcess, ReadsAndWritesStopAtTheirDeadline) {
  auto c = start("sleep", {"30"});
  ASSERT_TRUE(c);
  char buf[16];
  auto started = std::chrono::steady_clock::now();
  auto r = c->read_stdout(buf, sizeof buf, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(r.status, IoStatus::timed_out);
  // sleep never reads: the pipe fills and the rest of the write waits for the deadline.
  std::string big(1 << 20, 'x');
  auto w = c->write_stdin(big, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  EXPECT_EQ(w.status, IoStatus::timed_out);
  EXPECT_LT(w.bytes, big.size());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ChildProcess, WritingToAClosedPipeFailsWithoutASignal) {
  auto c = start("true", {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait(deadline_after(5)));
  auto w = c->write_stdin("hello\n", deadline_after(5));
  EXPECT_EQ(w.status, IoStatus::failed);
  EXPECT_EQ(w.error, "Broken pipe");
}

TEST(ChildProcess, DiscardingKillsTheWholeGroupAndReaps) {
  auto c = start("sh", {"-c", "sleep 30 & echo $!; wait"});
  ASSERT_TRUE(c);
  pid_t grandchild = first_line_pid(*c);
  ASSERT_GT(grandchild, 0);
  pid_t pid = c->pid();
  EXPECT_EQ(testing::proc_stat(pid).pgrp, pid);  // a group of its own
  EXPECT_EQ(testing::proc_stat(grandchild).pgrp, pid);
  c.reset();
  EXPECT_FALSE(testing::proc_stat(pid).exists);  // reaped, not a zombie
  EXPECT_TRUE(testing::process_gone_soon(grandchild));
  EXPECT_TRUE(testing::zombie_children().empty());
}

TEST(ChildProcess, AChildThatEndsByItselfIsReapedWithWhatItLeftInItsGroup) {
  auto c = start("sh", {"-c", "sleep 30 & echo $!"});
  ASSERT_TRUE(c);
  pid_t grandchild = first_line_pid(*c);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(c->wait(deadline_after(5)));
  EXPECT_FALSE(testing::proc_stat(c->pid()).exists);
  EXPECT_TRUE(testing::process_gone_soon(grandchild));
}

// A local agent may start helpers that leave its group (setpgid) or its session (setsid); they
// still go with it, both when the handle kills it and when it ends by itself while the helper's
// own parent still runs.
TEST(ChildProcess, DescendantsThatLeftTheGroupGoWithIt) {
  struct Case {
    const char* name;
    const char* script;
    bool ends_by_itself;
  } cases[] = {
      // Each escaped process prints its pid once it has left.
      {"new session", "setsid sh -c 'echo $$; exec sleep 30' & wait", false},
      {"new group", "perl -e 'setpgrp(0,0); print \"$$\\n\"; exec \"sleep\", \"30\"' & wait", false},
      {"session of a grandchild's child", "setsid sh -c 'sleep 30 & echo $!; wait' & wait", false},
      {"parent ended first", "(setsid sh -c 'echo $$; exec sleep 30' & wait) & read x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = start("sh", {"-c", c.script});
    ASSERT_TRUE(child);
    const pid_t escaped = first_line_pid(*child);
    ASSERT_GT(escaped, 0);
    EXPECT_NE(testing::proc_stat(escaped).pgrp, child->pid());  // it did leave the group
    if (c.ends_by_itself) {
      child->close_stdin();
      ASSERT_TRUE(child->wait(deadline_after(5)));
    } else {
      child.reset();
    }
    EXPECT_TRUE(testing::process_gone_soon(escaped));
    if (testing::process_running(escaped)) ::kill(escaped, SIGKILL);
  }
  EXPECT_TRUE(testing::zombie_children().empty());
}

TEST(ChildProcess, ANewSessionCanKeepWhatItLeftRunning) {
  ChildOptions o;
  o.in = StdStream::null;
  o.new_session = true;
  o.keep_group_after_exit = true;
  auto c = start("sh", {"-c", "sleep 30 & echo $!"}, o);
  ASSERT_TRUE(c);
  pid_t grandchild = first_line_pid(*c);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(c->wait(deadline_after(5)));
  EXPECT_EQ(::getsid(grandchild), c->pid());  // the child led a session of its own
  EXPECT_TRUE(testing::process_running(grandchild));
  // The pipe can change hands: the caller owns it then, and the handle no longer reads it.
  const int fd = c->release_stdout();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(c->release_stdout(), -1);
  char buf[8];
  EXPECT_EQ(c->read_stdout(buf, sizeof buf, deadline_after(1)).status, IoStatus::failed);
  ::close(fd);
  c.reset();
  EXPECT_TRUE(testing::process_running(grandchild));
  ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(testing::process_gone_soon(grandchild));
}

// A command that left its session and lost its parent: as a subreaper this process adopts it,
// and ending every descendant ends it too, reaped, with no zombie left.
TEST(Leftovers, ASubreaperEndsWhatLeftTheSessionOfItsChildren) {
  ASSERT_TRUE(become_subreaper().ok());
  ChildOptions o;
  o.in = StdStream::null;
  o.new_session = true;
  o.keep_group_after_exit = true;
  auto c = start("sh", {"-c", "setsid sleep 300 & echo $!"}, o);
  ASSERT_TRUE(c);
  const pid_t orphan = first_line_pid(*c);
  ASSERT_GT(orphan, 0);
  ASSERT_TRUE(c->wait(deadline_after(5)));
  c.reset();
  ASSERT_TRUE(testing::process_running(orphan));
  EXPECT_EQ(testing::proc_stat(orphan).ppid, ::getpid()) << "adopted, not given to init";
  kill_all_descendants();
  EXPECT_TRUE(testing::process_gone_soon(orphan));
  EXPECT_FALSE(testing::proc_stat(orphan).exists) << "reaped, not left a zombie";
  // The other tests of this process expect orphans to go to init, as they normally do.
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  reap_adopted_children();
}

// After the root of a tree is gone, what carries the root's marker in its environment goes,
// with what it started; a process without the marker stays.
TEST(Leftovers, ProcessesStartedWithAMarkerAreFoundWithoutTheirParent) {
  ChildOptions o;
  o.in = StdStream::null;
  o.new_session = true;
  o.keep_group_after_exit = true;
  const std::string mark = "m" + std::to_string(::getpid()) + "x" + std::to_string(std::rand());
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LINVO_TEST_MARK=" + mark};
  auto marked = start("sh", {"-c", "setsid sh -c 'sleep 300 & sleep 300' & echo $!"}, o);
  ASSERT_TRUE(marked);
  const pid_t leftover = first_line_pid(*marked);
  o.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LINVO_TEST_MARK=other"};
  auto bystander = start("sh", {"-c", "setsid sleep 300 & echo $!"}, o);
  ASSERT_TRUE(bystander);
  const pid_t kept = first_line_pid(*bystander);
  ASSERT_GT(leftover, 0);
  ASSERT_GT(kept, 0);
  ASSERT_TRUE(marked->wait(deadline_after(5)));
  // The leftover starts its own child a moment after its pid is printed: wait for that child, or
  // a loaded machine finds the leftover alone.
  const std::string children = "/proc/" + std::to_string(leftover) + "/task/" + std::to_string(leftover) + "/children";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    std::ifstream in(children);
    std::string first;
    if (in >> first || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(kill_processes_started_with("LINVO_TEST_MARK", mark), 2u) << "the marked one and its child";
  EXPECT_TRUE(testing::process_gone_soon(leftover));
  EXPECT_TRUE(testing::process_running(kept));
  ::kill(kept, SIGKILL);
  EXPECT_TRUE(testing::process_gone_soon(kept));
}

TEST(ChildProcess, OnlyTheThreeStandardStreamsReachTheChild) {
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // inheritable on purpose
  auto c = start("sleep", {"30"}, ChildOptions{StdStream::pipe, StdStream::pipe, StdStream::null});
  ASSERT_TRUE(c);
  std::vector<int> fds;
  // Until the child has closed what it inherited (bounded only against a child that never does).
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       fds.size() != 3 && std::chrono::steady_clock::now() < until;) {
    fds = testing::open_fds(c->pid());
    if (fds.size() != 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
  ::close(stray[0]);
  ::close(stray[1]);
}

TEST(ChildProcess, GivenEnvironmentAndDescriptorsAtTheirNumbers) {
  // Two pipes whose write ends go to the child crossed over: the source of one mapping is the
  // target number of the other, which a naive dup2 order would clobber.
  int a[2], b[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ChildOptions o{StdStream::null, StdStream::pipe, StdStream::null};
  o.environment = std::vector<std::string>{"ONLY=here"};
  o.fds = {{a[1], b[1]}, {b[1], a[1]}};
  if (a[1] < 3 || b[1] < 3) GTEST_SKIP() << "low descriptors";
  std::string script = "printf A >&" + std::to_string(b[1]) + "; printf B >&" + std::to_string(a[1]) +
                       "; env | grep -v '^PWD=\\|^SHLVL=\\|^_='";
  auto c = start("/bin/sh", {"-c", script}, o);
  ASSERT_TRUE(c);
  ::close(a[1]);
  ::close(b[1]);
  EXPECT_EQ(read_all(*c), "ONLY=here\n");
  char buf[8] = {};
  EXPECT_EQ(::read(a[0], buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'A');  // written to b[1]'s number, which carries a[1]
  EXPECT_EQ(::read(b[0], buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], 'B');
  ::close(a[0]);
  ::close(b[0]);

  ChildOptions bad;
  bad.fds = {{a[0], 1}};
  EXPECT_FALSE(ChildProcess::spawn("/bin/true", {}, bad).ok());
}

TEST(Deadline, ASumBeyondTheClockNeverFires) {
  EXPECT_FALSE(deadline_after(UINT64_MAX).has_value());
  EXPECT_FALSE(deadline_after(UINT64_MAX / 2).has_value());
  auto d = deadline_after(300);
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(std::chrono::duration<double>(*d - std::chrono::steady_clock::now()).count(), 300.0, 5.0);
}

}  // namespace
}  // namespace linvo::platform
