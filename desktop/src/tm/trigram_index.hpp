#pragma once
// The trigram index of the pair list's search: for every pair, each run of three characters of
// its source and target texts at its position, ASCII letters lower-cased and every other character
// as it stands, which is how SQLite's LIKE compares them. So the index's phrase query of a search
// text that LIKE reads as it is (tm_like_reads_literally) finds exactly the well-formed texts that
// LIKE finds it in. A text that is not well-formed UTF-8 (read up to its first NUL, as LIKE reads
// it) stands for the one term kTmIllFormedTerm, and the list's matcher decides it. The tokenizer
// is the program's own and must be registered on every connection that reads or writes the pairs
// (tm_open_db does).
#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::tm {

inline constexpr const char* kTmTrigramTokenizer = "linvo_trigrams";

// Registers the index's tokenizer on the connection (FTS5 must be compiled in).
base::Result<void> tm_register_trigram_tokenizer(base::SqliteConnection& conn);

}  // namespace linvo::app::tm
