#pragma once
// Whether a copy kept beside a document (the first-save backup, the first-pass baseline) is an
// earlier state of the document as it is now.
//
// The saves rebuild or judge the document from these copies, so a copy of another document, or
// of an older version that the user has since replaced under the same name, must never be used:
// it would bring back a revised source or drop a new segment while reporting success. The saves
// and fixes change only targets, segment attributes and the header, so every true earlier state
// has the same translation units, in the same order, and the same source in every segment.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/extract.hpp"
#include "engine/src/scan.hpp"

namespace linvo::app::documents {

// Both texts are engine text (UTF-8, LF line ends). True when they hold the same translation
// units (by id, in order) and the same segment sources (mid and content, in order).
bool same_units_and_sources(std::string_view copy, std::string_view document);

// True when the two texts are equal once the content of every target element is left out: the
// same header (languages, revision definitions), segment definitions (locks, statuses), notes and
// sources. Only then is a rebuild from the copy free to change nothing but the targets.
bool same_outside_targets(std::string_view copy, std::string_view document);

// What the two comparisons read of one text (or of a window of it), found in one go; views into
// the text, which must outlive it.
struct DocumentOutline {
  std::vector<engine::ElementSpan> targets;  // find_target_elements
  std::vector<std::string_view> unit_ids;    // each unit start tag's id, in order ("" for none)
  std::vector<engine::MidTextView> sources;  // extract_source_views_by_mid
};
DocumentOutline outline_of(std::string_view text);

// The two comparisons above made while the copy and the document are read in windows, each a
// whole number of units of its text (the readers look only inside units, so the windows of a text
// in turn give what the whole text gives), in order, and let go once fed: what one side gave
// beyond the other is held until the other gives it, so about a window of either is held when
// the sides are fed in step (by units read, say). The results count once both texts are fed.
class ComparisonInWindows {
 public:
  enum class Side { copy = 0, document = 1 };
  ComparisonInWindows();
  ~ComparisonInWindows();
  ComparisonInWindows(const ComparisonInWindows&) = delete;
  ComparisonInWindows& operator=(const ComparisonInWindows&) = delete;
  // `outline` is outline_of(window).
  void feed(Side side, std::string_view window, const DocumentOutline& outline);
  bool same_outside_targets() const;
  bool same_units_and_sources() const;

 private:
  struct Streams;
  std::unique_ptr<Streams> streams_;
};

// The refusals of a copy that does not belong to the document; each names the copy and says how
// to start over from the document as it is now.
std::string backup_mismatch_error(std::string_view document_name);
std::string baseline_mismatch_error(std::string_view document_name);

}  // namespace linvo::app::documents
