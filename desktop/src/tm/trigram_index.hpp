#pragma once
// The trigram index of the pair list's search: for every pair, each run of three characters of
// its source and target texts at its position, ASCII letters lower-cased and every other character
// as it stands, which is how SQLite's LIKE compares them. So the index's phrase query of a search
// text that LIKE reads as it is (tm_like_reads_literally) finds exactly the well-formed texts that
// LIKE finds it in. A text that is not well-formed UTF-8 (read up to its first NUL, as LIKE reads
// it) stands for the one term kTmIllFormedTerm, and the list's matcher decides it. The tokenizer
// is the program's own and must be registered on every connection that reads or writes the pairs
// (tm_open_db does).
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/tm/char_index.hpp"

namespace linvo::app::tm {

inline constexpr const char* kTmTrigramTokenizer = "linvo_trigrams";

// Registers the index's tokenizer on the connection (FTS5 must be compiled in), and the index's
// function that tm_trigram_index_each_match reads it through.
base::Result<void> tm_register_trigram_tokenizer(base::SqliteConnection& conn);

// How tm_trigram_index_each_match reads the index: the phrase query of every trigram of the text,
// or the AND query of some trigrams that cover it, their offsets checked in each pair it finds.
enum class TmTrigramRoad { phrase, cover };

// Calls on_pair, in id order, with the id of every pair that the trigram index `table` (an index
// of the pairs) holds the phrase of `text` for: exactly the pairs its phrase query finds, whichever
// road `road` names (a text of up to five characters, where a cover spares at most one trigram,
// is read by the phrase query); with `within`, only those of its ids. `text` must be three
// characters and more of well-formed UTF-8 without a NUL. With `wanted`, only the pairs it is
// true for (it is asked in id order, on the cover's road of each pair that holds the cover's
// trigrams, before their offsets are checked). The rows of the pairs are not read. Gives the road
// taken.
base::Result<TmTrigramRoad> tm_trigram_index_each_match(base::SqliteConnection& conn, std::string_view table,
                                                        std::string_view text,
                                                        const std::function<void(std::int64_t)>& on_pair,
                                                        TmTrigramRoad road = TmTrigramRoad::cover,
                                                        std::optional<TmPairIdRange> within = std::nullopt,
                                                        const std::function<bool(std::int64_t)>& wanted = {});

// Calls on_pair, in id order, with the id of every pair of the trigram index `table` in one of
// whose columns the index's positions show `runs` one after the other, none overlapping the one
// before: each run of three characters and more as its phrase, each run of two as the start of a
// trigram (so not at a text's last two characters, where no trigram starts). Every pair found
// holds the runs so for LIKE; a pair not found may still hold them with its last run of two
// characters at a column's end, and an ill-formed text is never found. Every run must be two
// characters and more of well-formed UTF-8 without a NUL. The rows of the pairs are not read.
base::Result<void> tm_trigram_index_each_ordered_runs(base::SqliteConnection& conn, std::string_view table,
                                                      const std::vector<std::string_view>& runs,
                                                      const std::function<void(std::int64_t)>& on_pair);

}  // namespace linvo::app::tm
