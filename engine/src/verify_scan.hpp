#pragma once
// Byte-search readers of the verification's markup patterns (verify.hpp names the patterns).
// Internal to the engine. Each gives exactly what a left-to-right search with its pattern gives
// -- the same matches, captures and resumption after each match -- with the pattern's
// Unicode-aware \b and \s, but without running a regular expression per segment. Texts must be
// valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace linvo::engine::verify_scan {

// Captures of verify_inline_id_re (the id value of each inline tag, quote form either way), in
// text order, appended to `out` as views into `text`.
void inline_ids(std::string_view text, std::vector<std::string_view>& out);

// The text with every match of verify_deleted_re removed, then every match of verify_added_re
// replaced by its capture, each in one left-to-right pass. Returns `text` itself when it holds no
// tracked-change mark; otherwise the result is built in `buf`, which the returned view refers to.
std::string_view accept_changes(std::string_view text, std::string& buf);

// One match of verify_revid_re: whether the kind word is "deleted", and the revision id.
struct RevisionMark {
  bool deleted = false;
  std::string_view id;
};
// Every match of verify_revid_re in text order. Returns false when a mark's revision id runs to
// the end of the text without its closing quote: in a longer text that holds this one, the quote
// could still follow and make a match that starts here.
bool revision_marks(std::string_view text, std::vector<RevisionMark>& out);

// The same search taken one candidate at a time, for a walk that visits the text's "<" in order
// for other readers too: read(p) tries the match at p, which must be at or after the position
// the previous read returned, and returns where the search goes on.
class RevisionMarkReader {
 public:
  explicit RevisionMarkReader(std::string_view text) : t_(text) {}
  // Tries a match at t[p] (any byte; only "<mrk" can start one); a match is appended to `out`.
  std::size_t read(std::size_t p, std::vector<RevisionMark>& out);
  // False when a mark's revision id ran to the end of the text (see revision_marks).
  bool closed() const { return closed_; }

 private:
  std::string_view t_;
  std::size_t none_dq_ = static_cast<std::size_t>(-1);  // a quote search from here found none
  bool closed_ = true;
};

}  // namespace linvo::engine::verify_scan
