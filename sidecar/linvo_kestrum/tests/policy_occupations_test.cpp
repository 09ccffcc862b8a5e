// The gate's structural check on real trees: what the restoration leaves is clean; links,
// non-directories and foreign entries that survive are findings.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.hpp"
#include "sidecar/linvo_kestrum/policy_gate.hpp"
#include "sidecar/linvo_kestrum/policy_surface.hpp"
#include "sidecar/linvo_kestrum/surface_fs.hpp"

namespace linvo_kestrum {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fresh state directory under the system's temporary directory, filled by both installers and
// deleted on destruction. The random suffix keeps test processes that run side by side out of each
// other's trees.
struct Tree {
  fs::path root = fs::temp_directory_path() / ("surface-" + linvo::base::random_hex(8));
  // Must stay below root: members are initialised in declaration order, and this one is built from
  // root.
  std::string dir = root.string();
  Tree() {
    fs::create_directories(root);
    // A fatal assertion cannot stand in a constructor, so a failed install is recorded and the
    // test still runs on.
    EXPECT_TRUE(install_bundled_skills(dir).ok());
    EXPECT_TRUE(install_linvo_persona(dir).ok());
  }
  ~Tree() {
    std::error_code ec;
    // The installers leave folders without write permission, which would stop remove_all for an
    // ordinary user, so owner rights are added on the way down. The walk hands out a folder before
    // entering it, so the change comes in time. With nofollow a link to /etc leaves /etc alone.
    // The increment overwrites ec, so one refused permission change does not end the walk.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
    fs::remove_all(root, ec);
  }
  // Adds owner rights to this one entry and not to its parents or children, so a test unlocks
  // every locked folder in which it wants to create something.
  void unlock(const fs::path& p) { fs::permissions(root / p, fs::perms::owner_all, fs::perm_options::add); }
};

TEST(PolicyOccupations, CleanAfterRestorationFindingsOtherwise) {
  Tree t;
  EXPECT_THAT(surviving_policy_surface_occupations(t.dir), IsEmpty());

  // Creating an entry needs write permission on the folder that holds it: skills/public for the
  // foreign folder, linvo-pet for the extra file and the link.
  t.unlock("skills/public");
  t.unlock("skills/public/linvo-pet");
  fs::create_directories(t.root / "skills/public/foreign");
  std::ofstream(t.root / "skills/public/linvo-pet/extra.md") << "x";
  // The target is a full system folder: a check that followed the link would list its contents.
  // The one expected finding names the link itself.
  fs::create_symlink("/etc", t.root / "skills/public/linvo-pet/link");
  fs::create_directories(t.root / "users/bob");
  // A regular file takes the place where this owner's skills folder belongs, which gives the
  // non-directory finding and not the foreign entry one.
  std::ofstream(t.root / "users/bob/skills") << "not a directory";
  // The match is exact and ordered, so findings must come sorted by path, with one line for each
  // entry.
  EXPECT_THAT(surviving_policy_surface_occupations(t.dir),
              ElementsAre("skills/public/foreign(策略面子树内仍有闭集外条目,清不掉)",
                          "skills/public/linvo-pet/extra.md(策略面子树内仍有闭集外条目,清不掉)",
                          "skills/public/linvo-pet/link(策略面子树内仍有软链,还原不掉)",
                          "users/bob/skills(期望位仍被非目录条目顶替,还原不掉)"));
}

TEST(PolicyOccupations, ALinkAtAnExpectedPositionHidesNothingBelowIt) {
  Tree t;
  t.unlock("skills");
  fs::path pub = t.root / "skills/public";
  fs::rename(pub, t.root / "elsewhere");
  // The link leads to the genuine installed tree, so every bundled file can still be reached
  // through it. The position has to be judged by the entry itself, not by what it resolves to.
  fs::create_symlink(t.root / "elsewhere", pub);
  auto found = surviving_policy_surface_occupations(t.dir);
  // Seen both as an expected position and as an entry of the skills root; nothing beyond the link.
  EXPECT_THAT(found, ElementsAre("skills/public(期望位仍被软链顶替,还原不掉)", "skills/public(策略面子树内仍有软链,还原不掉)"));
  // A second owner without skills/custom is no finding.
  fs::remove(pub);
  // Removing the link leaves skills/public absent, and the check below still finds nothing: a
  // missing position is no occupation.
  fs::create_directories(t.root / "users/carol/skills");
  EXPECT_THAT(surviving_policy_surface_occupations(t.dir), IsEmpty());
}

// The roots nested in other roots (skills/public, skills/custom and skills/legacy beneath
// skills, an owner's skills/custom beneath its skills) are walked with their parent: whatever
// lies at any depth beneath them is still found, once.
TEST(PolicyOccupations, WhatLiesBeneathNestedRootsIsFound) {
  Tree t;
  t.unlock("skills");
  t.unlock("skills/public");
  t.unlock("skills/public/linvo-cat");
  t.unlock("skills/public/linvo-cat/scripts");
  // Both new levels and the file inside them become separate findings, as does skills/custom
  // itself, which is foreign under the shared skills root.
  fs::create_directories(t.root / "skills/custom/deep/er");
  std::ofstream(t.root / "skills/custom/deep/er/SKILL.md") << "x";
  fs::create_directories(t.root / "skills/legacy");
  fs::create_symlink("/etc", t.root / "skills/legacy/link");
  std::ofstream(t.root / "skills/public/linvo-cat/scripts/extra.py") << "x";
  t.unlock("users/default/skills");
  t.unlock("users/default/skills/custom");
  fs::create_directories(t.root / "users/default/skills/custom/mine");
  // In an owner's tree skills/custom is an expected folder, so bob's gives no finding of its own;
  // the file put into it does.
  fs::create_directories(t.root / "users/bob/skills/custom");
  std::ofstream(t.root / "users/bob/skills/custom/notes.md") << "x";
  fs::create_symlink("/etc", t.root / "users/bob/skills/elsewhere");
  EXPECT_THAT(surviving_policy_surface_occupations(t.dir),
              ElementsAre("skills/custom(策略面子树内仍有闭集外条目,清不掉)",
                          "skills/custom/deep(策略面子树内仍有闭集外条目,清不掉)",
                          "skills/custom/deep/er(策略面子树内仍有闭集外条目,清不掉)",
                          "skills/custom/deep/er/SKILL.md(策略面子树内仍有闭集外条目,清不掉)",
                          "skills/legacy(策略面子树内仍有闭集外条目,清不掉)",
                          "skills/legacy/link(策略面子树内仍有软链,还原不掉)",
                          "skills/public/linvo-cat/scripts/extra.py(策略面子树内仍有闭集外条目,清不掉)",
                          "users/bob/skills/custom/notes.md(策略面子树内仍有闭集外条目,清不掉)",
                          "users/bob/skills/elsewhere(策略面子树内仍有软链,还原不掉)",
                          "users/default/skills/custom/mine(策略面子树内仍有闭集外条目,清不掉)"));
}

// A file system on which nothing exists and the temporary write or the rename fails.
class FailingFs final : public SurfaceFs {
 public:
  // Errno values handed back by the calls below; zero means success.
  int write_error = 0;
  int rename_error = 0;
  Stat lstat(const std::string&) override { return {}; }
  int mkdirs(const std::string&) override { return 0; }
  int unlink(const std::string&) override { return 0; }
  int rmdir(const std::string&) override { return 0; }
  int chmod(const std::string&, unsigned) override { return 0; }
  int mode_change_refusal(const std::string&) override { return 0; }
  std::vector<std::string> list(const std::string&) override { return {}; }
  linvo::base::Result<std::string> read(const std::string&) override { return linvo::base::Error{"unread"}; }
  int write_new(const std::string&, const std::string&, unsigned) override { return write_error; }
  int rename(const std::string&, const std::string&) override { return rename_error; }
};

// Follows a failed replacement from its error text, through the parsed failure, to the line that
// the gate shows.
TEST(PolicyOccupations, RestorationErrorsNameTheirTarget) {
  const std::string soul = "/s/users/default/agents/linvo/SOUL.md";
  FailingFs refused_rename;
  refused_rename.rename_error = EPERM;
  // The temporary write succeeds here and the rename is refused, so the message names the final
  // target and not the temporary file.
  auto replaced = detail::replace_through_temp(refused_rename, soul, "x", 0444);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error(), "cannot replace " + soul + ": Operation not permitted");
  auto f = surface_failure_of(std::move(replaced).take_error());
  // A rename involves two paths, and the target is the second one.
  EXPECT_EQ(f.filename2, "/s/users/default/agents/linvo/SOUL.md");
  // The state directory prefix "/s" is cut off, so the path is shown relative to it.
  EXPECT_EQ(self_heal_failure_occupation(f, "/s"),
            "users/default/agents/linvo/SOUL.md(灵沃改不动这一位,自愈失败:Operation not permitted)");
  FailingFs refused_write;
  refused_write.write_error = EACCES;
  // Now the first step fails, so the error names the temporary path. The finding below still names
  // SOUL.md, the entry that could not be restored, and adds that a temporary file may be left
  // beside it.
  auto written = detail::replace_through_temp(refused_write, soul, "x", 0444);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "cannot write " + detail::temp_path_for(soul) + ": Permission denied");
  auto w = surface_failure_of(std::move(written).take_error());
  EXPECT_EQ(self_heal_failure_occupation(w, "/s"),
            "users/default/agents/linvo/SOUL.md(灵沃改不动这一位,自愈失败:Permission denied;另有写回失败留下的临时文件同目录待清)");
  // A path holding ": " is named whole; an error of another kind names no path.
  auto colon = surface_failure_of(detail::file_call_failure("write", "/s/a: b", kFailedPath, "Permission denied"));
  // Cutting at the first ": " would give "/s/a" as the path and push "b" into the description.
  EXPECT_EQ(colon.filename, "/s/a: b");
  EXPECT_EQ(colon.description, "Permission denied");
  auto odd = surface_failure_of(linvo::base::Error{"odd"});
  EXPECT_EQ(odd.description, "odd");
  EXPECT_EQ(odd.filename, "");
  // This text also holds ": ", yet it is no failed file call, so the whole of it stays the
  // description.
  EXPECT_EQ(surface_failure_of(linvo::base::Error{"READ_FAILED:/src/SOUL.md: gone"}).description,
            "READ_FAILED:/src/SOUL.md: gone");
}

}  // namespace
}  // namespace linvo_kestrum
