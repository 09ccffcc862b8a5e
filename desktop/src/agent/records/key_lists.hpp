#pragma once
// Key lists of the dataset and draft records whose readers live with the dataset ingest and the
// draft code: each record's expecting texts, its keys in declaration order (the order of the
// array form) and whether a key outside the list is refused or skipped. No key has a second
// spelling; keys are compared exactly, after their JSON escapes are resolved.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent::records {

struct RecordKeys {
  std::string_view name;  // e.g. "TermCandidateRow"
  std::span<const std::string_view> keys;
  bool refuses_unknown;
  // "struct Name" and "struct Name with N elements".
  std::string expecting() const;
  std::string array_expecting() const;
  // The key's position in the list; nullopt for a key to skip; the unknown-field message for a
  // key that a refusing record does not list.
  base::Result<std::optional<std::size_t>> match(std::string_view key) const;
};

// Term side.
extern const RecordKeys kDraftItemKeys;
extern const RecordKeys kBilingualRowKeys;
extern const RecordKeys kTermCandidateRowKeys;
// Rule and correction side.
extern const RecordKeys kRuleCandidateRowInKeys;
extern const RecordKeys kRuleSourceDocRowInKeys;
extern const RecordKeys kCorrectionRowKeys;
extern const RecordKeys kCorrectionCandidateRowInKeys;
extern const RecordKeys kCorrectionEvidenceRefV2Keys;
extern const RecordKeys kGroupMetaKeys;
extern const RecordKeys kCorrectionCandidateItemKeys;
extern const RecordKeys kDraftItemV2Keys;
extern const RecordKeys kScopeMetaKeys;
extern const RecordKeys kRuleSourceDocPayloadKeys;
extern const RecordKeys kRuleCandidatesPayloadKeys;
extern const RecordKeys kCorrectionCandidatesPayloadKeys;

}  // namespace linvo::app::agent::records
