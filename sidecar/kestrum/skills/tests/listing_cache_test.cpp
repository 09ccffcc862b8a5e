// The kept skill listings: a listing is served again only while every file and folder it was read
// from stats the same, and each kind of change shows on the very next reading, compared with a
// storage that reads afresh every time.
#include "sidecar/kestrum/skills/listing_cache.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/config/tests/config_fixture.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"

namespace kestrum::skills {
namespace {

namespace fs = std::filesystem;
using config::testing::ConfigTest;
using config::testing::write_text;
using ::testing::ElementsAre;

// The same storage under another type: a derived class never takes the kept listings.
class UnkeptLocalStorage final : public LocalSkillStorage {
 public:
  using LocalSkillStorage::LocalSkillStorage;
};

std::vector<std::string> described(const linvo::base::Result<std::vector<Skill>>& list) {
  std::vector<std::string> out;
  if (!list.ok()) return {"<error " + std::string(list.error()) + ">"};
  for (const auto& s : *list)
    out.push_back(s.name + ":" + category_text(s.category) + ":" + s.description + (s.enabled ? "" : ":off"));
  return out;
}

class SkillListingCacheTest : public ConfigTest {
 protected:
  static constexpr std::chrono::milliseconds kTrust{40};

  SkillListingCacheTest() {
    clear_skill_listing_cache();
    TEST_set_skill_stamp_trust(kTrust);
  }
  ~SkillListingCacheTest() override {
    TEST_set_skill_stamp_trust(std::chrono::seconds(2));
    clear_skill_listing_cache();
  }
  fs::path root() const { return tmp_.path() / "skills"; }
  void put(const std::string& rel, const std::string& name, const std::string& description) {
    write_text(root() / rel / "SKILL.md", "---\nname: " + name + "\ndescription: " + description + "\n---\nBody\n");
  }
  // Through a storage made for this reading alone, as each run makes one.
  std::vector<std::string> read() const { return described(LocalSkillStorage(root().string()).load_skills(false)); }
  std::vector<std::string> fresh() const { return described(UnkeptLocalStorage(root().string()).load_skills(false)); }
  // Waits until everything written so far is older than the trust margin.
  static void let_stamps_settle() {
    const auto until = std::chrono::system_clock::now() + kTrust + std::chrono::milliseconds(5);
    while (std::chrono::system_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A settled tree is read once and then kept.
  void expect_kept() {
    let_stamps_settle();
    EXPECT_EQ(read(), fresh());
    const auto reads = TEST_skill_listing_reads();
    EXPECT_EQ(read(), fresh());
    EXPECT_EQ(TEST_skill_listing_reads(), reads) << "a settled tree was read again";
  }
};

TEST_F(SkillListingCacheTest, KeptWhileTheTreeHoldsAndEveryChangeShowsOnTheNextReading) {
  put("public/alpha", "alpha", "The alpha skill");
  put("public/beta", "beta", "The beta skill");
  put("custom/gamma", "gamma", "The gamma skill");
  const fs::path extensions = tmp_.path() / "extensions_config.json";
  write_text(extensions, R"({"skills": {"beta": {"enabled": false}}})");

  // Just written (younger than the margin, here one that no delay of a loaded machine outlasts):
  // not trusted, read every time.
  TEST_set_skill_stamp_trust(std::chrono::hours(1));
  auto reads = TEST_skill_listing_reads();
  EXPECT_EQ(read(), fresh());
  EXPECT_EQ(read(), fresh());
  EXPECT_EQ(TEST_skill_listing_reads(), reads + 2);
  TEST_set_skill_stamp_trust(kTrust);
  expect_kept();
  EXPECT_THAT(read(), ElementsAre("alpha:public:The alpha skill", "beta:public:The beta skill:off",
                                  "gamma:custom:The gamma skill"));

  const fs::path alpha = root() / "public/alpha/SKILL.md";
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"an edit of the same size", [&] { put("public/alpha", "alpha", "The ALPHA skill"); }},
      {"an edit whose modification time is put back",
       [&] {
         const auto written = fs::last_write_time(alpha);
         put("public/alpha", "alpha", "The alpha skilL");
         fs::last_write_time(alpha, written);
       }},
      {"a file put in place by a rename",
       [&] {
         write_text(root() / "public/alpha/new.md", "---\nname: alpha\ndescription: Renamed in\n---\n");
         fs::rename(root() / "public/alpha/new.md", alpha);
       }},
      {"an added skill", [&] { put("custom/delta", "delta", "The delta skill"); }},
      {"a removed skill", [&] { fs::remove_all(root() / "custom/gamma"); }},
      {"a skill in a new nested folder", [&] { put("public/group/eps", "eps", "The eps skill"); }},
      {"a skill below that folder removed", [&] { fs::remove_all(root() / "public/group/eps"); }},
      {"a new category", [&] { put("legacy/old", "old", "The old skill"); }},
      {"a changed extensions file", [&] { write_text(extensions, R"({"skills": {"alpha": {"enabled": false}}})"); }},
      {"the extensions file removed", [&] { fs::remove(extensions); }},
      {"the extensions file back", [&] { write_text(extensions, R"({"skills": {"old": {"enabled": false}}})"); }},
  };
  std::vector<std::string> before = read();
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply();
    const auto now = read();
    EXPECT_EQ(now, fresh());
    EXPECT_NE(now, before) << "the change did not show";
    expect_kept();
    before = now;
  }

  // A mode set to what it is (a chmod moves the change time): read again once, then kept.
  fs::permissions(alpha, fs::status(alpha).permissions());
  reads = TEST_skill_listing_reads();
  EXPECT_EQ(read(), fresh());
  EXPECT_EQ(TEST_skill_listing_reads(), reads + 1);
  expect_kept();

  // A tree that holds a link is read every time: the walk resolves links, stamps cannot tell.
  fs::create_directory_symlink(root() / "public/alpha", root() / "custom/alpha-link");
  let_stamps_settle();
  reads = TEST_skill_listing_reads();
  EXPECT_EQ(read(), fresh());
  EXPECT_EQ(read(), fresh());
  EXPECT_EQ(TEST_skill_listing_reads(), reads + 2);
  fs::remove(root() / "custom/alpha-link");
  expect_kept();

  // An invalidation of the prompt's skills drops what is kept.
  clear_skill_listing_cache();
  reads = TEST_skill_listing_reads();
  EXPECT_EQ(read(), fresh());
  EXPECT_EQ(TEST_skill_listing_reads(), reads + 1);
}

// A user's storage keeps its listing by the same rule, and its own inputs count: the user's
// custom tree and the user's file of enabled states.
TEST_F(SkillListingCacheTest, AUsersListingSeesItsOwnTreeAndStates) {
  write_config("skills:\n  path: " + root().string() + "\n" + config::testing::kSandbox);
  reset_skill_storage();
  put("public/alpha", "alpha", "The alpha skill");
  put("custom/shared", "shared", "A shared skill");
  auto alice = UserScopedSkillStorage::create("alice");
  ASSERT_TRUE(alice.ok());
  const auto listing = [&] { return described((*alice)->load_skills(false)); };
  let_stamps_settle();
  EXPECT_THAT(listing(), ElementsAre("alpha:public:The alpha skill", "shared:legacy:A shared skill"));
  auto reads = TEST_skill_listing_reads();
  EXPECT_THAT(listing(), ElementsAre("alpha:public:The alpha skill", "shared:legacy:A shared skill"));
  EXPECT_EQ(TEST_skill_listing_reads(), reads);

  ASSERT_TRUE((*alice)->write_custom_skill("mine", "SKILL.md", "---\nname: mine\ndescription: Her own\n---\n").ok());
  EXPECT_THAT(listing(), ElementsAre("alpha:public:The alpha skill", "mine:custom:Her own"));
  let_stamps_settle();
  EXPECT_THAT(listing(), ElementsAre("alpha:public:The alpha skill", "mine:custom:Her own"));
  ASSERT_TRUE((*alice)->set_skill_enabled_state("mine", false).ok());
  EXPECT_THAT(listing(), ElementsAre("alpha:public:The alpha skill", "mine:custom:Her own:off"));
  let_stamps_settle();
  EXPECT_THAT(listing(), ElementsAre("alpha:public:The alpha skill", "mine:custom:Her own:off"));
  reads = TEST_skill_listing_reads();
  EXPECT_THAT(listing(), ElementsAre("alpha:public:The alpha skill", "mine:custom:Her own:off"));
  EXPECT_EQ(TEST_skill_listing_reads(), reads);
  reset_skill_storage();
}

}  // namespace
}  // namespace kestrum::skills
