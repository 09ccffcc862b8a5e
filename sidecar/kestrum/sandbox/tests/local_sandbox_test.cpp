/*
 * Exercises a LocalSandbox that shows host directories under /mnt paths and translates both ways:
 * virtual to host for paths, commands and written text, host to virtual for reads, listings,
 * search hits and command output. The fixture builds a temporary tree and a sandbox with six
 * mappings over it. A typical test acts through the sandbox with a virtual path and checks the
 * host file directly, or plants a host file and looks at it through the sandbox. Error texts are
 * compared in detail because they must name the path as the caller wrote it. The lock and error
 * suites at the end do without the fixture.
 */
#include "sidecar/kestrum/sandbox/local_sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "sidecar/kestrum/sandbox/errors.hpp"
#include "sidecar/kestrum/sandbox/tests/test_support.hpp"

namespace kestrum::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own tree. The mappings overlap on purpose: /mnt/user-data is mounted
// together with three of its own subdirectories, so translation has to pick the right one when
// several prefixes fit.
class LocalSandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ud = t.mkdir("thread/user-data");
    for (const char* d : {"workspace", "uploads", "outputs"}) t.mkdir(std::string("thread/user-data/") + d);
    acp = t.mkdir("thread/acp-workspace");
    pub = t.mkdir("skills/public");
    sb = std::make_unique<LocalSandbox>("local:default:t1", std::vector<PathMapping>{
                                                                 {"/mnt/skills/public", pub, true},
                                                                 {"/mnt/user-data", ud, false},
                                                                 {"/mnt/user-data/workspace", ud + "/workspace", false},
                                                                 {"/mnt/user-data/uploads", ud + "/uploads", false},
                                                                 {"/mnt/user-data/outputs", ud + "/outputs", false},
                                                                 {"/mnt/acp-workspace", acp, false},
                                                             });
  }
  // Declared first and so destroyed last: sb is gone before the destructor of t runs.
  TempDir t;
  std::string ud, acp, pub;
  std::unique_ptr<LocalSandbox> sb;
};

// A path under a mount maps to its host directory with the trailing slash dropped and ".." folded,
// even though the directory "a" in the third case does not exist. A path under no mount passes
// through unchanged. /mnt/user-datax shares the letters of a mount but not a whole component, so
// it counts as unmounted. The last case folds to /etc/passwd, yet it fails where /etc/hosts
// passes, because it began inside a mount.
TEST_F(LocalSandboxTest, ForwardResolution) {
  struct Case {
    std::string in;
    std::string host;  // empty: the failure below
    std::string error;
  } cases[] = {
      {"/mnt/user-data", ud, ""},
      {"/mnt/user-data/", ud, ""},
      {"/mnt/user-data/workspace/a/../b.txt", ud + "/workspace/b.txt", ""},
      {"/etc/hosts", "/etc/hosts", ""},
      {"/mnt/user-datax", "/mnt/user-datax", ""},
      {"/mnt/user-data/../../etc/passwd", "",
       "[Errno 13] Access denied: path escapes mounted directory: '/mnt/user-data/../../etc/passwd'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = sb->resolve_path(c.in);
    if (c.host.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      // fs_errno recovers the number from the "[Errno 13]" text, so the wording of that prefix is
      // part of the contract.
      EXPECT_EQ(fs_errno(r.error()), 13);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->path, c.host);
    }
  }
  // A link inside a mount that points outside it is an escape too.
  TempDir outside;
  // The string /mnt/user-data/workspace/link/x has no ".." in it, so folding the text cannot
  // reveal this escape; links have to be followed before the result is compared with the mount's
  // root.
  fs::create_directory_symlink(outside.path(), ud + "/workspace/link");
  auto escaped = sb->read_file("/mnt/user-data/workspace/link/x");
  ASSERT_FALSE(escaped.ok());
  EXPECT_THAT(escaped.error(), HasSubstr("path escapes mounted directory: '/mnt/user-data/workspace/link/x'"));
}

// The read-only flag belongs to the host directory, not to the spelling of the path: naming it by
// its host path is refused too, and the error repeats whichever spelling was given.
TEST_F(LocalSandboxTest, ReadOnlyByVirtualAndHostPath) {
  auto virt = sb->write_file("/mnt/skills/public/x/SKILL.md", "hi");
  ASSERT_FALSE(virt.ok());
  EXPECT_EQ(virt.error(), "[Errno 30] Read-only file system: '/mnt/skills/public/x/SKILL.md'");
  const std::string host = pub + "/x/SKILL.md";
  auto direct = sb->write_file(host, "hi");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "[Errno 30] Read-only file system: '" + host + "'");
  EXPECT_FALSE(sb->update_file("/mnt/skills/public/y", "b").ok());
  // The refusal must come before parent directories are made. The write below shows that an
  // allowed write does create them, here "new".
  EXPECT_FALSE(fs::exists(pub + "/x"));
  EXPECT_TRUE(sb->write_file("/mnt/user-data/workspace/new/deep.txt", "ok").ok());
}

// Text written by the agent is stored with host paths, so that programs on the host can use it,
// and is turned back on reading. That reverse step depends on the file being remembered as
// agent-written; bytes put in place by update_file are left alone.
TEST_F(LocalSandboxTest, ContentRoundTripAndUploadsVerbatim) {
  ASSERT_TRUE(sb->write_file("/mnt/user-data/workspace/note.txt", "see /mnt/user-data/outputs/a.csv").ok());
  EXPECT_EQ(testing::slurp(ud + "/workspace/note.txt"), "see " + ud + "/outputs/a.csv");
  EXPECT_EQ(*sb->read_file("/mnt/user-data/workspace/note.txt"), "see /mnt/user-data/outputs/a.csv");

  // The third argument appends. The read that follows still shows the virtual path, so appending
  // must keep the file's agent-written mark.
  ASSERT_TRUE(sb->write_file("/mnt/user-data/workspace/note.txt", "\nmore", true).ok());
  EXPECT_EQ(*sb->read_file("/mnt/user-data/workspace/note.txt"), "see /mnt/user-data/outputs/a.csv\nmore");

  // Bytes of an upload are not the agent's: returned as they are, host paths included.
  const std::string raw = "path " + ud + "/outputs/a.csv\r\nend";
  ASSERT_TRUE(sb->update_file("/mnt/user-data/uploads/u.txt", raw).ok());
  EXPECT_EQ(testing::slurp(ud + "/uploads/u.txt"), raw);
  // Reading changes the line ending and nothing else here: the disk keeps "\r\n" and the caller
  // gets "\n".
  EXPECT_EQ(*sb->read_file("/mnt/user-data/uploads/u.txt"), "path " + ud + "/outputs/a.csv\nend");

  // An escaping path in content fails the write, naming the file written, and writes nothing.
  auto bad = sb->write_file("/mnt/user-data/workspace/bad.txt", "x /mnt/user-data/../../etc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "[Errno 13] Access denied: path escapes mounted directory: '/mnt/user-data/workspace/bad.txt'");
  EXPECT_FALSE(fs::exists(ud + "/workspace/bad.txt"));
  // A failed write must leave no mark behind, or a file placed there later by other means could be
  // translated as if the agent had written it.
  EXPECT_FALSE(sb->TEST_is_agent_written(ud + "/workspace/bad.txt"));

  auto missing = sb->read_file("/mnt/user-data/workspace/none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "[Errno 2] No such file or directory: '/mnt/user-data/workspace/none.txt'");
  // The lone byte 0xe9 starts a three-byte UTF-8 sequence that does not follow, so the read ends
  // in a decoding error rather than in altered text.
  t.write("thread/user-data/workspace/latin1.txt", "caf\xe9");
  EXPECT_THAT(sb->read_file("/mnt/user-data/workspace/latin1.txt").error(), HasSubstr("can't decode byte 0xe9"));
}

// Both directions replace paths inside free text, so the hard part is where a path ends. A space,
// a quote, ">" or the end of the text ends it; a further letter does not.
TEST_F(LocalSandboxTest, CommandAndOutputMatchers) {
  struct Case {
    std::string command;
    std::string expected;
  } rewrites[] = {
      {"cat /mnt/user-data/workspace/a b", "cat " + ud + "/workspace/a b"},
      {"ls /mnt/user-datax", "ls /mnt/user-datax"},
      {"cd '/mnt/user-data/outputs';ls", "cd '" + ud + "/outputs';ls"},
      {"echo /mnt/acp-workspace>x", "echo " + acp + ">x"},
  };
  for (const auto& c : rewrites) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(*sb->rewrite_command(c.command), c.expected);
  }
  // One escaping path fails the whole command; it is not passed on with that path left as it was.
  EXPECT_FALSE(sb->rewrite_command("cat /mnt/user-data/../../x").ok());

  struct Mask {
    std::string in;
    std::string out;
  } masks[] = {
      {ud + "/workspace/x.txt done", "/mnt/user-data/workspace/x.txt done"},
      {"at " + ud + "/workspace", "at /mnt/user-data/workspace"},
      // The sibling is masked by its parent's mount, not as "workspace" followed by "-old".
      {ud + "/workspace-old/x", "/mnt/user-data/workspace-old/x"},
      {"'" + acp + "/p'", "'/mnt/acp-workspace/p'"},
  };
  for (const auto& m : masks) {
    SCOPED_TRACE(m.in);
    EXPECT_EQ(sb->mask_output(m.in), m.out);
  }
  // With only "workspace" mounted, a name that goes on after it is another directory.
  LocalSandbox only_ws("ws", {{"/mnt/user-data/workspace", ud + "/workspace", false}});
  // The last two tails are the UTF-8 bytes of é and 汉: bytes outside ASCII also continue a name,
  // so a check for ASCII letters alone would mask too much.
  for (const std::string tail : {"-old/x", "_2", ".bak", "2", "\xc3\xa9", "\xe6\xb1\x89"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(only_ws.mask_output(ud + "/workspace" + tail), ud + "/workspace" + tail);
  }
  EXPECT_EQ(only_ws.mask_output("(" + ud + "/workspace)"), "(/mnt/user-data/workspace)");
  // With true as second argument, "/" and "\\" are interchangeable. "meow" fails because the name
  // continues after "me".
  auto agnostic = build_output_mask_pattern("C:\\Users\\me", true);
  EXPECT_TRUE(agnostic.is_match("C:/Users/me/x"));
  EXPECT_TRUE(agnostic.is_match("C:\\Users\\me\\x"));
  EXPECT_FALSE(agnostic.is_match("C:/Users/meow"));
}

TEST_F(LocalSandboxTest, DownloadBoundaryAndPrefix) {
  // The file is created empty and closed in a block of its own, since resize_file needs an
  // existing file.
  const std::string host = ud + "/outputs/big.bin";
  { std::ofstream(host, std::ios::binary); }
  fs::resize_file(host, MAX_DOWNLOAD_BYTES);  // sparse: no 100 MiB written
  auto exact = sb->download_file("/mnt/user-data/outputs/big.bin");
  ASSERT_TRUE(exact.ok()) << exact.error();
  // The limit is inclusive: 104857600 bytes pass and one more is refused.
  EXPECT_EQ(exact->size(), MAX_DOWNLOAD_BYTES);
  fs::resize_file(host, MAX_DOWNLOAD_BYTES + 1);
  auto over = sb->download_file("/mnt/user-data/outputs/big.bin");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(),
            "[Errno 27] File exceeds maximum download size of 104857600 bytes: '/mnt/user-data/outputs/big.bin'");

  // Being mounted is not enough for a download; the path must lie under /mnt/user-data.
  auto outside = sb->download_file("/mnt/skills/public/x");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error(), "[Errno 13] Access denied: path must be under '/mnt/user-data': '/mnt/skills/public/x'");
  // Downloads are raw bytes, so "\r\n" survives here although read_file would shorten it. The
  // request also shows that backslashes are taken as separators.
  t.write("thread/user-data/outputs/s.txt", "bytes\r\n");
  EXPECT_EQ(*sb->download_file("\\mnt\\user-data\\outputs\\s.txt"), "bytes\r\n");
}

TEST_F(LocalSandboxTest, ListingAddsMountPointsOnce) {
  t.write("thread/user-data/workspace/a.txt", "");
  // The three subdirectories exist on the host and are mount points as well, so adding mount
  // points to the listing without checking would show them twice.
  auto top = sb->list_dir("/mnt/user-data");
  ASSERT_TRUE(top.ok());
  EXPECT_THAT(*top, ElementsAre("/mnt/user-data/outputs/", "/mnt/user-data/uploads/", "/mnt/user-data/workspace/",
                                "/mnt/user-data/workspace/a.txt"));
  // /mnt itself is not mapped, so these entries come from the mount table. The host may have a
  // /mnt with entries of its own, which is why names are counted instead of comparing the whole
  // list.
  auto mnt = sb->list_dir("/mnt", 1);
  ASSERT_TRUE(mnt.ok());
  EXPECT_EQ(std::count(mnt->begin(), mnt->end(), "/mnt/user-data/"), 1);
  EXPECT_EQ(std::count(mnt->begin(), mnt->end(), "/mnt/acp-workspace/"), 1);
  // /mnt/skills/public lies two levels down, beyond depth 1, and its unmapped parent is not made
  // up to stand for it.
  EXPECT_THAT(*mnt, ::testing::Not(Contains("/mnt/skills/")));
  EXPECT_TRUE(std::is_sorted(mnt->begin(), mnt->end()));
}

TEST_F(LocalSandboxTest, GlobAndGrepAnswerInVirtualPaths) {
  t.write("thread/user-data/workspace/src/a.py", "import os\nprint('hi')\n");
  auto g = sb->glob("/mnt/user-data/workspace", "**/*.py");
  ASSERT_TRUE(g.ok());
  EXPECT_THAT(g->paths, ElementsAre("/mnt/user-data/workspace/src/a.py"));
  auto hits = sb->grep("/mnt/user-data", "print");
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->matches.size(), 1u);
  EXPECT_EQ(hits->matches[0], (GrepMatch{"/mnt/user-data/workspace/src/a.py", 2, "print('hi')"}));
  EXPECT_FALSE(sb->glob("/mnt/user-data/nope", "*").ok());
}

// Locks are keyed by sandbox and path and live as long as somebody holds a handle. The path is not
// translated for the key: two spellings give two locks.
TEST(FileOperationLocks, SharedWhileHeldAndGoneAfter) {
  LocalSandbox a("local:default:lock-a");
  LocalSandbox unnamed("");
  // The count covers the whole process, so the test measures against a starting value instead of
  // assuming zero.
  const std::size_t before = TEST_file_operation_lock_count();
  {
    auto l1 = get_file_operation_lock(a, "/mnt/user-data/x");
    auto l2 = get_file_operation_lock(a, "/mnt/user-data/x");
    auto other = get_file_operation_lock(a, "/host/x");
    EXPECT_EQ(l1.get(), l2.get());
    EXPECT_NE(l1.get(), other.get());
    // Three handles but two locks, since l1 and l2 share one.
    EXPECT_EQ(TEST_file_operation_lock_count(), before + 2);
  }
  EXPECT_EQ(TEST_file_operation_lock_count(), before);
  EXPECT_EQ(get_file_operation_lock_key(a, "p").first, "local:default:lock-a");
  // An empty id cannot tell sandboxes apart, so the key falls back to a part of its own kind,
  // marked by its prefix.
  EXPECT_THAT(get_file_operation_lock_key(unnamed, "p").first, ::testing::StartsWith("instance:"));
}

TEST(SandboxErrors, Renderings) {
  EXPECT_EQ(SandboxError::not_found("Sandbox with ID 'x' not found", "x").render(),
            "Sandbox with ID 'x' not found (sandbox_id=x)");
  EXPECT_EQ(SandboxError::not_found().render(), "Sandbox not found");
  // The command is cut to 100 characters plus "..." when rendered, so 150 becomes 103.
  const std::string long_cmd(150, 'c');
  EXPECT_EQ(SandboxError::command("failed", long_cmd, 2).render(),
            "failed (command=" + std::string(100, 'c') + "..., exit_code=2)");
  EXPECT_EQ(SandboxError::file("bad", "/p", "write").render(), "bad (path=/p, operation=write)");
  auto perm = SandboxError::permission("no", "/p");
  // Kinds form a tree: a permission error is also a file error and a base error, but not its
  // sibling file_not_found.
  EXPECT_TRUE(perm.is_a(SandboxErrorKind::file));
  EXPECT_TRUE(perm.is_a(SandboxErrorKind::base));
  EXPECT_FALSE(perm.is_a(SandboxErrorKind::file_not_found));
  EXPECT_FALSE(SandboxError::runtime("r").is_a(SandboxErrorKind::file));
}

}  // namespace
}  // namespace kestrum::sandbox
