/*
 * Tests the sections of the application configuration: their bounds, defaults, derived values and
 * process-wide settings. Most tests pass a YAML snippet through the fixture's load, which puts a
 * sandbox section in front of it and parses the whole document. A successful load also publishes
 * sections such as title, guardrails and subagents, which the tests then read through global
 * getters. The derived-value tests fill a section struct directly. The last group feeds single
 * sections as JSON to their own loaders and checks that a refused value leaves the current setting
 * alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/tests/config_fixture.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::config {
namespace {

using ::testing::HasSubstr;
using testing::kSandbox;

class Sections : public testing::ConfigTest {
 protected:
  // A document without sandbox.use is refused, so the snippet is always placed after a sandbox
  // section. Snippets must therefore not bring a sandbox section of their own.
  linvo::base::Result<AppConfig> load(const std::string& body) {
    write_config(std::string(kSandbox) + body);
    return AppConfig::from_file();
  }
};

// Bounds and cross-field rules: each snippet either loads or fails naming the field or rule.
TEST_F(Sections, BoundsAndRules) {
  // Bounds are inclusive and are tested on both sides where it matters: max_words 20 loads and 21
  // fails, max_total_per_run 50 loads and 51 fails. Cross-field rules also count defaults, as in
  // the row that sets only tool_freq_warn to 60 and fails against a hard limit it did not give.
  // For list entries the error carries the index, as in models[0].use.
  struct Case {
    std::string body;
    std::string error;  // empty: loads
  } cases[] = {
      {"title: {max_words: 0}", "title.max_words"},
      {"title: {max_words: 21}", "title.max_words"},
      {"title: {max_chars: 9}", "title.max_chars"},
      {"title: {max_chars: 201}", "title.max_chars"},
      {"title: {max_words: 20, max_chars: 200}", ""},
      {"memory: {shutdown_flush_timeout_seconds: 0.5}", "memory.shutdown_flush_timeout_seconds"},
      {"memory: {shutdown_flush_timeout_seconds: 301}", "memory.shutdown_flush_timeout_seconds"},
      {"memory: {mode: passive}", "memory.mode"},
      {"loop_detection: {warn_threshold: 6, hard_limit: 5}", "hard_limit must be greater than or equal to warn_threshold"},
      {"loop_detection: {tool_freq_warn: 60}", "tool_freq_hard_limit must be greater than or equal to tool_freq_warn"},
      {"loop_detection: {tool_freq_overrides: {bash: {warn: 10, hard_limit: 5}}}", "hard_limit must be >= warn"},
      {"loop_detection: {tool_freq_overrides: {bash: {warn: 10}}}", "loop_detection.tool_freq_overrides.bash.hard_limit"},
      {"summarization: {trigger: {type: tokens, value: 1000}}", ""},
      {"summarization: {trigger: [{type: fraction, value: 0.8}, {type: messages, value: 50}]}", ""},
      {"summarization: {trigger: {type: turns, value: 3}}", "summarization.trigger.type"},
      {"sandbox_extra: 1\ntool_progress: {jaccard_similarity_threshold: 1.5}", "tool_progress.jaccard_similarity_threshold"},
      {"run_ownership: {lease_seconds: 4}", "run_ownership.lease_seconds"},
      {"run_ownership: {grace_seconds: 0}", ""},
      {"scheduler: {poll_interval_seconds: 301}", "scheduler.poll_interval_seconds"},
      {"scheduler: {max_concurrent_runs: 32}", ""},
      {"input_polish: {max_chars: 0}", "input_polish.max_chars"},
      {"stream_bridge: {stream_ttl_seconds: -1}", "stream_bridge.stream_ttl_seconds"},
      {"subagents: {max_total_per_run: 0}", "subagents.max_total_per_run"},
      {"subagents: {max_total_per_run: 51}", "subagents.max_total_per_run"},
      {"subagents: {max_total_per_run: 50}", ""},
      {"subagents: {agents: {general: {model: ''}}}", "subagents.agents.general.model"},
      {"token_budget: {max_tokens: 999}", "token_budget.max_tokens"},
      {"token_budget: {warn_threshold: 0.9, hard_stop_threshold: 0.8}", "hard_stop_threshold must be >= warn_threshold"},
      {"max_recursion_limit: 0", "max_recursion_limit"},
      {"models: [{name: m, model: x}]", "models[0].use"},
      {"models: [{name: m, use: a:b}]", "models[0].model"},
      {"auth: {oidc: {providers: {p: {display_name: P, issuer: i, client_id: c, scopes: [email]}}}}", "openid"},
      {"logging: {enhance: {format: xml}}", "logging.enhance.format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto cfg = load(c.body + "\n");
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error();
    } else {
      // Reading the error makes sense only for a failed load, so a row that loads against
      // expectation ends the test here.
      ASSERT_FALSE(cfg.ok());
      EXPECT_THAT(cfg.error(), HasSubstr(c.error));
    }
  }
  // These rows write the whole document themselves, since load would add a second sandbox section.
  // The use key is present in the first two so that the other field is the one complained about.
  write_config("sandbox: {use: x, bash_output_max_chars: -1}\n");
  EXPECT_THAT(AppConfig::from_file().error(), HasSubstr("sandbox.bash_output_max_chars"));
  write_config("sandbox: {use: x, bash_command_timeout: 0}\n");
  EXPECT_THAT(AppConfig::from_file().error(), HasSubstr("sandbox.bash_command_timeout"));
  write_config("sandbox: {allow_host_bash: true}\n");
  EXPECT_THAT(AppConfig::from_file().error(), HasSubstr("sandbox.use"));
}

TEST_F(Sections, DefaultsAndKeptKeys) {
  auto cfg = load(
      "summarization: {enabled: true, trim_tokens_to_summarize: null}\n"
      "tool_search: {auto_promote_top_k: 9}\n"
      "models:\n  - {name: m, use: a:b, model: x, api_base: 'http://h', max_tokens: 10}\n"
      "sandbox_is_first: 1\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  // An explicit null is kept as "no value", which differs from leaving the key out: a default
  // AppConfig has 4000 here.
  EXPECT_FALSE(cfg->summarization.trim_tokens_to_summarize.has_value());
  EXPECT_EQ(AppConfig().summarization.trim_tokens_to_summarize, 4000);
  // A value out of range is clamped for this field and not refused as in the bounds table: 9
  // becomes 5, and 0 becomes 1.
  EXPECT_EQ(cfg->tool_search.auto_promote_top_k, 5);
  EXPECT_EQ(clamp_auto_promote_top_k(0), 1);
  EXPECT_FALSE(cfg->models[0].display_name.has_value());
  // Keys the model section does not know are kept in extra with their type, so max_tokens is still
  // the number 10 there.
  EXPECT_EQ(cfg->models[0].extra.get()["max_tokens"], 10);
  EXPECT_EQ(cfg->sandbox.bash_output_max_chars, 20000);
  EXPECT_EQ(cfg->skills.get_skill_container_path("x"), "/mnt/skills/public/x");
  write_config("sandbox: {use: x, image: img, provider_only: 1}\n");
  auto sb = AppConfig::from_file();
  ASSERT_TRUE(sb.ok()) << sb.error();
  EXPECT_EQ(*sb->sandbox.image, "img");
  EXPECT_EQ(sb->sandbox.extra.get()["provider_only"], 1);
  MemoryConfig m;
  // Both conditions are needed. The mode alone does not turn the tools on while memory is
  // disabled.
  m.mode = "tool";
  m.enabled = false;
  EXPECT_FALSE(m.should_use_memory_tools());
  m.enabled = true;
  EXPECT_TRUE(m.should_use_memory_tools());
}

TEST_F(Sections, ProcessWideSettingsResetToDefaults) {
  // Only the side effect of the load matters here: the parsed sections become the process-wide
  // settings that the getters return.
  ASSERT_TRUE(load("title: {max_words: 4}\nguardrails: {enabled: true}\n").ok());
  EXPECT_EQ(get_title_config()->max_words, 4);
  EXPECT_TRUE(get_guardrails_config()->enabled);
  reset_title_config();
  reset_guardrails_config();
  // The default is 6, so the 4 from the document has not survived the reset.
  EXPECT_EQ(get_title_config()->max_words, 6);
  EXPECT_FALSE(get_guardrails_config()->enabled);
  reset_authorization_config();
  EXPECT_EQ(get_authorization_config()->default_role, "user");
}

TEST_F(Sections, DatabaseDerivedValues) {
  DatabaseConfig db;
  db.backend = "sqlite";
  db.sqlite_dir = "rel/data";
  // A relative directory is resolved against the current working directory, and the file name is
  // appended to it.
  EXPECT_EQ(db.sqlite_path(), (std::filesystem::current_path() / "rel/data/kestrum.db").string());
  EXPECT_EQ(db.checkpointer_sqlite_path(), db.app_sqlite_path());
  // The path is absolute and starts with a slash of its own, so the finished URL has four slashes
  // in a row after the colon.
  EXPECT_EQ(*db.app_sqlalchemy_url(), "sqlite+aiosqlite:///" + db.sqlite_path());
  db.backend = "postgres";
  db.postgres_url = "postgresql://u@h/db";
  EXPECT_EQ(*db.app_sqlalchemy_url(), "postgresql+asyncpg://u@h/db");
  db.postgres_url = "postgres://u@h/db";
  EXPECT_EQ(*db.app_sqlalchemy_url(), "postgres://u@h/db");
  db.backend = "memory";
  // The memory backend has no database to connect to, so asking for a URL is an error and not an
  // empty string.
  EXPECT_FALSE(db.app_sqlalchemy_url().ok());
}

TEST_F(Sections, ChannelProviderStatus) {
  auto cfg = load("channel_connections: {telegram: {enabled: true}, slack: {enabled: true}}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  auto t = cfg->channel_connections.provider_status("telegram");
  EXPECT_TRUE(t.enabled);
  // Being enabled and being configured are separate answers. Telegram needs more than the enabled
  // flag to count as configured, while slack is satisfied with it in this document.
  EXPECT_FALSE(t.configured);
  EXPECT_TRUE(cfg->channel_connections.provider_status("slack").configured);
  auto other = cfg->channel_connections.provider_status("irc");
  // An unknown provider name gives a status with both flags off and no error.
  EXPECT_FALSE(other.enabled || other.configured);
}

TEST_F(Sections, OidcProvidersKeepTheirConfiguredOrderAndAreFoundById) {
  auto cfg = load(
      "auth: {oidc: {providers: {\n"
      "  zeta: {display_name: Z, issuer: 'https://z', client_id: cz},\n"
      "  alpha: {display_name: A, issuer: 'https://a', client_id: ca},\n"
      "  mid: {display_name: M, issuer: 'https://m', client_id: cm}}}}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  std::vector<std::string> ids;
  for (const auto& [id, p] : cfg->auth.oidc.providers) ids.push_back(id);
  // The ids are neither sorted nor hashed: zeta stays ahead of alpha because the document lists it
  // first.
  EXPECT_EQ(ids, (std::vector<std::string>{"zeta", "alpha", "mid"}));
  ASSERT_NE(cfg->auth.oidc.find_provider("alpha"), nullptr);
  EXPECT_EQ(cfg->auth.oidc.find_provider("alpha")->client_id, "ca");
  // A missing id gives a null pointer, which callers have to check before they use the result.
  EXPECT_EQ(cfg->auth.oidc.find_provider("beta"), nullptr);
  // Setting a known provider replaces it in place; a new one goes last.
  cfg->auth.oidc.provider("zeta").client_id = "cz2";
  cfg->auth.oidc.provider("beta").client_id = "cb";
  ASSERT_EQ(cfg->auth.oidc.providers.size(), 4u);
  // Still the first entry after the change, so the order of the others is not disturbed by an
  // update.
  EXPECT_EQ(cfg->auth.oidc.providers.front().second.client_id, "cz2");
  EXPECT_EQ(cfg->auth.oidc.providers.back().first, "beta");
}

TEST_F(Sections, SubagentLimitsAndBudgets) {
  // Values are pulled to the nearest end of the range, here 2 to 4 for concurrency and 1 to 50 for
  // the total, so 9 gives 4 and 80 gives 50.
  EXPECT_EQ(clamp_subagent_concurrency(1), 2);
  EXPECT_EQ(clamp_subagent_concurrency(3), 3);
  EXPECT_EQ(clamp_subagent_concurrency(9), 4);
  EXPECT_EQ(clamp_total_subagents_per_run(0), 1);
  EXPECT_EQ(clamp_total_subagents_per_run(80), 50);

  ASSERT_TRUE(load("subagents: {timeout_seconds: 60}\n").ok());
  auto s = get_subagents_app_config();
  // With no budget in the document the second argument chooses between two defaults, one million
  // for true and two million for false.
  EXPECT_EQ(s->get_token_budget_for("x", true).max_tokens, 1000000);
  EXPECT_EQ(s->get_token_budget_for("x", false).max_tokens, 2000000);
  EXPECT_DOUBLE_EQ(s->get_token_budget_for("x").warn_threshold, 0.7);
  // The caller's 150 is the fallback, used when neither the agent nor the section sets max_turns.
  EXPECT_EQ(s->get_max_turns_for("x", 150), 150);

  ASSERT_TRUE(load("subagents:\n  max_turns: 40\n  token_budget: {enabled: true, max_tokens: 500000}\n"
                   "  agents:\n    a: {max_turns: 10, skills: [], token_budget: {max_tokens: 3000}}\n    b: {}\n")
                  .ok());
  // Fetched again, because the pointer from before was taken ahead of the second load.
  s = get_subagents_app_config();
  EXPECT_EQ(s->get_token_budget_for("x", true).max_tokens, 500000);
  // A budget given in the section replaces both defaults, so the second argument makes no
  // difference any more.
  EXPECT_EQ(s->get_token_budget_for("x", false).max_tokens, 500000);
  // The most specific setting wins: 3000 from agent a, then 500000 from the section, then the
  // default. Turns follow the same order with 10, 40 and 150.
  EXPECT_EQ(s->get_token_budget_for("a", true).max_tokens, 3000);
  EXPECT_EQ(s->get_max_turns_for("x", 150), 40);
  EXPECT_EQ(s->get_max_turns_for("a", 150), 10);
  // An empty list is a real setting that grants no skills. Agent b gives no list at all and gets
  // an empty optional, so the two must not be merged.
  EXPECT_EQ(s->get_skills_for("a"), std::vector<std::string>{});
  EXPECT_FALSE(s->get_skills_for("b").has_value());
  EXPECT_TRUE(testing::LogCapture::contains("Subagents config loaded"));

  // Writing out exactly the default budget counts as not giving one.
  ASSERT_TRUE(load("subagents:\n  token_budget: {enabled: true, max_tokens: 2000000, warn_threshold: 0.7}\n").ok());
  // The section holds the same numbers as the default, so the one million for true still applies
  // and not the two million that were written out.
  EXPECT_EQ(get_subagents_app_config()->get_token_budget_for("x", true).max_tokens, 1000000);
}

}  // namespace
}  // namespace kestrum::config

#include "sidecar/kestrum/config/section_loaders.hpp"

namespace kestrum::config {
namespace {

// Uses no fixture, so nothing restores the global settings around it. The test itself puts title,
// checkpointer and agents back to their empty or default state.
TEST(SectionLoaders, ValidateThenReplaceOrKeepTheSetting) {
  using J = nlohmann::ordered_json;
  ASSERT_TRUE(load_title_config_from_dict(J::parse(R"({"max_words": 2})")).ok());
  EXPECT_EQ(get_title_config()->max_words, 2);
  EXPECT_FALSE(load_title_config_from_dict(J::parse(R"({"max_words": 0})")).ok());
  // The value 0 is refused before anything is stored, so readers keep the earlier 2.
  EXPECT_EQ(get_title_config()->max_words, 2);
  reset_title_config();
  // The loader returns a result that holds a pointer, hence the two dereferences. The stored value
  // is already clamped from 0 to 1.
  EXPECT_EQ((*load_tool_search_config_from_dict(J::parse(R"({"auto_promote_top_k": 0})")))->auto_promote_top_k, 1);
  ASSERT_TRUE(load_checkpointer_config_from_dict(J::parse(R"({"type": "memory"})")).ok());
  EXPECT_EQ(get_checkpointer_config()->type, "memory");
  ASSERT_TRUE(load_checkpointer_config_from_dict(J(nullptr)).ok());
  // A null section removes the checkpointer setting altogether, so the getter returns a null
  // pointer and callers must be ready for that.
  EXPECT_EQ(get_checkpointer_config(), nullptr);
  ASSERT_TRUE(load_acp_config_from_dict(J::parse(R"({"a": {"command": "c", "description": "d"}})")).ok());
  EXPECT_EQ(get_acp_agents()->size(), 1u);
  // Refused because the description is missing. The command alone is not enough for an agent.
  EXPECT_FALSE(load_acp_config_from_dict(J::parse(R"({"a": {"command": "c"}})")).ok());
  ASSERT_TRUE(load_acp_config_from_dict(J(nullptr)).ok());
  // Null clears the agents too, but here the getter still returns a map, only an empty one.
  EXPECT_TRUE(get_acp_agents()->empty());
}

}  // namespace
}  // namespace kestrum::config
