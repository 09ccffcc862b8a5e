/*
 * Turns the reply records into JSON through one overload set, chosen by the record's type.
 * ordered_json keeps keys in insertion order, whereas nlohmann's default json sorts them, so
 * switching types would change the key order of the replies.
 */
#pragma once
// JSON forms of the translation-memory replies (keys in declaration order).
#include <nlohmann/json.hpp>

#include "desktop/src/tm/operations.hpp"

namespace linvo::app {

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

}  // namespace linvo::app
