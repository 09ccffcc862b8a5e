/*
 * Checks the lead agent's building blocks: the middleware order checks, the choice of model and
 * the metadata written for a run, the text of the system prompt, and the caches of enabled skills.
 * The cache tests count loads or tree reads to tell a hit from a reload. Model creation, skill
 * storage and the global skills loader are process-wide hooks, which the tests replace with fakes
 * and put back or clear when done, so these tests must not run side by side in one process.
 */
#include "sidecar/kestrum/agents/lead_agent.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/prompt.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/skills/listing_cache.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum::agents {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Returns a new object on each call, which the cache tests need to play separate configurations.
// The first model is the fallback when a name is unknown. The indexes are rebuilt after the list
// is filled because they are derived from it.
std::shared_ptr<config::AppConfig> app_config() {
  auto cfg = std::make_shared<config::AppConfig>();
  config::ModelConfig a, b;
  a.name = "linvo-connector";
  b.name = "linvo-connector-title";
  cfg->models = {a, b};
  cfg->rebuild_indexes();
  return cfg;
}

TEST(ChainOrder, BothOrderChecksRefuseAnInnerOuterSwap) {
  // A lower index is further out. Here error handling sits at 0 and progress at 1, the reverse of
  // what the check demands.
  MiddlewareList swapped = {std::make_shared<PlannedMiddleware>("ToolErrorHandlingMiddleware", 0),
                            std::make_shared<PlannedMiddleware>("ToolProgressMiddleware", 0)};
  auto r = check_tool_progress_order(swapped);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ToolProgressMiddleware must be outer (index 1) of ToolErrorHandlingMiddleware (index 0) — check middleware append order");

  ChainRequest q;
  q.app_config = app_config();
  q.model_name = "linvo-connector";
  q.deferred_names = {"mcp_tool"};
  q.custom = {std::make_shared<PlannedMiddleware>("McpRoutingMiddleware", graph::kBeforeModel)};
  ASSERT_TRUE(build_middlewares(q).ok());  // a custom entry is not the routing slot
  // Calls the check with a hand-made list, so that the wrong order can be tested without going
  // through build_middlewares.
  MiddlewareList late = {std::make_shared<PlannedMiddleware>("DeferredToolFilterMiddleware", 0),
                         std::make_shared<PlannedMiddleware>("McpRoutingMiddleware", 0)};
  auto bad = check_mcp_routing_order(late);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "McpRoutingMiddleware must be installed before DeferredToolFilterMiddleware (routing index 1, "
                         "deferred filter index 0)");

  q.custom.clear();
  // Handed over through its own field this time, so build_middlewares places it itself and its
  // order check must pass.
  q.mcp_routing = std::make_shared<PlannedMiddleware>("McpRoutingMiddleware", graph::kBeforeModel);
  EXPECT_TRUE(build_middlewares(q).ok());
}

TEST(LeadAgent, ResolvesModelsWithFallbackAndWritesRunMetadata) {
  auto cfg = app_config();
  // An unknown name does not fail; it falls back to the first configured model.
  EXPECT_EQ(*resolve_model_name(*cfg, std::string("nope")), "linvo-connector");
  EXPECT_EQ(*resolve_model_name(*cfg, std::string("linvo-connector-title")), "linvo-connector-title");
  config::AppConfig none;
  EXPECT_EQ(resolve_model_name(none, std::nullopt).error(),
            "No chat models are configured. Please configure at least one model in config.yaml.");

  // The slots are reached by reference and shared by the process, so the original function is
  // saved before it is replaced.
  auto& slots = lead_agent_slots();
  auto saved = slots.create_chat_model;
  slots.create_chat_model = [](const ChatModelRequest&) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
    return std::shared_ptr<graph::ChatModel>(std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{}));
  };
  // The run's JSON is also an output: make_lead_agent writes the metadata checked below into this
  // same object.
  Json run = {{"context", {{"model_name", "linvo-connector-title"}, {"thinking_enabled", true}}}};
  auto built = make_lead_agent(run, cfg);
  // Put back before the first assertion, so that a failed build does not leave the fake in place
  // for later tests.
  slots.create_chat_model = saved;
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->model_name, "linvo-connector-title");
  EXPECT_EQ(run["metadata"]["model_name"], "linvo-connector-title");
  EXPECT_EQ(run["metadata"]["thinking_enabled"], false);  // the profile does not support thinking
  EXPECT_EQ(run["metadata"]["agent_name"], "default");

  Json bad = {{"context", {{"agent_name", "no/slash"}}}};
  EXPECT_EQ(make_lead_agent(bad, cfg).error(), "Invalid agent name 'no/slash'. Must match pattern: ^[A-Za-z0-9-]+$");
}

TEST(Prompt, ClampsLimitsNamesTheAgentAndIndexesSkills) {
  PromptArgs a;
  a.app_config = app_config();
  a.subagent_enabled = true;
  // Both limits are clamped, not refused: the concurrent limit to 2 to 4 and the total to 1 to 50.
  // So 1 and 0 become 2 and 1 here, and 9 and 100 become 4 and 50 below.
  a.max_concurrent_subagents = 1;
  a.max_total_subagents = 0;
  std::string p = apply_prompt_template(a);
  EXPECT_THAT(p, HasSubstr("At most 2 `task` calls per response and 1 per run"));
  a.max_concurrent_subagents = 9;
  a.max_total_subagents = 100;
  p = apply_prompt_template(a);
  EXPECT_THAT(p, HasSubstr("At most 4 `task` calls per response and 50 per run"));
  EXPECT_THAT(p, HasSubstr("You are Kestrum 2.0, a general-purpose agent."));
  EXPECT_THAT(p, Not(HasSubstr("<self_update>")));
  EXPECT_EQ(p.front(), '\n');
  EXPECT_EQ(p.back(), '\n');
  a.subagent_enabled = false;
  a.agent_name = "linvo";
  // The set is sorted, so "a<skill" comes first in the index even though it is written second; its
  // "<" must be escaped to keep the prompt's tags intact.
  a.skill_names = std::set<std::string>{"b-skill", "a<skill"};
  a.soul = "I & you";
  p = apply_prompt_template(a);
  EXPECT_THAT(p, HasSubstr("<skill_index>\na&lt;skill, b-skill\n</skill_index>"));
  EXPECT_THAT(p, HasSubstr("<soul>\nI &amp; you\n</soul>\n"));
  EXPECT_THAT(p, HasSubstr("<self_update>"));
  EXPECT_THAT(p, HasSubstr("call `describe_skill` with a skill name"));
  EXPECT_THAT(p, Not(HasSubstr("Orchestrator Mode")));
}

TEST(EnabledSkillsCache, PerConfigurationEntriesAreCopiesAndEvictOldest) {
  skills::Skill s;
  s.name = "linvo-cat";
  // Shared by every storage the provider hands out, so it counts loads across all configurations.
  int loads = 0;
  skills::set_skill_storage_provider([&](const config::AppConfig& cfg, const std::string&) {
    struct Fake : skills::SkillStorage {
      std::vector<skills::Skill> list;
      int* loads;
      linvo::base::Result<std::vector<skills::Skill>> load_skills(bool) const override {
        // The method is const, but the count lives outside the object and is reached through a
        // pointer.
        ++*loads;
        return list;
      }
      std::string get_container_root() const override { return "/mnt/skills"; }
      std::string get_skills_root_path() const override { return "/tmp"; }
    };
    auto f = std::make_shared<Fake>();
    f->list = {skills::Skill{}};
    f->list[0].name = "linvo-cat";
    f->loads = &loads;
    (void)cfg;
    return std::shared_ptr<skills::SkillStorage>(f);
  });
  // Keeps every configuration alive for the whole test, so that no address is reused and taken for
  // an earlier entry.
  std::vector<std::shared_ptr<const config::AppConfig>> configs;
  // One entry more than the cache holds, so the last insertion has to push out the first.
  for (std::size_t i = 0; i < ENABLED_SKILLS_BY_CONFIG_CACHE_MAXSIZE + 1; ++i) configs.push_back(app_config());
  for (auto& c : configs) ASSERT_EQ(get_enabled_skills_for_config(c, "")->size(), 1u);
  const int after_fill = loads;
  (void)get_enabled_skills_for_config(configs.back(), "");
  EXPECT_EQ(loads, after_fill);  // a hit
  (void)get_enabled_skills_for_config(configs.front(), "");
  EXPECT_EQ(loads, after_fill + 1);  // the 257th pair evicted the oldest
  // The lookups pass an empty user name and this call passes "default", yet it drops their entry:
  // the two stand for the same user.
  invalidate_user_skill_cache("default");
  (void)get_enabled_skills_for_config(configs.back(), "");
  EXPECT_EQ(loads, after_fill + 2);
  // The provider captured local variables by reference, so it must be removed before they go out
  // of scope.
  skills::set_skill_storage_provider(nullptr);
}

// Each run builds its agent with a configuration object of its own (the overlay adds the run's
// model headers to a copy): the skills found are kept from run to run while the skill tree and
// the extensions file hold, and an edit of either shows in the very next run.
TEST(EnabledSkillsCache, EachRunsOwnConfigurationSharesTheListingUntilASkillChanges) {
  using namespace std::chrono_literals;
  linvo::testing::TempDir dir("run-skills");
  const auto skill = [](const std::string& name, const std::string& description) {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\nBody\n";
  };
  dir.write("skills/public/alpha/SKILL.md", skill("alpha", "The alpha skill"));
  dir.write("skills/public/beta/SKILL.md", skill("beta", "The beta skill"));
  const auto extensions = dir.write("extensions_config.json", R"({"skills": {}})");
  ::setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", extensions.c_str(), 1);
  skills::install_local_skill_storage();
  constexpr auto kTrust = 40ms;
  // Shortened so that the test can wait the window out instead of pausing for seconds.
  skills::TEST_set_skill_stamp_trust(kTrust);
  // Waits until the latest write is older than the trust window, 40 ms plus a margin of 5 ms. Only
  // then is a listing expected to be kept without another read.
  const auto settle = [&] {
    const auto until = std::chrono::system_clock::now() + kTrust + 5ms;
    while (std::chrono::system_clock::now() < until) std::this_thread::sleep_for(1ms);
  };
  // Plays one run with a fresh configuration object, so a cache keyed by that object alone would
  // miss every time. A failed load gives an empty list, which the comparisons then report.
  const auto run = [&] {
    auto cfg = app_config();
    cfg->skills.path = (dir.path() / "skills").string();
    auto got = get_enabled_skills_for_config(cfg, "");
    std::vector<std::string> out;
    if (got.ok())
      for (const auto& s : *got) out.push_back(s.name + ": " + s.description);
    return out;
  };
  settle();
  EXPECT_THAT(run(), ::testing::ElementsAre("alpha: The alpha skill", "beta: The beta skill"));
  auto reads = skills::TEST_skill_listing_reads();
  EXPECT_THAT(run(), ::testing::ElementsAre("alpha: The alpha skill", "beta: The beta skill"));
  EXPECT_EQ(skills::TEST_skill_listing_reads(), reads) << "the next run read the tree again";

  // The new text is exactly as long as the old one, so file size alone would not reveal the edit;
  // there is also no wait before the next run.
  dir.write("skills/public/alpha/SKILL.md", skill("alpha", "The ALPHA skill"));
  EXPECT_THAT(run(), ::testing::ElementsAre("alpha: The ALPHA skill", "beta: The beta skill"));
  // Only the extensions file changes here, so the listing has to depend on it as well as on the
  // skill tree.
  dir.write("extensions_config.json", R"({"skills": {"beta": {"enabled": false}}})");
  EXPECT_THAT(run(), ::testing::ElementsAre("alpha: The ALPHA skill"));
  // The first run after the wait may read the tree again; the count is taken after it, and the run
  // that follows must add nothing.
  settle();
  EXPECT_THAT(run(), ::testing::ElementsAre("alpha: The ALPHA skill"));
  reads = skills::TEST_skill_listing_reads();
  EXPECT_THAT(run(), ::testing::ElementsAre("alpha: The ALPHA skill"));
  EXPECT_EQ(skills::TEST_skill_listing_reads(), reads);

  skills::TEST_set_skill_stamp_trust(2s);
  skills::set_skill_storage_provider(nullptr);
  skills::reset_skill_storage();
  ::unsetenv("KESTRUM_EXTENSIONS_CONFIG_PATH");
}

TEST(EnabledSkillsCache, AColdGlobalReadStartsOneLoadAndRefreshWaitsForIt) {
  TEST_set_global_skills_loader([]() -> linvo::base::Result<std::vector<skills::Skill>> {
    skills::Skill s;
    s.name = "x";
    return std::vector<skills::Skill>{s};
  });
  (void)get_cached_enabled_skills();
  (void)get_cached_enabled_skills();
  // Waits up to five seconds for the load begun by the two reads above. The count of 1 below shows
  // that neither the second read nor this call started another.
  ASSERT_TRUE(warm_enabled_skills_cache(5.0));
  EXPECT_EQ(get_cached_enabled_skills().size(), 1u);
  EXPECT_EQ(TEST_enabled_skills_loads(), 1u);
  // Loads again even though the cache is warm, and the new load is already counted when it
  // returns.
  ASSERT_TRUE(refresh_skills_system_prompt_cache().ok());
  EXPECT_EQ(TEST_enabled_skills_loads(), 2u);
  TEST_set_global_skills_loader([]() -> linvo::base::Result<std::vector<skills::Skill>> {
    return linvo::base::Error("DISK:gone");
  });
  // The loader's error is passed on behind a fixed prefix instead of being hidden by the list
  // already cached.
  auto failed = refresh_skills_system_prompt_cache();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Enabled skills cache refresh failed: DISK:gone");
  TEST_set_global_skills_loader(nullptr);
}

}  // namespace
}  // namespace kestrum::agents
