#pragma once
// Reading SDLXLIFF: segments with their attributes, the file's languages, raw texts by mid and the
// locked mids.
//
// The document is read as text (see scan.hpp): no entity decoding, no white-space folding, no
// well-formedness check. Everything returned is a piece of the document as written, or derived
// from one by removing tags (the plain forms) or surrounding white space (the languages).
//
// Structures relied on, each looked for inside one translation unit (find_trans_units):
//   - segment definitions: the first `<sdl:seg-defs>` (no attributes) up to the next
//     "</sdl:seg-defs>"; in it each `<sdl:seg` + white space + attributes up to ">" holding an
//     id="digits" attribute in any place (the values are read from the attributes after it when
//     it comes first, from all of them otherwise);
//   - segmented source: the first `<seg-source>` (no attributes) up to the next "</seg-source>";
//   - target: the first target element with content (first_target_element), for extract_segments
//     only one whose start tag is exactly `<target>`.
// A start tag ends at its own ">" with no "<" inside, and nothing found crosses the unit's bounds.
// Segment markers in the source and the target are found by scan_seg_mrks, so a marker holding
// tracked changes or comments (nested `mrk` elements) is read whole, up to its own end tag.
//
// Ids and mids are compared as texts: mid "01" does not match definition id "1".
// All functions are pure and thread-safe. Text-taking functions validate UTF-8 once unless given
// base::Utf8::trusted; invalid text yields empty results.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/regex.hpp"
#include "base/result.hpp"

namespace linvo::engine {

// One segment of an SDLXLIFF file. Field order is also the order of the JSON keys.
struct ExtractedSegment {
  std::string mid;                 // mid of the source marker, digits as written
  bool locked = false;             // the definition's start tag holds locked="true"
  std::optional<std::string> conf; // first conf="..." of the definition
  bool tag = false;                // src holds at least one tag (<[^>]+>)
  std::string src;                 // raw content of the source marker (LF line ends)
  std::string plain;               // src without tags
  std::string tgt;                 // raw content of the target marker of the same mid, or empty
  std::string tgt_plain;           // tgt without tags
  std::optional<std::string> origin;
  std::optional<std::string> origin_system;
  std::optional<std::uint32_t> percent;  // only when the value is 0..100
  bool struct_match = false;       // the definition's start tag holds struct-match="true"
  std::optional<std::string> text_match;

  bool operator==(const ExtractedSegment&) const = default;
};

// JSON form: keys in field order; mid, locked, conf (null when absent), tag, src, plain, tgt and
// tgt_plain always; origin, origin_system, percent and text_match only when present; struct_match
// only when true.
nlohmann::ordered_json to_json(const ExtractedSegment& segment);
// A JSON array of to_json(segment), in order.
nlohmann::ordered_json segments_to_json(const std::vector<ExtractedSegment>& segments);

// Reads the file with engine_read_text_file and extracts its segments in document order.
// Fails as that read fails ("read file: ..."), or with "OUT_OF_MEMORY:..." when the list does not
// fit in memory; no partial list is returned.
base::Result<std::vector<ExtractedSegment>> extract_segments(const std::filesystem::path& path);

// The same on a document text already in memory (engine text); `without_mid` as for
// extract_segment_views below.
std::vector<ExtractedSegment> extract_segments_text(std::string_view text,
                                                    base::Utf8 check = base::Utf8::validate,
                                                    std::size_t* without_mid = nullptr);

// One segment as views into the document text it was read from, which must outlive it: what
// extract_segments_text returns, before any text is copied. The plain forms and the tag flag are
// derived from src and tgt when needed (strip_tags, has_tag).
struct SegmentView {
  std::string_view mid;
  bool locked = false;
  std::optional<std::string_view> conf;
  std::string_view src;
  std::string_view tgt;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> origin_system;
  std::optional<std::uint32_t> percent;
  bool struct_match = false;
  std::optional<std::string_view> text_match;
};

// The segments of a document text, as views into it, in document order. Same reading rules as
// extract_segments_text; one forward pass by byte search, no pattern per unit. With
// `without_mid`, it is given the number of seg markers of the units' segmented sources that give
// no segment because their mid is missing or not decimal digits: segments the translator would
// otherwise never learn were left out.
std::vector<SegmentView> extract_segment_views(std::string_view text,
                                               base::Utf8 check = base::Utf8::validate,
                                               std::size_t* without_mid = nullptr);

// The owned segment of a view: texts copied, plain forms and tag flag computed.
ExtractedSegment to_extracted_segment(const SegmentView& view);

// Appends the JSON array of the segments to `out`, compact, each object with the keys of
// to_json(ExtractedSegment) in the same order; strings escaped as base/json's writer escapes them.
// Equal to the compact text of segments_to_json of the owned segments, without building them.
void append_segments_json(std::string& out, const std::vector<SegmentView>& segments);

// `head`, the array of append_segments_json and `tail`, as one text: sized exactly once and
// written on as many threads as a document of `text_bytes` bytes is read with (parallel_read).
std::string segments_json_between(std::string_view head, const std::vector<SegmentView>& segments,
                                  std::string_view tail, std::size_t text_bytes);

// Reads the file with engine_read_text_file and returns the JSON text of its segments
// (append_segments_json). Fails as extract_segments fails.
base::Result<std::string> extract_segments_json(const std::filesystem::path& path);

// Source and target language of a document, source first.
struct LanguagePair {
  std::optional<std::string> source;
  std::optional<std::string> target;
  bool operator==(const LanguagePair&) const = default;
};

// The source-language and target-language attributes of the first "<file" start tag (any case).
// Attribute names match without regard to case and may have blanks around "="; values may be in
// either quote; values are trimmed, and an empty value counts as absent. Never fails.
LanguagePair extract_file_languages(std::string_view text,
                                    base::Utf8 check = base::Utf8::validate);

// One (mid, raw content) pair of a segment marker.
struct MidText {
  std::string mid;
  std::string text;
  bool operator==(const MidText&) const = default;
};
using TextByMid = std::vector<MidText>;

// For each unit in order, the first segmented source (resp. the first target element with
// content, any attributes): one pair per outermost segment marker, content from inner_start to
// inner_end (empty for a self-closing marker). Duplicate mids stay as separate pairs.
TextByMid extract_source_texts_by_mid(std::string_view text,
                                      base::Utf8 check = base::Utf8::validate);
// The same pairs as views into `text` (which the caller keeps), for a caller that only compares
// them: no text is copied.
struct MidTextView {
  std::string_view mid;
  std::string_view text;
  bool operator==(const MidTextView&) const = default;
};
std::vector<MidTextView> extract_source_views_by_mid(std::string_view text,
                                                     base::Utf8 check = base::Utf8::validate);
TextByMid extract_target_texts_by_mid(std::string_view text,
                                      base::Utf8 check = base::Utf8::validate);
std::vector<MidTextView> extract_target_views_by_mid(std::string_view text,
                                                     base::Utf8 check = base::Utf8::validate);

// The ids, in document order, of the segment definitions (first seg-defs of each unit) whose
// start tag holds locked="true". Duplicates are kept.
std::vector<std::string> extract_locked_mids(std::string_view text,
                                             base::Utf8 check = base::Utf8::validate);

// A lookup map over a text-by-mid list; refers to the list's texts, which must outlive it. When a
// mid occurs more than once the last pair wins.
std::unordered_map<std::string_view, std::string_view> collect_mid_text_map(
    const TextByMid& list);

// The text with every tag (<, one or more characters other than >, >) removed.
std::string strip_tags(std::string_view text);
// True when the text holds at least one tag in the sense of strip_tags.
bool has_tag(std::string_view text);

}  // namespace linvo::engine
