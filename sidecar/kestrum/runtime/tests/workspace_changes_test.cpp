// What a run changed in a thread's folders: the recorded event and its payload, the limits, the
// files never read or never seen, and the unified diff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"
#include "sidecar/kestrum/runtime/workspace_changes.hpp"

namespace kestrum::runtime {
namespace {

namespace fs = std::filesystem;
using testing::open_db;
using testing::TempDir;
using ::testing::HasSubstr;

void put_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class WorkspaceChangesTest : public ::testing::Test {
 protected:
  fs::path work() const { return tmp_.path() / "workspace"; }
  fs::path outputs() const { return tmp_.path() / "outputs"; }
  std::vector<WorkspaceRoot> roots() const {
    return {{"workspace", work().string(), "/mnt/user-data/workspace"}, {"outputs", outputs().string(), "/mnt/user-data/outputs"}};
  }
  WorkspaceSnapshot before(const WorkspaceChangeLimits& limits = {}) {
    auto s = capture_workspace_snapshot(roots(), limits);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
    return s.ok() ? *s : WorkspaceSnapshot{};
  }
  std::optional<nlohmann::json> record(const WorkspaceSnapshot& b, const WorkspaceChangeLimits& limits = {}) {
    auto r = record_workspace_changes(store_, "t1", "r1", roots(), b, "u1", limits);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::nullopt;
  }
  nlohmann::json payload(const nlohmann::json& event) { return event["metadata"][WORKSPACE_CHANGES_METADATA_KEY]; }
  // The before snapshot of one file, claims.md, its look begun well after the file's last write
  // and the hash it read changed, as though the file had held other bytes: a look that takes the
  // facts read before shows no change.
  WorkspaceSnapshot settled_claims_read_otherwise();

  CurrentUserScope user_{std::string("u1")};
  TempDir tmp_;
  TempDir db_dir_;
  std::shared_ptr<Database> db_ = open_db(db_dir_);
  DbRunEventStore store_{db_};
};

TEST_F(WorkspaceChangesTest, ARunThatWritesOneFileRecordsOneEventWithThePayload) {
  put_file(work() / "notes.md", "one\ntwo\n");
  put_file(work() / "gone.txt", "bye\n");
  auto b = before();
  ASSERT_TRUE(b.text_cache_dir);
  EXPECT_THAT(fs::path(*b.text_cache_dir).filename().string(), ::testing::StartsWith("kestrum-workspace-changes-"));
  put_file(outputs() / "terms.csv", "a\nb\nc\n");
  auto event = record(b);
  ASSERT_TRUE(event);
  // The folder is the snapshot's, not the recording's: it stays while `b` holds it.
  EXPECT_TRUE(fs::exists(*b.text_cache_dir));
  EXPECT_EQ((*event)["event_type"], "workspace_changes");
  EXPECT_EQ((*event)["category"], "workspace");
  EXPECT_EQ((*event)["content"], "1 file changed +3 -0");
  const auto p = payload(*event);
  EXPECT_EQ(p["version"], 1);
  EXPECT_EQ(p["summary"], (nlohmann::json{{"created", 1}, {"modified", 0}, {"deleted", 0}, {"additions", 3},
                                          {"deletions", 0}, {"truncated", false}}));
  ASSERT_EQ(p["files"].size(), 1u);
  const auto f = p["files"][0];
  EXPECT_EQ(f["path"], "/mnt/user-data/outputs/terms.csv");
  EXPECT_EQ(f["root"], "outputs");
  EXPECT_EQ(f["status"], "created");
  EXPECT_EQ(f["size_before"], nullptr);
  EXPECT_EQ(f["size_after"], 6);
  EXPECT_EQ(f["sha256_after"].get<std::string>().size(), 64u);
  EXPECT_EQ(f["diff"], "--- a/mnt/user-data/outputs/terms.csv\n+++ b/mnt/user-data/outputs/terms.csv\n@@ -0,0 +1,3 @@\n+a\n+b\n+c");
  EXPECT_EQ(p["limits"]["max_files"], 200);

  // The query reads the event back; without diffs every entry's diff is empty.
  auto answer = get_workspace_changes_response(store_, "t1", "r1", true, false);
  EXPECT_EQ((*event)["user_id"], "u1");
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["available"], true);
  EXPECT_EQ((*answer)["files"][0]["diff"], "");
  auto none = get_workspace_changes_response(store_, "t1", "other");
  EXPECT_EQ((*none)["available"], false);
  EXPECT_EQ((*none)["version"], 1);
  EXPECT_EQ((*none)["limits"], nlohmann::json::object());
}

// The run's texts wait in its cache folder, not in memory: each decoded text (a byte-order mark
// dropped) in a file of the owner's alone, named by the hash of its virtual path.
TEST_F(WorkspaceChangesTest, TheBeforeTextsAreCachedDecodedInPrivateFiles) {
  put_file(work() / "notes.md", "one\ntwo\n");
  put_file(outputs() / "bom.txt", "\xEF\xBB\xBF译文\n");
  auto b = before();
  ASSERT_TRUE(b.text_cache_dir);
  const std::map<std::string, std::string> expected{{"/mnt/user-data/workspace/notes.md", "one\ntwo\n"},
                                                    {"/mnt/user-data/outputs/bom.txt", "译文\n"}};
  ASSERT_EQ(b.files.size(), expected.size());
  for (const auto& [path, text] : expected) {
    SCOPED_TRACE(path);
    const FileSnapshot& f = b.files.at(path);
    EXPECT_FALSE(f.text);
    ASSERT_TRUE(f.text_path);
    EXPECT_EQ(fs::path(*f.text_path), fs::path(*b.text_cache_dir) / linvo::base::sha256_hex(path));
    EXPECT_EQ(*linvo::base::read_file(*f.text_path), text);
    EXPECT_EQ(fs::status(*f.text_path).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(*b.text_cache_dir), fs::directory_iterator()), 2);
}

TEST_F(WorkspaceChangesTest, NothingChangedStoresNothingAndTouchedButEqualIsNoChange) {
  put_file(work() / "a.txt", "same\n");
  auto b = before();
  put_file(work() / "a.txt", "same\n");  // a new modification time, the same bytes
  EXPECT_FALSE(record(b));
  EXPECT_TRUE(store_.list_events("t1", "r1")->empty());
}

// A run that never reaches its recording (cancelled, its frame dropped) still takes the cached
// copies of the thread's texts with it: the folder lives as long as some copy of its snapshot.
TEST_F(WorkspaceChangesTest, TheCacheFolderGoesWithTheLastCopyOfItsSnapshot) {
  put_file(work() / "claims.md", "1. A wafer holder.\n");
  std::string cache;
  {
    std::optional<WorkspaceSnapshot> held = before();
    ASSERT_TRUE(held->text_cache_dir);
    cache = *held->text_cache_dir;
    ASSERT_FALSE(fs::is_empty(cache));
    const WorkspaceSnapshot copy = *held;  // as the recording's task takes it
    held.reset();
    EXPECT_TRUE(fs::exists(cache));
    // The copy still compares: its texts are where it left them.
    put_file(work() / "claims.md", "1. A wafer holder.\n2. The holder of claim 1.\n");
    auto after = scan_workspace_roots(roots(), {}, true);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(compare_snapshots(copy, *after).files.at(0).additions, 1u);
  }
  file_io_pool().TEST_wait_until_idle();
  EXPECT_FALSE(fs::exists(cache));
  // A snapshot without texts has no folder to remove.
  auto bare = capture_workspace_snapshot(roots(), {}, false);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->text_cache_dir);
}

// The last copy may die on the event loop; the removal is disk work, so it runs on the file pool,
// never on the thread that let the copy go.
TEST_F(WorkspaceChangesTest, TheCacheFolderIsRemovedOnTheFilePool) {
  put_file(work() / "claims.md", "1. A wafer holder.\n");
  std::optional<WorkspaceSnapshot> held = before();
  ASSERT_TRUE(held->text_cache_dir);
  const std::string cache = *held->text_cache_dir;
  // Every thread of the pool is held, so nothing queued there can run yet.
  auto& pool = file_io_pool();
  auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.size()));
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  for (std::size_t i = 0; i < pool.size(); ++i)
    boost::asio::post(pool.get_executor(), [started, released] {
      started->count_down();
      released.wait();
    });
  started->wait();
  held.reset();
  EXPECT_TRUE(fs::exists(cache));
  release->set_value();
  pool.TEST_wait_until_idle();
  EXPECT_FALSE(fs::exists(cache));
}

// The stop waits for a removal still queued on the pool, whose queue is not run at exit; a cache
// dropped after it is removed at once.
TEST_F(WorkspaceChangesTest, TheStopWaitsForTheCacheFoldersQueuedForRemoval) {
  put_file(work() / "claims.md", "1. A wafer holder.\n");
  std::optional<WorkspaceSnapshot> held = before();
  const std::string cache = *held->text_cache_dir;
  auto& pool = file_io_pool();
  auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(pool.size()));
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  for (std::size_t i = 0; i < pool.size(); ++i)
    boost::asio::post(pool.get_executor(), [started, released] {
      started->count_down();
      released.wait();
    });
  started->wait();
  held.reset();
  std::promise<void> waited;
  std::thread stop([&waited] {
    wait_for_workspace_cache_removals();
    waited.set_value();
  });
  auto done = waited.get_future();
  EXPECT_TRUE(fs::exists(cache));
  release->set_value();
  done.wait();
  EXPECT_FALSE(fs::exists(cache));
  stop.join();
  std::optional<WorkspaceSnapshot> late = before();
  const std::string late_cache = *late->text_cache_dir;
  late.reset();
  EXPECT_FALSE(fs::exists(late_cache));
  TEST_remove_workspace_caches_on_pool();
  pool.TEST_wait_until_idle();
}

TEST_F(WorkspaceChangesTest, SensitiveBinaryLargeAndModifiedFiles) {
  put_file(work() / "doc.txt", "alpha\nbeta\ngamma\n");
  put_file(work() / "big.txt", std::string(300 * 1024, 'x'));
  put_file(work() / "flip.txt", "text\n");
  put_file(work() / "node_modules" / "x.js", "1");
  put_file(work() / ".git" / "HEAD", "1");
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_symlink(tmp_.path() / "elsewhere", work() / "linked");
  auto b = before();
  put_file(work() / ".env", "KEY=1\n");
  put_file(work() / "doc.txt", "alpha\nBETA\ngamma\n");
  put_file(work() / "big.txt", std::string(300 * 1024 + 1, 'y'));
  put_file(work() / "flip.txt", std::string("bin\0ary", 7));
  put_file(work() / "node_modules" / "x.js", "2");
  put_file(work() / ".git" / "HEAD", "2");
  put_file(tmp_.path() / "elsewhere" / "seen.txt", "never");
  auto event = record(b);
  ASSERT_TRUE(event);
  const auto p = payload(*event);
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& f : p["files"]) by_path[f["path"]] = f;
  EXPECT_EQ(by_path.size(), 4u);
  const auto& env = by_path.at("/mnt/user-data/workspace/.env");
  EXPECT_EQ(env["sensitive"], true);
  EXPECT_EQ(env["diff_unavailable_reason"], "sensitive");
  EXPECT_EQ(env["sha256_after"], nullptr);
  const auto& doc = by_path.at("/mnt/user-data/workspace/doc.txt");
  EXPECT_EQ(doc["status"], "modified");
  EXPECT_EQ(doc["diff"], "--- a/mnt/user-data/workspace/doc.txt\n+++ b/mnt/user-data/workspace/doc.txt\n"
                         "@@ -1,3 +1,3 @@\n alpha\n-beta\n+BETA\n gamma");
  EXPECT_EQ(doc["additions"], 1);
  EXPECT_EQ(doc["deletions"], 1);
  EXPECT_EQ(by_path.at("/mnt/user-data/workspace/big.txt")["diff_unavailable_reason"], "large");
  EXPECT_EQ(by_path.at("/mnt/user-data/workspace/flip.txt")["diff_unavailable_reason"], "binary");
  EXPECT_EQ(p["summary"]["truncated"], true);  // the large file
  EXPECT_EQ(p["summary"]["created"], 1);
  EXPECT_EQ(p["summary"]["modified"], 3);
}

TEST_F(WorkspaceChangesTest, LimitsOnListedFilesScansAndDiffBytes) {
  WorkspaceChangeLimits limits;
  limits.max_files = 3;
  limits.max_scanned_files = 6;
  limits.max_total_diff_bytes = 200;
  auto b = before(limits);
  for (int i = 0; i < 5; ++i) put_file(work() / ("f" + std::to_string(i) + ".txt"), std::string(60, 'a' + i) + "\n");
  auto event = record(b, limits);
  ASSERT_TRUE(event);
  const auto p = payload(*event);
  EXPECT_EQ(p["files"].size(), 3u);
  EXPECT_EQ(p["summary"]["created"], 5);
  EXPECT_EQ(p["summary"]["additions"], 5);  // dropped diffs still count
  EXPECT_EQ(p["summary"]["truncated"], true);
  EXPECT_EQ(p["files"][0]["diff_truncated"], false);
  EXPECT_EQ(p["files"][2]["diff_unavailable_reason"], "truncated");
  EXPECT_EQ(p["files"][2]["diff"], "");

  for (int i = 5; i < 8; ++i) put_file(work() / ("f" + std::to_string(i) + ".txt"), "x");
  auto scan = scan_workspace_roots(roots(), limits, false);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(scan->files.size(), 6u);
  EXPECT_TRUE(scan->truncated);
}

// The moment a file's change time is taken from has a coarse clock: a write soon after another can
// leave the same timestamps. Waits until a write made now is stamped later than `than_ns`, so that
// what a test changes next shows in the change time, as a later write does outside a test.
void wait_for_a_later_change_time(const fs::path& probe, std::int64_t than_ns) {
  for (int i = 0; i < 1000000; ++i) {
    put_file(probe, std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat(probe.c_str(), &st), 0);
    if (static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec > than_ns) return;
  }
  FAIL() << "the change time never moved";
}

std::int64_t latest_change_time(const WorkspaceSnapshot& s) {
  std::int64_t latest = 0;
  for (const auto& [_, f] : s.files) latest = std::max({latest, f.ctime_ns, f.mtime_ns});
  return latest;
}

// The snapshot as though its look had begun at `ns` of the file system's time, on every device it
// stamped.
void begin_at(WorkspaceSnapshot& s, std::int64_t ns) {
  ASSERT_FALSE(s.read_started_on_device.empty());
  for (auto& [_, started] : s.read_started_on_device) started = ns;
}

WorkspaceSnapshot WorkspaceChangesTest::settled_claims_read_otherwise() {
  put_file(work() / "claims.md", "1. A wafer holder.\n");
  WorkspaceSnapshot b = before();
  wait_for_a_later_change_time(tmp_.path() / "probe", latest_change_time(b));
  begin_at(b, latest_change_time(b) + 2'000'000'000);
  b.files.at("/mnt/user-data/workspace/claims.md").sha256 = std::string(64, '0');
  return b;
}

std::int64_t change_time_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
}

void set_mtime(const fs::path& p, const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

// The after-run look walks the roots once and leaves unread what cannot have changed; the event it
// writes is the one the two whole scans wrote, on every kind of workspace and change. Each case
// runs with the files just written (those stamped in the tick the look began are read again) and
// with the before snapshot taken as though they had settled long before (untouched files are
// taken from it unread).
TEST_F(WorkspaceChangesTest, TheOneWalkRecordsWhatTheTwoWholeScansRecorded) {
  const std::string utf16_le("\xFF\xFE" "a\0b\0\n\0", 8);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::size_t max_scanned_files = 2000;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}},
      {"appended", [](const fs::path& w) { std::ofstream(w / "a.txt", std::ios::app) << "more\n"; }},
      {"rewritten at the same size", [](const fs::path& w) { put_file(w / "a.txt", "ALPHA\nbeta\n"); }},
      {"rewritten, its modification time put back",
       [](const fs::path& w) {
         const auto old = mtime_of(w / "a.txt");
         put_file(w / "a.txt", "alpha\nBETA\n");
         set_mtime(w / "a.txt", old);
       }},
      {"replaced by a rename at the same size and time",
       [](const fs::path& w) {
         const auto old = mtime_of(w / "sub" / "b.md");
         put_file(w / ".b.md.tmp", "# B\nnew\n");
         set_mtime(w / ".b.md.tmp", old);
         fs::rename(w / ".b.md.tmp", w / "sub" / "b.md");
       }},
      {"deleted", [](const fs::path& w) { fs::remove(w / "sub" / "b.md"); }},
      {"created", [](const fs::path& w) { put_file(w / "sub" / "new.txt", "fresh\n"); }},
      {"turned binary", [](const fs::path& w) { put_file(w / "a.txt", std::string("alpha\0beta\n", 11)); }},
      {"binary rewritten", [](const fs::path& w) { put_file(w / "logo.png", "PNG2"); }},
      {"large grown", [](const fs::path& w) { put_file(w / "big.txt", std::string(9000, 'y')); }},
      {"invalid past the sample, appended",
       [](const fs::path& w) { std::ofstream(w / "late.txt", std::ios::app) << "z"; }},
      {"sensitive rewritten", [](const fs::path& w) { put_file(w / ".env", "KEY=2\nMORE=1\n"); }},
      {"byte-order marks rewritten",
       [utf16_le](const fs::path& w) {
         put_file(w / "bom.txt", "\xEF\xBB\xBFzwei\n");
         put_file(w / "wide.txt", utf16_le + std::string("c\0\n\0", 4));
       }},
      {"a file sorted first pushes others past the scan limit",
       [](const fs::path& w) { put_file(w / "0-first.txt", "first\n"); }, 4},
      {"changed past the scan limit", [](const fs::path& w) { put_file(w / "sub" / "b.md", "# B\nnew\n"); }, 4},
  };
  for (const bool settled : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (settled ? ", settled" : ", just written"));
      fs::remove_all(work());
      fs::remove_all(outputs());
      put_file(work() / "a.txt", "alpha\nbeta\n");
      put_file(work() / "sub" / "b.md", "# B\nold\n");
      put_file(work() / "logo.png", "PNG1");
      put_file(work() / "big.txt", std::string(8500, 'x'));
      put_file(work() / "late.txt", std::string(5000, 'l') + "\xFF");
      put_file(work() / ".env", "KEY=1\n");
      put_file(work() / "bom.txt", "\xEF\xBB\xBF" "eins\n");
      put_file(outputs() / "wide.txt", utf16_le);
      put_file(work() / "wide.txt", utf16_le);
      WorkspaceChangeLimits limits;
      limits.max_file_bytes_for_diff = 8192;
      limits.max_scanned_files = c.max_scanned_files;
      auto old_before = scan_workspace_roots(roots(), limits, true, std::nullopt, (tmp_.path() / "old-cache").string());
      ASSERT_TRUE(old_before.ok());
      WorkspaceSnapshot new_before = before(limits);
      if (settled) {
        wait_for_a_later_change_time(tmp_.path() / "probe", latest_change_time(new_before));
        begin_at(new_before, latest_change_time(new_before) + 2'000'000'000);
      }
      c.change(work());
      const std::string run = std::string(c.name) + (settled ? "-settled" : "");
      auto by_walk = record_workspace_changes(store_, "t1", run + "-walk", roots(), new_before, "u1", limits);
      auto by_scans = TEST_record_workspace_changes_by_full_scans(store_, "t1", run + "-scans", roots(), *old_before, "u1", limits);
      ASSERT_TRUE(by_walk.ok()) << by_walk.error();
      ASSERT_TRUE(by_scans.ok()) << by_scans.error();
      ASSERT_EQ(by_walk->has_value(), by_scans->has_value());
      if (!*by_walk) continue;
      EXPECT_EQ((**by_walk)["content"], (**by_scans)["content"]);
      EXPECT_EQ(payload(**by_walk), payload(**by_scans));
      fs::remove_all(tmp_.path() / "old-cache");
    }
  }
}

// A file whose device, inode, size and times are as the before snapshot saw them, long enough
// after its last write, keeps the facts that snapshot read (here a hash the test changed, as
// though the file had held other bytes): it is not read again. Its change time moving, as a
// chmod moves it, is enough for a read.
TEST_F(WorkspaceChangesTest, AFileThatCannotHaveChangedKeepsTheFactsReadBefore) {
  WorkspaceSnapshot b = settled_claims_read_otherwise();
  EXPECT_FALSE(record(b));
  // The file stays readable (a user who is not root could not read it without owner_read).
  fs::permissions(work() / "claims.md", fs::perms::owner_write, fs::perm_options::remove);
  auto event = record(b);
  ASSERT_TRUE(event);
  const auto f = payload(*event)["files"].at(0);
  EXPECT_EQ(f["status"], "modified");
  EXPECT_EQ(f["sha256_after"], linvo::base::sha256_hex(std::string("1. A wafer holder.\n")));
}

// A file stamped no earlier than the before look's start on its file system may have been written
// in the same tick as that read, its timestamps unchanged: it is read again, however it looks.
TEST_F(WorkspaceChangesTest, AFileStampedAtTheLooksStartIsReadAgain) {
  const std::string path = "/mnt/user-data/workspace/claims.md";
  put_file(work() / "claims.md", "1. A wafer holder.\n");
  WorkspaceSnapshot b = before();
  begin_at(b, latest_change_time(b));  // however slowly the test ran
  b.files.at(path).sha256 = std::string(64, '0');
  // Nothing moved since the snapshot: only the margin sends the look back to the file.
  auto event = record(b);
  ASSERT_TRUE(event);
  EXPECT_EQ(payload(*event)["files"].at(0)["sha256_after"], linvo::base::sha256_hex(std::string("1. A wafer holder.\n")));
}

// The look's start is the file system's own time, which a file written after it began is never
// stamped before, and every file it read is not stamped after: the process's clock runs ahead of
// the file system's coarse stamps (here by up to a tick; on a network share by the servers'
// difference), so a start taken from it would pass a file written after it for a settled one.
TEST_F(WorkspaceChangesTest, TheLookBeginsAtTheFileSystemsOwnTime) {
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    put_file(work() / "early.txt", std::to_string(i));
    const WorkspaceSnapshot b = before();
    put_file(work() / ("late-" + std::to_string(i) + ".txt"), "late");
    struct stat st {};
    ASSERT_EQ(::stat(work().c_str(), &st), 0);
    const auto started = b.read_started_on_device.find(static_cast<std::uint64_t>(st.st_dev));
    ASSERT_NE(started, b.read_started_on_device.end());
    EXPECT_GE(change_time_of(work() / ("late-" + std::to_string(i) + ".txt")), started->second);
    EXPECT_LE(latest_change_time(b), started->second);
  }
  // The look makes its stamp without leaving a file behind.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(work())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 21u);
}

// A file on a device the before look could not stamp (no unnamed file there, a folder it may not
// write in) is read again however long ago it was written.
TEST_F(WorkspaceChangesTest, AFileOnADeviceWithoutTheLooksStartIsReadAgain) {
  WorkspaceSnapshot b = settled_claims_read_otherwise();
  EXPECT_FALSE(record(b));  // its device stamped: the facts read before are kept
  b.read_started_on_device.clear();
  auto event = record(b);
  ASSERT_TRUE(event);
  EXPECT_EQ(payload(*event)["files"].at(0)["sha256_after"], linvo::base::sha256_hex(std::string("1. A wafer holder.\n")));
}

TEST(WorkspacePaths, SensitiveNames) {
  const std::pair<const char*, bool> cases[] = {
      {"/mnt/user-data/workspace/.env", true},          {"/mnt/user-data/workspace/.env.local", true},
      {"/mnt/user-data/workspace/conf/My_API_KEY.txt", true}, {"/mnt/user-data/workspace/certs/server.PEM", true},
      {"/mnt/user-data/workspace/tokenizer/notes.md", true},  {"/mnt/user-data/workspace/notes.md", false},
      {"/mnt/user-data/workspace/environment.md", false},     {"/mnt/user-data/workspace/keys/readme", false},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_sensitive_workspace_path(path), want);
  }
}

TEST(WorkspaceDiff, UnifiedDiffGroupsHunksLikeDifflib) {
  std::string a, b;
  for (int i = 1; i <= 20; ++i) {
    a += "line " + std::to_string(i) + "\n";
    b += (i == 2 ? "changed 2" : i == 18 ? "changed 18" : "line " + std::to_string(i)) + "\n";
  }
  EXPECT_EQ(unified_diff(a, b, "a/x", "b/x"),
            "--- a/x\n+++ b/x\n"
            "@@ -1,5 +1,5 @@\n line 1\n-line 2\n+changed 2\n line 3\n line 4\n line 5\n"
            "@@ -15,6 +15,6 @@\n line 15\n line 16\n line 17\n-line 18\n+changed 18\n line 19\n line 20");
  EXPECT_EQ(unified_diff("same\n", "same\n", "a", "b"), "");
  EXPECT_EQ(unified_diff("a\r\nb", "a\r\nc", "a", "b"), "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\n+c");
  EXPECT_EQ(unified_diff("x\n", "", "a", "b"), "--- a\n+++ b\n@@ -1 +0,0 @@\n-x");
}

}  // namespace
}  // namespace kestrum::runtime
