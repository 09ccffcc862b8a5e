#include "sidecar/kestrum/tools/builtins/builtin_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"

namespace kestrum::tools {
namespace {

using ::testing::ElementsAre;

TEST(BuiltinToolsTest, TheSidecarsConfiguredToolsResolve) {
  register_builtin_tools();
  auto cfg = std::make_shared<config::AppConfig>();
  cfg->sandbox.use = HOST_SANDBOX_PROVIDER_USE;
  cfg->sandbox.allow_host_bash = true;
  const std::vector<std::tuple<std::string, std::string, std::string>> entries = {
      {"web_search", "web", "kestrum.community.ddg_search.tools:web_search_tool"},
      {"ls", "file:read", "kestrum.sandbox.tools:ls_tool"},
      {"read_file", "file:read", "kestrum.sandbox.tools:read_file_tool"},
      {"glob", "file:read", "kestrum.sandbox.tools:glob_tool"},
      {"grep", "file:read", "kestrum.sandbox.tools:grep_tool"},
      {"write_file", "file:write", "kestrum.sandbox.tools:write_file_tool"},
      {"str_replace", "file:write", "kestrum.sandbox.tools:str_replace_tool"},
      {"bash", "bash", "kestrum.sandbox.tools:bash_tool"}};
  for (const auto& [name, group, use] : entries) {
    config::ToolConfig t;
    t.name = name;
    t.group = group;
    t.use = use;
    cfg->tools.push_back(t);
  }
  config::ModelConfig vision;
  vision.name = "v";
  vision.supports_vision = true;
  cfg->models = {vision};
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
  for (const char* m : {"kestrum.tools.builtins", "kestrum.sandbox.tools", "kestrum.community.ddg_search.tools"})
    reflection::unregister_module(m);
}

}  // namespace
}  // namespace kestrum::tools
