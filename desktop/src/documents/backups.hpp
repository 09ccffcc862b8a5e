#pragma once
// Whether a copy kept beside a document (the first-save backup, the first-pass baseline) is an
// earlier state of the document as it is now.
//
// The saves rebuild or judge the document from these copies, so a copy of another document, or
// of an older version that the user has since replaced under the same name, must never be used:
// it would bring back a revised source or drop a new segment while reporting success. The saves
// and fixes change only targets, segment attributes and the header, so every true earlier state
// has the same translation units, in the same order, and the same source in every segment.
#include <string>
#include <string_view>

namespace linvo::app::documents {

// Both texts are engine text (UTF-8, LF line ends). True when they hold the same translation
// units (by id, in order) and the same segment sources (mid and content, in order).
bool same_units_and_sources(std::string_view copy, std::string_view document);

// True when the two texts are equal once the content of every target element is left out: the
// same header (languages, revision definitions), segment definitions (locks, statuses), notes and
// sources. Only then is a rebuild from the copy free to change nothing but the targets.
bool same_outside_targets(std::string_view copy, std::string_view document);

// The refusals of a copy that does not belong to the document; each names the copy and says how
// to start over from the document as it is now.
std::string backup_mismatch_error(std::string_view document_name);
std::string baseline_mismatch_error(std::string_view document_name);

}  // namespace linvo::app::documents
