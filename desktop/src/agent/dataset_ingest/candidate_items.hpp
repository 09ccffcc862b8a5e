#pragma once
// The builders of the two candidate payloads, "rule_candidates" (review rules and forbidden terms
// backed by quotes of sealed rule source documents) and "correction_candidates" (correction
// terms, forbidden terms and review rules backed by evidence in sealed correction pairs). Both
// check every row, recompute every identity (a submitted one that differs is refused), merge rows
// of one identity in order of first appearance and write {"meta": scope, "rows": [...]}. They
// read the cited artifacts of the conversation and write nothing.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"

namespace linvo::app::agent::dataset_ingest {

struct CandidateItemsOutput {
  std::string payload;
  // Rules: the cited corpus ids sorted bytewise; corrections: in order of first citation.
  std::vector<std::string> evidence_corpus_ids;
  std::string origins_summary_json;  // the normalised union of all rows' origins, as a JSON array
  std::size_t row_count = 0;         // after merging
  bool imported_only = false;        // that union is exactly ["imported"]
};

base::Result<CandidateItemsOutput> ingest_rule_items(const std::filesystem::path& db_path,
                                                     std::string_view conversation_id, std::string_view text,
                                                     const records::ScopeMeta& scope);
base::Result<CandidateItemsOutput> ingest_correction_items(const std::filesystem::path& db_path,
                                                           std::string_view conversation_id, std::string_view text,
                                                           const records::ScopeMeta& scope);

// The number of distinct (corpus, pos) pairs of `refs` when there are any, else `declared`.
std::optional<std::uint64_t> correction_item_freq(const std::vector<records::CorrectionEvidenceRefV2>& refs,
                                                  std::optional<std::uint64_t> declared);

}  // namespace linvo::app::agent::dataset_ingest
