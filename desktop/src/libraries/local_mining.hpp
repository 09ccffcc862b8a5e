#pragma once
// Candidate assets mined from the translator's own material without a language model: term
// candidates from bilingual pairs, and the corrections a reviewer made between two versions of one
// SDLXLIFF document, with counts of how well the two versions line up. The mining itself is the
// document engine's (engine/src/termmine.hpp); nothing here writes a file.
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/results_files.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::libraries {

std::vector<records::MinedTermCandidate> mine_candidates(const std::vector<records::Pair>& pairs);

// Both paths pass the read guard (origPath first). Report: origOnly / finalOnly count target
// entries whose mid the other file's targets lack; srcMismatch counts original source entries
// whose mid the final sources have (the later entry of a repeated mid) with a different accepted
// plain text; lowValue counts the low-value candidates.
base::Result<records::MineCorrectionsResult> mine_corrections(const shell::AppConfig& config, const std::string& orig_path,
                                                     const std::string& final_path);

}  // namespace linvo::app::libraries
