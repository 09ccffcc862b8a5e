// The write-ahead log's copy back into the file, made in the background instead of inside the
// commits: it happens, and a process killed while it writes and copies loses no committed
// checkpoint.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/log_checkpoints.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"

namespace kestrum::graph {
namespace {

namespace fs = std::filesystem;

class BackgroundLogCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrum-logcopy-" + linvo::base::random_hex(6));
    fs::create_directories(dir_);
    path_ = (dir_ / "kestrum.db").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Checkpoint `n` of the thread: a few pages of the log each.
  static Json checkpoint_numbered(int n) {
    Json cp = empty_checkpoint();
    cp["channel_values"] = Json{{"n", n}, {"pad", std::string(6000, static_cast<char>('a' + n % 26))}};
    return cp;
  }

  // Every stored checkpoint of "t", newest first, is the one of its number, from `newest` down.
  void expect_history_intact(SqliteSaver& saver, int newest) {
    auto history = saver.list(checkpoint_config("t"));
    ASSERT_TRUE(history.ok()) << history.error();
    ASSERT_EQ(history->size(), static_cast<std::size_t>(newest + 1));
    for (int i = 0; i <= newest; ++i) {
      const Json& values = (*history)[static_cast<std::size_t>(i)].checkpoint["channel_values"];
      // A bool, not the values: a failure prints no pages of padding.
      ASSERT_TRUE(values == checkpoint_numbered(newest - i)["channel_values"]) << "checkpoint " << newest - i;
    }
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(BackgroundLogCopy, ALongLogIsCopiedBackAndTheFileHoldsEveryCheckpoint) {
  auto saver = SqliteSaver::open(path_);
  ASSERT_TRUE(saver.ok()) << saver.error();
  const std::uint64_t copies_before = TEST_background_log_checkpoints();
  const auto file_before = fs::file_size(path_);
  constexpr int kPuts = 600;  // well past one copy's worth of frames
  for (int i = 0; i < kPuts; ++i)
    ASSERT_TRUE(saver->put(checkpoint_config("t"), checkpoint_numbered(i), Json::object(), Json::object()).ok());
  TEST_wait_log_checkpoints_idle();
  EXPECT_GT(TEST_background_log_checkpoints(), copies_before);
  // The copy wrote the log's pages into the file itself.
  EXPECT_GT(fs::file_size(path_), file_before + 1000 * 1024);
  expect_history_intact(*saver, kPuts - 1);
}

// The copier keeps its connection between copies: a file removed and made again under the same
// name is another file, whose log is copied, not the old one's.
TEST_F(BackgroundLogCopy, AFileMadeAgainUnderTheSameNameHasItsOwnLogCopied) {
  // Measured while the saver is open: its close would copy the log itself.
  const auto fill = [&] {
    auto saver = SqliteSaver::open(path_);
    ASSERT_TRUE(saver.ok()) << saver.error();
    for (int i = 0; i < 600; ++i)
      ASSERT_TRUE(saver->put(checkpoint_config("t"), checkpoint_numbered(i), Json::object(), Json::object()).ok());
    TEST_wait_log_checkpoints_idle();
    // The file's pages were copied from its log into it: it is no longer the few pages a new
    // file has before its first copy.
    EXPECT_GT(fs::file_size(path_), 1000u * 1024u);
  };
  fill();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path_ + suffix);
  fill();
}

// The frames in the file's write-ahead log, from the header of its index (the "-shm" file, laid
// out by SQLite: the last valid frame is the 32-bit number at byte 16), without a copy of the
// log, which would itself let the log start over.
int log_frames(const std::string& path) {
  std::ifstream shm(path + "-shm", std::ios::binary);
  unsigned char header[20] = {};
  if (!shm.read(reinterpret_cast<char*>(header), sizeof header)) return -1;
  std::uint32_t frames = 0;
  std::memcpy(&frames, header + 16, sizeof frames);  // in the machine's order
  return static_cast<int>(frames);
}

// Two conversations' commits keep coming, so a copy made beside them never finds the log copied
// whole; the log still starts over once it is long, instead of growing for as long as they come.
TEST_F(BackgroundLogCopy, ALogThatKeepsGrowingStartsOver) {
  auto saver = SqliteSaver::open(path_);
  ASSERT_TRUE(saver.ok()) << saver.error();
  std::mutex mu;
  int longest = 0;
  std::atomic<bool> started_over{false}, failed{false};
  auto writer = [&](const std::string& thread) {
    // Some 4 frames a put: the log starts over past 16000 frames, long before the last put.
    for (int i = 0; i < 12000 && !started_over && !failed; ++i) {
      if (!saver->put(checkpoint_config(thread), checkpoint_numbered(i), Json::object(), Json::object())) failed = true;
      // Read under the lock: a length read before the other writer's later one, and compared
      // after it, would look like a log that started over.
      std::lock_guard<std::mutex> lock(mu);
      const int frames = log_frames(path_);
      if (frames < 0) failed = true;
      if (frames < longest) started_over = true;
      longest = std::max(longest, frames);
    }
  };
  std::thread a(writer, "a"), b(writer, "b");
  a.join();
  b.join();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(started_over) << "the log grew to " << longest << " frames";
  EXPECT_GE(longest, 1000);
}

// A child process writes checkpoints, each reported once its put returned, while its log is
// copied back in the background; it is killed in the middle. Every reported checkpoint is there
// when the file is opened again, the newest one is what a resume reads, and the file is sound.
TEST_F(BackgroundLogCopy, AProcessKilledWhileItsLogIsCopiedLosesNoCommittedCheckpoint) {
  // No copy of this process may hold a lock of SQLite's across the fork.
  TEST_wait_log_checkpoints_idle();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // A fresh thread: none of this process's kept connections were opened in the child.
    std::thread([&] {
      auto s = SqliteSaver::open(path_);
      if (!s) ::_exit(2);
      for (int i = 0;; ++i) {
        if (!s->put(checkpoint_config("t"), checkpoint_numbered(i), Json::object(), Json::object())) ::_exit(3);
        const std::int64_t note[2] = {i, static_cast<std::int64_t>(TEST_background_log_checkpoints())};
        if (::write(report[1], note, sizeof note) != static_cast<ssize_t>(sizeof note)) ::_exit(4);
      }
    }).join();
    ::_exit(0);
  }
  ::close(report[1]);
  std::int64_t note[2] = {-1, 0};
  // Killed once it has made a few background copies and gone on writing past them.
  while (note[1] < 3) ASSERT_EQ(::read(report[0], note, sizeof note), static_cast<ssize_t>(sizeof note));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  // Reports written before the kill that this test has not read yet (a read keeps the last one).
  while (::read(report[0], note, sizeof note) == static_cast<ssize_t>(sizeof note)) {
  }
  const std::int64_t reported = note[0];
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

  auto saver = SqliteSaver::open(path_);
  ASSERT_TRUE(saver.ok()) << saver.error();
  auto latest = saver->latest_tuple(checkpoint_config("t"));
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_TRUE(*latest);
  const int newest = (*latest)->checkpoint["channel_values"]["n"].get<int>();
  // The put under way at the kill may have committed before its report.
  EXPECT_GE(newest, reported);
  EXPECT_LE(newest, reported + 1);
  expect_history_intact(*saver, newest);
  auto conn = linvo::base::SqliteConnection::open(path_);
  ASSERT_TRUE(conn.ok());
  auto st = conn->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(st.ok());
  auto row = st->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(st->column_text(0), "ok");
}

}  // namespace
}  // namespace kestrum::graph
