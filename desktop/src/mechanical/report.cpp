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
  // The members in the order of the value's keys (ascending bytes: capitals before small letters).
  auto text = [&](std::string_view key, const std::string& v) {
    w.key(key);
    w.string(v);
  };
  auto number = [&](std::string_view key, std::uint64_t v) {
    w.key(key);
    w.u64(v);
  };
  w.begin_object();
  number("divergenceTerms", report.divergence_terms);
  number("errors", report.errors);
  w.key("findings");
  w.begin_array();
  for (const MechanicalFinding& f : report.findings) {
    w.begin_object();
    text("actual", f.actual);
    text("expected", f.expected);
    text("fingerprint", f.fingerprint);
    text("kind", f.kind);
    text("mid", f.mid);
    text("severity", f.severity);
    text("side", f.side);
    text("source", f.source);
    number("spanEnd", f.span_end);
    number("spanStart", f.span_start);
    text("subkind", f.subkind);
    text("unitFamily", f.unit_family);
    w.end_object();
  }
  w.end_array();
  w.key("passed");
  w.boolean(report.passed);
  number("scopedSkipped", report.scoped_skipped);
  number("warnings", report.warnings);
  w.end_object();
}

}  // namespace linvo::app::mechanical
