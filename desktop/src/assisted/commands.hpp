#pragma once
#include "desktop/src/shell/command.hpp"

namespace linvo::app::assisted {

// `mine_terms_llm`, `parse_asset`, `merge_corrections`, `distill_rules`.
void register_assisted_commands(shell::CommandTable& t);

}  // namespace linvo::app::assisted
