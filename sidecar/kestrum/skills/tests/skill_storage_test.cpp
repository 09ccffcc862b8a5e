// Skill storage on disk: name and path rules, discovery over ordinary and hostile trees, custom
// skill writes, deletes and journals, the per-user layer and the registry's cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/config/tests/config_fixture.hpp"
#include "sidecar/kestrum/skills/skills.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"

namespace kestrum::skills {
namespace {

namespace fs = std::filesystem;
using config::testing::ConfigTest;
using config::testing::LogCapture;
using config::testing::mode_of;
using config::testing::read_text;
using config::testing::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a SKILL.md with frontmatter between two fences and a body after it. The name goes in
// unquoted, so a test can pass what YAML trims, such as a trailing blank. Text in extra must end
// with a newline, or the closing fence would stick to its last line.
std::string skill_md(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\ndescription: The " + name + " skill\n" + extra + "---\nBody of " + name + "\n";
}

// Flattens a skill to name:category:relative_path, for example pdf:public:tools/pdf, so that one
// ElementsAre checks identity, origin, place and order together.
std::vector<std::string> names_of(const std::vector<Skill>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name + ":" + category_text(s.category) + ":" + s.relative_path);
  return out;
}

// Keeps its tree in a skills folder below the fixture's temp directory. Calling storage() builds a
// new object each time, so a load after a change on disk shares no members with the load before
// it.
class SkillStorageTest : public ConfigTest {
 protected:
  fs::path root() const { return tmp_.path() / "skills"; }
  // The folder rel starts with the category, as in public/tools/pdf; the file name is added here.
  void put(const std::string& rel, const std::string& text) { write_text(root() / rel / "SKILL.md", text); }
  LocalSkillStorage storage() const { return LocalSkillStorage(root().string()); }
};

// Errors are compared as whole strings, type prefix and colon included, so rewording a message in
// the storage code breaks this test.
TEST_F(SkillStorageTest, NameAndPathRules) {
  // Blanks around the name are trimmed before the check, and the trimmed name is what comes back.
  EXPECT_EQ(*SkillStorage::validate_skill_name(" my-skill "), "my-skill");
  // The entries break the pattern in different ways: underscore, leading hyphen, double hyphen,
  // capitals, dots and slash. The empty name gets the pattern message too, not one of its own.
  for (const char* bad : {"my_skill", "-a", "a--b", "My-Skill", "..", "a/b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SkillStorage::validate_skill_name(bad).error(),
              "ValueError:Skill name must be hyphen-case using lowercase letters, digits, and hyphens only.");
  }
  // One character over the limit and made of legal letters, so only the length rule can refuse it.
  EXPECT_EQ(SkillStorage::validate_skill_name(std::string(65, 'a')).error(),
            "ValueError:Skill name must be 64 characters or fewer.");

  auto s = storage();
  // The rows make different checks fire: a trailing slash leaves no filename, dot-dot is caught at
  // the start and in the middle, and docs is a plain relative folder that is not among the four
  // allowed ones.
  const std::pair<const char*, const char*> support[] = {
      {"scripts/", "Supporting file path must include a filename."},
      {"/etc/passwd", "Supporting file path must be relative."},
      {"../x", "Supporting file path must not contain parent-directory traversal."},
      {"scripts/../../x", "Supporting file path must not contain parent-directory traversal."},
      {"docs/a.md", "Supporting files must live under one of: assets, references, scripts, templates."},
  };
  for (const auto& [path, message] : support) {
    SCOPED_TRACE(path);
    EXPECT_EQ(s.ensure_safe_support_path("demo", path).error(), std::string("ValueError:") + message);
  }
  // No folder for demo exists yet, so a support path can be checked and built before the skill is
  // there.
  EXPECT_EQ(*s.ensure_safe_support_path("demo", "references/guide.md"),
            (root() / "custom" / "demo" / "references" / "guide.md").string());
  // A support folder that is a link out of the skill is refused.
  fs::create_directories(root() / "custom" / "demo");
  // The text of scripts/x.py passes the checks above; only resolving the link shows that it ends
  // in the temp directory.
  fs::create_symlink(tmp_.path(), root() / "custom" / "demo" / "scripts");
  EXPECT_EQ(s.ensure_safe_support_path("demo", "scripts/x.py").error(),
            "ValueError:Supporting file path must stay within the selected support directory.");

  EXPECT_EQ(SkillStorage::validate_relative_path("", root().string()).error(),
            "ValueError:relative_path must not be empty.");
  EXPECT_EQ(SkillStorage::validate_relative_path("../out", root().string()).error(),
            "ValueError:relative_path must resolve within the skill directory.");
  // YAML drops the blank after demo, so the frontmatter name still matches the requested one.
  EXPECT_TRUE(SkillStorage::validate_skill_markdown_content("demo", skill_md("demo ")).ok());
  EXPECT_EQ(SkillStorage::validate_skill_markdown_content("demo", skill_md("other")).error(),
            "ValueError:Frontmatter name 'other' must match requested skill name 'demo'.");
  EXPECT_EQ(SkillStorage::validate_skill_markdown_content("demo", "no fences").error(),
            "ValueError:No YAML frontmatter found");
}

// Of the seven SKILL.md files three are listed: inner lies below another skill, .wip is hidden,
// broken does not parse, and the public report loses to the custom one.
TEST_F(SkillStorageTest, DiscoveryWalksCategoriesSortedWithoutNestingAndShadowsByName) {
  put("public/report", skill_md("report"));
  put("custom/report", skill_md("report"));
  put("public/tools/pdf", skill_md("pdf"));
  put("public/tools/pdf/inner", skill_md("inner"));  // below a skill: never searched
  put("public/.wip", skill_md("wip"));               // hidden
  // The unclosed bracket is invalid YAML. It costs this one skill its place, while the load as a
  // whole still succeeds.
  put("public/broken", "---\nname: [\n---\n");
  put("legacy/old", skill_md("old"));
  write_text(tmp_.path() / "extensions_config.json", R"({"skills": {"old": {"enabled": false}}})");
  auto all = storage().load_skills();
  ASSERT_TRUE(all.ok());
  // The order is by name across the categories, not category by category: old, pdf, report.
  EXPECT_THAT(names_of(*all), ElementsAre("old:legacy:old", "pdf:public:tools/pdf", "report:custom:report"));
  EXPECT_FALSE((*all)[0].enabled);
  EXPECT_THAT(names_of(*storage().load_skills(true)), ElementsAre("pdf:public:tools/pdf", "report:custom:report"));
  // The nested folder tools/pdf must survive in the container path, which is built from mount
  // point, category, relative path and file name.
  EXPECT_EQ((*all)[1].get_container_file_path("/mnt/skills"), "/mnt/skills/public/tools/pdf/SKILL.md");
  // A broken extensions file leaves everything enabled.
  write_text(tmp_.path() / "extensions_config.json", "{not json");
  LogCapture log;
  // The entry that switched old off can no longer be read, so the count goes from two to three.
  EXPECT_EQ(storage().load_skills(true)->size(), 3u);
  EXPECT_TRUE(log.contains("Failed to load extensions config: "));
}

TEST_F(SkillStorageTest, HostileTreesAreSkippedNeverFollowedOut) {
  const fs::path outside = tmp_.path() / "outside";
  // A valid skill, so its absence from the listing comes from where it lies and not from its
  // content.
  write_text(outside / "evil" / "SKILL.md", skill_md("evil"));
  put("public/good", skill_md("good"));
  fs::create_directories(root() / "public");
  fs::create_symlink(outside / "evil", root() / "public" / "evil");          // a folder link out of the root
  fs::create_directories(root() / "public" / "filelink");
  fs::create_symlink(outside / "evil" / "SKILL.md", root() / "public" / "filelink" / "SKILL.md");  // a file link out
  // A walk that followed this link without a guard would descend into public/loop/loop and so on.
  fs::create_symlink(root() / "public", root() / "public" / "loop");         // a loop inside the root
  fs::create_symlink(root() / "public" / "good", root() / "public" / "alias");  // a link inside: followed
  // This category cannot be walked at all, yet the public one must still load.
  write_text(root() / "custom", "a file where a category folder should be");
  // The frontmatter comes first and 10 MiB of body follow it; that size does not keep the skill
  // out of the listing.
  put("public/huge", skill_md("huge") + std::string(10 * 1024 * 1024, 'x'));
  auto all = storage().load_skills();
  ASSERT_TRUE(all.ok());
  // Only names are compared, since good can be reached through its own folder and through alias,
  // and this test does not fix which path wins.
  std::vector<std::string> names;
  for (const auto& s : *all) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("good", "huge"));
  // A link inside the root is followed; the merge by name keeps one "good".
  EXPECT_FALSE(storage().validate_skill_file_path((outside / "evil" / "SKILL.md").string()).ok());
  // The path itself is below the root; it is refused for the target it resolves to.
  EXPECT_FALSE(storage().validate_skill_file_path((root() / "public" / "filelink" / "SKILL.md").string()).ok());
}

// Takes one skill from writing to deletion. The journal is read after the delete, so it has to lie
// outside the skill's own folder.
TEST_F(SkillStorageTest, CustomSkillsAreWrittenAtomicallyJournalledAndDeleted) {
  auto s = storage();
  put("public/builtin", skill_md("builtin"));
  ASSERT_TRUE(s.write_custom_skill("demo", "SKILL.md", skill_md("demo")).ok());
  ASSERT_TRUE(s.write_custom_skill("demo", "references/guide.md", "guide").ok());
  // Neither group nor others may have the write bit, whatever else the mode holds.
  EXPECT_EQ(mode_of(root() / "custom" / "demo" / "references" / "guide.md") & 0777 & 022, 0u);
  // Read and enter must be set for owner, group and others alike.
  EXPECT_EQ(mode_of(root() / "custom" / "demo" / "references") & 0555, 0555u);
  EXPECT_EQ(s.write_custom_skill("demo", "../escape.md", "x").error(),
            "ValueError:relative_path must resolve within the skill directory.");
  EXPECT_EQ(*s.read_custom_skill("demo"), skill_md("demo"));
  EXPECT_TRUE(s.ensure_custom_skill_is_editable("demo").ok());
  EXPECT_EQ(s.ensure_custom_skill_is_editable("builtin").error(),
            "ValueError:'builtin' is a built-in skill. To customise it, create a new skill with the same name under "
            "skills/custom/.");
  EXPECT_EQ(s.ensure_custom_skill_is_editable("nope").error(), "FileNotFoundError:Custom skill 'nope' not found.");

  ASSERT_TRUE(s.append_history("demo", {{"action", "create"}, {"author", "中文"}}).ok());
  ASSERT_TRUE(s.delete_custom_skill("demo", nlohmann::ordered_json{{"action", "delete"}}).ok());
  EXPECT_FALSE(fs::exists(root() / "custom" / "demo"));
  auto history = s.read_history("demo");
  ASSERT_TRUE(history.ok());
  // One record comes from append_history, the other was added by the delete itself.
  ASSERT_EQ(history->size(), 2u);
  // The caller passed no ts; the journal adds it and puts it first.
  EXPECT_EQ((*history)[0].begin().key(), "ts");
  // The text is looked up in the raw file, because reading it back as JSON would hide whether the
  // characters had been escaped.
  EXPECT_THAT(read_text(root() / "custom" / ".history" / "demo.jsonl"), HasSubstr("\"author\":\"中文\""));
  // The delete record keeps the last SKILL.md text, which is gone from disk by now.
  EXPECT_EQ((*history)[1]["prev_content"], skill_md("demo"));
  EXPECT_EQ(s.read_custom_skill("demo").error(), "FileNotFoundError:Custom skill 'demo' not found.");
}

// The journal is secondary here: when it cannot be written, the skill is still deleted and a log
// line tells of the gap.
TEST_F(SkillStorageTest, DeleteGoesOnWhenTheJournalIsReadOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
  auto s = storage();
  ASSERT_TRUE(s.write_custom_skill("demo", "SKILL.md", skill_md("demo")).ok());
  fs::create_directories(root() / "custom" / ".history");
  // Without the write bit the folder can be opened, but no journal file can be created in it.
  fs::permissions(root() / "custom" / ".history", fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture log;
  EXPECT_TRUE(s.delete_custom_skill("demo", nlohmann::ordered_json{{"action", "delete"}}).ok());
  EXPECT_FALSE(fs::exists(root() / "custom" / "demo"));
  EXPECT_TRUE(log.contains("Skipping delete history write for custom skill demo"));
  fs::permissions(root() / "custom" / ".history", fs::perms::owner_all);
}

// Adds a configuration whose skills path is the same root, so storages built without a host path
// read this tree. The registry is process-wide, hence two resets: one once the configuration is
// written, so no storage of an earlier test is served, and one at the end, so none of this test's
// storages stays registered.
class UserSkillStorageTest : public SkillStorageTest {
 protected:
  UserSkillStorageTest() {
    write_config("skills:\n  path: " + root().string() + "\n" + config::testing::kSandbox);
    reset_skill_storage();
  }
  ~UserSkillStorageTest() override { reset_skill_storage(); }
  // User folders lie beside the shared skills root and not below it, so path checks have to accept
  // two roots.
  fs::path user_custom(const std::string& user) const { return tmp_.path() / "users" / user / "skills" / "custom"; }
};

TEST_F(UserSkillStorageTest, LegacySkillsShowUntilTheUserHasOwnAndStatesArePerUser) {
  put("public/report", skill_md("report"));
  put("custom/legacy-report", skill_md("legacy-report"));
  auto alice = UserScopedSkillStorage::create("alice");
  ASSERT_TRUE(alice.ok());
  EXPECT_THAT(names_of(*(*alice)->load_skills()),
              ElementsAre("legacy-report:legacy:legacy-report", "report:public:report"));
  EXPECT_EQ((*alice)->ensure_custom_skill_is_editable("legacy-report").error(),
            "ValueError:'legacy-report' is a legacy shared skill (not editable). To customise it, create your own "
            "version with the same name — it will shadow the shared one.");
  ASSERT_TRUE((*alice)->write_custom_skill("my-skill", "SKILL.md", skill_md("my-skill")).ok());
  // This has the name of a public skill, so the user's copy must take its place in the listing.
  ASSERT_TRUE((*alice)->write_custom_skill("report", "SKILL.md", skill_md("report")).ok());
  EXPECT_TRUE(fs::exists(user_custom("alice") / "my-skill" / "SKILL.md"));
  // The entry legacy-report is gone, because the user now has skills of their own.
  EXPECT_THAT(names_of(*(*alice)->load_skills()), ElementsAre("my-skill:custom:my-skill", "report:custom:report"));

  ASSERT_TRUE((*alice)->set_skill_enabled_state("my-skill", false).ok());
  ASSERT_TRUE((*alice)->set_skill_enabled_state("report", false).ok());
  EXPECT_THAT(read_text(tmp_.path() / "users" / "alice" / "skills" / "_skill_states.json"),
              HasSubstr("\"my-skill\": {\n    \"enabled\": false\n  }"));
  // Disabling the user's report does not bring the public one back: names are merged first and the
  // enabled filter runs on the result.
  EXPECT_THAT(names_of(*(*alice)->load_skills(true)), ElementsAre());
  // Bob has neither skills nor a states file, so the fallback applies to him and alice's switches
  // do not reach him.
  auto bob = UserScopedSkillStorage::create("bob");
  EXPECT_THAT(names_of(*(*bob)->load_skills(true)),
              ElementsAre("legacy-report:legacy:legacy-report", "report:public:report"));
  // A malformed states file counts every custom skill as enabled.
  write_text(tmp_.path() / "users" / "alice" / "skills" / "_skill_states.json", "[broken");
  // The same storage object is asked again, so a kept listing must notice that the states file has
  // changed.
  EXPECT_EQ((*alice)->load_skills(true)->size(), 2u);

  EXPECT_TRUE((*alice)->validate_skill_file_path((user_custom("alice") / "my-skill" / "SKILL.md").string()).ok());
  EXPECT_THAT((*alice)->validate_skill_file_path((tmp_.path() / "elsewhere").string()).error(),
              HasSubstr("must stay within either the global skills root"));
  // An id must already be in its safe form here; converting raw ids is the registry's part.
  EXPECT_EQ(UserScopedSkillStorage::create("team:alice").error(),
            "Invalid user_id 'team:alice': only alphanumeric characters, hyphens, and underscores are allowed.");
}

TEST_F(UserSkillStorageTest, RegistryCachesBySafeIdAndEvictsTheLeastRecentlyUsed) {
  auto first = registry_user_skill_storage("team:alice");
  ASSERT_TRUE(first.ok());
  // The colon becomes a hyphen and 16 hex digits follow, which makes the id fit for a folder name.
  EXPECT_THAT((*first)->user_id(), ::testing::MatchesRegex("team-alice-[0-9a-f]{16}"));
  EXPECT_EQ(registry_user_skill_storage("team:alice")->get(), first->get());
  reset_user_skill_storage("team:alice");
  EXPECT_NE(registry_user_skill_storage("team:alice")->get(), first->get());

  reset_user_skill_storage();
  // Both pointers are held to the end, so a rebuilt storage cannot land on a freed address and
  // pass for the old one.
  auto u1 = *registry_user_skill_storage("u1");
  auto u2 = *registry_user_skill_storage("u2");
  // With u1 to u64 the cache is exactly full and nothing has been evicted yet.
  for (int i = 3; i <= 64; ++i) (void)registry_user_skill_storage("u" + std::to_string(i));
  EXPECT_EQ(registry_user_skill_storage("u1")->get(), u1.get());  // touched before the 65th
  (void)registry_user_skill_storage("u65");
  EXPECT_EQ(registry_user_skill_storage("u1")->get(), u1.get());
  // The lookup of u1 moved it to the end, which left u2 at the front when u65 came in.
  EXPECT_NE(registry_user_skill_storage("u2")->get(), u2.get());  // evicted
  EXPECT_EQ(registry_user_skill_storage("").error(), "user_id must be a non-empty string.");
}

TEST_F(UserSkillStorageTest, TheInstalledProviderReadsTheConfiguredTree) {
  put("public/linvo-cat", skill_md("linvo-cat"));
  put("public/linvo-pet", skill_md("linvo-pet"));
  install_local_skill_storage();
  auto cfg = config::get_app_config();
  ASSERT_TRUE(cfg.ok());
  auto shared = get_or_new_skill_storage(**cfg);
  EXPECT_EQ(shared.get(), get_or_new_skill_storage(**cfg).get());  // the default storage is kept
  EXPECT_THAT(names_of(*shared->load_skills(true)),
              ElementsAre("linvo-cat:public:linvo-cat", "linvo-pet:public:linvo-pet"));
  EXPECT_EQ(get_or_new_user_skill_storage("default", **cfg)->load_skills(true)->size(), 2u);
  EXPECT_FALSE(user_should_see_legacy_skills("default", **cfg));
  // Another configuration object gets a storage of its own.
  auto copy = std::make_shared<config::AppConfig>(**cfg);
  EXPECT_NE(get_or_new_skill_storage(*copy).get(), shared.get());
  // A `use` that names no storage class fails the build of the storage, not the caller.
  copy->skills.use = "nowhere.module:Storage";
  EXPECT_FALSE(registry_skill_storage(std::nullopt, copy).ok());
  // Takes the provider out again, so that it does not outlast this test.
  set_skill_storage_provider(nullptr);
}

}  // namespace
}  // namespace kestrum::skills
