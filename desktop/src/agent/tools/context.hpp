#pragma once
// What the domain dispatcher hands every data tool: where the agent database is and whose
// conversation the call runs in.
#include <filesystem>
#include <optional>
#include <string>

namespace linvo::app::agent::tools {

struct ToolContext {
  std::filesystem::path db_path;
  std::string conversation_id;
  std::optional<std::string> segment_id;  // always absent for the data tools
};

}  // namespace linvo::app::agent::tools
