/*
 * Checks in one test that the sidecar's configured tools resolve together: it registers the
 * built-in tools, fills an AppConfig with a host sandbox, host bash allowed and one vision model,
 * leaves MCP out, and compares the resulting names in exact order.
 */
#include "sidecar/kestrum/tools/builtins/builtin_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"
#include "sidecar/kestrum/tools/tests/sidecar_tool_entries.hpp"

namespace kestrum::tools {
namespace {

using ::testing::ElementsAre;

TEST(BuiltinToolsTest, TheSidecarsConfiguredToolsResolve) {
  register_builtin_tools();
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->sandbox.use = HOST_SANDBOX_PROVIDER_USE;
  cfg->sandbox.allow_host_bash = true;
  testing::add_sidecar_tools(*cfg);
  config::ModelConfig vision;
  vision.name = "v";
  vision.supports_vision = true;
  cfg->models = {vision};
  // Runs after tools and models are both filled in, so that the indexes cover them.
  cfg->rebuild_indexes();
  AvailableToolsOptions o;
  o.app_config = cfg;
  o.include_mcp = false;
  auto tools = get_available_tools(o);
  ASSERT_TRUE(tools.ok()) << tools.error();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t->name());
  EXPECT_THAT(names, ElementsAre("web_search", "ls", "read_file", "glob", "grep", "write_file", "str_replace", "bash",
                                 "present_files", "ask_clarification", "review_skill_package", "view_image"));
  for (const auto& t : *tools) EXPECT_EQ(t->args_schema().value("type", ""), "object") << t->name();
  // Registration changes shared reflection state, so these modules are taken out again for other
  // tests in the same process.
  for (const char* m : {"kestrum.tools.builtins", "kestrum.sandbox.tools", "kestrum.community.ddg_search.tools"})
    reflection::unregister_module(m);
}

}  // namespace
}  // namespace kestrum::tools
