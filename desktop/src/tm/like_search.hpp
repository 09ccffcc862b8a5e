#pragma once
// The pair list's text test: whether a text holds the user's search text, decided exactly as
// SQLite decides `text LIKE '%' || search || '%'` (no ESCAPE): `%` and `_` in the search text are
// wildcards, letter case is folded for ASCII letters only, a text or search text ends at its first
// NUL, and ill-formed UTF-8 is read as SQLite reads it.
#include <string>
#include <string_view>

namespace linvo::app::tm {

// Whether LIKE reads the search text as its own bytes: no wildcard, no NUL, well-formed UTF-8 and
// no character that SQLite reads as another. Then a text holds it exactly where its bytes occur
// (ASCII letters folded) at a character's start and end.
bool tm_like_reads_literally(std::string_view search);

class TmLikeSearch {
 public:
  // `search` is the text between the two `%`; it may hold wildcards of its own.
  explicit TmLikeSearch(std::string_view search);

  bool matches(std::string_view text) const;

 private:
  bool sqlite_like(std::string_view text) const;

  std::string pattern_;  // '%' + search + '%', what SQLite's own matcher is given
  std::string needle_;   // the search text with ASCII letters lower-cased
  bool literal_ = false;  // no wildcard, NUL or character that SQLite reads differently
  bool folds_ = false;    // the needle holds ASCII letters
  bool ascii_ = false;    // the needle is ASCII only
};

}  // namespace linvo::app::tm
