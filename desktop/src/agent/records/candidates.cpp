/*
 * Maps PetCandidate to and from JSON through one member table, which the base record reader and
 * writer find by the type of the pointer passed to record_members. The entry points below add no
 * checks of their own and hand the reader's result straight back.
 */
#include "desktop/src/agent/records/candidates.hpp"

#include "base/record.hpp"

namespace linvo::app::agent::records {

using base::Emit;
using base::RecordMembers;
using json = nlohmann::json;

const RecordMembers<PetCandidate>& record_members(const PetCandidate*) {
  using C = PetCandidate;
  // Built on the first call and then shared, so the returned reference stays valid. No key is
  // required: an empty object reads as the default candidate, with origins holding "imported" and
  // confidence 0. Emit::always keeps the two optional keys in the output when they hold no value,
  // which is what gives every candidate the same set of keys.
  static const auto members = RecordMembers<C>("PetCandidate")
                                  .defaulted("candidateId", &C::candidateId)
                                  .defaulted("sourceKey", &C::sourceKey)
                                  .defaulted("sourceDisplay", &C::sourceDisplay)
                                  .defaulted("target", &C::target)
                                  .defaulted("kind", &C::kind)
                                  .defaulted("origins", &C::origins)
                                  .defaulted("confidence", &C::confidence)
                                  .defaulted<FrequencyCodec<FreqKeys::camel>>("freq", &C::freq)
                                  .defaulted("provenance", &C::provenance)
                                  .defaulted("sampleSrc", &C::sampleSrc)
                                  .defaulted("sampleTgt", &C::sampleTgt)
                                  .defaulted("evidenceRefs", &C::evidenceRefs)
                                  .optional("supersedesCandidateId", &C::supersedesCandidateId, Emit::always)
                                  .optional("verification", &C::verification, Emit::always)
                                  .build();
  return members;
}

PetCandidate candidate_row_default() { return PetCandidate{}; }

base::Result<PetCandidate> pet_candidate_from_value(const json& v) { return base::read_record<PetCandidate>(v); }
base::Result<PetCandidate> pet_candidate_from_json(std::string_view text) {
  return base::read_record_text<PetCandidate>(text);
}
// Goes through read_text_as because the top level is an array, not a single record.
base::Result<std::vector<PetCandidate>> candidates_artifact_from_json(std::string_view text) {
  return base::read_text_as<std::vector<PetCandidate>>(text);
}
std::string candidates_artifact_to_json(const std::vector<PetCandidate>& cands) { return base::write_as(cands); }



}  // namespace linvo::app::agent::records
