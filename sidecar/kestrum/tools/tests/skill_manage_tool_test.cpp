#include "sidecar/kestrum/tools/builtins/skill_manage_tool.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/skills/skills.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/tools/builtins/builtin_tools.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"

namespace kestrum::tools {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The default body holds "alpha" three times and the front matter holds none, so the match counts
// that the patch steps expect come from the body alone. Changing either text changes those counts.
std::string skill_md(const std::string& name, const std::string& body = "alpha alpha alpha\n") {
  return "---\nname: " + name + "\ndescription: A skill for the tests.\n---\n# Notes\n" + body;
}

// The tree, the configuration and the runtime come from ToolFixture; this class adds the skill
// storage, one built-in skill and the tool under test.
class SkillManageToolTest : public testing::ToolFixture {
 protected:
  // The base runs first because the steps below write into its tree and read its configuration.
  // The skill under skills/public gives the tests a read-only target.
  void SetUp() override {
    ToolFixture::SetUp();
    skills::install_local_skill_storage();
    tree.write("skills/public/builtin-one/SKILL.md", skill_md("builtin-one"));
    // The lambda captures the fixture, not the decision, so a test can change the decision between
    // two calls and the next scan reports the new value. The text goes into the JSON unescaped, so
    // a decision must hold no quotes or backslashes.
    tool = make_skill_manage_tool([this](nlohmann::json) -> boost::asio::awaitable<linvo::base::Result<std::string>> {
      co_return linvo::base::Result<std::string>("{\"decision\": \"" + decision + "\", \"reason\": \"looked\"}");
    });
    sync = make_sync_tool_wrapper(tool->definition().async_body, "skill_manage");
    // Asks the storage for the folder's path; the skill itself does not exist until a test creates
    // it.
    custom_dir = *skills::get_or_new_user_skill_storage("default", *cfg)->get_custom_skill_dir("demo");
  }
  // Undoes SetUp in reverse: the user storage is reset while the base fixture's state still
  // stands.
  void TearDown() override {
    skills::reset_user_skill_storage();
    ToolFixture::TearDown();
  }
  // The answer, or "raised: " and the failure's text.
  std::string act(const Json& args) {
    // Each call gets a fresh runtime, so what carries over from one call to the next is what the
    // storage keeps.
    ToolRuntime rt = runtime();
    try {
      return sync(rt, args).text;
    } catch (const std::exception& e) {
      // The prefix keeps a failure apart from a normal answer that happens to use the same words.
      return std::string("raised: ") + e.what();
    }
  }
  // Reads the journal of "demo" back through the storage, not from the tool. A failed read is
  // recorded as a test failure and gives an empty list, so callers never dereference a failed
  // result.
  std::vector<nlohmann::ordered_json> history() {
    auto h = skills::get_or_new_user_skill_storage("default", *cfg)->read_history("demo");
    EXPECT_TRUE(h.ok()) << h.error();
    return h.ok() ? *h : std::vector<nlohmann::ordered_json>{};
  }

  std::string decision = "allow";
  std::shared_ptr<FunctionTool> tool;
  SyncBody sync;
  std::string custom_dir;
};

// The steps form one story about a single skill, from an edit before it exists to a second delete.
// The journal is then compared with the steps that changed something.
TEST_F(SkillManageToolTest, EachActionAnswersOrRefusesWithItsText) {
  struct Step {
    std::string name;
    Json args;
    std::string answer;
  };
  // Order matters, as each row starts from the state the rows above left. The body begins with
  // three "alpha"; a patch without expected_count replaces the first and reports 3 matches, so the
  // next patch finds 2 and must expect 2. The padded " demo " is answered as 'demo', so names are
  // trimmed. The two "rename" rows show that the read-only check comes before the check of the
  // action.
  const std::vector<Step> steps = {
      {"edit before create", {{"action", "edit"}, {"name", "demo"}, {"content", skill_md("demo")}},
       "raised: Custom skill 'demo' not found."},
      {"create without content", {{"action", "create"}, {"name", "demo"}}, "raised: content is required for create."},
      {"create naming another skill", {{"action", "create"}, {"name", "demo"}, {"content", skill_md("other")}},
       "raised: Frontmatter name 'other' must match requested skill name 'demo'."},
      {"create", {{"action", "create"}, {"name", " demo "}, {"content", skill_md("demo")}}, "Created custom skill 'demo'."},
      {"create again", {{"action", "create"}, {"name", "demo"}, {"content", skill_md("demo")}},
       "raised: Custom skill 'demo' already exists."},
      {"edit without content", {{"action", "edit"}, {"name", "demo"}}, "raised: content is required for edit."},
      {"edit naming another skill", {{"action", "edit"}, {"name", "demo"}, {"content", skill_md("other")}},
       "raised: Frontmatter name 'other' must match requested skill name 'demo'."},
      {"patch without replace", {{"action", "patch"}, {"name", "demo"}, {"find", "alpha"}},
       "raised: find and replace are required for patch."},
      {"patch missing target", {{"action", "patch"}, {"name", "demo"}, {"find", "omega"}, {"replace", "x"}},
       "raised: Patch target not found in SKILL.md."},
      {"patch with a wrong count", {{"action", "patch"}, {"name", "demo"}, {"find", "alpha"}, {"replace", "beta"}, {"expected_count", 2}},
       "raised: Expected 2 replacements but found 3."},
      {"patch the first", {{"action", "patch"}, {"name", "demo"}, {"find", "alpha"}, {"replace", "beta"}},
       "Patched custom skill 'demo' (1 replacement(s) applied, 3 match(es) found)."},
      {"patch all", {{"action", "patch"}, {"name", "demo"}, {"find", "alpha"}, {"replace", "gamma"}, {"expected_count", 2}},
       "Patched custom skill 'demo' (2 replacement(s) applied, 2 match(es) found)."},
      {"edit", {{"action", "edit"}, {"name", "demo"}, {"content", skill_md("demo", "one two two two\n")}},
       "Updated custom skill 'demo'."},
      {"patch three", {{"action", "patch"}, {"name", "demo"}, {"find", "two"}, {"replace", "2"}, {"expected_count", 3}},
       "Patched custom skill 'demo' (3 replacement(s) applied, 3 match(es) found)."},
      {"write_file without path", {{"action", "write_file"}, {"name", "demo"}, {"content", "x"}},
       "raised: path and content are required for write_file."},
      {"write_file outside the support folders", {{"action", "write_file"}, {"name", "demo"}, {"path", "docs/a.md"}, {"content", "x"}},
       "raised: Supporting files must live under one of: assets, references, scripts, templates."},
      {"write_file climbing out", {{"action", "write_file"}, {"name", "demo"}, {"path", "scripts/../../x"}, {"content", "x"}},
       "raised: Supporting file path must not contain parent-directory traversal."},
      {"write_file absolute", {{"action", "write_file"}, {"name", "demo"}, {"path", "/tmp/x.md"}, {"content", "x"}},
       "raised: Supporting file path must be relative."},
      {"write_file", {{"action", "write_file"}, {"name", "demo"}, {"path", "references/guide.md"}, {"content", "# Guide\n"}},
       "Wrote 'references/guide.md' for custom skill 'demo'."},
      {"remove_file without path", {{"action", "remove_file"}, {"name", "demo"}}, "raised: path is required for remove_file."},
      {"remove_file missing", {{"action", "remove_file"}, {"name", "demo"}, {"path", "references/none.md"}},
       "raised: Supporting file 'references/none.md' not found for skill 'demo'."},
      {"remove_file", {{"action", "remove_file"}, {"name", "demo"}, {"path", "references/guide.md"}},
       "Removed 'references/guide.md' from custom skill 'demo'."},
      {"unsupported action", {{"action", "rename"}, {"name", "demo"}}, "raised: Unsupported action 'rename'."},
      {"unsupported action on a built-in", {{"action", "rename"}, {"name", "builtin-one"}},
       "raised: 'builtin-one' is a read-only skill (built-in or legacy shared). To customise it, create your own version "
       "with the same name."},
      {"edit a built-in", {{"action", "edit"}, {"name", "builtin-one"}, {"content", skill_md("builtin-one")}},
       "raised: 'builtin-one' is a built-in skill. Use the skill_manage tool to create your own version \u2014 it will "
       "shadow the built-in one."},
      {"delete", {{"action", "delete"}, {"name", "demo"}}, "Deleted custom skill 'demo'."},
      {"delete again", {{"action", "delete"}, {"name", "demo"}}, "raised: Custom skill 'demo' not found."},
  };
  // EXPECT lets the remaining rows run after a mismatch, but a change that failed to happen will
  // upset the rows that build on it, so read the first failure first.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(act(s.args), s.answer);
  }
  // The skill's folder is gone, yet its journal is still read below, so the journal must live
  // outside that folder. The refused edit has left the built-in in place.
  EXPECT_FALSE(fs::exists(custom_dir));
  EXPECT_TRUE(fs::exists(tree / "skills/public/builtin-one/SKILL.md"));

  // One record per change, none for a refusal.
  const auto h = history();
  // Eight rows succeed, and their actions must appear in the order of the calls.
  std::vector<std::string> actions;
  for (const auto& r : h) actions.push_back(r["action"].get<std::string>());
  EXPECT_EQ(actions, (std::vector<std::string>{"create", "patch", "patch", "edit", "patch", "write_file", "remove_file",
                                               "delete"}));
  // Stops the test here on a wrong count, since the lines below index up to h[7].
  ASSERT_EQ(h.size(), 8u);
  EXPECT_EQ(h[0]["author"], "agent");
  EXPECT_EQ(h[0]["thread_id"], "t1");
  EXPECT_EQ(h[0]["file_path"], "SKILL.md");
  // A create has no earlier content, so the field is null and not an empty string; the delete
  // record mirrors this with a null new_content.
  EXPECT_TRUE(h[0]["prev_content"].is_null());
  EXPECT_EQ(h[0]["new_content"], skill_md("demo"));
  EXPECT_EQ(h[0]["scanner"]["decision"], "allow");
  EXPECT_EQ(h[0]["scanner"]["reason"], "looked");
  EXPECT_TRUE(h[0]["scanner"]["static_findings"].is_array());
  // Each record holds the whole file after the change, not a difference: one "alpha" replaced
  // here, the other two in the next record.
  EXPECT_EQ(h[1]["new_content"], skill_md("demo", "beta alpha alpha\n"));
  EXPECT_EQ(h[2]["new_content"], skill_md("demo", "beta gamma gamma\n"));
  EXPECT_EQ(h[4]["prev_content"], skill_md("demo", "one two two two\n"));
  EXPECT_EQ(h[4]["new_content"], skill_md("demo", "one 2 2 2\n"));
  EXPECT_EQ(h[5]["file_path"], "references/guide.md");
  // The removed file's text survives in the record although the file is gone.
  EXPECT_EQ(h[6]["prev_content"], "# Guide\n");
  EXPECT_EQ(h[6]["scanner"], (nlohmann::ordered_json{{"decision", "allow"}, {"reason", "Deletion requested."}}));
  // The delete keeps the last SKILL.md, with the three replacements of the final patch in it.
  EXPECT_EQ(h[7]["prev_content"], skill_md("demo", "one 2 2 2\n"));
  EXPECT_TRUE(h[7]["new_content"].is_null());
}

// Covers the form of a name and both sides of the length limit: 65 characters are refused, 64 are
// accepted.
TEST_F(SkillManageToolTest, NamesOutsideTheNameRuleAreRefused) {
  const std::string hyphen = "raised: Skill name must be hyphen-case using lowercase letters, digits, and hyphens only.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My-Skill", hyphen},      {"a--b", hyphen}, {"-a", hyphen}, {"my_skill", hyphen}, {"../demo", hyphen}, {"", hyphen},
      {std::string(65, 'a'), "raised: Skill name must be 64 characters or fewer."}};
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // The front matter repeats the requested name, so a mismatch between the two cannot be the
    // cause of the refusal.
    EXPECT_EQ(act({{"action", "create"}, {"name", name}, {"content", skill_md(name)}}), text);
  }
  EXPECT_EQ(act({{"action", "create"}, {"name", std::string(64, 'a')}, {"content", skill_md(std::string(64, 'a'))}}),
            "Created custom skill '" + std::string(64, 'a') + "'.");
}

// Collects the regular files below a folder by full path. The iterator does not follow directory
// links by default, so a link back to the root cannot make it loop.
std::set<std::string> files_below(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(e.path().string());
  return out;
}

// Takes a list of the files before the first call, so that whatever is new afterwards can be
// checked against the custom skills folder.
TEST_F(SkillManageToolTest, WritesStayInTheCustomSkillFolder) {
  const auto before = files_below(tree.path());
  ASSERT_EQ(act({{"action", "create"}, {"name", "demo"}, {"content", skill_md("demo")}}), "Created custom skill 'demo'.");
  ASSERT_EQ(act({{"action", "write_file"}, {"name", "demo"}, {"path", "templates/a/b.md"}, {"content", "b"}}),
            "Wrote 'templates/a/b.md' for custom skill 'demo'.");
  EXPECT_EQ(slurp(custom_dir + "/SKILL.md"), skill_md("demo"));
  EXPECT_EQ(slurp(custom_dir + "/templates/a/b.md"), "b");
  // A link inside a support folder must not carry a write outside the skill.
  fs::create_directory_symlink(tree.path(), custom_dir + "/assets");
  // "assets" is an allowed support folder and the path has no parent step, so the refusal has to
  // come from where the link leads. Had the write followed it, the file would have appeared at the
  // root of the tree.
  EXPECT_EQ(act({{"action", "write_file"}, {"name", "demo"}, {"path", "assets/escaped.md"}, {"content", "x"}}),
            "raised: Supporting file path must stay within the selected support directory.");
  EXPECT_FALSE(fs::exists(tree / "escaped.md"));
  // Removes the link itself; the tree it points to stays.
  fs::remove(custom_dir + "/assets");
  // Every file the tool added lies below the custom skills folder (the skill or its journal).
  const std::string custom_root = fs::path(custom_dir).parent_path().string();
  for (const auto& p : files_below(tree.path())) {
    if (!before.count(p)) {
      // A match at position 0 means that the path starts with the folder, and the added slash
      // keeps a sibling with a longer name from passing.
      EXPECT_EQ(p.rfind(custom_root + "/", 0), 0u) << p;
    }
  }
  // The create and the template file are recorded; the refused write through the link is not.
  EXPECT_EQ(history().size(), 2u);
}

// The skill is created while the scan still allows it, then the verdict is tightened in two
// stages.
TEST_F(SkillManageToolTest, ExecutableContentNeedsAnAllowDecision) {
  ASSERT_EQ(act({{"action", "create"}, {"name", "demo"}, {"content", skill_md("demo")}}), "Created custom skill 'demo'.");
  decision = "warn";
  // The same text is sent to scripts and to references under "warn", so the path alone makes the
  // difference: the script is refused, the Markdown file is written.
  EXPECT_EQ(act({{"action", "write_file"}, {"name", "demo"}, {"path", "scripts/run.sh"}, {"content", "echo hi\n"}}),
            "raised: Security scan rejected executable content: looked");
  EXPECT_FALSE(fs::exists(custom_dir + "/scripts/run.sh"));
  EXPECT_EQ(act({{"action", "write_file"}, {"name", "demo"}, {"path", "references/run.md"}, {"content", "echo hi\n"}}),
            "Wrote 'references/run.md' for custom skill 'demo'.");
  decision = "block";
  // "block" refuses even a plain edit of SKILL.md, and the file keeps its former text.
  EXPECT_EQ(act({{"action", "edit"}, {"name", "demo"}, {"content", skill_md("demo", "changed\n")}}),
            "raised: Security scan blocked the write: looked");
  EXPECT_EQ(slurp(custom_dir + "/SKILL.md"), skill_md("demo"));
  EXPECT_EQ(history().size(), 2u);  // create and the Markdown file: refusals journal nothing
}

// Assembles with the MCP tools left out, so the list depends on the configuration and the
// registered tools. A failed assembly is recorded and gives an empty list.
std::vector<std::string> lead_agent_tool_names(std::shared_ptr<config::AppConfig> cfg) {
  AvailableToolsOptions o;
  o.app_config = cfg;
  o.include_mcp = false;
  auto tools = get_available_tools(o);
  EXPECT_TRUE(tools.ok()) << tools.error();
  std::vector<std::string> names;
  if (tools.ok())
    for (const auto& t : *tools) names.push_back(t->name());
  return names;
}

// Compares the default configuration, where the switch is off, with a copy that differs in that
// switch alone.
TEST(SkillManageAssembly, OnlyAnEnabledSkillEvolutionAssemblesIt) {
  register_builtin_tools();
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->rebuild_indexes();
  EXPECT_FALSE(cfg->skill_evolution.enabled);
  EXPECT_THAT(lead_agent_tool_names(cfg), Not(Contains("skill_manage")));
  EXPECT_THAT(lead_agent_tool_names(cfg), Contains("review_skill_package"));
  // The tool is there under its path all along; only the switch brings it into the list.
  auto on = std::make_shared<config::AppConfig>(*cfg);
  on->skill_evolution.enabled = true;
  on->rebuild_indexes();
  EXPECT_THAT(lead_agent_tool_names(on), Contains("skill_manage"));
  // No fixture cleans up here, so the test itself takes out the modules it registered, and tests
  // later in the same process do not find them.
  for (const char* m : {"kestrum.tools.builtins", "kestrum.sandbox.tools", "kestrum.community.ddg_search.tools",
                        "kestrum.tools.skill_manage_tool"})
    reflection::unregister_module(m);
}

}  // namespace
}  // namespace kestrum::tools
