/*
 * Holds the member tables for the verification blocks, one per record type. The record layer finds
 * a table through the pointer type, and the table decides which keys must be present, what an
 * absent key becomes and whether unknown keys are refused. The tables stay separate because these
 * rules differ even where the keys are the same.
 */
#include "desktop/src/agent/records/verification.hpp"

#include "base/record.hpp"

namespace linvo::app::agent::records {

using base::RecordMembers;

const RecordMembers<RowVerification>& record_members(const RowVerification*) {
  using V = RowVerification;
  static const auto members = RecordMembers<V>("RowVerification")
                                  .optional("status", &V::status)
                                  .optional("method", &V::method)
                                  .optional("tool_version", &V::tool_version)
                                  .optional("authority", &V::authority)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Defaulted members are plain strings, so after reading, an absent key and an empty text look
// alike. Unknown keys are ignored, so a block spelled with "tool_version" reads without error and
// leaves toolVersion empty.
const RecordMembers<CandidateVerification>& record_members(const CandidateVerification*) {
  using V = CandidateVerification;
  static const auto members = RecordMembers<V>("RowVerification")
                                  .defaulted("status", &V::status)
                                  .defaulted("method", &V::method)
                                  .defaulted("toolVersion", &V::toolVersion)
                                  .defaulted("authority", &V::authority)
                                  .build();
  return members;
}

// Nested in rule candidates through their optional verification key: the whole block may be absent
// there, but once present it needs both status and authority.
const RecordMembers<RowVerificationV2>& record_members(const RowVerificationV2*) {
  using V = RowVerificationV2;
  static const auto members = RecordMembers<V>("RowVerificationV2")
                                  .required("status", &V::status)
                                  .optional("method", &V::method)
                                  .optional("tool_version", &V::tool_version)
                                  .required("authority", &V::authority)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Differs from RowVerificationV2 only in authority. A block with nothing but a status is accepted
// here and refused there, so code that turns one into the other has to supply the authority.
const RecordMembers<RowVerificationV2In>& record_members(const RowVerificationV2In*) {
  using V = RowVerificationV2In;
  static const auto members = RecordMembers<V>("RowVerificationV2In")
                                  .required("status", &V::status)
                                  .optional("method", &V::method)
                                  .optional("tool_version", &V::tool_version)
                                  .optional("authority", &V::authority)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

}  // namespace linvo::app::agent::records
