#pragma once
// The word index of the pair list's search: for every pair, each word of its source and target
// texts (a maximal run of word characters: letters, digits and marks of the scripts that part
// words by spaces or punctuation, Latin, Greek and Cyrillic; not CJK, whose runs are whole
// clauses), ASCII letters lower-cased and every other character as it stands, as LIKE compares
// them, stands for its runs of kTmWordSearchMinChars to kTmWordSearchMaxChars characters (a word
// of n characters, up to the longer bound, for (n-5)(n-4)/2 terms; a longer one for some 27 a
// character). No positions.
//
// A search made only of word characters can occur in a text only inside one of its words; so a
// text holds a search of kTmWordSearchMinChars to kTmWordSearchMaxChars such characters exactly
// where one of its words holds it, which is where the index holds the search as a term. Its terms
// are far rarer than trigrams: a long word held by a quarter of the pairs reads one term's pairs,
// without offsets (FTS5's prefix query of a suffix costs ten times the term's read, so the index
// holds every run, not only the suffixes). A text that is not well-formed UTF-8 (read up to its
// first NUL, as LIKE reads it) stands for the one term kTmIllFormedTerm, as in the other indexes,
// and the list's matcher decides it. The tokenizer is the program's own and must be registered on
// every connection that reads or writes the pairs (tm_open_db does).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::tm {

inline constexpr std::string_view kTmPairWordsTable = "tm_pair_words";
inline constexpr const char* kTmWordTokenizer = "linvo_words";

// The searches the index answers: shorter ones the trigram index reads well (its phrase query of
// up to three trigrams), and runs end at the longer bound so that a long word (a code, a number)
// costs its length times the bound, not its length squared.
inline constexpr std::size_t kTmWordSearchMinChars = 6;
inline constexpr std::size_t kTmWordSearchMaxChars = 32;

// Registers the index's tokenizer on the connection (FTS5 must be compiled in).
base::Result<void> tm_register_word_tokenizer(base::SqliteConnection& conn);

// Whether the character is a word character of the index.
bool tm_is_word_char(char32_t c);

// The index's query (one term) for the pairs whose text contains `search` as
// LIKE finds it ('%' on both sides), or none when the index cannot answer that search exactly:
// a character that is no word character (a wildcard, a space, a NUL), ill-formed UTF-8, a
// character SQLite reads as another, or fewer or more characters than the index's bounds.
std::optional<std::string> tm_word_index_query(std::string_view search);

}  // namespace linvo::app::tm
