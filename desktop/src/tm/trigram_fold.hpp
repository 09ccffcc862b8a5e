#pragma once
// Whether the trigram index of the pairs' texts finds a search text exactly where LIKE does. The
// index folds letter case by its own Unicode table ("É" finds "é", the Kelvin sign finds "k"),
// LIKE folds ASCII letters only; so the index's phrase query of a search text is LIKE's answer
// for a well-formed text only when no character of the search shares its fold in the index with a
// character that LIKE keeps apart from it.
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::tm {

// The fold is read from the index's own tokenizer, once per process (a few milliseconds).
// `search` is well-formed UTF-8.
base::Result<bool> tm_trigram_folds_as_like(base::SqliteConnection& conn, std::string_view search);

}  // namespace linvo::app::tm
