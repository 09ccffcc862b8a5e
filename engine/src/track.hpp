#pragma once
// Review corrections written into an SDLXLIFF document as tracked changes: every changed segment
// gets insertion and deletion marks (`x-sdl-added` / `x-sdl-deleted`, each with an `sdl:revid`),
// and the file header gets one revision definition per mark.
//
// The document is handled as text: targets are found one element with content at a time (a
// self-closing <target/> is skipped and never reaches the next unit), segment markers with the
// nesting-aware scanner, and the document is rebuilt by slicing, so every byte outside an edited
// segment stays as it was. Segment texts are markup as they stand in the file: entity references
// stay escaped and inline tags stay tags.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "base/result.hpp"

namespace linvo::engine {

// Pattern constants of this module (compiled once on first use).
const base::Regex& track_tag_re();       // <[^>]+>
// A character or entity reference: &name; &#digits; &#xhex;
const base::Regex& track_ref_re();

// Namespace of the document-information element of the SDLXLIFF format.
inline constexpr std::string_view kSdlDocInfoNamespace = "http://sdl.com/FileTypes/SdlXliff/1.0";

enum class DiffTokenKind : std::uint8_t { character, tag, reference };

// One unit of the segment diff: a character (one Unicode scalar value), a whole tag, or a whole
// character/entity reference, so that a change never splits a tag or a reference. `text` is a
// view into the tokenised text, which must outlive the token. Two tokens are equal when they are
// of the same kind with byte-identical text.
struct DiffToken {
  DiffTokenKind kind = DiffTokenKind::character;
  std::string_view text;
  bool operator==(const DiffToken& o) const { return kind == o.kind && text == o.text; }
};

struct DiffTokenHash {
  std::size_t operator()(const DiffToken& t) const {
    return std::hash<std::string_view>{}(t.text) * 3 + static_cast<std::size_t>(t.kind);
  }
};

struct RevDef {
  std::string id;
  bool deleted = false;
  bool operator==(const RevDef&) const = default;
};

struct SegmentDiff {
  std::string markup;           // the new content with marks
  std::vector<RevDef> revDefs;  // in the order of their marks in `markup`
  bool ok = false;              // false when the change touches an inline tag
};

struct TrackResult {
  std::string text;
  std::vector<std::string> applied;
  std::vector<std::string> skipped;
  std::vector<std::string> already;
};

// mid -> new content of that segment (raw markup).
using FixMap = std::map<std::string, std::string>;

// Writes every fix as tracked changes. Lists hold mids in processing order: targets in document
// order, within one target the segments from last to first. A document that is not UTF-8 is
// returned unchanged with empty lists; a fix that is not UTF-8 is reported in `skipped`.
TrackResult track_write_changes(std::string_view text, const FixMap& fixes,
                                std::string_view author, std::string_view date);

// The text track_write_changes gives, as replacements of byte ranges of the text it is given, so
// that it can be written out without being held whole beside that text. Lists as above.
struct TrackPlan {
  struct Replacement {
    std::size_t start, end;  // a byte range of the text; empty for an insertion
    std::string with;
  };
  std::vector<Replacement> replacements;  // ascending, never overlapping
  std::vector<std::string> applied;
  std::vector<std::string> skipped;
  std::vector<std::string> already;
};
// The plan of track_write_changes(text, fixes, author, date): `text` with every replacement made
// is the text that call gives (with its own random revision ids). A text that is not UTF-8 gives
// no replacements and empty lists.
TrackPlan track_plan_changes(std::string_view text, const FixMap& fixes, std::string_view author,
                             std::string_view date);

// Diffs the old and the new content of one segment into marked-up content.
SegmentDiff track_diff_segment(std::string_view old_content, std::string_view new_content);

// Tags (track_tag_re), references (track_ref_re) between them, and single characters.
std::vector<DiffToken> diff_tokenize(std::string_view text);

std::string tokens_to_text(const DiffToken* first, const DiffToken* last);

// Writes the definitions into the header: into the first existing <rev-defs> block, else a new
// block right after the <doc-info> start tag, else a new <doc-info> right after the <xliff> start
// tag; with none of these the text is returned unchanged. Only the header counts (see
// find_header_blocks).
std::string insert_rev_defs(std::string_view text, const std::vector<RevDef>& defs,
                            std::string_view author, std::string_view date);
// The same in place, with the text of rev-def elements as they are to stand in the file.
void insert_rev_def_elements_into(std::string& text, std::string_view elements);

// ---- The document header ----
//
// The revision definitions live in the header of the document: the text before the first start
// tag of a <file>, <body>, <group> or <trans-unit> (or the whole text when there is none). Header
// blocks are looked for there only and outside comments, CDATA sections and processing
// instructions, so a target (or a comment) that reads "<rev-defs>" or "<doc-info" is never taken
// for one. A start tag ends at its own ">" (outside quoted values); a "<" before it means the tag
// is broken and is skipped.
struct HeaderBlocks {
  std::size_t end = 0;                            // where the header ends
  std::optional<std::size_t> xliff_tag_end;       // just past the <xliff ...> start tag
  std::optional<std::size_t> doc_info_tag_end;    // just past the first <doc-info ...> start tag
  std::optional<std::size_t> rev_defs_open;       // just past the first "<rev-defs>"
  std::optional<std::size_t> rev_defs_close;      // the "<" of its "</rev-defs>", when closed
};
HeaderBlocks find_header_blocks(std::string_view text);

// Where insert_rev_def_elements_into writes the elements into a text with these header blocks,
// and what it writes there; none when it writes nothing.
struct RevDefsInsertion {
  std::size_t at = 0;
  std::string text;
};
std::optional<RevDefsInsertion> rev_defs_insertion(const HeaderBlocks& h, std::string_view elements);

// One revision definition of the header's first revision block, as it stands in the file.
struct HeaderRevDef {
  std::string id;
  bool deleted = false;    // type="Delete"
  std::string author;      // the author attribute's raw text, empty when missing
  std::size_t start = 0;   // the element's byte range in the text
  std::size_t end = 0;
};
// Errors: "REGEX_LIMIT:..." when a pattern gives up (never taken as "no definitions").
base::Result<std::vector<HeaderRevDef>> header_rev_defs(std::string_view text);

// Gives `text` the revision definitions, copied from the header of `from`, of every revision mark
// of `text` whose id its own header does not define; ids that `from` does not define either are
// left alone (verification then reports them). For a document rebuilt from an older copy whose
// targets carry back tracked changes made since.
base::Result<std::string> carry_rev_defs(std::string_view text, std::string_view from);
// The same in place: `text` is replaced only when definitions are added.
base::Result<void> carry_rev_defs_into(std::string& text, std::string_view from);

// Withdraws the pending tracked changes written by `author`: in every segment of a target whose
// revision marks were all made by that author (by their definitions' author attribute), insertions
// are removed and deletions restored; the definitions no mark uses any more are removed from the
// header. Segments holding any other author's marks are left exactly as they are.
base::Result<std::string> withdraw_tracked_changes(std::string_view text, std::string_view author);
// The same without a copy when the author has no definition in the header (nothing can change):
// then no text is returned.
base::Result<std::optional<std::string>> withdraw_tracked_changes_if_any(std::string_view text,
                                                                       std::string_view author);
// The same over the text itself, which it never lengthens: false when the author has no
// definition in the header (the text is left as it is). On an error the text holds no document.
base::Result<bool> withdraw_tracked_changes_in_place(std::string& text, std::string_view author);

std::string render_rev_defs(const std::vector<RevDef>& defs, std::string_view author,
                            std::string_view date);

}  // namespace linvo::engine
