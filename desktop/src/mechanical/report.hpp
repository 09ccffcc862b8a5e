#pragma once
// The JSON forms of the mechanical report (the records themselves are the shared result records).
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/src/records/results_tm_mech.hpp"

namespace linvo::base {
class JsonWriter;
}

namespace linvo::app {

// Compact JSON text, keys in declaration order; "scopedSkipped" only when not 0.
std::string serialize_mechanical_check_result(const MechanicalReport& report);
// The report as a generic JSON value (object keys in ascending byte order), as the run log keeps it.
nlohmann::json serialize_mechanical_report(const MechanicalReport& report);
nlohmann::json mechanical_finding_to_value(const MechanicalFinding& finding);
void write_mechanical_finding(base::JsonWriter& w, const MechanicalFinding& finding);

}  // namespace linvo::app
