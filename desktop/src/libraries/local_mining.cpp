/*
 * Adapts the engine's mining to the application's records. Term candidates go from pairs through a
 * candidate map to a sorted list. Corrections start from two guarded paths, whose texts are read,
 * normalized and split into entries keyed by mid; the engine compares those entries, and the
 * counting helpers then measure how far the two files line up.
 */
#include "desktop/src/libraries/local_mining.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "desktop/src/documents/documents.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "engine/src/accepted.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/termmine.hpp"
#include "engine/src/util.hpp"

namespace linvo::app::libraries {

namespace {

// Copies entry by entry, so order and repeated mids survive for the engine.
engine::MidTexts mid_texts(const engine::TextByMid& list) {
  engine::MidTexts out;
  out.reserve(list.size());
  for (const auto& e : list) out.emplace_back(e.mid, e.text);
  return out;
}

// Counts entries, not distinct mids: with mids 1, 2, 2 in entries and only 1 in other, the result
// is 2. The set holds views into other, which therefore must not change during the count.
std::uint32_t count_missing(const engine::TextByMid& entries, const engine::TextByMid& other) {
  std::unordered_set<std::string_view> mids;
  for (const auto& e : other) mids.insert(e.mid);
  return static_cast<std::uint32_t>(
      std::count_if(entries.begin(), entries.end(), [&](const engine::MidText& e) { return !mids.contains(e.mid); }));
}

// Works per original entry and skips mids the final file lacks. If the original has mid 2 as "b"
// and the final file has mid 2 as "x" and then "b", the later "b" is compared and nothing is
// counted.
std::uint32_t count_source_mismatch(const engine::TextByMid& orig, const engine::TextByMid& fin) {
  auto final_by_mid = engine::collect_mid_text_map(fin);  // a repeated mid: the later entry wins
  std::uint32_t n = 0;
  for (const auto& e : orig) {
    auto it = final_by_mid.find(e.mid);
    if (it != final_by_mid.end() && engine::accepted_plain_text(e.text) != engine::accepted_plain_text(it->second)) ++n;
  }
  return n;
}

// Newlines are normalized before extraction, so files that differ only in line endings yield the
// same texts.
base::Result<std::string> read_document_text(const std::filesystem::path& path) {
  LINVO_ASSIGN_OR_RETURN(std::string text, documents::read_utf8_file(path));
  return engine::normalize_newlines(text);
}

// The fields are filled by position, so their order must follow the record's declaration. The
// parameter is a copy of its own, which is why its strings can be moved out.
records::MinedCorrection to_record(engine::MinedCorrection c) {
  return records::MinedCorrection{std::move(c.old), std::move(c.new_), c.freq, std::move(c.sample), c.lowValue};
}

// Also positional: nine values in the order the record declares them.
records::MinedTermCandidate to_record(engine::MinedTermCandidate c) {
  return records::MinedTermCandidate{std::move(c.sourceDisplay), std::move(c.sourceKey), std::move(c.target),
                            std::move(c.kind),          c.confidence,         c.freq,
                            std::move(c.provenance),    std::move(c.sampleSrc), std::move(c.sampleTgt)};
}

}  // namespace

// The scan fills the map and the collect step consumes it, so the map must not be used afterwards.
// The sorted order is kept in the output.
std::vector<records::MinedTermCandidate> mine_candidates(const std::vector<records::Pair>& pairs) {
  std::vector<engine::Pair> in;
  in.reserve(pairs.size());
  for (const auto& p : pairs) in.push_back(engine::Pair{p.src, p.tgt, p.provenance, p.weight});
  engine::TermCandidateMap map;
  engine::termmine_scan_gloss_candidates(in, map);
  std::vector<records::MinedTermCandidate> out;
  for (auto& c : engine::termmine_collect_sorted_candidates(std::move(map))) out.push_back(to_record(std::move(c)));
  return out;
}

base::Result<records::MineCorrectionsResult> mine_corrections(const shell::AppConfig& config, const std::string& orig_path,
                                                     const std::string& final_path) {
  LINVO_ASSIGN_OR_RETURN(files::ProtectedRoots roots, files::host_path_protected_roots(config));
  // Both paths are guarded before either file is read, so a refused second path means that no
  // document is opened.
  LINVO_ASSIGN_OR_RETURN(auto orig_file, files::guard_read_path(roots, orig_path));
  LINVO_ASSIGN_OR_RETURN(auto final_file, files::guard_read_path(roots, final_path));
  LINVO_ASSIGN_OR_RETURN(std::string orig, read_document_text(orig_file));
  LINVO_ASSIGN_OR_RETURN(std::string fin, read_document_text(final_file));

  const auto orig_targets = engine::extract_target_texts_by_mid(orig);
  const auto orig_sources = engine::extract_source_texts_by_mid(orig);
  // Locked mids are taken from the original only.
  const auto orig_locked = engine::extract_locked_mids(orig);
  const auto final_targets = engine::extract_target_texts_by_mid(fin);
  // Used only for the mismatch count; the engine mines with the original's sources.
  const auto final_sources = engine::extract_source_texts_by_mid(fin);

  records::MineCorrectionsResult result;
  for (auto& c : engine::termmine_mine_corrections(mid_texts(orig_targets), mid_texts(final_targets),
                                                   mid_texts(orig_sources), orig_locked))
    result.cands.push_back(to_record(std::move(c)));
  // The same helper with its arguments swapped: for original mids 1, 2, 3 and final mids 2, 3, 4,
  // 5 it gives orig_only 1 and final_only 2.
  result.report.orig_only = count_missing(orig_targets, final_targets);
  result.report.final_only = count_missing(final_targets, orig_targets);
  result.report.src_mismatch = count_source_mismatch(orig_sources, final_sources);
  // Counts over the converted candidates, so it has to follow the loop that fills them.
  result.report.low_value = static_cast<std::uint32_t>(std::count_if(
      result.cands.begin(), result.cands.end(), [](const records::MinedCorrection& c) { return c.low_value; }));
  return result;
}

}  // namespace linvo::app::libraries
