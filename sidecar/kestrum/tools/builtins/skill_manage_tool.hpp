#pragma once
// `skill_manage`: lets the agent create and evolve the user's custom skills (create, edit, patch,
// delete, write_file, remove_file). Every write passes the SKILL.md check, the static scanner and
// the moderation model before it reaches the custom tree, and every change is journalled. Tool
// assembly offers it only when skill evolution is enabled.
#include <memory>

#include "sidecar/kestrum/skillinstall/screening.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

// Without a moderation call, each write asks the configuration's moderation model.
std::shared_ptr<FunctionTool> make_skill_manage_tool(skillinstall::ModerationCall moderation = {});

}  // namespace kestrum::tools
