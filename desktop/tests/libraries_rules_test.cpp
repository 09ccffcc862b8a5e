// Rule libraries (revision protocol, receipts, digest, listing) and the rule-library migrations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <barrier>
#include <thread>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "desktop/src/libraries/migration_slots.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"
#include "desktop/src/libraries/rule_migrations.hpp"
#include "desktop/tests/docs_test_env.hpp"
#include "desktop/tests/peer_process.hpp"
#include "desktop/tests/libraries_test_util.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::DocsEnv;
using testing::forbidden;
using testing::receipt;
using testing::required;
using testing::review_only;
using testing::term;
using testing::read_text;
using testing::write_text;

// The single forbidden entry gives each sample one countable rule, which is the 1 in the listing
// test. Varying the name lets a test tell whose save reached the disk.
records::RuleLibrary sample_library(std::string name = "Lib") {
  records::RuleLibrary lib;
  lib.name = std::move(name);
  lib.description = "d";
  lib.forbidden.push_back(forbidden("bad"));
  return lib;
}

// The tests compare this text whole, so a refusal for some other reason cannot pass as a conflict.
std::string conflict(std::uint64_t disk, std::uint64_t expected) {
  return "修订冲突:盘上 revision=" + std::to_string(disk) + ",期望 " + std::to_string(expected) +
         ";未覆盖,请重新加载后再改";
}

// Members are initialised in the order they are declared: dir needs env and folder needs dir, so
// they must stay in this order.
class RuleLibraries : public ::testing::Test {
 protected:
  DocsEnv env;
  fs::path dir = env.app_data();
  fs::path folder = libraries::rulelibs_dir(dir);

  // Reads the file directly instead of through load_rulelib, so a save is checked without relying
  // on the loader. If the file does not parse, the test is marked failed but goes on with an empty
  // record.
  records::RuleLibrary stored(const std::string& id) {
    auto lib = base::read_record_text<records::RuleLibrary>(read_text(libraries::rulelib_path(dir, id)));
    EXPECT_TRUE(lib) << lib.error();
    return lib ? *lib : records::RuleLibrary{};
  }
};

TEST_F(RuleLibraries, LibraryIdRule) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The lengths sit on the limits: 1 and 64 pass, 0 and 65 fail. "库" shows that letters outside
  // ASCII are refused, although they would be legal in many file names.
  for (const Case& c : std::vector<Case>{{"a", true},
                                         {std::string(64, 'x'), true},
                                         {"Az09_-", true},
                                         {std::string(65, 'x'), false},
                                         {"", false},
                                         {"a b", false},
                                         {"a.b", false},
                                         {"a/b", false},
                                         {"库", false}}) {
    SCOPED_TRACE(c.id);
    auto r = libraries::validate_library_id(c.id);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), "库 id 非法(仅 [A-Za-z0-9_-]{1,64})");
    }
  }
}

TEST_F(RuleLibraries, SavesFollowTheRevisionProtocol) {
  struct Step {
    std::string id;
    std::uint64_t expected;
    std::optional<std::uint64_t> revision;  // none: the conflict below
    std::string conflict_text;
  };
  // The steps share one folder and build on each other: lib goes to 1, refuses a second 0, goes to
  // 2, then refuses 5 against 2. Reordering them changes the expected numbers. The last step shows
  // that a missing library counts as revision 0.
  const std::vector<Step> steps = {
      {"lib", 0, 1, ""},
      {"lib", 0, std::nullopt, conflict(1, 0)},
      {"lib", 1, 2, ""},
      {"lib", 5, std::nullopt, conflict(2, 5)},
      {"fresh", 5, std::nullopt, conflict(0, 5)},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id + " expecting " + std::to_string(s.expected));
    // The content is captured before each step so that a refused save can be shown to have written
    // nothing; a missing file is represented by an empty text.
    const std::string before = fs::exists(libraries::rulelib_path(dir, s.id)) ? read_text(libraries::rulelib_path(dir, s.id)) : "";
    auto r = libraries::write_rulelib(dir, s.id, sample_library(), s.expected);
    if (s.revision) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *s.revision);
      EXPECT_EQ(stored(s.id).revision, *s.revision);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), s.conflict_text);
      // The revision on disk travels as a field too, for a caller that must tell a lost race.
      const bool exists = fs::exists(libraries::rulelib_path(dir, s.id));
      // The field must agree with the number in the message, so callers can read the current
      // revision without parsing text, with 0 again standing for no file.
      EXPECT_EQ(r.field(libraries::kRevisionConflictField), std::to_string(exists ? stored(s.id).revision : 0));
      const std::string after = fs::exists(libraries::rulelib_path(dir, s.id)) ? read_text(libraries::rulelib_path(dir, s.id)) : "";
      EXPECT_EQ(after, before) << "a refused save wrote";
    }
  }
  EXPECT_FALSE(fs::exists(libraries::rulelib_path(dir, "fresh")));
  // Only library files are left in the folder, beside the cross-process lock files (which stay,
  // and never block: the lock dies with its holder): no temporary file survives a save.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_TRUE(e.path().extension() == ".json" || e.path().extension() == ".pet-lock") << e.path();
}

TEST_F(RuleLibraries, FileFormOmitsAbsentConsistencyAndEmptyReceipts) {
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", sample_library(), 0));
  const std::string text = read_text(libraries::rulelib_path(dir, "lib"));
  // The revision is already 1 in the text of the first save: the number written is the expected
  // one plus one, not the one in the record passed in.
  EXPECT_THAT(text, StartsWith("{\n  \"schemaVersion\": 1,\n  \"revision\": 1,"));
  // Absent optional parts are left out rather than written as null or an empty list, so a library
  // that never used them carries no trace of them.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("recommendedConsistency")));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("assetOperations")));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(RuleLibraries, ReceiptsOnDiskAreKeptBySavesWithoutReceipts) {
  records::RuleLibrary with_two = sample_library();
  with_two.assetOperations = {receipt("op1"), receipt("op2")};
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", with_two, 0));
  // A save without receipts means "keep what is there", not "clear them". An editor that does not
  // know about receipts can thus save its changes without wiping them.
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", sample_library("edited"), 1));
  EXPECT_EQ(stored("lib").assetOperations, with_two.assetOperations);
  EXPECT_EQ(stored("lib").name, "edited");

  records::RuleLibrary with_one = sample_library();
  with_one.assetOperations = {receipt("op9")};
  // Receipts in the saved record replace the stored ones instead of being merged: op1 and op2 are
  // gone and only op9 remains. A caller that adds a receipt must therefore pass the earlier ones
  // too.
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", with_one, 2));
  EXPECT_EQ(stored("lib").assetOperations, with_one.assetOperations);
}

TEST_F(RuleLibraries, DigestIgnoresTheRevisionOnly) {
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", sample_library(), 0));
  auto first = libraries::load_rulelib(dir, "lib");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->lib.revision, 1u);
  // Six saves expecting 1 to 6 bring the library from revision 1 to 7 with unchanged content, so
  // any difference in the digest could come only from the revision.
  for (std::uint64_t rev = 1; rev < 7; ++rev) ASSERT_TRUE(libraries::write_rulelib(dir, "lib", sample_library(), rev));
  auto seventh = libraries::load_rulelib(dir, "lib");
  ASSERT_TRUE(seventh && *seventh);
  EXPECT_EQ((*seventh)->lib.revision, 7u);
  EXPECT_EQ((*seventh)->digest, (*first)->digest);
  EXPECT_THAT((*first)->digest, ::testing::MatchesRegex("[0-9a-f]{8}"));

  // The counterpart: a changed name must change the digest, or an equal digest would say nothing
  // about equal content.
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", sample_library("other"), 7));
  auto renamed = libraries::load_rulelib(dir, "lib");
  EXPECT_NE((*renamed)->digest, (*first)->digest);
}

TEST_F(RuleLibraries, DigestIsFnvOfTheSortedCompactFormWithoutRevision) {
  // The value is chosen so that each rule of the digest's text shows: keys are sorted, only the
  // outermost "revision" is dropped while the nested one stays, control characters are escaped and
  // non-ASCII text is kept as it is. Changing any of these changes the digest of every library.
  nlohmann::json lib = {{"revision", 9}, {"name", "a\"\n\x01中"}, {"b", {{"revision", 3}, {"a", 1}}}};
  const std::string expected_text = R"({"b":{"a":1,"revision":3},"name":"a\"\n\u0001中"})";
  EXPECT_EQ(records::library_digest(lib), base::fnv1a_32_hex(expected_text));
}

TEST_F(RuleLibraries, ConcurrentSavesExpectingOneRevisionGiveOneWinner) {
  constexpr int kWriters = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "race" + std::to_string(round);
    // The barrier holds the writers until all six are ready, so they compete for a library that
    // does not exist yet and each of them expects revision 0.
    std::barrier start(kWriters);
    // The writers run in parallel, so the counters are atomic. An unexpected error adds to neither
    // of them, and the check for exactly five conflicts then fails instead of hiding it.
    std::atomic<int> won{0}, conflicts{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = libraries::write_rulelib(dir, id, sample_library("w" + std::to_string(i)), 0);
        if (r)
          ++won;
        else if (r.error() == conflict(1, 0))
          ++conflicts;
      });
    for (auto& t : writers) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(conflicts.load(), kWriters - 1);
    // Revision 1 confirms that only one write reached the disk; a second one that slipped through
    // would have left a higher number.
    EXPECT_EQ(stored(id).revision, 1u);
  }
}

TEST_F(RuleLibraries, ListingSkipsWhatIsNotALibraryAndSortsByNameThenId) {
  fs::create_directories(folder);
  records::RuleLibrary counted = sample_library("B");
  // The count adds up forbidden, required and review-only rules: 3 + 2 + 1 = 6. The ten allowed
  // variants are deliberately many, so including them by mistake would be obvious.
  counted.forbidden.resize(3, forbidden("f"));
  counted.requiredPatterns.resize(2, required("x", "y"));
  counted.reviewOnlyRules.resize(1, review_only("l", "t"));
  counted.variantAllowed.resize(10, "v");
  write_text(folder / "counted.json", base::to_pretty(counted));
  write_text(folder / "z.json", base::to_pretty(sample_library("Same")));
  write_text(folder / "a.json", base::to_pretty(sample_library("Same")));
  write_text(folder / "with space.json", base::to_pretty(sample_library("A")));
  write_text(folder / "broken.json", "{");
  // Only names ending in exactly ".json" are listed. The upper-case extension, the backup and the
  // temporary file are passed over, even where their content would parse.
  write_text(folder / "upper.JSON", base::to_pretty(sample_library("U")));
  write_text(folder / "a.json.pre-pet-backup", base::to_pretty(sample_library("Backup")));
  write_text(folder / "a.123.456.tmp", "{}");

  std::vector<std::string> got;
  const auto all = libraries::list_rulelibs(dir).value();
  for (const auto& s : all) got.push_back(s.id + "/" + s.name + "/" + std::to_string(s.count));
  // The two libraries called "Same" fall back to their ids, a before z. The broken file shows its
  // id in place of the name it cannot supply, with a count of 0.
  EXPECT_THAT(got, ::testing::ElementsAre("with space/A/1", "counted/B/6", "a/Same/1", "z/Same/1", "broken/broken/0"));
  // A file that does not parse stays listed (under its id) with the reason, so it can be seen.
  const auto listed = libraries::list_rulelibs(dir).value();
  EXPECT_THAT(listed.back().error.value_or(""), StartsWith("规则库 JSON 解析失败: "));
  EXPECT_FALSE(listed.front().error.has_value());

  // Being listed does not make a library loadable: the listing accepts any file stem, but loading
  // applies the id rule first.
  auto spaced = libraries::load_rulelib(dir, "with space");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error(), "库 id 非法(仅 [A-Za-z0-9_-]{1,64})");
  auto broken = libraries::load_rulelib(dir, "broken");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), StartsWith("规则库 JSON 解析失败: "));
  EXPECT_THAT(broken.error(), HasSubstr(" at line 1 column"));
}

TEST_F(RuleLibraries, MissingFolderAndFilesAreEmptyNotErrors) {
  EXPECT_TRUE(libraries::list_rulelibs(dir).value().empty());
  auto missing = libraries::load_rulelib(dir, "nope");
  // Two levels to tell apart: the call succeeds, and the optional inside is empty. A missing
  // library is therefore not reported like an unreadable one.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(libraries::delete_rulelib(dir, "nope"));
}

TEST_F(RuleLibraries, SaveOverAnUnparsableLibraryIsRefusedAndLeavesIt) {
  fs::create_directories(folder);
  write_text(libraries::rulelib_path(dir, "bad"), "not json");
  // The expected 0 would fit a missing file, but a file that cannot be read must not be mistaken
  // for one, or its content would be lost.
  auto r = libraries::write_rulelib(dir, "bad", sample_library(), 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("规则库 JSON 解析失败: "));
  EXPECT_EQ(read_text(libraries::rulelib_path(dir, "bad")), "not json");
}

TEST_F(RuleLibraries, DeleteThenSaveStartsOverAtRevisionOne) {
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", sample_library(), 0));
  ASSERT_TRUE(libraries::write_rulelib(dir, "lib", sample_library(), 1));
  ASSERT_TRUE(libraries::delete_rulelib(dir, "lib"));
  EXPECT_FALSE(fs::exists(libraries::rulelib_path(dir, "lib")));
  // No memory of the old revisions stays behind: after the delete the library counts as missing,
  // so the save must expect 0 and gives 1 again rather than 3.
  auto again = libraries::write_rulelib(dir, "lib", sample_library(), 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
}

// ---- migrations ----

records::Asset rules_layer() {
  records::Asset a;
  a.forbidden.push_back(forbidden("bad"));
  a.requiredPatterns.push_back(required("x", "y"));
  a.terms.push_back(term("s", "t"));
  return a;
}

// The alias gives the migration tests the same environment and stored(), and a suite name of their
// own.
class RuleMigrations : public RuleLibraries {};

TEST_F(RuleMigrations, RuleBearingLayers) {
  struct Case {
    const char* what;
    records::Asset layer;
    bool eager;
    bool file;
  };
  // This layer separates the two modes: a consistency setting alone is enough for the eager
  // migration but not for a single file's layer.
  records::Asset consistency_only;
  consistency_only.consistency = records::ConsistencyConfig{};
  records::Asset blank_claims;
  blank_claims.claimsSourceRegex = "   ";
  records::Asset claims;
  claims.claimsSourceRegex = "权利要求";
  records::Asset variants;
  variants.variantAllowed = {"v"};
  records::Asset terms_only;
  terms_only.terms.push_back(term("s", "t"));
  for (const Case& c : std::vector<Case>{{"consistency only", consistency_only, true, false},
                                         {"blank claims pattern", blank_claims, false, false},
                                         {"claims pattern", claims, true, true},
                                         {"allowed variant", variants, true, true},
                                         {"terms only", terms_only, false, false},
                                         {"rules", rules_layer(), true, true}}) {
    SCOPED_TRACE(c.what);
    // The second argument chooses the mode: true is the eager migration, false the file layer.
    // Only the consistency case differs between them; a blank claims pattern or terms alone count
    // in neither.
    EXPECT_EQ(libraries::is_rule_bearing(c.layer, true), c.eager);
    EXPECT_EQ(libraries::is_rule_bearing(c.layer, false), c.file);
  }
}

TEST_F(RuleMigrations, EagerNamesAndPlan) {
  records::EagerInput input;
  input.global = records::Asset{};
  input.global->consistency = records::ConsistencyConfig{};
  input.globalEnabled = true;
  // The names cover padding with an upper-case letter, an empty name and a layer without content.
  // The first two still give libraries, and the third is reported as skipped.
  input.cats = {{" 客户A ", rules_layer(), false}, {"", rules_layer(), true}, {"empty", records::Asset{}, true}};
  auto r = libraries::migrate_rulelibs_eager(dir, input, /*dry_run=*/true);
  ASSERT_TRUE(r) << r.error();
  const auto& libs = r->plan.libs;
  ASSERT_EQ(libs.size(), 3u);

  EXPECT_EQ(libs[0].id, "rulelib-base");
  EXPECT_EQ(libs[0].source, "global");
  EXPECT_TRUE(libs[0].suggest_select);
  // Nothing countable is in the global layer, yet it is migrated, because its consistency setting
  // is carried over as the recommended one.
  EXPECT_EQ(libs[0].count, 0u);
  auto global_lib = base::read_record_text<records::RuleLibrary>(libs[0].lib.text);
  EXPECT_EQ(global_lib->name, "基础规则库");
  EXPECT_EQ(global_lib->description, "迁移自旧全局层规则");
  EXPECT_TRUE(global_lib->recommendedConsistency.has_value());

  // The id is hashed from the trimmed, lower-cased name, so "客户A" and " 客户a " would lead to the
  // same library. The source keeps the name exactly as received, and the visible name is trimmed
  // but keeps its case.
  EXPECT_EQ(libs[1].id, "rulelib-cat-" + base::fnv1a_32_hex("客户a"));
  EXPECT_EQ(libs[1].source, " 客户A ");
  EXPECT_EQ(libs[1].count, 2u);
  auto cat_lib = base::read_record_text<records::RuleLibrary>(libs[1].lib.text);
  EXPECT_EQ(cat_lib->name, "客户A·规则库");
  EXPECT_EQ(cat_lib->description, "迁移自行业套名「客户A」");
  EXPECT_EQ(cat_lib->revision, 0u);
  EXPECT_TRUE(cat_lib->assetOperations.empty());

  EXPECT_EQ(libs[2].id, "rulelib-cat-811c9dc5");
  EXPECT_EQ(base::read_record_text<records::RuleLibrary>(libs[2].lib.text)->name, "·规则库");
  EXPECT_EQ(base::read_record_text<records::RuleLibrary>(libs[2].lib.text)->description, "迁移自行业套名「」");

  EXPECT_THAT(r->plan.skipped_empty, ::testing::ElementsAre("empty"));
  // A dry run returns the plan without an applied part. It must not leave a folder behind either,
  // since it is meant for looking only.
  EXPECT_FALSE(r->applied.has_value());
  EXPECT_FALSE(fs::exists(folder)) << "a dry run created the rulelibs folder";
}

TEST_F(RuleMigrations, RepeatedEagerMigrationWritesNothing) {
  records::EagerInput input;
  input.global = rules_layer();
  // "Alpha" and " alpha " both reduce to the key "alpha" and so compete for one id within a single
  // run.
  input.cats = {{"Alpha", rules_layer(), true}, {" alpha ", rules_layer(), false}};
  auto first = libraries::migrate_rulelibs_eager(dir, input, false);
  ASSERT_TRUE(first) << first.error();
  const std::string cat_id = "rulelib-cat-" + base::fnv1a_32_hex("alpha");
  ASSERT_EQ(first->plan.libs.size(), 3u);
  // The plan is made before anything is written, so neither of the two entries is marked as
  // existing. The clash shows only when the plan is applied: the first creates the library and the
  // second is skipped.
  EXPECT_FALSE(first->plan.libs[1].already_exists);
  EXPECT_FALSE(first->plan.libs[2].already_exists);
  EXPECT_EQ(first->plan.revived_dupes, 0u);
  EXPECT_THAT(first->applied->created, ::testing::ElementsAre("rulelib-base", cat_id));
  EXPECT_THAT(first->applied->skipped_existing, ::testing::ElementsAre(cat_id));
  // The first entry wins and gives the library its spelling. On disk it has revision 1, as it went
  // through an ordinary save expecting 0.
  EXPECT_EQ(stored(cat_id).name, "Alpha·规则库");
  EXPECT_EQ(stored(cat_id).revision, 1u);

  // Content and modification time are both recorded, because writing identical bytes again would
  // escape a comparison of the content alone.
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> before;
  for (const auto& e : fs::directory_iterator(folder)) before[e.path()] = {read_text(e.path()), e.last_write_time()};
  auto second = libraries::migrate_rulelibs_eager(dir, input, false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->applied->created.empty());
  EXPECT_THAT(second->applied->skipped_existing, ::testing::ElementsAre("rulelib-base", cat_id, cat_id));
  // On the second run all three plan entries, the duplicate included, point at libraries that are
  // already on disk.
  EXPECT_EQ(second->plan.revived_dupes, 3u);
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> after;
  for (const auto& e : fs::directory_iterator(folder)) after[e.path()] = {read_text(e.path()), e.last_write_time()};
  EXPECT_EQ(after, before);
}

TEST_F(RuleMigrations, FileLayerNamesFromTheNormalisedPath) {
  struct Case {
    std::string path;
    std::string normalised;
    std::string file_name;
  };
  // Backslashes become slashes before hashing, so the first two spellings share one id. Case is
  // left alone, so "c:/docs" gets a different one. A path ending in a separator gives an empty
  // file name.
  for (const Case& c : std::vector<Case>{{"C:\\docs\\a.sdlxliff", "C:/docs/a.sdlxliff", "a.sdlxliff"},
                                         {"C:/docs/a.sdlxliff", "C:/docs/a.sdlxliff", "a.sdlxliff"},
                                         {"c:\\docs\\a.sdlxliff", "c:/docs/a.sdlxliff", "a.sdlxliff"},
                                         {"C:\\docs\\", "C:/docs/", ""},
                                         {"bare", "bare", "bare"}}) {
    SCOPED_TRACE(c.path);
    auto r = libraries::migrate_rulelib_for_file(dir, c.path, rules_layer(), /*dry_run=*/true);
    ASSERT_TRUE(r && *r);
    const std::string hash = base::fnv1a_32_hex(c.normalised);
    EXPECT_EQ((*r)->id, "rulelib-file-" + hash);
    auto lib = base::read_record_text<records::RuleLibrary>((*r)->lib.text);
    // Documents in different folders may share a file name, so the first six digits of the path's
    // hash are added to keep the library names distinguishable.
    EXPECT_EQ(lib->name, "文件迁移 · " + c.file_name + " · " + hash.substr(0, 6));
    EXPECT_EQ(lib->description, "迁移自文件层规则:" + c.normalised);
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(RuleMigrations, FileLayerMigrationWritesOnce) {
  records::Asset consistency_only;
  consistency_only.consistency = records::ConsistencyConfig{};
  // A layer that has nothing to migrate is no error: the call succeeds with an empty optional and
  // writes no library.
  auto none = libraries::migrate_rulelib_for_file(dir, "/d/a.sdlxliff", consistency_only, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto first = libraries::migrate_rulelib_for_file(dir, "/d/a.sdlxliff", rules_layer(), false);
  ASSERT_TRUE(first && *first) << (first ? "" : first.error());
  const fs::path file = libraries::rulelib_path(dir, (*first)->id);
  EXPECT_EQ(stored((*first)->id).revision, 1u);
  // The returned library is the one built from the layer, with revision 0, while the file already
  // stands at 1. A caller that goes on to save must not take its expected revision from this text.
  EXPECT_EQ(base::read_record_text<records::RuleLibrary>((*first)->lib.text)->revision, 0u) << "the built library is returned";
  const auto written_at = fs::last_write_time(file);
  auto second = libraries::migrate_rulelib_for_file(dir, "/d/a.sdlxliff", rules_layer(), false);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->id, (*first)->id);
  EXPECT_EQ((*second)->lib.text, (*first)->lib.text);
  // The second call returns the same id and text but must leave the file alone, since the user may
  // have edited the library since the first migration.
  EXPECT_EQ(fs::last_write_time(file), written_at);
}

TEST_F(RuleMigrations, HashedIdTakenByAnotherSourceMovesToTheNextSlot) {
  const std::string id = "rulelib-file-" + base::fnv1a_32_hex("/d/a.sdlxliff");
  fs::create_directories(folder);
  // Another document's library under the same hash, recorded as migrated from that document.
  write_text(libraries::rulelib_path(dir, id), base::to_pretty(sample_library("other document")));
  // The recorded source is what tells the two documents apart; without it the library under this
  // id would be taken as the document's own and its rules would never be migrated.
  libraries::record_migration_source(folder, id, "/elsewhere/b.sdlxliff");

  auto r = libraries::migrate_rulelib_for_file(dir, "/d/a.sdlxliff", rules_layer(), false);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->id, id + "-2");
  EXPECT_EQ(stored(id).name, "other document") << "the other document's library was touched";
  EXPECT_THAT(stored(id + "-2").description, HasSubstr("/d/a.sdlxliff"));
  // On the next run the search must pass the foreign slot and recognise -2 as its own, instead of
  // moving on to another suffix each time.
  auto again = libraries::migrate_rulelib_for_file(dir, "/d/a.sdlxliff", rules_layer(), true);
  EXPECT_EQ((*again)->id, id + "-2");

  // A library without a record (older, or the user's own) is taken as the source's own.
  const std::string legacy = "rulelib-file-" + base::fnv1a_32_hex("/d/legacy.sdlxliff");
  // Having no recorded source is not a clash. The existing library is kept, name and content
  // included, and its id is returned.
  write_text(libraries::rulelib_path(dir, legacy), base::to_pretty(sample_library("legacy")));
  auto kept = libraries::migrate_rulelib_for_file(dir, "/d/legacy.sdlxliff", rules_layer(), false);
  EXPECT_EQ((*kept)->id, legacy);
  EXPECT_EQ(stored(legacy).name, "legacy");
}

TEST_F(RuleMigrations, WriteFailureNamesTheLibrary) {
  // A plain file under the folder's name makes creating the folder impossible on any platform,
  // without relying on permissions.
  write_text(folder, "a file where the folder belongs");
  auto r = libraries::migrate_rulelib_for_file(dir, "/d/a.sdlxliff", rules_layer(), false);
  ASSERT_FALSE(r);
  // The message starts with the id of the library that failed, so that in a migration of several
  // the user can see which one it was.
  EXPECT_THAT(r.error(), StartsWith("迁移建库 rulelib-file-" + base::fnv1a_32_hex("/d/a.sdlxliff") + " 失败: "));

  records::EagerInput input;
  input.global = rules_layer();
  auto eager = libraries::migrate_rulelibs_eager(dir, input, false);
  ASSERT_FALSE(eager);
  EXPECT_THAT(eager.error(), StartsWith("迁移建库 rulelib-base 失败: "));
}

// ---- two instances of the program saving one library ----

constexpr const char* kLibraryPeerEnv = "LINVO_LIBRARY_PEER";

// The helper: "save <app_data> <id> <expected>" saves a library from that revision and answers
// "ok <revision>" or "err <text>".
TEST(LibraryPeer, Serve) {
  // In an ordinary run the variable is not set and this test skips itself; otherwise it would sit
  // waiting for input. Only the process started by LibraryRace acts as the helper.
  if (std::getenv(kLibraryPeerEnv) == nullptr) GTEST_SKIP() << "helper mode of the cross-process library tests";
  std::string line;
  // The helper serves requests until "quit" or the end of its input, so it also stops when the
  // other process goes away. Fields are split at whitespace, so the path sent must not contain
  // any.
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    std::istringstream in(line);
    std::string op, dir, id;
    std::uint64_t expected = 0;
    in >> op >> dir >> id >> expected;
    auto r = libraries::write_rulelib(dir, id, sample_library("peer"), expected);
    // The "@@" marks an answer among whatever else the test program prints. std::endl also
    // flushes: without that the answer could stay in the buffer while the other process waits for
    // it.
    std::cout << "@@" << (r ? "ok " + std::to_string(*r) : "err " + r.error()) << std::endl;
  }
}

TEST(LibraryRace, TwoProcessesSavingFromOneRevisionHaveOneWinner) {
  // One helper serves all the rounds, so starting a process does not delay its save each time and
  // the two saves have a better chance to overlap.
  testing::PeerProcess peer(kLibraryPeerEnv, "LibraryPeer.Serve");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    DocsEnv env;
    const fs::path dir = env.app_data();
    ASSERT_TRUE(libraries::write_rulelib(dir, "shared", sample_library(), 0));
    // The request goes out first and the local save follows without waiting, so both processes
    // work from revision 1 at once. Reading the reply before the local save would put them in
    // sequence and test nothing.
    peer.send("save " + dir.string() + " shared 1");
    auto mine = libraries::write_rulelib(dir, "shared", sample_library("local"), 1);
    const std::string theirs = peer.reply();
    // Either side may win, so the test derives its expectations from the reply: "ok 2" means that
    // the local save must have failed, and anything else that it must have succeeded.
    const bool peer_won = theirs == "ok 2";
    if (peer_won) {
      ASSERT_FALSE(mine.ok()) << "both saves from revision 1 succeeded: one was lost";
      EXPECT_EQ(mine.error(), conflict(2, 1));
    } else {
      ASSERT_TRUE(mine.ok()) << mine.error();
      EXPECT_EQ(theirs, "err " + conflict(2, 1));
    }
    auto stored = libraries::load_rulelib(dir, "shared");
    ASSERT_TRUE(stored.ok() && *stored);
    // Revision 2 with the winner's name shows that the loser left no trace. Threads of one process
    // could be kept apart by a mutex, but this case needs a lock that works between processes.
    EXPECT_EQ((*stored)->lib.revision, 2u);
    EXPECT_EQ((*stored)->lib.name, peer_won ? "peer" : "local");
  }
}

}  // namespace
}  // namespace linvo::app
