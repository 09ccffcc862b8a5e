/*
 * Turns a mechanical report into JSON, with the two member tables as the source of the keys for
 * every form. Small reports, and styles other than compact, go through the record writer in one
 * go. A long compact report is assembled instead: the report is written once with an empty list,
 * and the findings, made in pieces, are put in that list's place. Both ways must give the same
 * bytes.
 */
#include "desktop/src/mechanical/report.hpp"

#include "base/json.hpp"
#include "base/record.hpp"
#include "engine/src/parallel_read.hpp"

namespace linvo::app::mechanical {

using base::Emit;
using base::RecordMembers;

// The pointer parameter only selects the overload and is never read. The table is built on the
// first call and shared afterwards.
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

// The key "findings" is also spelled out in write_mechanical_report_value, which searches for it;
// if it is renamed here alone, long reports lose the path in pieces.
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

}  // namespace

void write_mechanical_report_value(base::JsonWriter& w, const MechanicalReport& report) {
  // Only compact text is split, because the search and the joined list below rely on text without
  // spaces or line breaks.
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
  const MechanicalReport around{.passed = report.passed,
                                .errors = report.errors,
                                .warnings = report.warnings,
                                .findings = {},
                                .divergence_terms = report.divergence_terms,
                                .scoped_skipped = report.scoped_skipped};
  // Compact like the target writer, so that the text around the list matches what a single pass
  // would give.
  base::JsonWriter outer(base::JsonStyle::compact);
  base::write_as_value(outer, around);
  const std::string shell = outer.take();
  constexpr std::string_view kNone = "\"findings\":[]";
  const std::size_t none = shell.find(kNone);
  if (none == std::string::npos) {  // a report that leaves an empty list out is written in one go
    base::write_as_value(w, report);
    return;
  }
  // The key text is 13 bytes long, so the brackets start 11 bytes after its start. With both
  // counts before it at 0, the shell begins {"divergenceTerms":0,"errors":0,"findings":[] and the
  // key is at 32, the brackets at 43 and the rest at 45.
  const std::size_t brackets = none + kNone.size() - 2;  // at its "[]"
  // Stops just before the empty brackets; both are left out, as the list appended next brings its
  // own.
  std::string text(shell, 0, brackets);
  // The callback may run on several threads at once: it only reads the finding at its index and
  // writes to the piece it is given, so the report must not change during the call. The last
  // argument is the length of the tail that is still to be appended.
  engine::append_compact_list_in_pieces(
      text, report.findings.size(), pieces,
      [&](base::JsonWriter& piece, std::size_t i) { base::write_as_value(piece, report.findings[i]); },
      shell.size() - brackets - 2);
  // Takes up the shell behind the empty brackets, which restores the members after the list and
  // the closing brace.
  text.append(shell, brackets + 2, std::string::npos);
  w.raw(text);
}

}  // namespace linvo::app::mechanical
