/*
 * Reads evidence references and verification blocks from JSON by fetching the record's member
 * table and running its object or array reader.
 */
#include "desktop/src/agent/commands/evidence.hpp"

#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace linvo::app::agent::commands {

base::Result<records::EvidenceRef> evidence_ref_from_object(const nlohmann::json& v) {
  // The null pointer carries only a type, which picks the record_members overload for EvidenceRef.
  return record_members(static_cast<const records::EvidenceRef*>(nullptr)).from_value(v);
}

base::Result<records::EvidenceRef> evidence_ref_from_array(const nlohmann::json& v) {
  return record_members(static_cast<const records::EvidenceRef*>(nullptr)).from_array(v);
}

base::Result<records::CandidateVerification> row_verification_from_array(const nlohmann::json& v) {
  return record_members(static_cast<const records::CandidateVerification*>(nullptr)).from_array(v);
}

}  // namespace linvo::app::agent::commands
