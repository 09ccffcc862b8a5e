/*
 * Describes rule libraries and their list items as member tables for JSON, derives a list item
 * from a loaded library, and computes a digest of a library's content. Each table is a
 * function-local static: the first call builds it, and later calls return a reference to the same
 * object. The pointer parameter is never read and only selects the overload by type, so a null
 * pointer of the right type is enough.
 */
#include "desktop/src/records/rule_library.hpp"

#include "base/hash.hpp"
#include "base/record.hpp"

namespace linvo::app::records {

using base::Emit;

const base::RecordMembers<RuleLibrary>& record_members(const RuleLibrary*) {
  using L = RuleLibrary;
  static const auto members = base::RecordMembers<L>("RuleLibrary")
                               .defaulted("schemaVersion", &L::schemaVersion)
                               .defaulted("revision", &L::revision)
                               .defaulted("name", &L::name)
                               .defaulted("description", &L::description)
                               .defaulted("forbidden", &L::forbidden)
                               .defaulted("requiredPatterns", &L::requiredPatterns)
                               .defaulted("reviewOnlyRules", &L::reviewOnlyRules)
                               .defaulted("variantAllowed", &L::variantAllowed)
                               .defaulted("claimsSourceRegex", &L::claimsSourceRegex)
                               .optional("recommendedConsistency", &L::recommendedConsistency)
                               .defaulted("assetOperations", &L::assetOperations, Emit::non_empty)
                               .build();
  return members;
}

const base::RecordMembers<LibrarySummary>& record_members(const LibrarySummary*) {
  using S = LibrarySummary;
  static const auto members = base::RecordMembers<S>("LibrarySummary")
                               .required("id", &S::id)
                               .required("name", &S::name)
                               .required("description", &S::description)
                               .required("count", &S::count)
                               .required("revision", &S::revision)
                               .optional("error", &S::error)
                               .build();
  return members;
}

LibrarySummary library_summary_of(std::string id, const RuleLibrary& lib) {
  // The values are matched to members by position, so swapping name and description in
  // LibrarySummary would mix them up without a compile error. The variantAllowed entries are not
  // counted: 2 forbidden terms, 1 required pattern and 3 review-only rules give 6. The error
  // member gets no value here and stays unset.
  return LibrarySummary{std::move(id), lib.name, lib.description,
                        lib.forbidden.size() + lib.requiredPatterns.size() + lib.reviewOnlyRules.size(),
                        lib.revision};
}

std::string serialize_library_summary(const LibrarySummary& v) { return base::to_compact(v); }

std::string library_digest(const nlohmann::json& lib) {
  nlohmann::json copy = lib;
  // Erasing by key throws on a JSON value that is not an object, hence the test; such a value is
  // hashed whole. Only the top-level key goes, so a nested "revision" still changes the digest.
  if (copy.is_object()) copy.erase("revision");
  // nlohmann::json keeps object keys in byte order, so the compact text is already sorted.
  return base::fnv1a_32_hex(base::to_json_text(copy));
}

}  // namespace linvo::app::records
