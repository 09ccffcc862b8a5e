#pragma once
// Registers the built-in tools under the `use` texts that the configuration names:
// "kestrum.sandbox.tools:<ls|read_file|glob|grep|write_file|str_replace|bash>_tool",
// "kestrum.community.ddg_search.tools:web_search_tool" and "kestrum.tools.builtins:" with
// present_file_tool, ask_clarification_tool and view_image_tool, and
// "kestrum.tools.skill_manage_tool:skill_manage_tool", which only an enabled skill evolution assembles. Each call registers fresh tool
// objects (the program calls it once at start-up).
namespace kestrum::tools {

void register_builtin_tools();

}  // namespace kestrum::tools
