#pragma once
// Term candidates as the agent side stores them (a candidates artifact is one JSON array of
// `PetCandidate` objects), with the frequency evidence behind each.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/records/evidence.hpp"
#include "desktop/src/agent/records/frequency_evidence.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::base {
class JsonTextReader;
class JsonStatus;
class JsonWriter;
}  // namespace linvo::base

namespace linvo::app::agent::records {

struct PetCandidate {
  std::string candidateId;
  std::string sourceKey;
  std::string sourceDisplay;
  std::string target;
  std::string kind;
  std::vector<std::string> origins{"imported"};
  std::uint8_t confidence = 0;
  FrequencyEvidence freq;
  std::vector<std::string> provenance;
  std::string sampleSrc;
  std::string sampleTgt;
  std::vector<EvidenceRef> evidenceRefs;
  std::optional<std::string> supersedesCandidateId;
  std::optional<CandidateVerification> verification;
  bool operator==(const PetCandidate&) const = default;
};
const base::RecordMembers<PetCandidate>& record_members(const PetCandidate*);

// The default candidate: what every absent key of a candidate reads as.
PetCandidate candidate_row_default();

base::Result<PetCandidate> pet_candidate_from_value(const nlohmann::json& v);
base::Result<PetCandidate> pet_candidate_from_json(std::string_view text);
// A whole candidates artifact; the first element that fails ends the read.
base::Result<std::vector<PetCandidate>> candidates_artifact_from_json(std::string_view text);
// Compact, every candidate with all fourteen keys.
std::string candidates_artifact_to_json(const std::vector<PetCandidate>& cands);



}  // namespace linvo::app::agent::records
