// Library locks: in-process tables, the cross-process lock file, and atomic replacement.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/wait.h>
#include <latch>
#include <thread>
#include <unistd.h>

#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/files/file_lock.hpp"
#include "desktop/tests/test_support.hpp"
#include "platform/file_lock.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

class LibraryLocks : public ::testing::Test {
 protected:
  testing::TempDir temp{"locks"};
  fs::path dir = temp.path();
  fs::path lib = dir / "lib-1.json";
};

TEST(LibraryLockTables, OneMutexPerIdAndTable) {
  auto a = files::rulelib_file_lock("lib-a");
  EXPECT_EQ(a, files::rulelib_file_lock("lib-a"));
  EXPECT_NE(a, files::rulelib_file_lock("lib-b"));
  EXPECT_NE(a, files::promptlib_file_lock("lib-a"));
  // A second save of the same id waits for the first: it finds the lock taken, and gets it only
  // after the first let go.
  std::atomic<int> order{0};
  int seen_by_second = -1;
  bool busy_while_held = false;
  std::atomic<bool> tried{false};
  std::unique_lock first(*a);
  std::thread t([&] {
    auto m = files::rulelib_file_lock("lib-a");
    busy_while_held = !m->try_lock();
    if (!busy_while_held) m->unlock();
    tried = true;
    tried.notify_one();
    std::lock_guard second(*m);
    seen_by_second = order.load();
  });
  std::thread other([&] {
    // Another id is never held up by it.
    std::lock_guard unrelated(*files::rulelib_file_lock("lib-b"));
  });
  other.join();
  // The first lets go only once the second has found it taken.
  tried.wait(false);
  order = 1;
  first.unlock();
  t.join();
  EXPECT_TRUE(busy_while_held);
  EXPECT_EQ(seen_by_second, 1);
}

TEST_F(LibraryLocks, FileLockExcludesOtherDescriptorsOfTheSameProcess) {
  platform::FileLock a, b;
  auto lock_path = dir / "x.pet-lock";
  EXPECT_EQ(a.try_acquire(lock_path).outcome, platform::FileLock::Outcome::acquired);
  std::thread([&] { EXPECT_EQ(b.try_acquire(lock_path).outcome, platform::FileLock::Outcome::busy); }).join();
  a.release();
  EXPECT_EQ(b.try_acquire(lock_path).outcome, platform::FileLock::Outcome::acquired);
  EXPECT_EQ(a.try_acquire(dir / "no" / "such" / "x").outcome, platform::FileLock::Outcome::open_failed);
}

TEST_F(LibraryLocks, ThreadsQueueAndTimeOut) {
  write_text(lib, "0");
  auto g1 = files::asset_lock_acquire(lib);
  ASSERT_OK(g1);
  // Held past the waiter's budget: it gives up with the fixed text.
  auto late = std::async(std::launch::async, [&] { return files::asset_lock_acquire(lib, 100ms); }).get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), files::kAssetLockTimeout);
  // Released while waiting: the waiter gets it.
  std::latch started(1);
  auto waiter = std::async(std::launch::async, [&] {
    started.count_down();
    return files::asset_lock_acquire(lib, 5s).ok();
  });
  started.wait();
  { auto drop = std::move(g1.value()); }
  EXPECT_TRUE(waiter.get());
}

TEST_F(LibraryLocks, LeftoversOfAnInterruptedWriteAreRemoved) {
  write_text(lib, "old");
  write_text(dir / "lib-1.json.pet-tmp.4242.7", "half");
  write_text(dir / "lib-2.json.pet-tmp.4242.7", "other library");
  {
    auto g = files::asset_lock_acquire(lib);
    ASSERT_OK(g);
    EXPECT_FALSE(fs::exists(dir / "lib-1.json.pet-tmp.4242.7"));
    EXPECT_TRUE(fs::exists(dir / "lib-2.json.pet-tmp.4242.7"));
    ASSERT_TRUE(files::asset_atomic_write(*g, "new").ok());
  }
  EXPECT_EQ(read_text(lib), "new");
  auto g = files::asset_lock_acquire(dir / "missing.json");
  ASSERT_TRUE(g.ok());
  auto w = files::asset_atomic_write(*g, "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().rfind("REPLACE_FILE: ", 0), 0u);
}

// A child that commits `rounds` increments of a counter file under the lock, checking that nobody
// else is inside at the same time. Exit code 0 when all went well.
[[noreturn]] void committer(const fs::path& lib, int rounds) {
  const fs::path inside = fs::path(lib.native() + ".inside");
  for (int i = 0; i < rounds; ++i) {
    auto g = files::asset_lock_acquire(lib, 10s);
    if (!g) _exit(10);
    int fd = ::open(inside.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) _exit(11);  // somebody else is in the critical section
    ::close(fd);
    int n = std::stoi(read_text(lib));
    std::this_thread::yield();  // a wider window for an overlap, if the lock let one in
    if (!files::asset_atomic_write(*g, std::to_string(n + 1))) _exit(12);
    ::unlink(inside.c_str());
  }
  _exit(0);
}

TEST_F(LibraryLocks, TwoProcessesCommittingToOneLibrarySerialise) {
  write_text(lib, "0");
  constexpr int kRounds = 40;
  pid_t kids[2];
  for (auto& k : kids) {
    k = ::fork();
    ASSERT_GE(k, 0);
    if (k == 0) committer(lib, kRounds);
  }
  for (auto k : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(k, &status, 0), k);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(read_text(lib), std::to_string(2 * kRounds));
}

TEST_F(LibraryLocks, ALiveHolderBlocksAndAKilledOneDoesNot) {
  write_text(lib, "0");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t kid = ::fork();
  ASSERT_GE(kid, 0);
  if (kid == 0) {
    auto g = files::asset_lock_acquire(lib, 1s);
    char c = g ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto blocked = files::asset_lock_acquire(lib, 150ms);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), files::kAssetLockTimeout);
  ::kill(kid, SIGKILL);
  ::waitpid(kid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The lock file is still there, but its lock died with the holder.
  EXPECT_TRUE(fs::exists(lib.native() + ".pet-lock"));
  auto after = files::asset_lock_acquire(lib, 2s);
  EXPECT_TRUE(after.ok()) << (after ? "" : after.error());
}

TEST_F(LibraryLocks, AtomicWriteForms) {
  // Exclusive random-name write: never fails on a stray temporary, replaces a link itself.
  write_text(dir / ".linvo-text-1b4e28ba-2fa1-4d2e-883f-0016d3cca427.tmp", "stray");
  write_text(dir / "dest.txt", "link target");
  fs::create_symlink(dir / "dest.txt", dir / "link.txt");
  ASSERT_TRUE(files::write_file_atomic(dir / "link.txt", ".linvo-text-", "new").ok());
  EXPECT_FALSE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(read_text(dir / "link.txt"), "new");
  EXPECT_EQ(read_text(dir / "dest.txt"), "link target");
  EXPECT_EQ(files::write_file_atomic("/", ".linvo-text-", "x").error(), "HOST_PATH_NO_PARENT: 写入目标没有父目录");
  // Fixed sibling.
  EXPECT_EQ(files::fixed_sibling_path(dir / "t1.json", "json.tmp"), dir / "t1.json.tmp");
  EXPECT_EQ(files::fixed_sibling_path(dir / "settings", "json.tmp"), dir / "settings.json.tmp");
  ASSERT_TRUE(files::write_json_atomic(dir / "assets" / "termbases" / "t1.json", "{}").ok());
  EXPECT_EQ(read_text(dir / "assets" / "termbases" / "t1.json"), "{}");
  // Many writers of one target at once: the result is one whole content, and nothing is left over.
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w)
      writers.emplace_back([&, w] {
        std::string body(20000, static_cast<char>('a' + w));
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(files::write_json_atomic(dir / "shared.json", body).ok());
      });
    for (auto& t : writers) t.join();
    std::string got = read_text(dir / "shared.json");
    ASSERT_EQ(got.size(), 20000u);
    EXPECT_EQ(got, std::string(20000, got[0]));
  }
  // Drafts: the folder is created, a link target refused.
  ASSERT_TRUE(files::write_draft_file(dir / "drafts" / "a.draft.json", "{}").ok());
  EXPECT_EQ(read_text(dir / "drafts" / "a.draft.json"), "{}");
  fs::create_symlink(dir / "dest.txt", dir / "drafts" / "l.draft.json");
  EXPECT_EQ(files::write_draft_file(dir / "drafts" / "l.draft.json", "{}").error(), "拒绝写入 symlink 草稿路径");
  // Copies keep the source's permission bits; a once-only copy never replaces.
  fs::permissions(dir / "dest.txt", fs::perms::owner_read);
  ASSERT_TRUE(files::copy_file_atomic(dir / "copy.txt", ".linvo-export-", dir / "dest.txt").ok());
  EXPECT_EQ(fs::status(dir / "copy.txt").permissions() & fs::perms::all, fs::perms::owner_read);
  fs::permissions(dir / "dest.txt", fs::perms::owner_all);
  write_text(dir / "once.txt", "first");
  ASSERT_TRUE(files::copy_file_atomic(dir / "once.txt", ".linvo-backup-", dir / "dest.txt", true).ok());
  EXPECT_EQ(read_text(dir / "once.txt"), "first");
  // No temporary file is left anywhere but the stray one.
  int tmps = 0;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".tmp") ++tmps;
  EXPECT_EQ(tmps, 1);
}

// The sweep after a crash takes the temporary names these writers draw, and beside a translator's
// documents nothing else: a file of the user's own that merely ends in ".tmp" stays.
TEST_F(LibraryLocks, TheSweepTakesTheTemporaryNamesOfTheseWritesOnly) {
  using files::TempFolder;
  struct Case {
    const char* name;
    bool documents, app_data;
  } cases[] = {
      {".linvo-save-1b4e28ba-2fa1-4d2e-883f-0016d3cca427.tmp", true, true},
      {".linvo-backup-1b4e28ba-2fa1-4d2e-883f-0016d3cca427.tmp", true, true},
      {".draft-4242.1734567890123456789.tmp", true, true},
      {"settings.json.tmp.1b4e28ba-2fa1-4d2e-883f-0016d3cca427.tmp", false, true},
      {"tb-1.4242.1734567890123456789.tmp", false, true},
      {"report.2023.01.tmp", false, true},
      {"report.tmp", false, false},
      {".linvo-save-1B4E28BA-2FA1-4D2E-883F-0016D3CCA427.tmp", false, false},
      {".linvo-save-1b4e28ba-2fa1-4d2e-883f-0016d3cca427.txt", false, false},
      {"-1b4e28ba-2fa1-4d2e-883f-0016d3cca427.tmp", false, false},
      {".draft-.1.tmp", false, false},
      {".draft-12.tmp", false, false},
      {"doc.sdlxliff", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files::is_abandonable_temp_name(c.name, TempFolder::documents), c.documents);
    EXPECT_EQ(files::is_abandonable_temp_name(c.name, TempFolder::app_data), c.app_data);
  }
  // The names the writers draw, read from the temporary file's descriptor while it is written.
  std::string drawn;
  auto name_of = [&](int fd) -> base::Result<void> {
    drawn = fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string();
    return base::ok_result();
  };
  ASSERT_TRUE(files::write_file_atomic(dir / "doc.sdlxliff", ".linvo-save-", name_of).ok());
  EXPECT_TRUE(files::is_abandonable_temp_name(drawn, TempFolder::documents)) << drawn;
  // A leftover of each form, written long enough ago, goes with the sweep of its kind of folder;
  // the documents and the user's own files stay.
  const std::string sibling = "settings.json.tmp.1b4e28ba-2fa1-4d2e-883f-0016d3cca427.tmp";
  for (const auto& [name, text] : {std::pair<std::string, std::string>{drawn, "<xliff"}, {sibling, "{\"ha"}, {"report.tmp", "mine"}}) {
    write_text(dir / name, text);
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - 2min);
  }
  EXPECT_EQ(files::remove_abandoned_writes(dir, TempFolder::documents), std::vector<std::string>{drawn});
  EXPECT_EQ(files::remove_abandoned_writes(dir, TempFolder::app_data), std::vector<std::string>{sibling});
  EXPECT_EQ(read_text(dir / "report.tmp"), "mine");
  EXPECT_TRUE(fs::exists(dir / "doc.sdlxliff"));
}

// A copy is made in steps of some megabytes: every byte arrives once and in order whatever the
// size is against the step (none, less than one, one exactly, several and a tail).
TEST_F(LibraryLocks, CopiesOfEverySizeAgainstTheStepAreWhole) {
  constexpr std::size_t kStep = std::size_t{8} << 20;
  // Bytes that differ from one place to the next over a run longer than any step, so that a step
  // written twice, skipped or out of place shows.
  std::string all;
  for (std::uint32_t i = 0; all.size() < 2 * kStep + 12345; ++i) all.append(std::to_string(i)).push_back('\n');
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65537}, kStep, kStep + 1,
                                 2 * kStep + 12345}) {
    SCOPED_TRACE(size);
    const std::string body = all.substr(0, size);
    write_text(dir / "source.bin", body);
    fs::remove(dir / "copy.bin");
    ASSERT_TRUE(files::copy_file_atomic(dir / "copy.bin", ".linvo-backup-", dir / "source.bin", true).ok());
    EXPECT_TRUE(read_text(dir / "copy.bin") == body);
    // Replaced whole by a copy of a shorter source: nothing of the longer one is left at its end.
    write_text(dir / "short.bin", "short");
    ASSERT_TRUE(files::copy_file_atomic(dir / "copy.bin", ".linvo-export-", dir / "short.bin").ok());
    EXPECT_EQ(read_text(dir / "copy.bin"), "short");
  }
  // A file that another file system serves, whose size says nothing of its contents: the copy
  // holds what reading it gives.
  fs::remove(dir / "copy.bin");
  ASSERT_TRUE(files::copy_file_atomic(dir / "copy.bin", ".linvo-export-", "/proc/self/cmdline").ok());
  const std::string cmdline = read_text("/proc/self/cmdline");
  ASSERT_FALSE(cmdline.empty());
  EXPECT_EQ(read_text(dir / "copy.bin"), cmdline);
}

}  // namespace
}  // namespace linvo::app

namespace linvo::app::testing {
namespace {

TEST(FilesPetLock, OneTryAnswersAcquiredBusyOrTheOpenError) {
  TempDir dir{"petlock"};
  const auto target = dir.path() / "lib.json";
  platform::FileLock first, second;
  auto a = files::pet_lock_try_acquire(target, first);
  ASSERT_OK(a);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "lib.json.pet-lock"));
  auto b = files::pet_lock_try_acquire(target, second);
  ASSERT_OK(b);
  EXPECT_FALSE(*b);
  EXPECT_FALSE(second.held());
  first.release();
  EXPECT_TRUE(*files::pet_lock_try_acquire(target, second));
  platform::FileLock third;
  EXPECT_THAT(err(files::pet_lock_try_acquire(dir.path() / "missing" / "lib.json", third)),
              ::testing::StartsWith("ASSET_LOCK_OPEN: "));
}

}  // namespace
}  // namespace linvo::app::testing
