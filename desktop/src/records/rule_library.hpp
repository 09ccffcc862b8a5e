#pragma once
// The rule library document (one file per library, the id is its file name), its list item,
// and the library digest shared with the prompt libraries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/records/asset_operation.hpp"
#include "desktop/src/records/rules.hpp"

namespace linvo::app::records {

// No member is required. Every writer emits all members in this order, except
// recommendedConsistency (only when present) and assetOperations (only when not empty).
struct RuleLibrary {
  std::uint32_t schemaVersion = 1;
  std::uint64_t revision = 0;  // save counter for optimistic concurrency
  std::string name;
  std::string description;
  std::vector<ForbiddenTerm> forbidden;
  std::vector<RequiredPattern> requiredPatterns;
  std::vector<ReviewOnlyRule> reviewOnlyRules;
  std::vector<std::string> variantAllowed;
  std::string claimsSourceRegex;
  std::optional<ConsistencyConfig> recommendedConsistency;
  std::vector<AssetOperation> assetOperations;
  bool operator==(const RuleLibrary&) const = default;
};
const base::RecordMembers<RuleLibrary>& record_members(const RuleLibrary*);

// One item of the list_rulelibs reply.
struct LibrarySummary {
  std::string id;
  std::string name;
  std::string description;
  std::uint64_t count = 0;  // forbidden + requiredPatterns + reviewOnlyRules
  std::uint64_t revision = 0;
  // Set for a library file that cannot be read: it stays in the list, so it can be seen and
  // deleted, instead of vanishing from the page.
  std::optional<std::string> error{};
};
const base::RecordMembers<LibrarySummary>& record_members(const LibrarySummary*);


LibrarySummary library_summary_of(std::string id, const RuleLibrary& lib);
std::string serialize_library_summary(const LibrarySummary& v);

// Content digest of a library given as a JSON value (`base::to_value` of a
// rule library or a prompt template): FNV-1a 32 over the compact text, keys sorted at every depth, of
// the value without its top-level "revision"; eight lower-case hex digits. Two libraries that
// differ only in revision share it.
std::string library_digest(const nlohmann::json& lib);

}  // namespace linvo::app::records
