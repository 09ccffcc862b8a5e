#pragma once
// The tool entries of the sidecar's configuration, as the tool tests configure them.
#include <string>
#include <tuple>
#include <vector>

#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::tools::testing {

// (name, group, use) of each entry, in the configuration's order.
inline const std::vector<std::tuple<std::string, std::string, std::string>>& sidecar_tool_entries() {
  static const std::vector<std::tuple<std::string, std::string, std::string>> entries = {
      {"web_search", "web", "kestrum.community.ddg_search.tools:web_search_tool"},
      {"ls", "file:read", "kestrum.sandbox.tools:ls_tool"},
      {"read_file", "file:read", "kestrum.sandbox.tools:read_file_tool"},
      {"glob", "file:read", "kestrum.sandbox.tools:glob_tool"},
      {"grep", "file:read", "kestrum.sandbox.tools:grep_tool"},
      {"write_file", "file:write", "kestrum.sandbox.tools:write_file_tool"},
      {"str_replace", "file:write", "kestrum.sandbox.tools:str_replace_tool"},
      {"bash", "bash", "kestrum.sandbox.tools:bash_tool"}};
  return entries;
}

// The entries appended to the configuration's tools.
inline void add_sidecar_tools(config::AppConfig& cfg) {
  for (const auto& [name, group, use] : sidecar_tool_entries()) {
    config::ToolConfig t;
    t.name = name;
    t.group = group;
    t.use = use;
    cfg.tools.push_back(t);
  }
}

}  // namespace kestrum::tools::testing
