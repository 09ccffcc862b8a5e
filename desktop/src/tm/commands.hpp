#pragma once
// The translation-memory and TMX commands of the command surface. Kept free of the record
// headers: the registry includes it beside every other module's registration.
namespace linvo::app::shell {
class CommandTable;
}  // namespace linvo::app::shell

namespace linvo::app::tm {

void register_tm_commands(shell::CommandTable& table);

}  // namespace linvo::app::tm
