/*
 * Turns agent-written term rows into candidate records with ids derived from their content, then
 * folds records with the same id into one and serialises the result. Each row is parsed, checked
 * and trimmed before its id is computed, and merging waits until all rows have passed, so one bad
 * row means no output at all. The id, origin and merge functions also stand alone, for callers
 * that already hold candidate records.
 */
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/lines.hpp"
#include "engine/src/termmine.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

// Keeps "not counted" apart from zero: two missing counts stay missing, missing and 5 give 5, 3
// and missing give 3.
std::optional<std::uint64_t> add_hits(const std::optional<std::uint64_t>& m, const std::optional<std::uint64_t>& r) {
  if (!m) return r;
  return *m + r.value_or(0);
}

}  // namespace

// The zero bytes keep the source and target apart, so "ab" with "c" does not hash like "a" with
// "bc". They are appended as characters because a "\0" literal would append nothing. Changing this
// recipe changes the id of each pair and so which records merge.
std::string term_candidate_id(std::string_view source, std::string_view target) {
  std::string b = "v1";
  b += '\0';
  b += engine::normalize_term_key(source);
  b += '\0';
  b += ingest_collapse_whitespace(target);
  return base::sha256_hex(b);
}

std::vector<std::string> normalize_origins(const std::vector<std::string>& origins) {
  std::vector<std::string> out;
  for (const auto& o : origins)
    if (!ingest_blank(o)) out.push_back(o);
  // The sort is what lets std::unique, which only drops neighbours, find all repeats: "imported",
  // a blank, "agent_mined", "imported" becomes "agent_mined", "imported".
  std::stable_sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) out.push_back("imported");
  return out;
}

std::vector<records::PetCandidate> merge_term_candidate_rows(std::vector<records::PetCandidate> rows) {
  std::vector<records::PetCandidate> out;
  std::unordered_map<std::string, std::size_t> at;
  for (auto& r : rows) {
    // The map holds positions and not pointers, because `out` may move its records as it grows.
    // The size passed here is the position the new record gets from the push below.
    auto [it, fresh] = at.try_emplace(r.candidateId, out.size());
    if (fresh) {
      r.origins = normalize_origins(r.origins);
      out.push_back(std::move(r));
      continue;
    }
    // The reference holds for the rest of this pass, as nothing more is pushed to `out` in it.
    records::PetCandidate& m = out[it->second];
    std::vector<std::string> origins = m.origins;
    origins.insert(origins.end(), r.origins.begin(), r.origins.end());
    m.origins = normalize_origins(origins);
    m.freq.pairCount += r.freq.pairCount;
    m.freq.sourceHits = add_hits(m.freq.sourceHits, r.freq.sourceHits);
    m.freq.targetHits = add_hits(m.freq.targetHits, r.freq.targetHits);
    m.freq.alignedHits = add_hits(m.freq.alignedHits, r.freq.alignedHits);
    // Each item is compared with those already kept, including ones just added from this same row,
    // and new ones go to the end. Repeats inside the first record are left as they were.
    for (auto& e : r.evidenceRefs)
      if (std::find(m.evidenceRefs.begin(), m.evidenceRefs.end(), e) == m.evidenceRefs.end())
        m.evidenceRefs.push_back(std::move(e));
    for (auto& p : r.provenance)
      if (std::find(m.provenance.begin(), m.provenance.end(), p) == m.provenance.end())
        m.provenance.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<records::PetCandidate>> pet_candidates_from_values(const std::vector<nlohmann::json>& values) {
  std::vector<records::PetCandidate> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    LINVO_ASSIGN_OR_RETURN(auto c, records::pet_candidate_from_value(v));
    // The stored id is overwritten, so it follows the display text and target even if they changed
    // since it was written. Two values may end up with the same id; they are not merged here.
    c.candidateId = term_candidate_id(c.sourceDisplay, c.target);
    out.push_back(std::move(c));
  }
  return out;
}

records::GroupMeta group_meta_clone(const records::GroupMeta& g) { return g; }

std::string pet_candidates_write(const std::vector<records::PetCandidate>& rows) { return records::candidates_artifact_to_json(rows); }

base::Result<TermPairsOutput> ingest_term_pairs(std::string_view text, std::string_view source_label) {
  std::vector<records::PetCandidate> rows;
  auto counted = ingest_for_each_row(text, ingest_rows_limit_text(), [&](std::uint64_t line, std::string_view s)
                                         -> base::Result<void> {
    auto parsed = records::term_candidate_row_from_json(s);
    if (!parsed) return base::Error{ingest_row_parse_error(line, parsed.error())};
    records::TermCandidateRow& row = *parsed;
    if (ingest_blank(row.term_src))
      return base::Error{ingest_row_error("INGEST_ROW_INVALID", line, "term_src", kFieldBlank)};
    if (ingest_blank(row.term_tgt))
      return base::Error{ingest_row_error("INGEST_ROW_INVALID", line, "term_tgt", kFieldBlank)};
    // The cap applies to the text as written, before trimming, so surrounding white space counts
    // towards it.
    LINVO_TRY(ingest_field_length_check(line, "term_src", row.term_src));
    LINVO_TRY(ingest_field_length_check(line, "term_tgt", row.term_tgt));
    if (row.kind && *row.kind != "imported")
      return base::Error{ingest_row_error("INGEST_ROW_INVALID", line, "kind",
                                          "入境候选 kind 仅旧格式兼容值 imported(来源请用 origins)")};
    // Checked after normalising, so a row with no origins, or only blank ones, passes as
    // "imported".
    std::vector<std::string> origins = normalize_origins(row.origins);
    for (const auto& o : origins)
      if (o != "agent_mined" && o != "imported")
        return base::Error{ingest_row_error("INGEST_ROW_INVALID", line, "origins",
                                            "未知 origin 值 " + o + "(仅 imported/agent_mined)")};
    const std::string s_trim(base::unicode_trim(row.term_src));
    const std::string t_trim(base::unicode_trim(row.term_tgt));
    records::PetCandidate c;
    // The id is computed from the same trimmed strings that are stored as sourceDisplay and
    // target, so pet_candidates_from_values arrives at the same id when it reads the record back.
    c.candidateId = term_candidate_id(s_trim, t_trim);
    c.sourceKey = engine::normalize_term_key(s_trim);
    c.sourceDisplay = s_trim;
    c.target = t_trim;
    c.kind = "imported";
    c.origins = std::move(origins);
    c.provenance = {"agent_parsed:" + std::string(source_label)};
    // Only an absent sample falls back to the trimmed term; an empty one that was given is kept.
    c.sampleSrc = row.sample_src ? *row.sample_src : s_trim;
    c.sampleTgt = row.sample_tgt ? *row.sample_tgt : t_trim;
    for (const auto& e : row.evidence_refs) c.evidenceRefs.push_back(records::evidence_ref_from_row(e));
    c.supersedesCandidateId = row.supersedes_candidate_id;
    // Members the claim leaves out are stored as empty strings.
    if (row.verification)
      c.verification = records::CandidateVerification{row.verification->status.value_or(""),
                                             row.verification->method.value_or(""),
                                             row.verification->tool_version.value_or(""),
                                             row.verification->authority.value_or("")};
    if (row.freq) c.freq = *row.freq;
    c.confidence = row.confidence.value_or(0);
    rows.push_back(std::move(c));
    return {};
  });
  if (!counted) return std::move(counted).take_error();
  // A text that yields no row is an error, not an empty artifact.
  if (rows.empty()) return base::Error{std::string(kIngestEmpty)};
  TermPairsOutput out;
  out.rows = merge_term_candidate_rows(std::move(rows));
  out.payload = pet_candidates_write(out.rows);
  // Counts merged records, not input lines: three rows of which two share an id give 2, matching
  // the payload.
  out.row_count = out.rows.size();
  return out;
}

}  // namespace linvo::app::agent::dataset_ingest
