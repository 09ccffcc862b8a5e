/*
 * Pins down how a subagent's settings are put together from built-in definitions, section-wide
 * values, per-type overrides and custom types. Most tests pass their configuration explicitly
 * through a source, so they don't depend on what the process has loaded. The last one also checks
 * the slots, which take no source and read the one scoped on the current thread. The expected
 * numbers differ by layer, so a value shows which layer it came from.
 */
#include "sidecar/kestrum/agents/subagents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/section_loaders.hpp"
#include "sidecar/kestrum/config/subagents_config.hpp"

namespace kestrum::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A section read the way config.yaml is read, so custom types keep their document order.
config::SubagentsAppConfig section(const char* json) {
  // Loading replaces the process-wide section, so the earlier one is kept and put back once the
  // result has been copied out.
  auto saved = config::get_subagents_app_config();
  EXPECT_TRUE(config::load_subagents_config_from_dict(nlohmann::ordered_json::parse(json)).ok());
  config::SubagentsAppConfig out = *config::get_subagents_app_config();
  config::set_subagents_app_config(*saved);
  return out;
}

TEST(SubagentRegistry, WithoutASectionBuiltInsTakeTheGlobalDefaults) {
  config::SubagentsAppConfig none;
  auto gp = get_subagent_config("general-purpose", {.section = &none});
  auto bash = get_subagent_config("bash", {.section = &none});
  ASSERT_TRUE(gp && bash);
  EXPECT_EQ(gp->max_turns, 150);
  EXPECT_EQ(gp->timeout_seconds, 1800);
  EXPECT_EQ(bash->max_turns, 60);
  EXPECT_EQ(bash->timeout_seconds, 1800);
  // No tool list at all is a different state from an empty list; bash, in contrast, names its five
  // tools.
  EXPECT_FALSE(gp->tools);
  EXPECT_EQ(bash->tools, (std::vector<std::string>{"bash", "ls", "read_file", "write_file", "str_replace"}));
  EXPECT_EQ(gp->disallowed_tools, (std::vector<std::string>{"task", "ask_clarification", "present_files"}));
  EXPECT_EQ(gp->model, "inherit");
  EXPECT_THAT(*gp->system_prompt, HasSubstr("/mnt/user-data/workspace"));
  EXPECT_THAT(*gp->system_prompt, HasSubstr("[citation:Title](URL)"));
  EXPECT_THAT(*bash->system_prompt, HasSubstr("/mnt/user-data/outputs"));
  // The table itself is never changed by a lookup.
  EXPECT_EQ(builtin_subagents()[0].timeout_seconds, 900);
  EXPECT_FALSE(get_subagent_config("nope", {.section = &none}));
}

TEST(SubagentRegistry, OverridesApplyPerTypeAndCustomTypesKeepTheirOwnValues) {
  // "writer" appears both as a custom type and under "agents", and the custom "bash" collides with
  // a built-in; both overlaps are tested below.
  const auto s = section(R"({
    "timeout_seconds": 600, "max_turns": 40,
    "agents": {"general-purpose": {"timeout_seconds": 900, "skills": [], "model": "m2"},
               "writer": {"max_turns": 7}},
    "custom_agents": {
      "writer": {"description": "Writes.\nSecond line", "system_prompt": "You write."},
      "bash": {"description": "shadowed", "system_prompt": "x"},
      "analyst": {"description": "Analyses.", "system_prompt": "You analyse.", "timeout_seconds": 120}}})");
  const SubagentRegistrySource src{.section = &s};
  // Built-ins come first, then custom types in document order. The custom "bash" adds no second
  // entry, which leaves four names.
  EXPECT_THAT(get_subagent_names(src), ElementsAre("general-purpose", "bash", "writer", "analyst"));

  auto gp = *get_subagent_config("general-purpose", src);
  // The type's own 900 wins over the section's 600.
  EXPECT_EQ(gp.timeout_seconds, 900);
  EXPECT_EQ(gp.max_turns, 40);  // the section's step limit reaches built-ins
  // An explicit empty skills list survives as an empty list and is not taken for "not set".
  EXPECT_EQ(gp.skills, std::vector<std::string>{});
  EXPECT_EQ(gp.model, "m2");
  auto bash = *get_subagent_config("bash", src);
  EXPECT_EQ(bash.description, builtin_subagents()[1].description);  // a custom "bash" is shadowed
  // With no entry of its own under "agents", bash takes the section's 600.
  EXPECT_EQ(bash.timeout_seconds, 600);

  auto writer = *get_subagent_config("writer", src);
  EXPECT_EQ(writer.timeout_seconds, 900);  // not the section default
  // Overrides under "agents" reach custom types too: the 7 comes from there, as the custom
  // definition gives no step limit.
  EXPECT_EQ(writer.max_turns, 7);
  EXPECT_EQ(writer.disallowed_tools, (std::vector<std::string>{"task", "ask_clarification", "present_files"}));
  EXPECT_EQ(writer.system_prompt, "You write.");
  auto analyst = *get_subagent_config("analyst", src);
  EXPECT_EQ(analyst.timeout_seconds, 120);
  EXPECT_EQ(analyst.max_turns, 50);  // the section's step limit leaves custom types alone

  auto all = list_subagents(src);
  ASSERT_EQ(all.size(), 4u);
  // The list follows the order of the names, so index 2 is "writer", equal in full to the single
  // lookup.
  EXPECT_EQ(all[2], writer);
}

TEST(SubagentRegistry, ModelResolutionPrefersTypeThenParentThenFirstProfile) {
  config::AppConfig cfg;
  config::ModelConfig a, b;
  a.name = "first";
  b.name = "second";
  cfg.models = {a, b};
  cfg.rebuild_indexes();
  SubagentConfig t;
  // A type that names no model takes the parent's; without a parent, the first configured profile
  // is used.
  EXPECT_EQ(*resolve_subagent_model_name(t, std::string("parent"), &cfg), "parent");
  EXPECT_EQ(*resolve_subagent_model_name(t, std::nullopt, &cfg), "first");
  // A model named by the type itself wins over the parent's.
  t.model = "second";
  EXPECT_EQ(*resolve_subagent_model_name(t, std::string("parent"), &cfg), "second");
  // With no type model, parent or profile to choose from, the lookup fails instead of giving an
  // empty name.
  config::AppConfig empty;
  EXPECT_EQ(resolve_subagent_model_name(SubagentConfig{}, std::nullopt, &empty).error(),
            "No chat models are configured. Please configure at least one model in config.yaml.");
}

TEST(SubagentRegistry, BashIsHiddenFromTheOfferWithoutHostBashButStillResolves) {
  config::AppConfig local;
  local.sandbox.use = "kestrum.sandbox.local:LocalSandboxProvider";
  EXPECT_THAT(get_available_subagent_names({.app_config = &local}), ElementsAre("general-purpose"));
  // Leaving bash out of the offer does not remove it from the registry: a direct lookup still
  // finds it.
  EXPECT_TRUE(get_subagent_config("bash", {.app_config = &local}));
  local.sandbox.allow_host_bash = true;
  EXPECT_THAT(get_available_subagent_names({.app_config = &local}), ElementsAre("general-purpose", "bash"));

  // The slots read the source scoped on this thread.
  const auto s = section(R"({"custom_agents": {"writer": {"description": "d", "system_prompt": "p"}}})");
  {
    // The inner block sets the lifetime of the scope. Inside it the slots see "writer"; once it is
    // destroyed the same lookup finds nothing. Bash is listed because host bash was allowed above.
    ScopedSubagentRegistryConfig scope({.app_config = &local, .section = &s});
    EXPECT_THAT(subagent_slots().get_available_subagent_names(), ElementsAre("general-purpose", "bash", "writer"));
    EXPECT_TRUE(subagent_slots().get_subagent_config("writer"));
  }
  EXPECT_FALSE(subagent_slots().get_subagent_config("writer"));
}

}  // namespace
}  // namespace kestrum::agents
