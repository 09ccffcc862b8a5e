#pragma once
// Evidence references: a pointer at one unit of a corpus artifact, with optional ranges of the
// occurrence. `RowEvidenceRef` is the strict snake_case form of an uploaded row (read only);
// `EvidenceRef` the lenient camelCase form kept with a stored candidate.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/record_fwd.hpp"

namespace linvo::app::agent::records {

// Start and end of a range, carried unchanged (neither order nor bounds are checked).
using Span = std::array<std::uint64_t, 2>;

struct RowEvidenceRef {
  std::string corpus_artifact_id;
  std::optional<std::string> source_id;
  std::optional<std::uint64_t> pos;
  std::optional<Span> src_span;
  std::optional<Span> tgt_span;
  bool operator==(const RowEvidenceRef&) const = default;
};
const base::RecordMembers<RowEvidenceRef>& record_members(const RowEvidenceRef*);

struct EvidenceRef {
  std::string corpusArtifactId;
  std::string sourceId;
  std::optional<std::uint64_t> pos;
  std::optional<Span> srcSpan;
  std::optional<Span> tgtSpan;
  bool operator==(const EvidenceRef&) const = default;
};
const base::RecordMembers<EvidenceRef>& record_members(const EvidenceRef*);

// The ingest's key-by-key conversion (an absent source id becomes the empty string).
EvidenceRef evidence_ref_from_row(const RowEvidenceRef& row);

}  // namespace linvo::app::agent::records
