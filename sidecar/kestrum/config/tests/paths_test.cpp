/*
 * Tests how ids, agent names and the base directory become paths, and how those paths behave on
 * disk. The id and layout tests mostly compare strings under a fixed base, while the directory,
 * virtual path and legacy bucket tests work in a temporary directory. ScopedEnvironment supplies
 * the variables that the base directory and host paths depend on, and puts the former view back
 * when it goes out of scope. Calls that take an id return a result, so a bad id shows up as an
 * error and not as a path.
 */
#include "sidecar/kestrum/config/paths.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/runtime_paths.hpp"
#include "sidecar/kestrum/config/tests/test_support.hpp"

namespace kestrum::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnvironment;
using testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(PathIds, AcceptOnlyLettersDigitsUnderscoreAndHyphen) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {{"abc-123_X", true}, {"", false},   {"a.b", false},  {"a/b", false},
               {"..", false},       {"a b", false}, {"ab\n", false}, {"ü", false}};
  // The same table is run against thread ids and user ids, which share one rule. The dot is
  // refused everywhere, which also rules out "..", and so are a trailing newline and letters
  // outside ASCII.
  Paths paths("/tmp/kestrum-state");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = paths.thread_dir(c.id);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), "Invalid thread_id '" + c.id +
                               "': only alphanumeric characters, hyphens, and underscores are allowed.");
    }
    EXPECT_EQ(paths.user_dir(c.id).ok(), c.ok);
  }
}

TEST(PathIds, SafeUserIdKeepsValidIdsAndDigestsOthers) {
  EXPECT_EQ(*make_safe_user_id("user_1"), "user_1");
  auto ab = make_safe_user_id("a.b");
  ASSERT_TRUE(ab.ok());
  EXPECT_THAT(*ab, StartsWith("a-b-"));
  // The four characters of "a-b-" are followed by 16 characters of digest, giving 20 in total.
  EXPECT_EQ(ab->size(), 4u + 16u);
  EXPECT_TRUE(is_valid_path_id(*ab));
  // Same sanitised text, different identities: different buckets.
  EXPECT_NE(*make_safe_user_id("a.b"), *make_safe_user_id("a/b"));
  EXPECT_EQ(make_safe_user_id("").error(), "user_id must be a non-empty string.");
}

TEST(PathLayout, AgentNamesAreLowerCasedAndThreadsNestUnderUsers) {
  Paths paths("/tmp/kestrum-state");
  EXPECT_EQ(paths.agent_dir("MyAgent"), "/tmp/kestrum-state/agents/myagent");
  // Only the agent name is lower-cased. It is a directory name, so "Linvo" and "linvo" lead to the
  // same place.
  EXPECT_EQ(*paths.user_agent_dir("default", "Linvo"), "/tmp/kestrum-state/users/default/agents/linvo");
  EXPECT_EQ(*paths.sandbox_outputs_dir("t1", std::string("u1")),
            "/tmp/kestrum-state/users/u1/threads/t1/user-data/outputs");
  // Without a user id the thread lies directly under the base, with no users level in between.
  EXPECT_EQ(*paths.acp_workspace_dir("t1"), "/tmp/kestrum-state/threads/t1/acp-workspace");
  // The user id is checked as well as the thread id, so a path out of the users directory cannot
  // be formed from it.
  EXPECT_FALSE(paths.sandbox_work_dir("t1", std::string("../x")).ok());
}

TEST(PathLayout, HostPathsKeepTheBaseStyle) {
  // The separator follows the look of the base: a drive letter or a leading double backslash gives
  // backslashes, anything else here gives slashes. The platform running the test does not matter.
  EXPECT_EQ(join_host_path("C:\\state", {"threads", "t1"}), "C:\\state\\threads\\t1");
  EXPECT_EQ(join_host_path("\\\\srv\\share", {"threads"}), "\\\\srv\\share\\threads");
  EXPECT_EQ(join_host_path("/var/state", {"threads", "t1"}), "/var/state/threads/t1");
  EXPECT_EQ(join_host_path("/var/state", {}), "/var/state");
  ScopedEnvironment env(ScopedEnvironment::Vars{{"KESTRUM_HOST_BASE_DIR", "D:\\kestrum"}});
  Paths paths("/tmp/kestrum-state");
  // The host path starts from KESTRUM_HOST_BASE_DIR and not from the base given to Paths, and
  // takes over its backslashes.
  EXPECT_EQ(*paths.host_sandbox_work_dir("t1", std::string("u1")),
            "D:\\kestrum\\users\\u1\\threads\\t1\\user-data\\workspace");
}

TEST(PathLayout, BaseDirFollowsHomeThenProjectRoot) {
  TempDir tmp;
  {
    // Each block ends the life of its environment before the next one starts, so
    // KESTRUM_PROJECT_ROOT is no longer set when KESTRUM_HOME is tried.
    ScopedEnvironment env(ScopedEnvironment::Vars{{"KESTRUM_PROJECT_ROOT", tmp.str()}});
    EXPECT_EQ(Paths().base_dir(), (tmp.path() / ".kestrum").string());
  }
  {
    ScopedEnvironment env(ScopedEnvironment::Vars{{"KESTRUM_HOME", (tmp.path() / "home").string()}});
    EXPECT_EQ(Paths().base_dir(), (tmp.path() / "home").string());
  }
  testing::write_text(tmp.path() / "file", "x");
  ScopedEnvironment env(ScopedEnvironment::Vars{{"KESTRUM_PROJECT_ROOT", (tmp.path() / "file").string()}});
  EXPECT_THAT(runtime_paths::project_root().error(), HasSubstr("is not a directory."));
  // Installed on top of env, which is still alive. Destruction runs in reverse order, so each
  // object restores the view it found.
  ScopedEnvironment env2(ScopedEnvironment::Vars{{"KESTRUM_PROJECT_ROOT", (tmp.path() / "none").string()}});
  EXPECT_THAT(runtime_paths::project_root().error(), HasSubstr("does not exist."));
}

TEST(ThreadDirs, AreOwnerOnlyWhateverTheUmask) {
  TempDir tmp;
  Paths paths(tmp.str());
  // With a umask of 0 the system removes no permission bits, so a result of 0700 must come from
  // the code under test. The umask belongs to the whole process and is put back before the first
  // assertion, because a failing ASSERT would leave the function early.
  mode_t old = ::umask(0);
  auto r = paths.ensure_thread_dirs("t1", std::string("u1"));
  ::umask(old);
  ASSERT_TRUE(r.ok()) << r.error();
  for (auto d : {*paths.sandbox_work_dir("t1", std::string("u1")), *paths.sandbox_uploads_dir("t1", std::string("u1")),
                 *paths.sandbox_outputs_dir("t1", std::string("u1")), *paths.acp_workspace_dir("t1", std::string("u1"))}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(testing::mode_of(d), 0700u);
  }
  ASSERT_TRUE(paths.delete_thread_dir("t1", std::string("u1")).ok());
  EXPECT_FALSE(fs::exists(*paths.thread_dir("t1", std::string("u1"))));
  // Deleting a thread that is already gone counts as success, so the call can be repeated.
  EXPECT_TRUE(paths.delete_thread_dir("t1", std::string("u1")).ok());
}

TEST(VirtualPaths, StayInsideTheThreadsUserData) {
  TempDir tmp;
  Paths paths(tmp.str());
  ASSERT_TRUE(paths.ensure_thread_dirs("t1").ok());
  const fs::path data = *paths.sandbox_user_data_dir("t1");
  fs::create_directories(tmp.path() / "outside");
  // The link lies inside workspace but leads outside the user data. It needs ensure_thread_dirs to
  // have created workspace first. The row with "out/secret" has no ".." in it, so a check of the
  // text alone would let it pass.
  fs::create_symlink(tmp.path() / "outside", data / "workspace" / "out");
  struct Case {
    std::string in;
    std::string want;  // host path below user-data, or the error
    bool ok;
    std::string code = "";  // of the error: routes answer a traversal 403 by it
  } cases[] = {
      {"/mnt/user-data", "", true},
      {"mnt/user-data/workspace/a.txt", "workspace/a.txt", true},
      {"//mnt/user-data/outputs", "outputs", true},
      {"/mnt/user-dataX", "Path must start with /mnt/user-data", false},
      {"/etc/passwd", "Path must start with /mnt/user-data", false},
      {"/mnt/user-data/../../x", "Access denied: path traversal detected", false, "PATH_TRAVERSAL_ERROR"},
      {"/mnt/user-data/workspace/out/secret", "Access denied: path traversal detected", false, "PATH_TRAVERSAL_ERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = paths.resolve_virtual_path("t1", c.in);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error());
    if (c.ok) {
      // An empty want means the user-data directory itself. Joining an empty path with the /
      // operator would add a trailing separator and the strings would differ.
      EXPECT_EQ(*r, c.want.empty() ? data.string() : (data / c.want).string());
    } else {
      EXPECT_EQ(r.error(), c.want);
      // The code is empty for a wrong prefix and set only for a traversal, so the two kinds of
      // refusal can be told apart without reading the message.
      EXPECT_EQ(r.code(), c.code);
    }
  }
}

TEST(LegacyBuckets, MoveOnlyWhenTheTargetIsFree) {
  TempDir tmp;
  Paths paths(tmp.str());
  const std::string raw = "alice@example.com";
  const fs::path legacy = tmp.path() / "users" / legacy_safe_user_id(raw);
  fs::create_directories(legacy);
  testing::write_text(legacy / "memory.json", "{}");
  auto safe = paths.prepare_user_dir_for_raw_id(raw);
  ASSERT_TRUE(safe.ok());
  // The file arrives under the new name and the old directory is gone, so the bucket was moved and
  // not copied.
  EXPECT_TRUE(fs::exists(tmp.path() / "users" / *safe / "memory.json"));
  EXPECT_FALSE(fs::exists(legacy));
  // Both present: both stay.
  fs::create_directories(legacy);
  ASSERT_TRUE(paths.prepare_user_dir_for_raw_id(raw).ok());
  EXPECT_TRUE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(tmp.path() / "users" / *safe));
}

}  // namespace
}  // namespace kestrum::config
