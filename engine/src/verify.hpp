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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.hpp"
#include "base/result.hpp"
#include "engine/src/well_formed.hpp"

namespace linvo::engine {

struct TagMismatch {
  std::string mid;
  std::vector<std::string> sourceTagIds;  // ascending byte order
  std::vector<std::string> targetTagIds;  // ascending byte order
  bool operator==(const TagMismatch&) const = default;
};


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

// What a verification takes of a pre-patch copy, read from it beforehand so that the copy need
// not be held beside the patched text: the last target content of each mid asked for (those of
// its locked segments, say), copied. `valid` is false when the copy, checked, was not UTF-8; with
// no mid asked for the copy is not read at all (and `valid` stays true).
struct PrePatchTargets {
  std::vector<std::string> mids;                            // the mids asked for, ascending
  std::vector<std::pair<std::string, std::string>> targets;  // mid -> content, ascending by mid
  bool valid = true;
};
PrePatchTargets pre_patch_targets(std::string_view pre_patch, std::vector<std::string> mids,
                                  base::Utf8 check = base::Utf8::validate);

// verify_patched_text(patched, the copy the targets were read from, check). Errors as above, and
// "PRE_PATCH_INCOMPLETE:..." when the patched text locks a segment whose mid was not asked for
// (then only the copy itself can answer).
base::Result<PatchVerification> verify_patched_text(std::string_view patched,
                                                    const PrePatchTargets& pre_patch,
                                                    base::Utf8 check = base::Utf8::validate);

// The verification of a patched text given in consecutive parts, for a caller that never holds
// the whole text: each part is read when it is given (in pieces, on several threads) and may be
// let go after. Every part but the last must end just after a "</trans-unit>". What is kept of a
// part is what the verification compares: each segment's mid and inline tag ids, the locked
// definitions, and the target content of the segments locked in the piece of the part that holds
// the target (where a unit's lock and its target both lie).
// finish() gives what verify_patched_text of the whole text gives, against the targets read
// beforehand or without a pre-patch copy. It gives none where the parts cannot stand for the
// whole text, and the caller then verifies the whole text, which also words the fault: a text
// that is not UTF-8 (checked as `check` says) or not well-formed, a part that ends inside a
// construct, a header that does not end in the first part, a seg-source block or a revision
// mark's id that a cut between pieces falls in, a locked segment whose last target lies where its
// lock does not.
class PatchVerificationInParts {
 public:
  explicit PatchVerificationInParts(base::Utf8 check = base::Utf8::validate);
  ~PatchVerificationInParts();
  PatchVerificationInParts(const PatchVerificationInParts&) = delete;
  PatchVerificationInParts& operator=(const PatchVerificationInParts&) = delete;

  void feed(std::string_view part);
  // False once the parts given so far cannot stand for the whole text (finish will give none).
  bool standing() const;
  // The mids the parts given so far lock, ascending: those a pre-patch copy's targets are read
  // of (pre_patch_targets) for finish.
  std::vector<std::string> locked_mids() const;
  // `pre_patch`: the copy's targets read beforehand, or none. Errors as verify_patched_text's.
  // Call once, after the last part.
  std::optional<base::Result<PatchVerification>> finish(const PrePatchTargets* pre_patch);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The mid of the segment at byte `offset` of a document: the segment marker (of a source or a
// target) that holds it, else the first segment of the unit that holds it; none outside units.
std::optional<std::string> segment_at(std::string_view text, std::size_t offset);

// Pattern constants of this module (compiled once on first use). The blocks delimited by literal
// tags (<seg-source>, <sdl:seg-defs>) are found by plain search: the same nearest-closer
// semantics, and no regex backtracking over blocks that can be megabytes long. The revision block
// is the header's (find_header_blocks).
// Any id value of an inline tag ("5", "pt4", ...), in double or single quotes: group 1 or 2.
const base::Regex& verify_inline_id_re();
const base::Regex& verify_deleted_re();
const base::Regex& verify_added_re();
const base::Regex& verify_rev_def_re();
const base::Regex& verify_revid_re();

// Test hook: how many shards of mids per hardware thread the verification joins in (at least
// one). Returns the setting it replaces.
std::size_t TEST_set_join_shards_per_thread(std::size_t shards);

}  // namespace linvo::engine
