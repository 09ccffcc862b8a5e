#pragma once
// The document and side-file commands: thin wrappers that take each command's parameters, call
// the body of the same name (documents, drafts, side files) and answer with its value.
#include "desktop/src/shell/command.hpp"

namespace linvo::app::documents {

void register_document_commands(shell::CommandTable& table);

}  // namespace linvo::app::documents
