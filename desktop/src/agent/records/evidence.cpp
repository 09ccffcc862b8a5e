/*
 * Defines how the two forms of an evidence reference are read and written as JSON, and converts
 * the uploaded row form into the stored one. The row form refuses unknown keys and needs its
 * artifact id; the stored form accepts missing members.
 */
#include "desktop/src/agent/records/evidence.hpp"

#include "base/record.hpp"
#include "desktop/src/agent/records/span_codec.hpp"


namespace linvo::app::agent::records {

using base::Emit;
using base::RecordMembers;

const RecordMembers<RowEvidenceRef>& record_members(const RowEvidenceRef*) {
  using R = RowEvidenceRef;
  static const auto members = RecordMembers<R>("RowEvidenceRef")
                                  .required("corpus_artifact_id", &R::corpus_artifact_id)
                                  .optional("source_id", &R::source_id)
                                  .optional("pos", &R::pos)
                                  .optional("src_span", &R::src_span)
                                  .optional("tgt_span", &R::tgt_span)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Emit::always writes an absent position or span as null instead of dropping its key.
const RecordMembers<EvidenceRef>& record_members(const EvidenceRef*) {
  using R = EvidenceRef;
  static const auto members = RecordMembers<R>("EvidenceRef")
                                  .defaulted("corpusArtifactId", &R::corpusArtifactId)
                                  .defaulted("sourceId", &R::sourceId)
                                  .optional("pos", &R::pos, Emit::always)
                                  .optional("srcSpan", &R::srcSpan, Emit::always)
                                  .optional("tgtSpan", &R::tgtSpan, Emit::always)
                                  .build();
  return members;
}

// The values are matched by position, so they must follow the declaration order of EvidenceRef;
// the two spans share a type, and swapping them would still compile. An absent `pos` stays absent
// and does not become 0.
EvidenceRef evidence_ref_from_row(const RowEvidenceRef& row) {
  return EvidenceRef{row.corpus_artifact_id, row.source_id.value_or(""), row.pos, row.src_span, row.tgt_span};
}

}  // namespace linvo::app::agent::records
