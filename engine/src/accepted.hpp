#pragma once
// The accepted-text view of segment markup (every pending tracked change accepted), plain text for
// comparisons, and the small builders that finish the records of term mining and section
// detection.
//
// Tracked changes are recognised only in the form the writers of this system and of the desktop
// CAT tool emit: a start tag written `<mrk mtype="x-sdl-deleted"` or `<mrk mtype="x-sdl-added"`
// (one space, mtype first). Each mark runs to the nearest `</mrk>`. Entity references are never
// decoded. All functions are pure; the compiled patterns are shared read-only.
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "engine/src/sections.hpp"
#include "engine/src/termmine.hpp"

namespace linvo::engine {

// Pattern constants of this module (compiled once on first use).
const base::Regex& accepted_deleted_re();  // (?s)<mrk mtype="x-sdl-deleted"[^>]*>.*?</mrk>
const base::Regex& accepted_added_re();    // (?s)<mrk mtype="x-sdl-added"[^>]*>(.*?)</mrk>
const base::Regex& accepted_tag_re();      // <[^>]+>
const base::Regex& accepted_space_re();    // \s+

// Drops every deletion mark with its content, then unwraps every insertion mark (keeps its
// content). Text that is not UTF-8 is returned unchanged.
std::string accepted_view(std::string_view text);

// Removes every tag (no space left in its place), turns every run of Unicode white space into one
// space and trims both ends. Entity references stay as written.
std::string accepted_plain_text(std::string_view text);

// The correction map as its result records, in map order, each with its low-value flag.
std::vector<MinedCorrection> mined_correction_records(CorrectionMap&& map);

// The term-candidate map as its result records, in map order (display form and kind defaulted,
// provenance sorted without repeats). The caller sorts the list afterwards.
std::vector<MinedTermCandidate> finish_term_candidates(TermCandidateMap&& map);

// The verdict of every segment when section detection cannot decide: the description, low confidence,
// reason "unavailable", in input order.
std::vector<SectionVerdict> unavailable_section_verdicts(const std::vector<SectionSeg>& segments);

}  // namespace linvo::engine
