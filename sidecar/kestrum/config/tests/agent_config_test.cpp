/*
 * Checks how agent definitions are found, parsed and listed, using real files in a temporary state
 * folder. The tests write a config.yaml, and sometimes a SOUL.md, under either the shared or the
 * per-user agents folder, then call the loaders and look at the value or the error text. Several
 * tests write the same agent again between loads, so the order of writes and loads is part of what
 * they check.
 */
#include "sidecar/kestrum/config/agent_config.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/tests/config_fixture.hpp"

namespace kestrum::config {
namespace {

using ::testing::HasSubstr;

class Agents : public testing::ConfigTest {
 protected:
  // The folder is relative to the temporary root, so the caller picks shared (agents/x) or
  // per-user (users/default/agents/x). An empty soul writes no SOUL.md.
  void agent(const std::string& dir, const std::string& yaml, const std::string& soul = "") {
    testing::write_text(tmp_.path() / dir / "config.yaml", yaml);
    if (!soul.empty()) testing::write_text(tmp_.path() / dir / "SOUL.md", soul);
  }
};

TEST_F(Agents, NameRule) {
  for (const char* ok : {"my-agent", "Agent2"}) EXPECT_TRUE(validate_agent_name(ok).ok()) << ok;
  // The empty name is refused as well, because the pattern needs at least one character.
  for (const char* bad : {"my_agent", "a.b", "a/b", "a b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(validate_agent_name(bad).error(),
              std::string("Invalid agent name '") + bad + "'. Must match pattern: ^[A-Za-z0-9-]+$");
  }
}

TEST_F(Agents, PerUserWinsSharedIsTheFallback) {
  agent("agents/helper", "description: shared\n");
  // The folder is helper but the request says Helper, and the file gives no name, so the result
  // carries the requested spelling.
  auto shared = load_agent_config(std::string("Helper"), std::string("default"));
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_EQ((*shared)->description, "shared");
  EXPECT_EQ((*shared)->name, "Helper");
  agent("users/default/agents/helper", "name: helper\ndescription: mine\nextra_key: 1\n");
  auto mine = load_agent_config(std::string("helper"));
  ASSERT_TRUE(mine.ok());
  EXPECT_EQ((*mine)->description, "mine");
  // A key the schema does not know is accepted but dropped from the kept source.
  EXPECT_FALSE((*mine)->source.get().contains("extra_key"));
  // With neither folder present, the error names the per-user path.
  EXPECT_THAT(load_agent_config(std::string("nobody")).error(),
              HasSubstr("Agent directory not found: " + (tmp_.path() / "users/default/agents/nobody").string()));
  // A missing agent is told by its code, whether its directory or only its config.yaml is missing.
  EXPECT_TRUE(load_agent_config(std::string("nobody")).is("AGENT_NOT_FOUND"));
  std::filesystem::create_directories(tmp_.path() / "users/default/agents/bare");
  auto bare = load_agent_config(std::string("bare"));
  EXPECT_TRUE(bare.is("AGENT_NOT_FOUND"));
  EXPECT_THAT(bare.error(), HasSubstr("Agent config not found: "));
  // Asking for no agent is a success that holds no config, not an error.
  EXPECT_FALSE(load_agent_config(std::nullopt)->has_value());
}

// A load reuses the parse of bytes it has seen for the same agent and file only: an edit that
// keeps the size and the modification time is seen by the next load, and another agent with
// the same bytes keeps its own name.
TEST_F(Agents, AnEditIsSeenByTheNextLoad) {
  namespace fs = std::filesystem;
  const fs::path file = tmp_.path() / "users/default/agents/ed/config.yaml";
  agent("users/default/agents/ed", "description: one\n");
  // Saved so the rewrite below can be given the same time; one and two have equal length, so the
  // size matches too and only the bytes differ.
  const auto stamp = fs::last_write_time(file);
  ASSERT_EQ((*load_agent_config(std::string("ed")))->description, "one");
  // The repeat matters: this is the load that can reuse the first one's parse.
  ASSERT_EQ((*load_agent_config(std::string("ed")))->description, "one");
  agent("users/default/agents/ed", "description: two\n");
  fs::last_write_time(file, stamp);
  auto edited = load_agent_config(std::string("ed"));
  ASSERT_TRUE(edited.ok()) << edited.error();
  EXPECT_EQ((*edited)->description, "two");
  agent("users/default/agents/other", "description: two\n");
  auto other = load_agent_config(std::string("other"));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_EQ((*other)->name, "other");
  // Asked again after other was loaded from identical bytes, to show that neither name leaks into
  // the other agent.
  EXPECT_EQ((*load_agent_config(std::string("ed")))->name, "ed");
  // A file that stops parsing fails at once, and its repair is seen.
  agent("users/default/agents/ed", "description: [\n");
  EXPECT_THAT(load_agent_config(std::string("ed")).error(), HasSubstr("Failed to parse agent config"));
  agent("users/default/agents/ed", "description: two\n");
  EXPECT_EQ((*load_agent_config(std::string("ed")))->description, "two");
}

TEST_F(Agents, GithubBlockRulesAndPreservedFields) {
  agent("users/default/agents/gh",
        "model: m\ngithub:\n  bot_login: '  bot  '\n  bindings:\n    - repo: o/r\n      triggers:\n"
        "        issues: {mention_login: '   '}\n");
  auto cfg = load_agent_config(std::string("gh"));
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  // Surrounding spaces are trimmed, and a mention_login of spaces alone ends up as no value.
  EXPECT_EQ(*(*cfg)->github->bot_login, "bot");
  EXPECT_FALSE((*cfg)->github->bindings[0].triggers.at("issues").mention_login.has_value());
  // Keeps the github block but leaves out model and name, the fields treated as managed here.
  auto kept = preserve_non_managed_fields(**cfg);
  EXPECT_TRUE(kept.contains("github"));
  EXPECT_FALSE(kept.contains("model") || kept.contains("name"));
  agent("users/default/agents/dup", "github:\n  bindings:\n    - repo: o/r\n    - repo: o/r\n");
  // A repeated repo fails the whole agent on a direct load, while the listing below carries on
  // without it.
  EXPECT_THAT(load_agent_config(std::string("dup")).error(), HasSubstr("duplicate repos ['o/r']"));
  auto listed = list_custom_agents();
  ASSERT_EQ(listed.size(), 1u);  // dup is skipped with a warning
  EXPECT_EQ(listed[0].name, "gh");
  EXPECT_TRUE(testing::LogCapture::contains("Skipping agent 'dup'"));
}

TEST_F(Agents, Persona) {
  agent("users/default/agents/linvo", "name: linvo\n", "\n  persona text \n");
  EXPECT_EQ(**load_agent_soul(std::string("linvo")), "persona text");
  // A persona of white space alone is a success without a value, unlike the invalid name at the
  // end, which is an error.
  agent("users/default/agents/empty", "name: empty\n", "   \n");
  EXPECT_FALSE(load_agent_soul(std::string("empty"))->has_value());
  testing::write_text(tmp_.path() / "SOUL.md", "default soul");
  // Without an agent name the text comes from the SOUL.md in the root of the state folder.
  EXPECT_EQ(**load_agent_soul(std::nullopt), "default soul");
  EXPECT_FALSE(load_agent_soul(std::string("bad_name")).ok());
}

}  // namespace
}  // namespace kestrum::config
