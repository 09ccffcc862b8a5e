// The skill catalog's three query forms, the describe_skill blocks and the skill index section.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "sidecar/kestrum/skills/skills.hpp"

namespace kestrum::skills {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The relative path is set to the name, so the location tests expect <category>/<name>/SKILL.md.
// Leaving out `tools` means the skill declares no allowed-tools, which is a different input from
// an empty list.
Skill make(const std::string& name, const std::string& description, SkillCategory c = SkillCategory::PUBLIC,
           std::optional<std::vector<std::string>> tools = std::nullopt) {
  Skill s;
  s.name = name;
  s.description = description;
  s.category = c;
  s.relative_path = name;
  s.allowed_tools = std::move(tools);
  s.enabled = true;
  return s;
}

// Keeps the order of the result, so the comparisons below check ranking as well as membership.
std::vector<std::string> names(const std::vector<Skill>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.name);
  return out;
}

// A `select:` query picks skills by exact name, a leading `+` demands a word and ranks by the
// rest, and other text is matched as a case-insensitive expression.
TEST(SkillCatalog, QueryForms) {
  std::vector<Skill> list = {
      make("linvo-cat", "Mine terms and distil rules; rule after rule"),
      make("linvo-pet", "The persona"),
      make("chart", "Draws chart( figures"),
      make("cat-rule", "rule"),
      make("reports", "Builds charts of data"),
  };
  // With these four, six skills match "chart", one more than the cap of five, so extra-3 is the
  // one dropped. They also show that `select:` is not capped: its six names all come back, in
  // catalog order and not in query order.
  for (int i = 0; i < 4; ++i) list.push_back(make("extra-" + std::to_string(i), "chart helper"));
  const SkillCatalog catalog(list);
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // Names in a `select:` list are trimmed and unknown ones are dropped without an error. For "+cat
  // rule", linvo-cat has "rule" three times in its description, while cat-rule has it once in its
  // name and once in its description, so linvo-cat comes first. A bare "+" or blank query gives an
  // empty result, not the whole catalog.
  const Case cases[] = {
      {"select: linvo-cat , nope", {"linvo-cat"}},
      {"select:extra-3,linvo-pet,extra-0,chart,reports,cat-rule", {"linvo-pet", "chart", "cat-rule", "reports", "extra-0", "extra-3"}},
      {"+cat rule", {"linvo-cat", "cat-rule"}},  // "rule" three times against twice
      {"+CAT", {"linvo-cat", "cat-rule"}},
      {"+", {}},
      {"chart(", {"chart"}},  // not an expression: the literal text
      {"chart", {"chart", "reports", "extra-0", "extra-1", "extra-2"}},  // name hit first, capped at five
      {"PERSONA", {"linvo-pet"}},
      {"   ", {}},
      {"zebra", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto found = catalog.search(c.query);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(names(*found), c.want);
  }
}

TEST(SkillCatalog, AQueryThatRunsIntoTheExpressionLimitsIsAnErrorNotNoMatch) {
  // Forty times "a" followed by "b" makes the nested repeat in (a+)+$ try exponentially many
  // splits before it can fail at the "b", which exhausts the matcher's limit.
  const SkillCatalog catalog({make("slow", std::string(40, 'a') + "b")});
  // The second query reaches the same expression through the ranking part of the `+` form, after
  // "slow" has matched the name, so both paths must report the limit.
  for (const std::string query : {"(a+)+$", "+slow (a+)+$"}) {
    SCOPED_TRACE(query);
    auto found = catalog.search(query);
    ASSERT_FALSE(found.ok());
    EXPECT_TRUE(found.is("REGEX_LIMIT")) << found.error();
    // The search error is passed on, so a caller can tell it from the "No skills matched" text,
    // which is a successful result.
    EXPECT_FALSE(describe_skills(catalog, query, "/m").ok());
  }
}

TEST(SkillCatalog, DescribeBlocksAreEscapedFourLineTexts) {
  // The three skills cover the three categories and the three states of allowed tools: undeclared,
  // listed and empty. Angle brackets and ampersands are escaped, double quotes are left as they
  // are.
  const SkillCatalog catalog({make("linvo-cat", "Mines <b>terms</b> & rules"),
                              make("mine", "Own \"skill\"", SkillCategory::CUSTOM, std::vector<std::string>{"bash", "ls"}),
                              make("none", "Declares none", SkillCategory::LEGACY, std::vector<std::string>{})});
  EXPECT_EQ(*describe_skills(catalog, "select: linvo-cat", "/mnt/skills"),
            "## Skill: linvo-cat\n"
            "- Description: Mines &lt;b&gt;terms&lt;/b&gt; &amp; rules [built-in]\n"
            "- Allowed tools: (all)\n"
            "- Location: /mnt/skills/public/linvo-cat/SKILL.md");
  // Blocks are joined by one blank line with none after the last. An empty tool list prints
  // "(all)" just like an undeclared one, and a legacy skill is labelled built-in although its
  // location keeps the legacy folder.
  EXPECT_EQ(*describe_skills(catalog, "select:mine,none", "/m"),
            "## Skill: mine\n- Description: Own \"skill\" [custom, editable]\n- Allowed tools: bash, ls\n"
            "- Location: /m/custom/mine/SKILL.md\n\n"
            "## Skill: none\n- Description: Declares none [built-in]\n- Allowed tools: (all)\n"
            "- Location: /m/legacy/none/SKILL.md");
  EXPECT_EQ(*describe_skills(catalog, "select: nope", "/m"), "No skills matched: select: nope");

  auto setup = build_skill_search_setup(catalog.skills(), true, "/mnt/skills");
  ASSERT_TRUE(setup.describe_skill);
  EXPECT_EQ(setup.describe_skill->name(), "describe_skill");
  EXPECT_EQ(setup.names, (std::set<std::string>{"linvo-cat", "mine", "none"}));
  graph::ToolCall call;
  call.id = "call-1";
  call.name = "describe_skill";
  // The argument is called "name" but takes a whole query in any of the forms above.
  call.args = {{"name", "select: linvo-cat"}};
  boost::asio::io_context io;
  // Stays empty until the coroutine has stored a result. Since `detached` discards an exception,
  // the check after the run is what reveals a call that threw.
  std::optional<linvo::base::Result<graph::ToolOutput>> out;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        graph::RunScope scope;
        out.emplace(co_await setup.describe_skill->ainvoke(call, scope));
      },
      boost::asio::detached);
  // Returns once the coroutine has finished, so the locals it captured by reference are still
  // alive while it uses them.
  io.run();
  ASSERT_TRUE(out && out->ok());
  const auto& message = (*out)->message;
  EXPECT_EQ(message["tool_call_id"], "call-1");
  EXPECT_EQ(message["name"], "describe_skill");
  EXPECT_THAT(message["content"].get<std::string>(), ::testing::StartsWith("## Skill: linvo-cat\n"));

  // No tool is built when the feature is off or when the catalog is empty.
  EXPECT_FALSE(build_skill_search_setup(catalog.skills(), false, "/m").describe_skill);
  EXPECT_FALSE(build_skill_search_setup({}, true, "/m").describe_skill);
}

TEST(SkillCatalog, IndexSectionIsStableAndNameOnly) {
  EXPECT_EQ(get_skill_index_prompt_section({}, "/mnt/skills"), "");
  const std::string a = get_skill_index_prompt_section({"linvo-pet", "linvo-cat", "a<b"}, "/mnt/skills");
  // Names are sorted before printing, so the same set of skills gives the same prompt text
  // whatever order the caller passes.
  EXPECT_EQ(a, get_skill_index_prompt_section({"a<b", "linvo-cat", "linvo-pet"}, "/mnt/skills"));
  EXPECT_THAT(a, ::testing::StartsWith("<skill_system>\n"));
  EXPECT_THAT(a, HasSubstr("\n<skill_index>\na&lt;b, linvo-cat, linvo-pet\n</skill_index>\n\n"
                           "Skills are located at: /mnt/skills\n</skill_system>"));
  EXPECT_THAT(a, HasSubstr("**Skill Discovery:**\n1. "));
  EXPECT_THAT(a, HasSubstr("**Explicit Slash Skill Activation:**\n- "));
  // The extra section is inserted just before the index with its tags unescaped, unlike the skill
  // names.
  const std::string evo = get_skill_index_prompt_section({"x"}, "/m", "<skill_evolution>e</skill_evolution>");
  EXPECT_THAT(evo, HasSubstr("\n\n<skill_evolution>e</skill_evolution>\n<skill_index>\nx\n</skill_index>"));
}

}  // namespace
}  // namespace kestrum::skills
