#pragma once
// The asset layer document: one type for a termbase, the global layer, a category layer and
// the layer of a single document.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/records/asset_operation.hpp"
#include "desktop/src/records/rules.hpp"
#include "desktop/src/records/term.hpp"

namespace linvo::app::records {

// Every member has a default, so {} and [] are complete documents. The writers leave out an
// empty description, claimsSourceRegex, variantAllowed, reviewOnlyRules and assetOperations,
// and consistency when absent (never null). The content digest of the agent's asset code is
// taken over the compact text of a copy whose assetOperations were emptied, so the member order
// and these omissions are part of that digest.
struct Asset {
  std::string name;
  std::string description;
  std::string sourceLang;
  std::string targetLang;
  std::vector<Term> terms;
  std::string rules;
  std::vector<ForbiddenTerm> forbidden;
  std::string translateInstructions;
  std::string reviewInstructions;
  std::vector<RequiredPattern> requiredPatterns;
  std::string claimsSourceRegex;
  std::optional<ConsistencyConfig> consistency;
  std::vector<std::string> variantAllowed;
  std::vector<ReviewOnlyRule> reviewOnlyRules;
  std::vector<AssetOperation> assetOperations;
  bool operator==(const Asset&) const = default;
};
const base::RecordMembers<Asset>& record_members(const Asset*);

std::string serialize_asset_library(const Asset& v);
std::string serialize_asset_library_pretty(const Asset& v);
nlohmann::json asset_to_value(const Asset& v);

}  // namespace linvo::app::records
