#include "desktop/src/mechanical/report.hpp"

#include "base/json.hpp"
#include "base/record.hpp"

namespace linvo::app::mechanical {

using base::Emit;
using base::RecordMembers;

const RecordMembers<MechanicalFinding>& record_members(const MechanicalFinding*) {
  static const auto members = RecordMembers<MechanicalFinding>("MechanicalFinding")
                                  .required("mid", &MechanicalFinding::mid)
                                  .required("kind", &MechanicalFinding::kind)
                                  .required("subkind", &MechanicalFinding::subkind)
                                  .required("severity", &MechanicalFinding::severity)
                                  .required("source", &MechanicalFinding::source)
                                  .required("expected", &MechanicalFinding::expected)
                                  .required("actual", &MechanicalFinding::actual)
                                  .required("unitFamily", &MechanicalFinding::unit_family)
                                  .required("fingerprint", &MechanicalFinding::fingerprint)
                                  .required("side", &MechanicalFinding::side)
                                  .required("spanStart", &MechanicalFinding::span_start)
                                  .required("spanEnd", &MechanicalFinding::span_end)
                                  .build();
  return members;
}

const RecordMembers<MechanicalReport>& record_members(const MechanicalReport*) {
  static const auto members = RecordMembers<MechanicalReport>("MechanicalReport")
                                  .required("passed", &MechanicalReport::passed)
                                  .required("errors", &MechanicalReport::errors)
                                  .required("warnings", &MechanicalReport::warnings)
                                  .required("findings", &MechanicalReport::findings)
                                  .required("divergenceTerms", &MechanicalReport::divergence_terms)
                                  .defaulted("scopedSkipped", &MechanicalReport::scoped_skipped, Emit::always)
                                  .build();
  return members;
}

std::string serialize_mechanical_check_result(const MechanicalReport& report) { return base::to_compact(report); }

nlohmann::json serialize_mechanical_report(const MechanicalReport& report) { return base::to_value(report); }

void write_mechanical_report_value(base::JsonWriter& w, const MechanicalReport& report) {
  base::write_as_value(w, report);
}

}  // namespace linvo::app::mechanical
