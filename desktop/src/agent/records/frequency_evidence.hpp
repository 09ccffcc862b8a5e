#pragma once
// The counts behind the frequency of a term pair: the pair count and three optional hit counts.
//
// JSON: a bare number is a pair count without hit counts (a negative integer is refused with
// "freq number must be non-negative"; a number with a fraction or an exponent is cut toward zero,
// a negative one reads as 0, one above 2^64-1 as 2^64-1). An object is read member by member:
// "pairCount" a non-negative integer (missing: 0), "sourceHits", "targetHits", "alignedHits" null
// or a non-negative integer; other keys are skipped, a repeated key overwrites. Written always as
// an object of the four members in that order, an absent count as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"
#include "base/result.hpp"

namespace linvo::base {
class JsonTextReader;
class JsonWriter;
}  // namespace linvo::base

namespace linvo::app::agent::records {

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

// The member codecs (base/record.hpp) of the two key policies, for the record tables that carry
// a frequency.
template <FreqKeys Keys>
struct FrequencyCodec {
  static std::string expected();
  static base::JsonStatus from_value(const nlohmann::json& v, FrequencyEvidence& out);
  static base::JsonStatus from_text(base::JsonTextReader& r, FrequencyEvidence& out);
  static void write(base::JsonWriter& w, const FrequencyEvidence& f);
  static nlohmann::json to_value(const FrequencyEvidence& f);
};
// The camelCase form described above: "a frequency number or a FrequencyEvidence object".
using FrequencyEvidenceCodec = FrequencyCodec<FreqKeys::camel>;

base::Result<FrequencyEvidence> frequency_evidence_from_json(std::string_view text, FreqKeys keys);
base::Result<FrequencyEvidence> frequency_evidence_from_value(const nlohmann::json& v);
// The object of the four keys, absent hit counts as null.
std::string frequency_evidence_to_json(const FrequencyEvidence& f);
nlohmann::json frequency_evidence_to_value(const FrequencyEvidence& f);

}  // namespace linvo::app::agent::records
