#pragma once
// The character index of the pair list's search: for every pair, the characters and the
// two-character runs of its source and target texts (ASCII letters lower-cased, as LIKE folds
// them), without positions. It answers searches of one or two characters, which the trigram index
// cannot narrow. Its tokenizer is the program's own and must be registered on every connection that
// reads or writes the pairs (tm_open_db does).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

struct fts5_api;
struct Fts5Tokenizer;

namespace linvo::app::tm {

inline constexpr std::string_view kTmPairCharsTable = "tm_pair_chars";

// The one term a text stands for when it is not well-formed UTF-8 (read up to its first NUL):
// such a text is matched as SQLite reads it, so the index only says that it must be tried. Three
// characters long, it is never a term of a well-formed text nor a search's here; the trigram
// index holds it for such a text too, and for a well-formed one that holds these three characters
// (which is then only tried needlessly).
inline constexpr std::string_view kTmIllFormedTerm = "\x01?\x01";

// Registers the index's tokenizer on the connection (FTS5 must be compiled in).
base::Result<void> tm_register_char_tokenizer(base::SqliteConnection& conn);

// The pair ids from `first` to `last`, both included (the least and the greatest 64-bit integer
// for an end that bounds nothing).
struct TmPairIdRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// Calls on_pair with the id of every pair that the text index `table` (this one or the trigram
// index) finds for `text` as one phrase, in id order, without reading the pairs; with `within`,
// only those of its ids (the index is read no further than its last). The index's function that
// reads them is registered with the tokenizer.
base::Result<void> tm_text_index_each_pair(base::SqliteConnection& conn, std::string_view table,
                                           std::string_view text,
                                           const std::function<void(std::int64_t)>& on_pair,
                                           std::optional<TmPairIdRange> within = std::nullopt);
// The same for an FTS5 query of one phrase (its strings joined by "+", the last one a prefix).
base::Result<void> tm_text_index_each_phrase_match(base::SqliteConnection& conn, std::string_view table,
                                                   std::string_view phrase_query,
                                                   const std::function<void(std::int64_t)>& on_pair,
                                                   std::optional<TmPairIdRange> within = std::nullopt);

// The term under which the index holds the pairs whose text contains `search` as LIKE finds it
// ('%' on both sides), or none when the index cannot answer that search exactly: more than two
// characters, a LIKE wildcard, a NUL, ill-formed UTF-8, or a character SQLite reads as another.
std::optional<std::string> tm_char_index_term(std::string_view search);

// An FTS5 query of the text as one phrase (quoted, its quotes doubled).
std::string tm_fts5_phrase(std::string_view text);

// The FTS5 interface of the connection's library.
base::Result<fts5_api*> tm_fts5_api(base::SqliteConnection& conn);

// A text as LIKE reads it (and a pattern): up to its first NUL.
std::string_view tm_like_text(const char* text, int bytes);

// FTS5's callback for each token, and a tokenizer's tokenize function.
using TmTokenCallback = int (*)(void*, int, const char*, int, int, int);
using TmTokenizeFunction = int (*)(Fts5Tokenizer*, void*, int, const char*, int, TmTokenCallback);

// A query of the index's own making is one term: the text, ASCII-folded, handed to `emit` whole.
int tm_emit_query_term(void* ctx, const char* text, int bytes, TmTokenCallback emit);

// Registers under `name` a tokenizer of no state whose tokenize function is `tokenize` (the
// program's text indexes are all such).
base::Result<void> tm_register_stateless_tokenizer(base::SqliteConnection& conn, const char* name,
                                                   TmTokenizeFunction tokenize);

}  // namespace linvo::app::tm
