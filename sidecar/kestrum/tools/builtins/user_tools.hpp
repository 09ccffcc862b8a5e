#pragma once
// The built-ins that talk to the user: ask_clarification (its call is taken by the clarification
// middleware; the body only answers when that middleware is absent), present_files (outputs
// become artifacts) and view_image (an image under the user data recorded as viewed).
#include <cstdint>
#include <memory>

#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

inline constexpr std::uint64_t VIEW_IMAGE_MAX_BYTES = 20971520;

std::shared_ptr<FunctionTool> make_ask_clarification_tool();
std::shared_ptr<FunctionTool> make_present_files_tool();
std::shared_ptr<FunctionTool> make_view_image_tool();

}  // namespace kestrum::tools
