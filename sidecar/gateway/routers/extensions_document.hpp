#pragma once
// The extensions document as the stock routers rewrite it: where it lives, the skill states it
// carries, and one durable write in its fixed form (indent 2, every non-ASCII character escaped).
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::gateway::routers {

// The resolved document path; without one, "extensions_config.json" in the parent of the
// working directory (logged as a new document).
std::string extensions_document_path(const char* logger);
// {name: {"enabled": state}} of the loaded extensions configuration.
nlohmann::ordered_json loaded_skill_states();
// The stored document as raw JSON (references unexpanded); an empty object when there is no file.
linvo::base::Result<nlohmann::ordered_json> read_extensions_document(const std::string& path);
// Replaces the document and reloads the extensions configuration from it.
linvo::base::Result<void> write_extensions_document(const std::string& path, const nlohmann::ordered_json& document);

}  // namespace kestrum::gateway::routers
