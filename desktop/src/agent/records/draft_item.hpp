#pragma once
// The body of one term-draft item, stored as the content of a sensitive_blob row and referenced
// from its draft_item row (which repeats the key and, as the authority, the lifecycle).
//
// Reading: an object (keys matched exactly; unknown keys skipped with their values; a repeated
// key is "duplicate field `k`"; "itemKey", "source", "target", "decision" required, in that order
// of checking) or an array of the sixteen fields in declaration order ("invalid length <i>,
// expected struct DraftItem with 16 elements" at the first missing required position). Any other
// JSON value is refused as an invalid type, expected "struct DraftItem with 16 elements". Every
// error read from text ends with " at line L column C".
//
// Writing: compact, members in declaration order; the first thirteen always, then
// "freqEvidence", "supersedesCandidateId" and "v2" when present.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/records/frequency_evidence.hpp"

namespace linvo::app::agent::records {

// The default of an item's lifecycle.
std::string draft_item_lifecycle_default();

struct DraftItem {
  std::string itemKey;
  std::string source;
  std::string target;
  std::string note;
  std::string decision;
  std::string group;
  std::uint64_t freq = 0;
  std::uint8_t confidence = 0;
  std::string kind;
  std::string sampleSrc;
  std::string sampleTgt;
  std::string lifecycle = draft_item_lifecycle_default();
  std::vector<std::string> origins;
  std::optional<FrequencyEvidence> freqEvidence;
  std::optional<std::string> supersedesCandidateId;
  // The rule or correction item payload carried by a term item, kept as the object it was read
  // as (members in document order) and written back untouched.
  std::optional<nlohmann::ordered_json> v2;
  bool operator==(const DraftItem&) const = default;
};
const base::RecordMembers<DraftItem>& record_members(const DraftItem*);

// Reads a stored body (UTF-8 JSON text).
base::Result<DraftItem> draft_term_item_from_json(std::string_view bytes);
// Appends the compact JSON text of the body to `out`.
void draft_term_item_write_json(const DraftItem& item, std::string& out);
// The same members as a JSON value (its keys therefore print sorted).
nlohmann::json draft_term_item_to_json(const DraftItem& item);

}  // namespace linvo::app::agent::records
