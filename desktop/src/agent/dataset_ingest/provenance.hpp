#pragma once
// The decisions the ingest takes about provenance: the input-set hash ("iis1") of a
// correction_pairs snapshot and its replay/supersession rules, the grading of the agent's
// verification summary, and the retirement of the open drafts built on a superseded artifact.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/dataset_ingest/scope.hpp"

namespace linvo::app::agent::dataset_ingest {

// SHA-256 over "iis1\0", the payload, the distinct handles in byte order and the origin-map
// entries in line order (u64 little-endian lengths and numbers). "ORIGIN_MAP_INVALID:duplicate_line"
// or "ORIGIN_MAP_INVALID:segment_hash" for a bad map.
base::Result<std::string> input_set_hash_compute(std::string_view payload, const std::vector<std::string>& handles,
                                                 const std::vector<OriginMapEntry>& entries);

// The existing artifact that already holds this snapshot, none when a new one may be registered,
// or the conflict's text. Only reads, on the caller's connection.
base::Result<std::optional<std::string>> correction_pairs_snapshot_check(
    base::SqliteConnection& conn, std::string_view intake_id, std::string_view normalized_content_hash,
    std::string_view payload, std::string_view input_set_hash, const std::optional<std::string>& supersedes_artifact_id);

struct VerificationOutcome {
  std::string status;  // not_applicable, not_reported, completed, partial, summary_mismatch
  std::optional<std::string> summary_hash;
  std::optional<std::string> method;
  std::optional<std::string> warning_code;
  bool operator==(const VerificationOutcome&) const = default;
};
VerificationOutcome verification_summary_evaluate(const std::optional<nlohmann::json>& summary, bool not_applicable,
                                                  std::uint64_t row_count, std::string_view content_hash,
                                                  std::string_view first_count_key);

// In one immediate transaction: every OPEN draft of the conversation built on `superseded_id`
// (as its source or an added input) becomes SUPERSEDED (compare-and-set on OPEN) with a
// DRAFT_SUPERSEDED event and receipt. Returns the number of open drafts found.
base::Result<std::uint64_t> open_drafts_supersede(const std::filesystem::path& db_path,
                                                  std::string_view conversation_id, std::string_view superseded_id,
                                                  std::string_view new_id, std::int64_t anchor_seq);

}  // namespace linvo::app::agent::dataset_ingest
