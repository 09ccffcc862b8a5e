#pragma once
// The translation-memory and TMX commands of the command surface, and the JSON forms of their
// replies (keys in declaration order).
#include <nlohmann/json.hpp>

#include "desktop/src/lib/command.hpp"
#include "desktop/src/tm/commands.hpp"
#include "desktop/src/tm/lookup.hpp"

namespace linvo::app {

void register_tm_commands(CommandTable& table);

nlohmann::ordered_json tm_to_json(const TmOverview& r);
nlohmann::ordered_json tm_to_json(const TmPairRecord& r);
nlohmann::ordered_json tm_to_json(const TmPairListPage& r);
nlohmann::ordered_json tm_to_json(const TmStats& r);
nlohmann::ordered_json tm_to_json(const TmSourceFileCount& r);
nlohmann::ordered_json tm_to_json(const TmLanguagePair& r);
nlohmann::ordered_json tm_to_json(const TmClearPreview& r);
nlohmann::ordered_json tm_to_json(const TmSourceIssue& r);
nlohmann::ordered_json tm_to_json(const TmRebuildPreview& r);
nlohmann::ordered_json tm_to_json(const TmRebuildResult& r);

// `tmQuery` of a translation job is read by tm_query_from_value (desktop/src/records/command_args.hpp).

}  // namespace linvo::app
