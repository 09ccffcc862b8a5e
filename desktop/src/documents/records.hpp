#pragma once
// The records the document commands answer with. The engine's own structs are the records where
// they are the same thing: segments (written by the engine's writer, engine/src/extract.hpp),
// the section report and the patch verification (member tables here; a tag finding is written as
// its mid, the section and the confidence as their names).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/sections.hpp"
#include "engine/src/verify.hpp"

namespace linvo::engine {

const base::RecordMembers<SectionVerdict>& record_members(const SectionVerdict*);
const base::RecordMembers<SectionReport>& record_members(const SectionReport*);
const base::RecordMembers<PatchVerification>& record_members(const PatchVerification*);

}  // namespace linvo::engine

namespace linvo::app::documents {

struct OpenedSdlxliff {
  std::vector<engine::ExtractedSegment> segments;
  std::optional<std::string> source_language;
  std::optional<std::string> target_language;
  // The save would refuse the document (see save_plain): the page says so as it opens, not only
  // when a save fails after the translator's work.
  bool read_only = false;
  // What a file without segments that names no language is when it is not SDLXLIFF at all
  // ("xliff2", "xml" or "text"): the page neither saves nor checks it, and says why.
  std::optional<std::string> not_sdlxliff;
  // Segments of the file left out of `segments` because their mid is missing or not decimal
  // digits: the page says how many, rather than show a shorter document as if it were whole.
  std::size_t unread_segments = 0;
};

// {"segments": [...], "sourceLanguage": text or null, "targetLanguage": text or null}, with
// "unreadSegments": count after the segments when some were left out, then "notSdlxliff": its
// kind for a file that is not SDLXLIFF only, and "readOnly": true last for a read-only document
// only.
nlohmann::json opened_document_to_value(const OpenedSdlxliff& d);

struct ApplyFixesResult {
  std::vector<std::string> applied;
  std::vector<std::string> skipped;
  std::vector<std::string> already;
  std::vector<std::string> dropped_locked;
  std::vector<std::string> dropped_stale;
  engine::PatchVerification verify;
};
const base::RecordMembers<ApplyFixesResult>& record_members(const ApplyFixesResult*);

}  // namespace linvo::app::documents
