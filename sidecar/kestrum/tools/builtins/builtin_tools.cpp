#include "sidecar/kestrum/tools/builtins/builtin_tools.hpp"

#include "sidecar/kestrum/tools/acp_agent_tool.hpp"
#include "sidecar/kestrum/subagents/task_tool.hpp"
#include "sidecar/kestrum/tools/builtins/bash_tool.hpp"
#include "sidecar/kestrum/tools/builtins/file_tools.hpp"
#include "sidecar/kestrum/tools/builtins/skill_manage_tool.hpp"
#include "sidecar/kestrum/tools/builtins/skill_package_tool.hpp"
#include "sidecar/kestrum/tools/builtins/user_tools.hpp"
#include "sidecar/kestrum/tools/builtins/web_search.hpp"
#include "sidecar/kestrum/tools/custom_agent_tools.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"

namespace kestrum::tools {

void register_builtin_tools() {
  register_tool("kestrum.sandbox.tools:ls_tool", make_ls_tool());
  register_tool("kestrum.sandbox.tools:read_file_tool", make_read_file_tool());
  register_tool("kestrum.sandbox.tools:glob_tool", make_glob_tool());
  register_tool("kestrum.sandbox.tools:grep_tool", make_grep_tool());
  register_tool("kestrum.sandbox.tools:write_file_tool", make_write_file_tool());
  register_tool("kestrum.sandbox.tools:str_replace_tool", make_str_replace_tool());
  register_tool(HOST_BASH_TOOL_USE, make_bash_tool());
  register_tool("kestrum.community.ddg_search.tools:web_search_tool", make_web_search_tool());
  register_tool(builtin_tool_paths()[0], make_present_files_tool());
  register_tool(builtin_tool_paths()[1], make_ask_clarification_tool());
  register_tool(builtin_tool_paths()[2], make_review_skill_package_tool());
  register_tool(VIEW_IMAGE_TOOL_PATH, make_view_image_tool());
  // Registered, yet assembled only when skill evolution is enabled.
  register_tool(SKILL_MANAGE_TOOL_PATH, make_skill_manage_tool());
  // Registered, yet bound only where an agent build asks for them by name.
  register_tool("kestrum.tools.builtins:setup_agent", make_setup_agent_tool());
  register_tool("kestrum.tools.builtins:update_agent", make_update_agent_tool());
  // Assembled only when config.yaml names ACP agents.
  register_acp_agent_tool_builder();
  // Registered, yet assembled only for a run that enables subagents (the sidecar's policy refuses).
  register_tool(SUBAGENT_TOOL_PATH, subagents::make_task_tool());
  subagents::install_subagent_run_events();
}

}  // namespace kestrum::tools
