// Host path guards: protected roots, "..", links, sensitive surfaces and side-file suffixes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "desktop/src/files/path_guard.hpp"
#include "desktop/tests/docs_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::DocsEnv;
using testing::ScopedEnv;
using testing::write_text;

// Builds real files, folders and links, hands their paths to the read, write-target, side-file and
// sensitive-name guards, and compares the results with the expected refusal text. The fixture
// tests mostly take the protected roots from env.config and pass that list on to the guards, while
// the two PathGuardRead tests with a temporary folder write a one-root list by hand. Messages
// start with a code and a colon, so a check by prefix pins the reason and leaves out a varying
// tail.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

// Flattens a result to text so that one comparison covers both outcomes. The path of a passing
// result is dropped here; tests that care about it dereference the result itself.
std::string error_of(const base::Result<fs::path>& r) { return r ? std::string("<ok>") : r.error(); }
std::string error_of(const base::Result<void>& r) { return r ? std::string("<ok>") : r.error(); }

class PathGuards : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so this environment starts afresh and links
  // or files made by one test are not met by the next.
  DocsEnv env;
  // Worked out anew on each call, so changes to the environment count from the next call on.
  // EXPECT_OK records a failure without stopping, hence the empty list in its place: dereferencing
  // a failed result would be wrong, and guards given an empty list refuse.
  files::ProtectedRoots roots() {
    auto r = files::host_path_protected_roots(env.config);
    EXPECT_OK(r);
    return r ? *r : files::ProtectedRoots{};
  }
};

TEST_F(PathGuards, RootsAreTheFourLinuxCounterparts) {
  auto r = roots();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], env.app_data());
  // By default this root lies inside the last one, ~/.linvo, and would be covered by it anyway.
  // The separate entry matters once the variable below moves the state directory out of the home
  // folder.
  EXPECT_EQ(r[1], env.home / ".linvo" / "kestrum2-runtime");
  EXPECT_EQ(r[2], env.home / ".linvo-dev");
  EXPECT_EQ(r[3], env.home / ".linvo");
  ScopedEnv state("LINVO_KESTRUM_RUNTIME_STATE_DIR", "/srv/agent-state");
  // The list is computed again here, since r still holds the default. The override takes the
  // default's place at index 1 and is not appended.
  EXPECT_EQ(files::host_path_protected_roots(env.config)->at(1), fs::path("/srv/agent-state"));
}

// protected_roots_from takes the data directory, the state directory and the home folder as ready
// values, so failures can be injected without touching the environment. The first call has a bad
// data directory and a bad state directory, and the data directory is named; with that one good,
// the state directory is.
TEST_F(PathGuards, RootFailuresAreReportedInOrder) {
  base::Result<fs::path> bad_data = base::Error{"no data dir"};
  base::Result<fs::path> bad_state = base::Error{"KESTRUM_RUNTIME_STATE_HOME_MISSING"};
  base::Result<fs::path> good = fs::path("/x");
  EXPECT_EQ(files::protected_roots_from(bad_data, bad_state, nullptr).error(),
            "HOST_PATH_ROOTS_UNRESOLVED: 灵沃配置目录不可解析(no data dir)");
  EXPECT_EQ(files::protected_roots_from(good, bad_state, nullptr).error(),
            "HOST_PATH_ROOTS_UNRESOLVED: 运行时状态目录不可解析(KESTRUM_RUNTIME_STATE_HOME_MISSING)");
  // An empty home text counts as missing, just like an unset one.
  EXPECT_EQ(files::protected_roots_from(good, good, "").error(),
            "HOST_PATH_ROOTS_UNRESOLVED: 灵沃家目录根不可解析(家目录缺失(HOME / USERPROFILE 未设或为空))");
  // Without HOME and without the state variable the state root is the one reported.
  {
    ScopedEnv home("HOME", std::nullopt);
    EXPECT_TRUE(starts_with(files::host_path_protected_roots(env.config).error(),
                            "HOST_PATH_ROOTS_UNRESOLVED: 运行时状态目录不可解析"));
    // With these two variables the data and state directories no longer depend on HOME, which
    // leaves the home root as the one that fails.
    ScopedEnv state("LINVO_KESTRUM_RUNTIME_STATE_DIR", "/srv/state");
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_TRUE(starts_with(files::host_path_protected_roots(env.config).error(),
                            "HOST_PATH_ROOTS_UNRESOLVED: 灵沃家目录根不可解析"));
  }
  // No roots means that nothing could be judged, so the guard refuses even a harmless path instead
  // of treating the empty list as nothing to protect.
  EXPECT_EQ(error_of(files::guard_outside_protected_roots({}, "/tmp/x")),
            "HOST_PATH_ROOTS_UNRESOLVED: 灵沃自管面根集合为空,拒绝读写");
}

TEST_F(PathGuards, EveryProtectedRootRefusesReadsAndWrites) {
  auto r = roots();
  for (const auto& root : r) {
    SCOPED_TRACE(root.string());
    fs::create_directories(root / "sub");
    write_text(root / "sub" / "a.json", "{}");
    // Three spellings: a file below the root, the root itself, and a detour through ".." that ends
    // at the same file. The file has to exist, because a read of a missing path fails with another
    // message.
    for (const auto& p : {root / "sub" / "a.json", root, root / "sub" / ".." / "sub" / "a.json"}) {
      EXPECT_TRUE(starts_with(error_of(files::guard_read_path(r, p)), "HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内"));
      EXPECT_TRUE(starts_with(error_of(files::guard_write_target(r, p)), "HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内"));
      EXPECT_TRUE(starts_with(error_of(files::guard_side_file_path(r, p)), "HOST_PATH_IN_LINVO_TREE:"));
    }
  }
  // ".." out of the documents folder into a root, and a name that only shares a prefix.
  write_text(env.app_data() / "settings.json", "{}");
  // Starts in the documents folder, climbs out with ".." and comes down in the application data.
  // Judged by its leading text alone it would look like a document.
  fs::path sneaky = env.docs / ".." / "data" / env.config.identifier / "settings.json";
  EXPECT_TRUE(starts_with(error_of(files::guard_read_path(r, sneaky)), "HOST_PATH_IN_LINVO_TREE:"));
  EXPECT_TRUE(starts_with(error_of(files::guard_write_target(r, sneaky)), "HOST_PATH_IN_LINVO_TREE:"));
  // ".linvo-devx" begins with the text of both ".linvo-dev" and ".linvo". Comparing plain strings
  // would refuse it; roots are matched by whole path components.
  fs::create_directories(env.home / ".linvo-devx");
  write_text(env.home / ".linvo-devx" / "a.txt", "x");
  EXPECT_EQ(error_of(files::guard_read_path(r, env.home / ".linvo-devx" / "a.txt")), "<ok>");
}

TEST_F(PathGuards, LinksAreResolvedBeforeDeciding) {
  auto r = roots();
  write_text(env.app_data() / "settings.json", "{}");
  // One link is the last element of its path, the other a folder in the middle. The write guard
  // treats the two differently: it follows links in the parent but leaves the final name alone.
  fs::create_symlink(env.app_data() / "settings.json", env.docs / "report.txt");
  fs::create_directory_symlink(env.app_data(), env.docs / "innocent");
  // Reading through a link into a root is refused whatever the link's own name.
  EXPECT_TRUE(starts_with(error_of(files::guard_read_path(r, env.docs / "report.txt")), "HOST_PATH_IN_LINVO_TREE:"));
  EXPECT_TRUE(starts_with(error_of(files::guard_read_path(r, env.docs / "innocent" / "settings.json")),
                          "HOST_PATH_IN_LINVO_TREE:"));
  // A directory link in the parent is followed for writes.
  EXPECT_TRUE(starts_with(error_of(files::guard_write_target(r, env.docs / "innocent" / "new.txt")),
                          "HOST_PATH_IN_LINVO_TREE:"));
  // A link as the final name keeps its own name for writes; writing through it is refused.
  auto w = files::guard_write_target(r, env.docs / "report.txt");
  // Passing is right for a write that replaces the name, since the link goes and its target stays
  // untouched. A caller that opens the path and writes in place would go through the link into the
  // root, so it also needs ensure_regular_file.
  ASSERT_OK(w);
  EXPECT_EQ(*w, env.docs / "report.txt");
  EXPECT_EQ(error_of(files::ensure_regular_file(*w)), "HOST_PATH_IN_LINVO_TREE: 目的地是软链(可能指向灵沃自管面),直写会写穿,拒绝");
  // A link to a sensitive file is refused on read by its target's name.
  fs::create_directories(env.root / "elsewhere");
  // This folder lies outside the roots and "notes.txt" is a harmless name, so the refusal can come
  // from nothing but the name of the resolved target.
  write_text(env.root / "elsewhere" / ".bashrc", "x");
  fs::create_symlink(env.root / "elsewhere" / ".bashrc", env.docs / "notes.txt");
  EXPECT_TRUE(starts_with(error_of(files::guard_read_path(r, env.docs / "notes.txt")), "HOST_PATH_SENSITIVE_SURFACE:"));
}

TEST_F(PathGuards, WritePathShapes) {
  auto r = roots();
  struct Case {
    fs::path path;
    std::string_view prefix;
  } cases[] = {
      {"", "HOST_PATH_NO_PARENT: 写入目标没有父目录"},
      {"/", "HOST_PATH_NO_PARENT: 写入目标没有父目录"},
      {env.docs / "..", "HOST_PATH_NO_NAME: 写入目标不是一个文件名(`.`/`..`/以分隔符结尾)"},
      {".", "HOST_PATH_NO_NAME:"},
      {env.docs / "missing" / "x.txt", "HOST_PATH_PARENT_UNRESOLVED: 目标目录不可解析("},
      {"bare-name.txt", "HOST_PATH_PARENT_UNRESOLVED:"},
  };
  // A path without a parent, one whose last element is no file name, and one whose folder cannot
  // be resolved give three different codes. A bare name falls in the third group: its parent is
  // empty and is not taken as the current directory.
  for (const auto& c : cases) EXPECT_TRUE(starts_with(error_of(files::guard_write_target(r, c.path)), c.prefix)) << c.path;
  // Trailing separators and "." name the last element; repeated separators are one.
  EXPECT_EQ(*files::guard_write_target(r, env.docs.string() + "//sub/."), env.docs / "sub");
  // b.txt was not created: for a write the parent must resolve, not the file.
  EXPECT_EQ(*files::guard_write_target(r, env.docs.string() + "/./b.txt/"), env.docs / "b.txt");
  // Reads need the file itself.
  EXPECT_TRUE(starts_with(error_of(files::guard_read_path(r, env.docs / "none.txt")), "读取失败: "));
}

TEST_F(PathGuards, SideFileSuffixesAreReservedForWritesOnly) {
  auto r = roots();
  // The suffixes come from the code under test, so one added there is covered here without a
  // change.
  for (auto suffix : files::reserved_side_file_suffixes()) {
    std::string upper(suffix);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char can hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The suffix after a document name, the same in capitals, and the suffix as the whole name.
    // The expected message quotes the suffix as listed, even for the name in capitals.
    for (const std::string& name : {"a.sdlxliff" + std::string(suffix), "B.SDLXLIFF" + upper, std::string(suffix)}) {
      SCOPED_TRACE(name);
      fs::path p = env.docs / name;
      write_text(p, "{}");
      EXPECT_EQ(error_of(files::guard_write_target(r, p)),
                "HOST_PATH_IN_LINVO_TREE: 目标是灵沃随文数据(`" + std::string(suffix) +
                    "`:术语/规则绑定、机械忽略集、范围改判、校验基线等),只能经灵沃自己的命令写,不走通用文件读写");
      EXPECT_EQ(error_of(files::guard_side_file_path(r, p)), "<ok>");
      EXPECT_EQ(error_of(files::guard_read_path(r, p)), "<ok>");
    }
  }
  // The name ends in ".txt", so what stands before that does not make it reserved.
  EXPECT_EQ(error_of(files::guard_write_target(r, env.docs / "a.orig.bak.txt")), "<ok>");
  // A final name that is not UTF-8 cannot be judged.
  EXPECT_EQ(error_of(files::guard_write_target(r, env.docs / "bad\xff.txt")),
            "HOST_PATH_IN_LINVO_TREE: 目标文件名不可读,无法判定是否为灵沃随文数据,拒绝写入");
}

TEST(PathGuardSurface, SensitiveNamesByWholeComponent) {
  const std::string dir_msg = "HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「";
  struct Case {
    std::string path;
    std::string expect;  // "" passes; else the quoted name in the message
    // Chooses the expected wording. File names count as the last element alone: "/p/.bashrc" is
    // refused as a file, while "/p/.bashrc/notes.txt" passes.
    bool file = false;
  } cases[] = {
      {"/home/u/.SSH/id", ".ssh"},
      {"/home/u/docs/my.ssh", ""},
      {"/home/u/.sshx/a", ""},
      {"/home/u/.gnupg/x", ".gnupg"},
      {"/home/u/.aws/credentials", ".aws"},
      {"/home/u/.kube/config", ".kube"},
      {"/home/u/.docker/config.json", ".docker"},
      {"/repo/.Git/config", ".git"},
      {"/home/u/.vim/x", ".vim"},
      {"/Library/LaunchAgents/x.plist", "launchagents"},
      {"/Library/LaunchDaemons/x.plist", "launchdaemons"},
      {"/etc/cron.d/job", "cron.d"},
      {"/var/spool/crontabs/u", "crontabs"},
      {"/home/u/.config/git/x.txt", ".config/git"},
      {"/home/u/config/git/x.txt", ""},
      {"/home/u/.config/autostart/a.desktop", ".config/autostart"},
      {"/etc/xdg/autostart/a.desktop", "xdg/autostart"},
      {"/home/u/.config/systemd/user/a.service", ".config/systemd"},
      {"/usr/share/systemd/a", "share/systemd"},
      {"/home/u/Start Menu/Programs/Startup/a.lnk", "programs/startup"},
      {"/home/u/.local/bin/tool", ".local/bin"},
      {"/usr/bin/tool", ""},
      {"/home/u/.local/../bin/x", ""},  // ".." resets the previous component
      {"/p/.bashrc", ".bashrc", true},
      {"/p/.bashrc/notes.txt", ""},
      {"/p/.Zshrc", ".zshrc", true},
      {"/home/u/.ssh2/authorized_keys", "authorized_keys", true},
      {"/home/u/.netrc", ".netrc", true},
      {"/home/u/.git-credentials", ".git-credentials", true},
      {"/home/u/.gitconfig", ".gitconfig", true},
      {"/home/u/.npmrc", ".npmrc", true},
      {"/home/u/.pypirc", ".pypirc", true},
      {"/home/u/.profile", ".profile", true},
      {"/home/u/.profile.d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Judged on the text of the path, ignoring case; none of these paths has to exist. Entries of
    // two parts need neighbours: "/home/u/.config/git/x.txt" matches ".config/git", but
    // "/home/u/config/git/x.txt" does not.
    auto r = files::guard_sensitive_surface(c.path);
    if (c.expect.empty()) {
      EXPECT_OK(r);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The closing quote mark is part of the expected prefix, so a message naming a longer entry
    // that merely begins with the same letters would not match.
    if (c.file)
      EXPECT_TRUE(starts_with(r.error(), "HOST_PATH_SENSITIVE_SURFACE: 目标是系统敏感文件「" + c.expect + "」"));
    else
      EXPECT_TRUE(starts_with(r.error(), dir_msg + c.expect + "」"));
  }
  EXPECT_EQ(files::guard_sensitive_surface("/home/u/.ssh/id").error(),
            "HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「.ssh」(密钥/凭据/开机自启/版本库内部)。灵沃的通用文件读写不进这类位置 "
            "—— 请改选你自己的文档目录(桌面、文档等)。");
}

TEST_F(PathGuards, RegularFileCheck) {
  // A missing file passes, since a write may create it; what does exist must be a regular file.
  EXPECT_EQ(error_of(files::ensure_regular_file(env.docs / "missing.txt")), "<ok>");
  write_text(env.docs / "a.txt", "x");
  EXPECT_EQ(error_of(files::ensure_regular_file(env.docs / "a.txt")), "<ok>");
  EXPECT_EQ(error_of(files::ensure_regular_file(env.docs)), "HOST_PATH_IN_LINVO_TREE: 目的地不是常规文件,拒绝写入");
  // The check has to go by file type. Opening a FIFO for writing blocks until a reader comes, and
  // with none here the test would hang.
  ASSERT_EQ(::mkfifo((env.docs / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(error_of(files::ensure_regular_file(env.docs / "pipe")), "HOST_PATH_IN_LINVO_TREE: 目的地不是常规文件,拒绝写入");
}

TEST_F(PathGuards, AssetLayerPaths) {
  // For "lib" the path comes back as given, relative and unresolved. For "file" it is checked, and
  // the side file itself need not exist yet.
  EXPECT_EQ(*files::guard_asset_layer_path(env.config, "lib", "whatever"), fs::path("whatever"));
  write_text(env.docs / "d.sdlxliff", "x");
  EXPECT_EQ(*files::guard_asset_layer_path(env.config, "file", env.docs / "d.sdlxliff.assets.json"),
            env.docs / "d.sdlxliff.assets.json");
  EXPECT_EQ(error_of(files::guard_asset_layer_path(env.config, "file", env.docs / "d\xfe.assets.json")), std::string(files::kPathNotUtf8));
}

TEST(PathGuardRead, RefusesProtectedRootsAndSensitiveSurfaces) {
  testing::TempDir t;
  const auto root = t.path() / "appdata";
  std::filesystem::create_directories(root / "sub");
  std::filesystem::create_directories(t.path() / "docs" / ".ssh");
  std::filesystem::create_directories(t.path() / "docs" / ".config" / "autostart");
  for (auto p : {root / "sub" / "a.tmx", t.path() / "docs" / ".ssh" / "k", t.path() / "docs" / ".config" / "autostart" / "x",
                 t.path() / "docs" / ".bashrc", t.path() / "docs" / "ok.tmx"})
    write_text(p, "x");
  std::filesystem::create_symlink(root / "sub" / "a.tmx", t.path() / "docs" / "link.tmx");
  const files::ProtectedRoots roots = {root};
  // Reduces a refusal to the text before its first colon, such as "HOST_PATH_SENSITIVE_SURFACE".
  // Without a colon, find gives npos and substr keeps the whole message, so the comparison still
  // shows it.
  auto code = [&](const std::filesystem::path& p) {
    auto r = files::guard_read_path(roots, p);
    return r.ok() ? std::string("ok") : r.error().substr(0, r.error().find(':'));
  };
  EXPECT_EQ(code(t.path() / "docs" / "ok.tmx"), "ok");
  EXPECT_EQ(code(root / "sub" / "a.tmx"), "HOST_PATH_IN_LINVO_TREE");
  EXPECT_EQ(code(t.path() / "docs" / "link.tmx"), "HOST_PATH_IN_LINVO_TREE");  // the link's target counts
  EXPECT_EQ(code(t.path() / "docs" / ".ssh" / "k"), "HOST_PATH_SENSITIVE_SURFACE");
  EXPECT_EQ(code(t.path() / "docs" / ".config" / "autostart" / "x"), "HOST_PATH_SENSITIVE_SURFACE");
  EXPECT_EQ(code(t.path() / "docs" / ".bashrc"), "HOST_PATH_SENSITIVE_SURFACE");
  EXPECT_EQ(code(t.path() / "docs" / "none.tmx"), "读取失败");
  // The same file passed above with one root in the list, so the empty list alone causes this
  // refusal.
  EXPECT_EQ(files::guard_read_path({}, t.path() / "docs" / "ok.tmx").error(),
            "HOST_PATH_ROOTS_UNRESOLVED: 灵沃自管面根集合为空,拒绝读写");
}

TEST(PathGuardRead, TheKernelsPseudoFileSystemsAreRefusedByCanonicalPath) {
  testing::TempDir t;
  std::filesystem::create_directories(t.path() / "docs");
  std::filesystem::create_symlink("/proc/self/environ", t.path() / "docs" / "notes.txt");
  std::filesystem::create_directory_symlink("/dev", t.path() / "docs" / "devices");
  const files::ProtectedRoots roots = {t.path() / "appdata"};
  // The last two paths look like ordinary documents and reach /proc and /dev through a file link
  // and a folder link.
  for (const std::filesystem::path& p : {std::filesystem::path("/proc/self/environ"), std::filesystem::path("/proc/1/cmdline"),
                                        std::filesystem::path("/sys/kernel/notes"), std::filesystem::path("/dev/zero"),
                                        t.path() / "docs" / "notes.txt", t.path() / "docs" / "devices" / "null"}) {
    SCOPED_TRACE(p.string());
    if (!std::filesystem::exists(p)) continue;  // not every machine has every node
    auto r = files::guard_read_path(roots, p);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(starts_with(r.error(), "HOST_PATH_SENSITIVE_SURFACE:")) << r.error();
  }
  // Ordinary users can usually create files in /dev/shm, so the refusal must come from the
  // location and not from permissions.
  EXPECT_TRUE(starts_with(error_of(files::guard_write_target(roots, "/dev/shm/x.txt")), "HOST_PATH_SENSITIVE_SURFACE:"));
  EXPECT_TRUE(starts_with(error_of(files::guard_write_target(roots, t.path() / "docs" / "devices" / "out.txt")),
                          "HOST_PATH_SENSITIVE_SURFACE:"));
  // A folder merely named like one of them is a folder like any other.
  std::filesystem::create_directories(t.path() / "docs" / "proc");
  // Unlike ".ssh", which is refused at any depth, "proc" counts only at the top of the file
  // system.
  write_text(t.path() / "docs" / "proc" / "a.txt", "x");
  EXPECT_OK(files::guard_read_path(roots, t.path() / "docs" / "proc" / "a.txt"));
}

}  // namespace
}  // namespace linvo::app
