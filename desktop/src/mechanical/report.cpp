#include "desktop/src/mechanical/report.hpp"

#include <nlohmann/json.hpp>

namespace linvo::app {

namespace {

template <class Json>
Json finding_json(const MechanicalFinding& f) {
  Json o = Json::object();
  o["mid"] = f.mid;
  o["kind"] = f.kind;
  o["subkind"] = f.subkind;
  o["severity"] = f.severity;
  o["source"] = f.source;
  o["expected"] = f.expected;
  o["actual"] = f.actual;
  o["unitFamily"] = f.unit_family;
  o["fingerprint"] = f.fingerprint;
  o["side"] = f.side;
  o["spanStart"] = f.span_start;
  o["spanEnd"] = f.span_end;
  return o;
}

template <class Json>
Json report_json(const MechanicalReport& r) {
  Json o = Json::object();
  o["passed"] = r.passed;
  o["errors"] = r.errors;
  o["warnings"] = r.warnings;
  Json findings = Json::array();
  for (const auto& f : r.findings) findings.push_back(finding_json<Json>(f));
  o["findings"] = std::move(findings);
  o["divergenceTerms"] = r.divergence_terms;
  if (r.scoped_skipped != 0) o["scopedSkipped"] = r.scoped_skipped;
  return o;
}

}  // namespace

std::string serialize_mechanical_check_result(const MechanicalReport& report) {
  // Texts are valid UTF-8 (the engine repairs its inputs); replace guards the writer regardless.
  return report_json<nlohmann::ordered_json>(report).dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
}

nlohmann::json serialize_mechanical_report(const MechanicalReport& report) {
  return report_json<nlohmann::json>(report);
}

nlohmann::json mechanical_finding_to_value(const MechanicalFinding& finding) {
  return finding_json<nlohmann::json>(finding);
}

}  // namespace linvo::app
