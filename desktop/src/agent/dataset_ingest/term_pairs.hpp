#pragma once
// Term pairs written by the agent ("term_candidates" intake files) and the operations on term
// candidate records that drafts and the miner share: the candidate id, origin lists, merging.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/records/candidates.hpp"
#include "desktop/src/agent/records/dataset_rows.hpp"

namespace linvo::app::agent::dataset_ingest {

// sha256("v1" 00 normalize_term_key(source) 00 ingest_collapse_whitespace(target)).
std::string term_candidate_id(std::string_view source, std::string_view target);
// Blank entries dropped (the rest kept untrimmed), sorted bytewise, repeats dropped; ["imported"]
// when nothing is left.
std::vector<std::string> normalize_origins(const std::vector<std::string>& origins);
// One record per id in order of first appearance; the first record wins every member but the
// origins (united), the frequency counts (summed) and the evidence and provenance (appended
// without repeats).
std::vector<records::PetCandidate> merge_term_candidate_rows(std::vector<records::PetCandidate> rows);
// Reads each value as a stored candidate and recomputes its id; the first bad value ends it.
base::Result<std::vector<records::PetCandidate>> pet_candidates_from_values(const std::vector<nlohmann::json>& values);
records::GroupMeta group_meta_clone(const records::GroupMeta& g);
// The compact form: "[" records "]", every record with all fourteen keys.
std::string pet_candidates_write(const std::vector<records::PetCandidate>& rows);

struct TermPairsOutput {
  std::vector<records::PetCandidate> rows;  // merged
  std::string payload;
  std::size_t row_count = 0;
};
// The parser of "term_candidates": text (UTF-8, byte-order mark removed) and the source label.
base::Result<TermPairsOutput> ingest_term_pairs(std::string_view text, std::string_view source_label);

}  // namespace linvo::app::agent::dataset_ingest
