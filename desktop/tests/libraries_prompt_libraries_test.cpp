// Prompt libraries: the revision check of saves and deletes (also between threads), loading with
// the digest, listing, and the ids of migrated libraries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <thread>

#include "base/hash.hpp"
#include "desktop/src/libraries/prompt_libraries.hpp"
#include "desktop/tests/libraries_test_env.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using testing::LibrariesEnv;
using testing::read_text;
using testing::write_text;
using ::testing::StartsWith;

// The rules can be varied apart from the name, which the digest and migration tests need to get
// libraries that differ in content only. Revision and schema version keep the record's defaults.
records::PromptTemplate lib_named(std::string name, std::string rules = "r") {
  records::PromptTemplate t;
  t.name = std::move(name);
  t.description = "d";
  t.translateInstructions = "translate";
  t.reviewInstructions = "review";
  t.rules = std::move(rules);
  return t;
}

// The tail tells a refused save from a refused delete. A library that does not exist is reported
// with disk revision 0.
std::string conflict_text(std::uint64_t disk, std::uint64_t expected, const char* tail) {
  return "修订冲突:盘上 revision=" + std::to_string(disk) + ",期望 " + std::to_string(expected) + ";" + tail;
}
constexpr const char* kNotSaved = "未覆盖,请重新加载后再改";
constexpr const char* kNotDeleted = "未删除,请重新加载后再操作";

class PromptLibs : public ::testing::Test {
 protected:
  LibrariesEnv env;
  fs::path dir() const { return env.app_data() / "promptlibs"; }
  // The files of the folder but the cross-process lock files, which stay by design.
  std::size_t file_count() const {
    // Both the constructor and increment() report through ec, so a folder that was never created
    // counts as zero files instead of throwing. The comparison adds 1 for each file that is not a
    // lock file.
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(dir(), ec), end; !ec && it != end; it.increment(ec))
      n += it->path().extension() != ".pet-lock";
    return n;
  }
};

TEST_F(PromptLibs, SaveAndDeleteFollowTheRevision) {
  // A missing library stands at revision 0, so only an expected 0 may create it. Accepting 5 here
  // would bring back a library that someone else deleted while the caller was editing it.
  EXPECT_EQ(libraries::save_promptlib(env.config, "lib1", lib_named("L"), 5).error(), conflict_text(0, 5, kNotSaved));
  EXPECT_FALSE(fs::exists(dir() / "lib1.json"));

  auto first = libraries::save_promptlib(env.config, "lib1", lib_named("L"), 0);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(read_text(dir() / "lib1.json"),
            "{\n  \"schemaVersion\": 1,\n  \"revision\": 1,\n  \"name\": \"L\",\n  \"description\": \"d\",\n"
            "  \"translateInstructions\": \"translate\",\n  \"reviewInstructions\": \"review\",\n  \"rules\": \"r\"\n}");
  // This caller still believes in revision 0 while the disk is at 1. Without the check its save
  // would silently discard the first one.
  EXPECT_EQ(libraries::save_promptlib(env.config, "lib1", lib_named("stale"), 0).error(), conflict_text(1, 0, kNotSaved));
  auto lib = lib_named("L2");
  lib.revision = 77;  // what the caller sends is replaced by expected + 1
  EXPECT_EQ(*libraries::save_promptlib(env.config, "lib1", lib, 1), 2u);

  // Deletes obey the same check, so a library changed since the caller read it survives. Once the
  // file is gone the expected revision no longer matters, as the delete with 12345 shows.
  EXPECT_EQ(libraries::delete_promptlib(env.config, "lib1", 1).error(), conflict_text(2, 1, kNotDeleted));
  EXPECT_TRUE(fs::exists(dir() / "lib1.json"));
  EXPECT_TRUE(libraries::delete_promptlib(env.config, "lib1", 2).ok());
  EXPECT_FALSE(fs::exists(dir() / "lib1.json"));
  EXPECT_TRUE(libraries::delete_promptlib(env.config, "lib1", 12345).ok()) << "a missing library is deleted";
  EXPECT_EQ(file_count(), 0u) << "no temporary file is left";
}

TEST_F(PromptLibs, ACorruptLibraryIsNotLoadedOrSavedOverButCanBeDeleted) {
  fs::create_directories(dir());
  write_text(dir() / "bad.json", "not json");
  EXPECT_THAT(libraries::load_promptlib(env.config, "bad").error(), StartsWith("提示词库 JSON 解析失败: "));
  // A save must read the stored revision to compare it. If that fails it stops, even with an
  // expected 0, because taking the file for a missing library would overwrite content the user
  // might still rescue.
  EXPECT_THAT(libraries::save_promptlib(env.config, "bad", lib_named("x"), 0).error(), StartsWith("提示词库 JSON 解析失败: "));
  EXPECT_EQ(read_text(dir() / "bad.json"), "not json");
  // The file has no readable revision to compare, so the 99 is not held against the delete;
  // otherwise a corrupt library could never be removed through this call.
  EXPECT_TRUE(libraries::delete_promptlib(env.config, "bad", 99).ok());
  EXPECT_FALSE(fs::exists(dir() / "bad.json"));
}

TEST_F(PromptLibs, IdsOutsideTheRuleAreRefusedBeforeAnyFileIsTouched) {
  // The id becomes a file name, so separators, dots and "../" must not get through. The lengths
  // probe both sides of the limit: 65 characters fail here and 64 succeed after the loop.
  for (const std::string& id : std::vector<std::string>{"", "a.b", "a/b", "../x", std::string(65, 'a'), "中文"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(libraries::load_promptlib(env.config, id).error(), libraries::kBadLibraryId);
    EXPECT_EQ(libraries::save_promptlib(env.config, id, lib_named("x"), 0).error(), libraries::kBadLibraryId);
    EXPECT_EQ(libraries::delete_promptlib(env.config, id, 0).error(), libraries::kBadLibraryId);
  }
  // Refused ids must not even cause the folder to be created.
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_TRUE(libraries::save_promptlib(env.config, std::string(64, 'a'), lib_named("x"), 0).ok());
}

TEST_F(PromptLibs, TwoThreadsWithOneExpectedRevisionGiveExactlyOneConflict) {
  ASSERT_TRUE(libraries::save_promptlib(env.config, "shared", lib_named("base"), 0).ok());
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The base save left revision 1 and each round adds exactly one, so round 0 expects 1, round 1
    // expects 2, and after 20 rounds the library stands at 21.
    const std::uint64_t expected = static_cast<std::uint64_t>(round) + 1;
    // Both threads are released together, so that their read-compare-write sequences are likely to
    // overlap; started one after the other, they might never contend.
    std::barrier start(2);
    base::Result<std::uint64_t> results[2] = {base::Error{""}, base::Error{""}};
    std::thread threads[2];
    for (int t = 0; t < 2; ++t)
      threads[t] = std::thread([&, t] {
        start.arrive_and_wait();
        results[t] = libraries::save_promptlib(env.config, "shared", lib_named("writer " + std::to_string(t)), expected);
      });
    // Each thread writes only its own slot of results, and joining both before the slots are read
    // is what makes the unlocked array correct.
    for (auto& th : threads) th.join();
    int ok = 0;
    for (const auto& r : results) {
      if (r.ok()) {
        ++ok;
        EXPECT_EQ(*r, expected + 1);
      } else {
        // The loser must see the winner's revision as the one on disk. A conflict naming an older
        // number would mean that it compared before the winner's write.
        EXPECT_EQ(r.error(), conflict_text(expected + 1, expected, kNotSaved));
      }
    }
    EXPECT_EQ(ok, 1);
  }
  auto loaded = libraries::load_promptlib(env.config, "shared");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_THAT((*loaded)->lib.text, ::testing::HasSubstr("\"revision\":" + std::to_string(kRounds + 1)));
  EXPECT_EQ(file_count(), 1u);
}

TEST_F(PromptLibs, LoadGivesTheLibraryAndADigestThatIgnoresTheRevision) {
  EXPECT_FALSE(libraries::load_promptlib(env.config, "none")->has_value());
  // Library a is saved twice and b once with equal content, so they stand at revisions 2 and 1 and
  // must still share a digest. Library c differs in its rules alone and must not.
  ASSERT_TRUE(libraries::save_promptlib(env.config, "a", lib_named("same"), 0).ok());
  ASSERT_TRUE(libraries::save_promptlib(env.config, "a", lib_named("same"), 1).ok());
  ASSERT_TRUE(libraries::save_promptlib(env.config, "b", lib_named("same"), 0).ok());
  ASSERT_TRUE(libraries::save_promptlib(env.config, "c", lib_named("same", "other rules"), 0).ok());
  auto a = libraries::load_promptlib(env.config, "a");
  auto b = libraries::load_promptlib(env.config, "b");
  auto c = libraries::load_promptlib(env.config, "c");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ((*a)->lib.text,
            R"({"schemaVersion":1,"revision":2,"name":"same","description":"d","translateInstructions":"translate","reviewInstructions":"review","rules":"r"})");
  EXPECT_EQ((*a)->digest.size(), 8u);
  EXPECT_EQ((*a)->digest, (*b)->digest);
  EXPECT_NE((*a)->digest, (*c)->digest);
}

TEST_F(PromptLibs, ListSortsByNameThenIdAndSkipsWhatDoesNotRead) {
  EXPECT_TRUE(libraries::list_promptlibs(env.config)->empty());
  ASSERT_TRUE(libraries::save_promptlib(env.config, "z1", lib_named("alpha"), 0).ok());
  ASSERT_TRUE(libraries::save_promptlib(env.config, "a1", lib_named("beta"), 0).ok());
  ASSERT_TRUE(libraries::save_promptlib(env.config, "a0", lib_named("alpha"), 0).ok());
  // A file that does not parse and files without the exact .json extension are left out, and none
  // of them makes the listing fail.
  write_text(dir() / "broken.json", "{");
  write_text(dir() / "notes.txt", "{}");
  write_text(dir() / "CAPS.JSON", "{}");
  // The listing takes the id from the file name without applying the id rule, so a file put there
  // by hand shows up with the name and revision it holds.
  write_text(dir() / "has space!.json", R"({"name":"gamma","revision":4})");
  auto listed = libraries::list_promptlibs(env.config);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> ids;
  for (const auto& s : *listed) ids.push_back(s.id + "/" + s.name + "/" + std::to_string(s.revision));
  EXPECT_EQ(ids, (std::vector<std::string>{"a0/alpha/1", "z1/alpha/1", "a1/beta/1", "has space!/gamma/4"}));
}

TEST_F(PromptLibs, MigrationIdsComeFromTheTrimmedKeyAndTakeASuffixForOtherContent) {
  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", base::fnv1a_32("preset:Patent"));
  EXPECT_EQ(libraries::promptlib_migration_base_id("preset:Patent"), std::string("promptlib-p-") + hash);
  // The leading space hides "preset:" from the prefix check, so the key gets "m" instead of "p",
  // while the hash part stays the same because it is taken after trimming.
  EXPECT_EQ(libraries::promptlib_migration_base_id(" preset:Patent\t"), std::string("promptlib-m-") + hash)
      << "the prefix looks at the key as received, the hash at the trimmed key";
  const std::string base = libraries::promptlib_migration_base_id("preset:Patent");

  auto lib = lib_named("migrated");
  // The incoming revision 9 must not reach the disk: a migrated library is written with 0,
  // whatever the source carried.
  lib.revision = 9;
  auto first = libraries::migrate_promptlib_save(env.config, "preset:Patent", lib);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->id, base);
  EXPECT_TRUE(first->created);
  EXPECT_THAT(read_text(dir() / (base + ".json")), ::testing::HasSubstr("\"revision\": 0"));

  auto again = libraries::migrate_promptlib_save(env.config, "preset:Patent", lib);
  EXPECT_EQ(again->id, base);
  EXPECT_FALSE(again->created);
  // Description and schema version do not count as content, so a library differing only there is
  // recognised as already migrated and gets no second copy.
  auto other_description = lib;
  other_description.description = "changed";
  other_description.schemaVersion = 3;
  EXPECT_EQ(libraries::migrate_promptlib_save(env.config, "preset:Patent", other_description)->id, base);

  // The rules do count, so the base id is treated as taken by something else and the next
  // candidate, ending in -2, is created beside it.
  auto other_rules = libraries::migrate_promptlib_save(env.config, "preset:Patent", lib_named("migrated", "different"));
  EXPECT_EQ(other_rules->id, base + "-2");
  EXPECT_TRUE(other_rules->created);
  EXPECT_EQ(file_count(), 2u);

  // A migrated library starts at revision 0, so the first save passes 0.
  EXPECT_EQ(*libraries::save_promptlib(env.config, base, lib, 0), 1u);
}

TEST_F(PromptLibs, MigrationGivesUpWhenEveryCandidateHoldsOtherContent) {
  const std::string base = libraries::promptlib_migration_base_id("k");
  fs::create_directories(dir());
  write_text(dir() / (base + ".json"), "garbage");  // an unreadable file counts as taken
  // The candidates are the bare id and the suffixes -2 to -99. The garbage file holds the first
  // and this loop the other 98, which leaves the migration no free id.
  for (int n = 2; n <= 99; ++n)
    ASSERT_TRUE(libraries::save_promptlib(env.config, base + "-" + std::to_string(n), lib_named("n" + std::to_string(n)), 0).ok());
  auto r = libraries::migrate_promptlib_save(env.config, "k", lib_named("new"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "迁移 id 消歧超限:" + base + " 至 -99 均被不同内容占用");
  // The search must stop at -99 and not go on to a further number.
  EXPECT_FALSE(fs::exists(dir() / (base + "-100.json")));
}

}  // namespace
}  // namespace linvo::app
