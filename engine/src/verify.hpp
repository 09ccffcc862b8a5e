#pragma once
// The quality gate after the engine rewrote an SDLXLIFF file: is the patched text still
// well-formed XML with namespaces, does every translated segment keep its source's inline tag ids
// once pending changes are accepted, does every tracked-change mark point at a revision
// definition of its own kind, and which locked segments had their target changed.
//
// Apart from the well-formedness test, every check works on the text with fixed patterns and the
// segment-marker scanner; targets are matched one element with content at a time (a self-closing
// <target/> never reaches the next unit).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "base/result.hpp"

namespace linvo::engine {

struct TagMismatch {
  std::string mid;
  std::vector<std::string> sourceTagIds;  // ascending byte order
  std::vector<std::string> targetTagIds;  // ascending byte order
  bool operator==(const TagMismatch&) const = default;
};

// ---- Streaming well-formedness test ----
//
// One left-to-right pass, with a stack of open element names and namespace scopes. Refused:
// broken markup (an unclosed tag, comment, CDATA section, processing instruction or document
// type; "<" without a name); an end tag that does not match the open element, or with none open;
// a namespace declaration that rebinds `xml`, declares `xmlns`, binds the `xml` or `xmlns`
// namespace name to another prefix, or undeclares a prefix; an element name or attribute name
// whose prefix is not declared in scope (`xml` always is; unprefixed attributes take no
// namespace); an attribute without `=`, without a value or with an unquoted value; an entity or
// character reference, in text or in an attribute value, that is not one of the five predefined
// entities or a numeric reference to an XML character.
// Every character of the text must be one XML allows (no C0 control other than tab, line feed
// and carriage return, no U+FFFE or U+FFFF; the text must be UTF-8), text must not hold "]]>" and
// an attribute value must not hold "<": an XML reader refuses all of these.
// Not inspected, as a reader with default settings does not: elements left open at the end, the
// content of comments, CDATA sections, declarations, processing instructions and the document
// type, duplicate attribute names, text outside the root element.
struct WellFormedResult {
  bool ok = true;
  std::size_t offset = 0;  // byte offset of the first fault
  std::string reason;      // short description of the fault
};
WellFormedResult xml_well_formed(std::string_view text);

struct PatchVerification {
  bool passed = false;         // wellFormed && revIntegrityOk && tagMismatch empty
  bool wellFormed = false;
  bool revIntegrityOk = false;
  std::vector<TagMismatch> tagMismatch;    // ascending byte order of mid
  std::vector<std::string> lockedChanged;  // file order; empty without a pre-patch copy
  // When not well-formed: where the test stopped, and the mid of the segment holding that place
  // (when it lies in a unit). For the caller's refusal; not part of the front end's report.
  WellFormedResult fault;
  std::optional<std::string> faultMid;
};

// Verifies the patched file against its optional pre-patch copy. Both are read as engine text
// (UTF-8, line ends made LF). Errors: the reader's "read file: ..." for either file, and
// "REGEX_LIMIT:..." when a check cannot be completed (never taken as a pass).
base::Result<PatchVerification> verify_patched_file(
    const std::filesystem::path& patched, const std::optional<std::filesystem::path>& pre_patch);

// The same over texts already read (LF line ends expected). A text that is not UTF-8 is not
// well-formed and yields no segments. Utf8::trusted: the caller has found both texts valid.
base::Result<PatchVerification> verify_patched_text(
    std::string_view patched, std::optional<std::string_view> pre_patch,
    base::Utf8 check = base::Utf8::validate);

// The mid of the segment at byte `offset` of a document: the segment marker (of a source or a
// target) that holds it, else the first segment of the unit that holds it; none outside units.
std::optional<std::string> segment_at(std::string_view text, std::size_t offset);

// Pattern constants of this module (compiled once on first use). The blocks delimited by literal
// tags (<seg-source>, <sdl:seg-defs>) are found by plain search: the same nearest-closer
// semantics, and no regex backtracking over blocks that can be megabytes long. The revision block
// is the header's (find_header_blocks).
const base::Regex& verify_sdl_seg_re();
// Any id value of an inline tag ("5", "pt4", ...), in double or single quotes: group 1 or 2.
const base::Regex& verify_inline_id_re();
const base::Regex& verify_deleted_re();
const base::Regex& verify_added_re();
const base::Regex& verify_rev_def_re();
const base::Regex& verify_revid_re();

}  // namespace linvo::engine
