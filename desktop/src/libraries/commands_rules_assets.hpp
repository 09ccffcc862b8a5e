#pragma once
// The rule-library, migration, asset-layer, termbase, local-mining and text-file commands: thin
// wrappers that take each command's parameters, call the body of the same name and answer.
#include "desktop/src/shell/command.hpp"

namespace linvo::app {

void register_rule_asset_library_commands(CommandTable& table);

}  // namespace linvo::app
