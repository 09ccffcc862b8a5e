/*
 * Checks how virtual paths under /mnt are gated, translated to host directories, bounded and
 * masked back in output. The tests build real directories and symbolic links in the fixture's
 * tree, then call the rule functions directly or through the file tools. A path is first judged as
 * text and later resolved through links, so both stages have their own cases. Skill paths also
 * depend on enabled flags, read from an extensions document and a skill storage provider, which
 * are process-wide settings that the test using them resets at its end. The last test covers
 * acquiring a sandbox for a thread.
 */
#include "sidecar/kestrum/tools/path_rules.hpp"

#include <algorithm>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/skills/skills.hpp"
#include "sidecar/kestrum/tools/builtins/file_tools.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"

namespace kestrum::tools {
namespace {

using ::testing::ElementsAre;

class PathRulesTest : public testing::ToolFixture {};

// An empty refusal means the path must be accepted. The table separates near misses: "a..b" is an
// ordinary name while a ".." segment is a traversal, with backslashes counted as separators too,
// and "/mnt/user-data" without a following slash falls outside the allowed prefixes.
TEST_F(PathRulesTest, GateTable) {
  // The mount is read-only, so the same file /mnt/ro/f passes for reading and is refused for
  // writing.
  config::VolumeMountConfig ro{tree / "ro", "/mnt/ro", true};
  std::filesystem::create_directories(ro.host_path);
  cfg->sandbox.mounts = {ro};
  configure();
  const std::string only =
      "Only paths under /mnt/user-data/, /mnt/skills/, /mnt/acp-workspace/, or configured mount paths are allowed";
  struct Case {
    std::string path;
    bool read_only;
    std::string refusal;
  } cases[] = {
      {"/mnt/user-data/workspace", false, ""},
      {"/mnt/user-data/workspace/a..b", false, ""},
      {"/mnt/user-data", true, only},
      {"/mnt/user-data/workspace/../outputs", true, "Access denied: path traversal detected"},
      {"/mnt/user-data\\workspace\\..\\x", true, "Access denied: path traversal detected"},
      {"/mnt/skills/public/x", true, ""},
      {"/mnt/skills/public/x", false, "Write access to skills path is not allowed: /mnt/skills/public/x"},
      {"/mnt/acp-workspace/a", false, "Write access to ACP workspace is not allowed: /mnt/acp-workspace/a"},
      {"/mnt/ro/f", true, ""},
      {"/mnt/ro/f", false, "Write access to read-only mount is not allowed: /mnt/ro/f"},
      {"/etc/passwd", true, only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = validate_local_tool_path(c.path, thread_data(), c.read_only);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.failure().text;
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.failure().text, c.refusal);
    }
  }
  // Even a well-formed user-data path is refused without thread data.
  EXPECT_EQ(validate_local_tool_path("/mnt/user-data/workspace", std::nullopt).failure().text,
            "Thread data not available for local sandbox");
}

TEST_F(PathRulesTest, UserDataTranslationAndBounds) {
  EXPECT_EQ(replace_virtual_path("/mnt/user-data/workspace/a/b", thread_data()), workspace + "/a/b");
  // The trailing slash survives translation.
  EXPECT_EQ(replace_virtual_path("/mnt/user-data/outputs/", thread_data()), outputs + "/");
  // A name that is not one of the mapped directories falls back to the parent of the workspace.
  // Translation alone therefore grants nothing; the bound check below refuses such a path.
  EXPECT_EQ(replace_virtual_path("/mnt/user-data/other", thread_data()),
            std::filesystem::path(workspace).parent_path().string() + "/other");
  EXPECT_EQ(replace_virtual_path("/mnt/user-data/x", std::nullopt), "/mnt/user-data/x");
  // With a backslash-style host directory, the rest of the path is converted as well, so "a/b.txt"
  // becomes "a\b.txt" instead of mixing separators.
  const ThreadData win{std::string("C:\\t\\user-data\\workspace"), std::nullopt, std::nullopt};
  EXPECT_EQ(replace_virtual_path("/mnt/user-data/workspace/a/b.txt", win), "C:\\t\\user-data\\workspace\\a\\b.txt");

  auto other = resolve_and_validate_user_data_path("/mnt/user-data/other/x", thread_data());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.failure().text, "Access denied: path traversal detected");
  // The path text stays inside the workspace, but the link takes it to /etc, so it can be refused
  // only after links are resolved.
  std::filesystem::create_symlink("/etc", workspace + "/out");
  EXPECT_FALSE(resolve_and_validate_user_data_path("/mnt/user-data/workspace/out/hosts", thread_data()).ok());
  EXPECT_EQ(*resolve_and_validate_user_data_path("/mnt/user-data/uploads/f", thread_data()), uploads + "/f");
  // Thread data that is present but has no directories gives a different failure from thread data
  // that is absent.
  EXPECT_EQ(resolve_and_validate_user_data_path("/mnt/user-data/x", ThreadData{}).failure().text,
            "No allowed local sandbox directories configured");
}

TEST_F(PathRulesTest, MasksHostPathsInBothSeparatorStyles) {
  // The same workspace path spelled with backslashes must be masked too, and the tail after it
  // comes out with forward slashes: "\b.txt" becomes "/b.txt".
  std::string back = workspace;
  std::replace(back.begin(), back.end(), '/', '\\');
  const std::string text = "at " + workspace + "/a.txt and " + back + "\\b.txt and " + outputs + " end";
  EXPECT_EQ(mask_local_paths_in_output(text, thread_data()),
            "at /mnt/user-data/workspace/a.txt and /mnt/user-data/workspace/b.txt and /mnt/user-data/outputs end");
  // Skill paths are masked without thread data, because the skills directory does not belong to a
  // thread.
  EXPECT_EQ(mask_local_paths_in_output(tree / "skills/public/s/SKILL.md", std::nullopt), "/mnt/skills/public/s/SKILL.md");
  EXPECT_EQ(mask_local_paths_in_output("nothing here", thread_data()), "nothing here");
}

// Ignores the flag passed to load_skills and returns the whole list, disabled skills included, so
// the code under test has to look at the enabled field itself.
class FakeSkillStorage final : public skills::SkillStorage {
 public:
  explicit FakeSkillStorage(std::vector<skills::Skill> s) : skills_(std::move(s)) {}
  linvo::base::Result<std::vector<skills::Skill>> load_skills(bool) const override { return skills_; }
  std::string get_container_root() const override { return "/mnt/skills"; }
  std::string get_skills_root_path() const override { return ""; }

 private:
  std::vector<skills::Skill> skills_;
};

// Two sources decide: the extensions document for public skills and the storage's enabled field
// for custom ones. A public skill that the document does not list, such as on-pub, counts as
// enabled.
TEST_F(PathRulesTest, DisabledSkillGateAndFilter) {
  const std::string ext = tree.write("extensions_config.json", R"({"mcpServers": {}, "skills": {"off-pub": {"enabled": false}}})");
  ::setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", ext.c_str(), 1);
  // Only kept is switched on; mine keeps the default value of enabled, which the expectations
  // below rely on being false.
  skills::Skill mine, kept;
  mine.name = "mine-off";
  kept.name = "mine-on";
  mine.category = kept.category = skills::SkillCategory::CUSTOM;
  kept.enabled = true;
  // The provider captures mine and kept by reference, so it must be cleared before this test
  // returns.
  skills::set_skill_storage_provider([&](const config::AppConfig&, const std::string&) {
    return std::make_shared<FakeSkillStorage>(std::vector<skills::Skill>{mine, kept});
  });
  // A category segment is skipped when the name is taken, a path without one uses its first
  // segment, and a bare category names no skill.
  EXPECT_EQ(skill_name_of_path("/mnt/skills/public/x/SKILL.md"), "x");
  EXPECT_EQ(skill_name_of_path("/mnt/skills/x/y"), "x");
  EXPECT_EQ(skill_name_of_path("/mnt/skills/public"), std::nullopt);
  EXPECT_EQ(disabled_skill_reply("/mnt/skills/public/off-pub/SKILL.md", "default"),
            "Error: Skill 'off-pub' is disabled. Access to its files is blocked. Enable the skill in settings before using it.");
  EXPECT_EQ(disabled_skill_reply("/mnt/skills/public/on-pub/SKILL.md", "default"), std::nullopt);
  EXPECT_NE(disabled_skill_reply("/mnt/skills/custom/mine-off/a", "default"), std::nullopt);
  EXPECT_NE(disabled_skill_reply("/mnt/skills/mine-off/a", "default"), std::nullopt);  // category from the storage
  EXPECT_EQ(disabled_skill_reply("/mnt/skills/custom/mine-on/a", "default"), std::nullopt);
  // Filtering keeps the order of the remaining paths and lets those outside the skills root
  // through.
  EXPECT_THAT(filter_disabled_skill_paths({"/mnt/skills/public/off-pub/a", "/mnt/skills/public/p/b",
                                           "/mnt/skills/custom/mine-off/c", "/mnt/user-data/workspace/d"},
                                          "default"),
              ElementsAre("/mnt/skills/public/p/b", "/mnt/user-data/workspace/d"));

  // Both directories exist on disk, so off-pub can be absent from the listing only because it is
  // disabled.
  std::filesystem::create_directories(tree / "skills/public/off-pub");
  std::ofstream(tree / "skills/public/off-pub/SKILL.md") << "x";
  std::filesystem::create_directories(tree / "skills/public/p");
  EXPECT_EQ(call(make_ls_tool(), {{"path", "/mnt/skills/public"}}), "/mnt/skills/public/p/");

  // An unreadable extensions document denies access.
  tree.write("extensions_config.json", "{not json");
  // This path was allowed above with a readable document, so the refusal comes from the broken
  // file alone.
  EXPECT_NE(disabled_skill_reply("/mnt/skills/public/on-pub/SKILL.md", "default"), std::nullopt);
  ::unsetenv("KESTRUM_EXTENSIONS_CONFIG_PATH");
  skills::set_skill_storage_provider(nullptr);
}

// The good file proves that the custom folder is readable, so the refusal of the other one is due
// to its link. The tool's error shows the virtual path, not the host path, while the resolver
// beneath reports a traversal.
TEST_F(PathRulesTest, ReadFileRefusesALinkOutOfTheCustomSkillsFolder) {
  const std::string custom = *paths->user_custom_skills_dir("default");
  std::filesystem::create_directories(custom + "/good");
  std::ofstream(custom + "/good/SKILL.md") << "inside";
  tree.write("secret/x.txt", "outside");
  std::filesystem::create_symlink(tree / "secret", custom + "/evil");
  auto read = make_read_file_tool();
  EXPECT_EQ(call(read, {{"path", "/mnt/skills/custom/good/SKILL.md"}}), "inside");
  EXPECT_EQ(call(read, {{"path", "/mnt/skills/custom/evil/x.txt"}}),
            "Error: Permission denied reading file: /mnt/skills/custom/evil/x.txt");
  auto r = resolve_skills_path("/mnt/skills/custom/evil/x.txt", "default");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().text, "Access denied: path traversal detected");
  // The same for a link in the shared skills directory.
  std::filesystem::create_symlink(tree / "secret", tree / "skills/public/leak");
  EXPECT_EQ(call(read, {{"path", "/mnt/skills/public/leak/x.txt"}}),
            "Error: Permission denied reading file: /mnt/skills/public/leak/x.txt");
}

// Links are resolved before the bound is compared: one leading out (absolute, relative or not yet
// existing) is a traversal; one staying inside resolves to its target.
TEST_F(PathRulesTest, AcpWorkspaceAndUserDataFollowLinksBeforeTheBound) {
  namespace fs = std::filesystem;
  const std::string acp = *paths->acp_workspace_dir("t1", "default");
  fs::create_directories(acp + "/in");
  fs::create_symlink("/etc", acp + "/out");
  // Surplus ".." steps stop at the root directory, so the long chain reaches /etc however deep the
  // test tree lies.
  fs::create_symlink("../../../../../../../../../../../../../../etc", acp + "/up");
  fs::create_symlink(acp + "/in", acp + "/inner");
  // The target is not created: a link may point at nothing, and a later write through it would
  // land outside the outputs directory.
  fs::create_symlink(tree / "outside/never.txt", outputs + "/dangling");
  for (const char* p : {"/mnt/acp-workspace/out", "/mnt/acp-workspace/out/passwd", "/mnt/acp-workspace/up/passwd"}) {
    SCOPED_TRACE(p);
    auto r = resolve_acp_workspace_path(p, thread_data(), "default");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().text, "Access denied: path traversal detected");
  }
  // The file x does not exist; the link is still followed and the remainder is appended, giving
  // the target's path in/x.
  EXPECT_EQ(*resolve_acp_workspace_path("/mnt/acp-workspace/inner/x", thread_data(), "default"), acp + "/in/x");
  auto dangling = resolve_and_validate_user_data_path("/mnt/user-data/outputs/dangling", thread_data());
  ASSERT_FALSE(dangling.ok()) << "a dangling link resolves to where it points";
  EXPECT_EQ(dangling.failure().text, "Access denied: path traversal detected");
}

// Erasing the sandbox entry forces a new acquire. The resulting id holds the user and the thread,
// "local:default:t1", and is recorded in both the state and the context.
TEST_F(PathRulesTest, SandboxAccessAcquiresAndRecordsTheId) {
  ToolRuntime rt = runtime();
  rt.state.erase("sandbox");
  auto sb = ensure_sandbox_initialized(&rt);
  ASSERT_TRUE(sb.ok()) << sb.failure().text;
  EXPECT_EQ(rt.state["sandbox"]["sandbox_id"], "local:default:t1");
  EXPECT_EQ(rt.context["sandbox_id"], "local:default:t1");
  // An empty object counts as state, so this runtime gets as far as the thread check; no_state
  // below leaves the state unset and fails before that.
  ToolRuntime no_thread;
  no_thread.state = Json::object();
  EXPECT_EQ(ensure_sandbox_initialized(&no_thread).failure().text, "Thread ID not available in runtime context");
  ToolRuntime no_state;
  EXPECT_EQ(ensure_sandbox_initialized(&no_state).failure().text, "Tool runtime state not available");
  EXPECT_EQ(ensure_sandbox_initialized(nullptr).failure().text, "Tool runtime not available");
  // The lookup on the same runtime reports the missing sandbox entry, not the missing thread id.
  EXPECT_EQ(sandbox_from_runtime(&no_thread).failure().text, "Sandbox state not initialized in runtime");
}

}  // namespace
}  // namespace kestrum::tools
