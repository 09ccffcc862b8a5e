#pragma once
// Where the trigram index of the pairs' texts finds a search text that LIKE does not. The index
// folds letter case by its own Unicode table ("É" finds "é", the Kelvin sign finds "k"), LIKE
// folds ASCII letters only; so the index's phrase query of a search text is LIKE's answer for a
// well-formed text that holds none of the characters that share a search character's fold in the
// index while LIKE tells them apart from it.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::tm {

// Where a well-formed `search` may be found by the index but not by LIKE.
struct TmTrigramFoldSuspects {
  // Those characters (each as UTF-8, in code point order); none when the index folds the search
  // as LIKE does.
  std::vector<std::string> characters;
  // The two-character runs (as UTF-8, in byte order) that a text holds wherever the index finds
  // the search and LIKE does not: such a character at a place of the search, followed by a
  // character the index folds as it folds the search's next one (or, at the search's last place,
  // preceded by one folded as the search's character before). A text holding none of them holds
  // the search wherever the index finds it.
  std::vector<std::string> runs;
};

// The suspects of `search`. The fold is read from the index's own tokenizer, once per process (a
// few milliseconds).
base::Result<TmTrigramFoldSuspects> tm_trigram_fold_suspects(base::SqliteConnection& conn, std::string_view search);

}  // namespace linvo::app::tm
