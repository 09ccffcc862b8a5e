#pragma once
// The result of one mechanical check and one problem in it, with their JSON forms.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace linvo::base {
class JsonWriter;
}

namespace linvo::app {

struct MechanicalFinding {
  std::string mid;
  std::string kind;
  std::string subkind;
  std::string severity;
  std::string source;
  std::string expected;
  std::string actual;
  std::string unit_family;
  std::string fingerprint;
  std::string side;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
  bool operator==(const MechanicalFinding&) const = default;
};

struct MechanicalReport {
  bool passed = true;
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::vector<MechanicalFinding> findings;
  std::uint64_t divergence_terms = 0;
  std::uint64_t scoped_skipped = 0;
  bool operator==(const MechanicalReport&) const = default;
};

// Compact JSON text, keys in declaration order; "scopedSkipped" only when not 0.
std::string serialize_mechanical_check_result(const MechanicalReport& report);
// The report as a generic JSON value (object keys in ascending byte order), as the run log keeps it.
nlohmann::json serialize_mechanical_report(const MechanicalReport& report);
nlohmann::json mechanical_finding_to_value(const MechanicalFinding& finding);
void write_mechanical_finding(base::JsonWriter& w, const MechanicalFinding& finding);

}  // namespace linvo::app
