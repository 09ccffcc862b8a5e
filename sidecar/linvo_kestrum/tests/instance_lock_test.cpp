// The instance lock across processes: contention, the pid, release, and a failing lock call.
#include "sidecar/linvo_kestrum/instance_lock.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/fs.hpp"
#include "base/random.hpp"

namespace linvo_kestrum {
namespace {

namespace fs = std::filesystem;

// Two levels, neither created here: the lock has to make its own directory, and the tests remove
// the random parent.
fs::path fresh_dir() { return fs::temp_directory_path() / ("lock-" + linvo::base::random_hex(8)) / "state"; }

// A child process that takes the lock, reports on a pipe and then waits to be killed.
pid_t hold_in_child(const fs::path& lock_path, int& ready_fd) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The loop below never ends, so this object's destructor does not run and the lock goes away
    // only with the process.
    InstanceLock lock(lock_path);
    char c = lock.acquire().ok() ? 'y' : 'n';
    (void)::write(p[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  ready_fd = p[0];
  return pid;
}

TEST(InstanceLock, SecondHolderFailsAtOnceUntilTheFirstDies) {
  fs::path dir = fresh_dir();
  fs::path path = dir / "linvo-sidecar.lock";
  int ready = -1;
  pid_t holder = hold_in_child(path, ready);
  char c = 0;
  // Blocks until the child has made its attempt, so the contention below is not a race.
  ASSERT_EQ(::read(ready, &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(*linvo::base::read_file(path), std::to_string(holder) + "\n");

  InstanceLock second(path);
  auto busy = second.acquire();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "StateError: linvo-embedded sidecar is already running for " + dir.string());

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready);
  // The child has been reaped by now, so its lock is gone even though its file and pid remain. The
  // same object can try again after a failure, and it replaces the old pid with its own.
  ASSERT_TRUE(second.acquire().ok());
  EXPECT_EQ(*linvo::base::read_file(path), std::to_string(::getpid()) + "\n");
  second.release();
  second.release();  // nothing held: nothing done
  EXPECT_TRUE(fs::exists(path));
  fs::remove_all(dir.parent_path());
}

TEST(InstanceLock, AFailingLockCallIsNotReportedAsContention) {
  fs::path dir = fresh_dir();
  // ENOLCK stands for a lock call that broke, as opposed to one that found another holder.
  InstanceLock::TEST_set_lock_call([](int, int) {
    errno = ENOLCK;
    return -1;
  });
  InstanceLock lock(dir / "linvo-sidecar.lock");
  auto r = lock.acquire();
  InstanceLock::TEST_set_lock_call(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::StartsWith("OSError: instance lock call failed: [Errno " + std::to_string(ENOLCK)));
  EXPECT_THAT(r.error(), ::testing::Not(::testing::HasSubstr("already running")));
  EXPECT_FALSE(lock.held());
  fs::remove_all(dir.parent_path());
}

}  // namespace
}  // namespace linvo_kestrum
