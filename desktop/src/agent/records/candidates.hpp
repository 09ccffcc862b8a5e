#pragma once
// Term candidates as the agent side stores them (a candidates artifact is one JSON array of
// `PetCandidate` objects) and the frequency evidence behind them, given either as a plain
// number or as an object.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/records/evidence.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::base {
class JsonTextReader;
class JsonStatus;
class JsonWriter;
}  // namespace linvo::base

namespace linvo::app {

struct FrequencyEvidence {
  std::uint64_t pairCount = 0;
  std::optional<std::uint64_t> sourceHits;
  std::optional<std::uint64_t> targetHits;
  std::optional<std::uint64_t> alignedHits;
  bool operator==(const FrequencyEvidence&) const = default;
};

// Which spellings a frequency object accepts: camelCase only (candidates, draft items), or
// snake_case beside camelCase (uploaded term candidate rows).
enum class FreqKeys { camel, both };

// The member codecs of the two key policies (for the record tables that carry a frequency).
template <FreqKeys Keys>
struct FrequencyCodec {
  static std::string expected();
  static base::JsonStatus from_value(const nlohmann::json& v, FrequencyEvidence& out);
  static base::JsonStatus from_text(base::JsonTextReader& r, FrequencyEvidence& out);
  static void write(base::JsonWriter& w, const FrequencyEvidence& f);
  static nlohmann::json to_value(const FrequencyEvidence& f);
};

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
const base::RecordSpec<PetCandidate>& record_spec(const PetCandidate*);

// The default candidate: what every absent key of a candidate reads as.
PetCandidate candidate_row_default();

base::Result<PetCandidate> pet_candidate_from_value(const nlohmann::json& v);
base::Result<PetCandidate> pet_candidate_from_json(std::string_view text);
// A whole candidates artifact; the first element that fails ends the read.
base::Result<std::vector<PetCandidate>> candidates_artifact_from_json(std::string_view text);
// Compact, every candidate with all fourteen keys.
std::string candidates_artifact_to_json(const std::vector<PetCandidate>& cands);

base::Result<FrequencyEvidence> frequency_evidence_from_json(std::string_view text, FreqKeys keys);
base::Result<FrequencyEvidence> frequency_evidence_from_value(const nlohmann::json& v);
// The object of the four keys, absent hit counts as null.
std::string frequency_evidence_to_json(const FrequencyEvidence& f);
nlohmann::json frequency_evidence_to_value(const FrequencyEvidence& f);

}  // namespace linvo::app
