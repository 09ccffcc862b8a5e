#pragma once
// The readers of evidence references and candidate verification blocks from parsed JSON: the
// object form with the records' camelCase keys and the array form with the values in declaration
// order. Errors are the record reader's texts.
#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/records/evidence.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::app::agent::commands {

base::Result<records::EvidenceRef> evidence_ref_from_object(const nlohmann::json& v);
base::Result<records::EvidenceRef> evidence_ref_from_array(const nlohmann::json& v);
// The array form of a stored candidate's verification: status, method, toolVersion, authority.
base::Result<records::CandidateVerification> row_verification_from_array(const nlohmann::json& v);

}  // namespace linvo::app::agent::commands
