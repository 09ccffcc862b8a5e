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

#include <nlohmann/json_fwd.hpp>

#include "base/json.hpp"

namespace linvo::base {
class JsonTextReader;
class JsonWriter;
}  // namespace linvo::base

namespace linvo::app::agent {

struct FrequencyEvidence {
  std::uint64_t pairCount = 0;
  std::optional<std::uint64_t> sourceHits;
  std::optional<std::uint64_t> targetHits;
  std::optional<std::uint64_t> alignedHits;
  bool operator==(const FrequencyEvidence&) const = default;
};

// Record codec (base/record.hpp) of the camelCase form above.
struct FrequencyEvidenceCodec {
  static std::string expected();  // "a frequency number or a FrequencyEvidence object"
  static base::JsonStatus from_value(const nlohmann::json& v, FrequencyEvidence& out);
  static base::JsonStatus from_text(base::JsonTextReader& r, FrequencyEvidence& out);
  static void write(base::JsonWriter& w, const FrequencyEvidence& v);
  static nlohmann::json to_value(const FrequencyEvidence& v);
};

}  // namespace linvo::app::agent
