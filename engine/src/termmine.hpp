#pragma once
// Term mining without a language model: term candidates from bilingual pairs (Chinese terms
// glossed with English in parentheses, and whole short segments), correction candidates from two
// versions of one document, and the canonical term key that the whole system compares terms by.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linvo::engine {

// One bilingual pair: English source, Chinese target, where it came from, and its weight
// (0 counts as 1).
struct Pair {
  std::string src;
  std::string tgt;
  std::string provenance;
  std::uint64_t weight = 0;
};

// Running tally of one term candidate while pairs are scanned.
struct CandidateTally {
  std::string sourceDisplay;            // the source term as first seen
  std::string kind;                     // "gloss" or "short_seg"
  std::vector<std::string> provenance;  // distinct, first-seen order
  std::string sampleSrc;                // at most 60 characters
  std::string sampleTgt;                // at most 60 characters
  std::uint64_t freq = 0;               // sum of weights
  std::uint8_t confidence = 0;          // 3 gloss, 2 short segment
};

// Keyed by (sourceKey, target), ordered bytewise.
using TermCandidateMap = std::map<std::pair<std::string, std::string>, CandidateTally>;

struct MinedTermCandidate {
  std::string sourceDisplay;
  std::string sourceKey;
  std::string target;
  std::string kind;
  std::uint8_t confidence = 0;
  std::uint64_t freq = 0;
  std::vector<std::string> provenance;  // sorted bytewise, no repeats
  std::string sampleSrc;
  std::string sampleTgt;
  bool operator==(const MinedTermCandidate&) const = default;
};

struct CorrectionTally {
  std::uint64_t freq = 0;
  std::string sample;  // at most 70 characters
};

// Keyed by (old, new), ordered bytewise.
using CorrectionMap = std::map<std::pair<std::string, std::string>, CorrectionTally>;

struct MinedCorrection {
  std::string old;
  std::string new_;  // JSON key "new"
  std::uint64_t freq = 0;
  std::string sample;
  bool lowValue = false;
  bool operator==(const MinedCorrection&) const = default;
};

// (mid, text) in document order.
using MidTexts = std::vector<std::pair<std::string, std::string>>;

// Trim, fold every white-space run to one space, full Unicode lower-casing.
std::string normalize_term_key(std::string_view text);

// Runs the gloss pass and the short-segment pass over every pair, adding to `map`.
void termmine_scan_gloss_candidates(const std::vector<Pair>& pairs, TermCandidateMap& map);

// Consumes the map: one candidate per entry, best first (confidence, freq descending, then
// sourceKey, target ascending).
std::vector<MinedTermCandidate> termmine_collect_sorted_candidates(TermCandidateMap&& map);

// One entry of the map as its result record, with the defaults filled in.
MinedTermCandidate term_candidate_from_entry(const std::pair<std::string, std::string>& key,
                                             CandidateTally tally);
MinedCorrection correction_from_entry(const std::pair<std::string, std::string>& key,
                                      CorrectionTally tally);

// The changed spans between the accepted texts of the earlier and the final targets, tallied,
// in (old, new) byte order.
std::vector<MinedCorrection> termmine_mine_corrections(const MidTexts& earlier_targets,
                                                       const MidTexts& final_targets,
                                                       const MidTexts& earlier_sources,
                                                       const std::vector<std::string>& locked_mids);

bool correction_is_low_value(std::string_view old_text, std::string_view new_text);
bool is_numeric_or_punctuation_only(std::string_view text);
std::string compact_without_white_space(std::string_view text);
bool is_short_term_source(std::string_view text);

}  // namespace linvo::engine
