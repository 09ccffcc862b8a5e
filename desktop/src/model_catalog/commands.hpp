#pragma once
// The model catalogue command: provider_list_models.
#include "desktop/src/shell/command.hpp"

namespace linvo::app::model_catalog {

void register_model_catalog_commands(shell::CommandTable& table);

}  // namespace linvo::app::model_catalog
