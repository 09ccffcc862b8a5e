#include "desktop/src/app/registry.hpp"

#include <cstdio>

#include "desktop/src/acp/commands.hpp"
#include "desktop/src/assisted/commands.hpp"
#include "desktop/src/auth/commands.hpp"
#include "desktop/src/documents/commands.hpp"
#include "desktop/src/jobs/commands.hpp"
#include "desktop/src/libraries/commands.hpp"
#include "desktop/src/app/commands.hpp"
#include "desktop/src/tm/commands.hpp"
#include "desktop/src/update/commands.hpp"
#include "desktop/src/mechanical/commands.hpp"
#include "desktop/src/model_catalog/commands.hpp"
#include "desktop/src/prompts/commands.hpp"
#include "desktop/src/runlog/commands.hpp"
#include "desktop/src/sheets/commands.hpp"

namespace linvo::app {

std::vector<std::string> register_all_commands(CommandTable& table) {
  // Each module's registration function, called once, in this one list.
  register_shell_commands(table);
  register_document_commands(table);
  register_tm_commands(table);
  register_mechanical_commands(table);
  register_library_commands(table);
  register_runlog_commands(table);
  register_sheets_commands(table);
  register_model_catalog_commands(table);
  register_acp_commands(table);
  register_auth_commands(table);
  register_update_commands(table);
  register_prompts_commands(table);
  register_jobs_commands(table);
  register_assisted_commands(table);
  return table.failures();
}

const CommandTable& command_table() {
  static const CommandTable kTable = [] {
    CommandTable t;
    for (const auto& e : register_all_commands(t)) std::fprintf(stderr, "command registration failed: %s\n", e.c_str());
    return t;
  }();
  return kTable;
}

}  // namespace linvo::app
