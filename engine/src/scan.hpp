#pragma once
// The markup scanner of the document engine.
//
// SDLXLIFF is handled as text: elements are found by byte search and byte offsets, never through
// an XML tree, so everything outside a rewritten span stays byte for byte. The scanners walk the
// text forward with memchr/memmem and look only at the bytes after each "<"; a Unicode character
// class test (word character, white space, digit) falls back to a fixed pattern only on the rare
// non-ASCII byte. No scan ever looks back, so every pass is linear in the text.
//
// Rules every scanner keeps:
//   - a start tag ends at its own ">" and holds no "<": `<target x</trans-unit>` is no target;
//   - no element found crosses the start or the end of a translation unit: an element left open
//     when a unit starts or ends is dropped.
//
// This module holds the scanners every other engine module shares:
//   - scan_seg_mrks: the outermost segment markers of a piece of content, nesting-aware;
//   - find_trans_units: the translation units of a document;
//   - find_target_elements / first_target_element: target elements that have content, each
//     bounded to one element (a self-closing <target/> or an unclosed <target> never makes a match
//     run on into the next unit).
//
// All functions are pure and thread-safe; the compiled patterns are built once per process.
// Texts are UTF-8. Each function validates its input once unless the caller passes
// base::Utf8::trusted (for text it validated itself, e.g. a document read by
// engine_read_text_file, or any substring of such a text that starts and ends on character
// boundaries). Invalid input under Utf8::validate yields an empty result.
// All offsets are byte offsets into the text that was passed, which the caller keeps.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"

namespace linvo::engine {

// One outermost segment marker: an `mrk` element whose start tag has mtype="seg" and a decimal
// mid="...", not nested inside any other `mrk`.
struct SegMrkSpan {
  std::string mid;               // the digits of the mid attribute, exactly as written
  std::size_t start = 0;         // the "<" of the start tag
  std::size_t end = 0;           // just past the ">" of the matching "</mrk>" (self-closing: just
                                 // past the start tag)
  std::size_t inner_start = 0;   // just past the start tag: where the content begins
  std::size_t inner_end = 0;     // the "<" of the matching "</mrk>" (self-closing: == end)
  bool self_closing = false;     // written as one start tag ending in "/>"

  bool operator==(const SegMrkSpan&) const = default;
};
// The same record under the shorter name some callers use.
using SegMrk = SegMrkSpan;

// Finds the outermost segment markers of `content` (callers pass the content of one seg-source or
// target element), in document order; they never overlap.
//
// One left-to-right pass over every `<mrk ...>` start tag and `</mrk>` end tag, with a stack:
//   - markers nested inside a reported marker (tracked changes, comments, other seg markers)
//     belong to its content and are balanced, so the content runs to the end tag that matches the
//     seg marker, not to the first "</mrk>";
//   - a seg marker inside another marker of any type is not reported, and a non-seg marker that
//     encloses seg markers hides them;
//   - attribute order does not matter; `mtype` and `mid` must be lower case with double quotes,
//     the mid decimal digits (Unicode digits count);
//   - a start tag is self-closing when its attribute text, trailing white space removed, ends in
//     "/"; a self-closing seg marker at the top level is reported with empty content;
//   - a stray "</mrk>" is ignored; markers still open at the end yield nothing; a seg marker
//     without a mid only takes part in the nesting.
// Never fails.
std::vector<SegMrkSpan> scan_seg_mrks(std::string_view content,
                                      base::Utf8 check = base::Utf8::validate);

// One outermost segment marker as scan_seg_mrks finds it, with its mid as a view into the content
// that was scanned.
struct SegMrkView {
  std::string_view mid;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t inner_start = 0;
  std::size_t inner_end = 0;
  bool self_closing = false;
};
// scan_seg_mrks without copies: replaces the contents of `out` (whose storage is reused) with the
// markers of `content`, which must be valid UTF-8.
void scan_seg_mrk_views(std::string_view content, std::vector<SegMrkView>& out);

// The marker scan of scan_seg_mrk_views for a reader that walks the tags itself: it is given the
// "<mrk" start tags and "</mrk>" end tags of one content in text order. Positions are offsets in
// the walked text; the markers' offsets are relative to `content_start`. Storage is kept across
// contents.
class SegMrkScanner {
 public:
  SegMrkScanner();
  void reset(std::size_t content_start);
  // A start tag "<mrk" at `lt` whose attribute text text[lt + 4, gt) holds no "<" and ends at
  // the ">" at `gt`.
  void start_tag(std::string_view text, std::size_t lt, std::size_t gt);
  // An end tag "</mrk>" at `lt`.
  void end_tag(std::size_t lt);
  // The outermost markers closed so far, in order.
  const std::vector<SegMrkView>& marks() const { return marks_; }
  // How many outermost seg markers closed so far are not among marks() for want of a decimal
  // mid: segments that no reader of the engine takes.
  std::size_t without_mid() const { return without_mid_; }

 private:
  struct Open {
    std::optional<std::string_view> mid;
    std::size_t start;
    std::size_t tag_end;
    bool seg;
  };
  std::size_t base_ = 0;
  std::vector<Open> stack_;
  std::vector<SegMrkView> marks_;
  std::size_t without_mid_ = 0;
};

// A complete element found in a text: [start, end) is the whole element, [content_start,
// content_end) what lies between its start tag and its end tag.
struct ElementSpan {
  std::size_t start = 0;          // "<" of the start tag
  std::size_t content_start = 0;  // just past the start tag's ">"
  std::size_t content_end = 0;    // "<" of the end tag
  std::size_t end = 0;            // just past the end tag

  bool operator==(const ElementSpan&) const = default;
};

// Every translation unit of a document, in order: from "<trans-unit" followed by a non-word
// character to the nearest "</trans-unit>" after it, with no other opener in between (an opener
// that meets another opener before any closer is unclosed and dropped). content_start is the end
// of "<trans-unit" (the start tag's attributes belong to the content). Linear: when an opener has
// no closer after it, no later one can, and the search stops.
std::vector<ElementSpan> find_trans_units(std::string_view text,
                                          base::Utf8 check = base::Utf8::validate);

// Every target element of `text` that has content, in document order. A target element is a start
// tag "<target" followed by white space, "/" or ">" (any attributes, no "<"), up to the nearest
// "</target>" -- but only when no other target start tag and no unit start or end lies between:
//   - a self-closing <target .../> has no content and is skipped, it never pairs with a later
//     "</target>";
//   - an unclosed <target> is dropped at the next target start tag or at the end of its unit.
// So each span lies inside one element and, when the text is a document, inside one unit.
std::vector<ElementSpan> find_target_elements(std::string_view text,
                                              base::Utf8 check = base::Utf8::validate);

// The first element of find_target_elements(text), optionally only among those whose start tag is
// exactly "<target>" (no attributes). Pass the text of one translation unit to get its target.
std::optional<ElementSpan> first_target_element(std::string_view text, bool bare_start_tag_only,
                                                base::Utf8 check = base::Utf8::validate);

// True when a start tag's attribute text (between the name and ">"), trailing white space removed,
// ends in "/".
bool is_self_closing_attrs(std::string_view attrs);

// The first block `<NAME>` ... `</NAME>` at or after `from` whose start tag is written exactly
// `<NAME>` (no attributes): content_start just past the start tag, content_end at the end tag.
// Callers pass the text of one unit, so the block cannot leave it.
std::optional<ElementSpan> find_bare_block(std::string_view text, std::string_view name,
                                           std::size_t from = 0);

// One start tag of a segment definition: "<sdl:seg" followed by white space, attributes, ">"
// (no "<" inside). `attrs` runs from the white space after the name to the ">" (exclusive).
struct DefinitionTag {
  std::size_t start = 0;        // "<" of "<sdl:seg"
  std::size_t attrs_start = 0;  // the white space after the name
  std::size_t attrs_end = 0;    // the ">"
  std::size_t end = 0;          // just past ">"
};
// The first definition start tag in block[from, ...), or none.
std::optional<DefinitionTag> next_definition_tag(std::string_view block, std::size_t from);

// The id of a definition and the attribute text its values are read from, given the `attrs` of
// its start tag. An id="digits" written first gives the attributes after it; otherwise the
// attributes are walked in turn (so an id="..." inside another attribute's value is never taken)
// and an id="digits" found later gives all of them. Tools write the attributes in any order: a
// definition whose `locked="true"` comes before its id must read as locked wherever it is read,
// or its segment could be translated over. None when the tag has no such id.
struct DefinitionId {
  std::string_view id;
  std::string_view rest;
};
std::optional<DefinitionId> read_definition_id(std::string_view attrs);

// Every segment-definitions element with content, in document order: a start tag
// "<sdl:seg-defs" followed by a non-word character (attributes, no "<"), up to the nearest
// "</sdl:seg-defs>". A self-closing start tag has no content; one left open is dropped at the next
// such start tag or where a unit starts or ends.
std::vector<ElementSpan> find_seg_defs_elements(std::string_view text);

}  // namespace linvo::engine
