#pragma once
// The mechanical report: its records, their member tables (the one writer of each), and the two
// forms the report is kept in. Every key is always written, "scopedSkipped" at 0 included.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"

namespace linvo::base {
class JsonWriter;
}  // namespace linvo::base

namespace linvo::app::mechanical {

struct MechanicalFinding {
  std::string mid;
  std::string kind;
  std::string subkind;
  std::string severity;  // plain text here, not the review severity enumeration
  std::string source;
  std::string expected;
  std::string actual;
  std::string unit_family;
  std::string fingerprint;
  std::string side;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
};

// Its members are listed again, by name, where a compact report is written in pieces
// (write_mechanical_report_value): a member added here is added there too.
struct MechanicalReport {
  bool passed = true;
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::vector<MechanicalFinding> findings;
  std::uint64_t divergence_terms = 0;
  std::uint64_t scoped_skipped = 0;
};

const base::RecordMembers<MechanicalFinding>& record_members(const MechanicalFinding*);
const base::RecordMembers<MechanicalReport>& record_members(const MechanicalReport*);

// The command result: compact JSON text, keys in declaration order.
std::string serialize_mechanical_check_result(const MechanicalReport& report);
// The report as a generic JSON value (object keys in ascending byte order), as the run log keeps it.
nlohmann::json serialize_mechanical_report(const MechanicalReport& report);
// The text of that value, written straight from the report (the same bytes in either style).
void write_mechanical_report_value(base::JsonWriter& w, const MechanicalReport& report);

}  // namespace linvo::app::mechanical
