/*
 * One member table ties each Asset field to its JSON key, and the compact, pretty and value
 * writers all go through it, so the three forms share keys and omissions. The unnamed pointer
 * parameter is never read; it only selects the overload.
 */
#include "desktop/src/records/asset.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

using base::Emit;

const base::RecordMembers<Asset>& record_members(const Asset*) {
  using A = Asset;
  // Row order is output order, and a content digest is taken over the compact text, so moving or
  // renaming a row, or changing its Emit choice, alters the digest of unchanged assets. An empty
  // description writes no key, while an empty rules still writes "rules":"".
  static const auto members = base::RecordMembers<A>("Asset")
                               .defaulted("name", &A::name)
                               .defaulted("description", &A::description, Emit::non_empty)
                               .defaulted("sourceLang", &A::sourceLang)
                               .defaulted("targetLang", &A::targetLang)
                               .defaulted("terms", &A::terms)
                               .defaulted("rules", &A::rules)
                               .defaulted("forbidden", &A::forbidden)
                               .defaulted("translateInstructions", &A::translateInstructions)
                               .defaulted("reviewInstructions", &A::reviewInstructions)
                               .defaulted("requiredPatterns", &A::requiredPatterns)
                               .defaulted("claimsSourceRegex", &A::claimsSourceRegex, Emit::non_empty)
                               .optional("consistency", &A::consistency)
                               .defaulted("variantAllowed", &A::variantAllowed, Emit::non_empty)
                               .defaulted("reviewOnlyRules", &A::reviewOnlyRules, Emit::non_empty)
                               .defaulted("assetOperations", &A::assetOperations, Emit::non_empty)
                               .build();
  return members;
}

std::string serialize_asset_library(const Asset& v) { return base::to_compact(v); }
std::string serialize_asset_library_pretty(const Asset& v) { return base::to_pretty(v); }
nlohmann::json asset_to_value(const Asset& v) { return base::to_value(v); }

}  // namespace linvo::app::records
