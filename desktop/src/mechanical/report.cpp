#include "desktop/src/mechanical/report.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace linvo::app {

namespace {

void write_finding(base::JsonWriter& w, const MechanicalFinding& f) {
  w.begin_object();
  w.key("mid"); w.string(f.mid);
  w.key("kind"); w.string(f.kind);
  w.key("subkind"); w.string(f.subkind);
  w.key("severity"); w.string(f.severity);
  w.key("source"); w.string(f.source);
  w.key("expected"); w.string(f.expected);
  w.key("actual"); w.string(f.actual);
  w.key("unitFamily"); w.string(f.unit_family);
  w.key("fingerprint"); w.string(f.fingerprint);
  w.key("side"); w.string(f.side);
  w.key("spanStart"); w.u64(f.span_start);
  w.key("spanEnd"); w.u64(f.span_end);
  w.end_object();
}

}  // namespace

void write_mechanical_finding(base::JsonWriter& w, const MechanicalFinding& f) { write_finding(w, f); }

std::string serialize_mechanical_check_result(const MechanicalReport& r) {
  base::JsonWriter w;
  w.begin_object();
  w.key("passed"); w.boolean(r.passed);
  w.key("errors"); w.u64(r.errors);
  w.key("warnings"); w.u64(r.warnings);
  w.key("findings");
  w.begin_array();
  for (const auto& f : r.findings) write_finding(w, f);
  w.end_array();
  w.key("divergenceTerms"); w.u64(r.divergence_terms);
  if (r.scoped_skipped != 0) {
    w.key("scopedSkipped"); w.u64(r.scoped_skipped);
  }
  w.end_object();
  return w.take();
}

nlohmann::json mechanical_finding_to_value(const MechanicalFinding& f) {
  nlohmann::json o = nlohmann::json::object();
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

nlohmann::json serialize_mechanical_report(const MechanicalReport& r) {
  nlohmann::json o = nlohmann::json::object();
  o["passed"] = r.passed;
  o["errors"] = r.errors;
  o["warnings"] = r.warnings;
  nlohmann::json findings = nlohmann::json::array();
  for (const auto& f : r.findings) findings.push_back(mechanical_finding_to_value(f));
  o["findings"] = std::move(findings);
  o["divergenceTerms"] = r.divergence_terms;
  if (r.scoped_skipped != 0) o["scopedSkipped"] = r.scoped_skipped;
  return o;
}

}  // namespace linvo::app
