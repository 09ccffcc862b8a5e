#include "desktop/src/mechanical/report.hpp"

#include "base/json.hpp"
#include "base/record.hpp"
#include "engine/src/parallel_read.hpp"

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

namespace {

// Findings per piece of a compact report's text, at least.
constexpr std::size_t kPieceFindings = 512;

// The compact text of the list of findings [begin, end), each as its value is written.
std::string findings_text(const std::vector<MechanicalFinding>& findings, std::size_t begin, std::size_t end) {
  base::JsonWriter w(base::JsonStyle::compact);
  w.begin_array();
  for (std::size_t i = begin; i < end; ++i) base::write_as_value(w, findings[i]);
  w.end_array();
  return w.take();
}

}  // namespace

void write_mechanical_report_value(base::JsonWriter& w, const MechanicalReport& report) {
  const std::size_t pieces = w.style() == base::JsonStyle::compact
                                 ? engine::pieces_of_at_least(report.findings.size(), kPieceFindings)
                                 : 1;
  if (pieces == 1) {
    base::write_as_value(w, report);
    return;
  }
  // A whole document's report is megabytes of findings: their text is made in pieces on the
  // piece threads and put where the findings of the same report without them stand (its other
  // members are numbers and flags, so the list's place is found by its key).
  const MechanicalReport around{report.passed, report.errors, report.warnings, {}, report.divergence_terms,
                                report.scoped_skipped};
  base::JsonWriter outer(base::JsonStyle::compact);
  base::write_as_value(outer, around);
  const std::string shell = outer.take();
  constexpr std::string_view kNone = "\"findings\":[]";
  const std::size_t none = shell.find(kNone);
  if (none == std::string::npos) {  // a report that leaves an empty list out is written in one go
    base::write_as_value(w, report);
    return;
  }
  const std::size_t list = none + kNone.size() - 1;  // at its "]"
  std::vector<std::string> texts(pieces);
  const std::size_t n = report.findings.size();
  engine::run_pieces(pieces,
                     [&](std::size_t k) { texts[k] = findings_text(report.findings, n * k / pieces, n * (k + 1) / pieces); });
  std::size_t bytes = shell.size() + pieces;
  for (const auto& t : texts) bytes += t.size();
  std::string text;
  text.reserve(bytes);
  text.append(shell, 0, list);
  base::append_array_elements(text, texts);
  text.append(shell, list, std::string::npos);
  w.raw(text);
}

}  // namespace linvo::app::mechanical
