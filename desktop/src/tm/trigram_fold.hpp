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

// Those characters (each as UTF-8, in code point order) for a well-formed `search`; none when the
// index folds the search as LIKE does. The fold is read from the index's own tokenizer, once per
// process (a few milliseconds).
base::Result<std::vector<std::string>> tm_trigram_fold_suspects(base::SqliteConnection& conn,
                                                                std::string_view search);

}  // namespace linvo::app::tm
