#pragma once
// "tm.sqlite": opening, the schema (version 2 plus the legacy version-1 table `tm`), the upgrade
// from version 1 and the read fallback that lays version-2 names over the legacy table while the
// upgrade has not succeeded.
//
// Every operation opens its own connection with tm_open_db, uses it on its own thread and closes
// it. Failures are SQLite's own message texts; every operation's failure leaves for the translator
// through tm_file_error, which tells those of the file itself in their words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::tm {

using TmConnection = base::SqliteConnection;

inline constexpr int kTmBusyTimeoutMs = 3000;

// The trigram index over the pairs' source and target texts that serves the pair list's search
// (trigram_index.hpp).
inline constexpr std::string_view kTmPairTextTable = "tm_pair_trigrams";

// Creates the parent directory, opens (creating) the file, sets WAL and the busy time-out, turns
// foreign keys on and runs the schema check/upgrade. A file that is not the memory's (damaged,
// not a database, or another program's database) is refused before anything is written to it;
// SQLite's failures keep their codes, for tm_file_error to tell.
base::Result<TmConnection> tm_open_db(const std::string& path);

// The failure with which an operation on the memory at `path` ends, as the translator is told it:
// every command body and the batch lookup's reference block leave through here, whichever of
// their calls failed (the open, a read before a write, the count before the page). A failure of
// the file itself (not a database or damaged, read-only or not openable, its disk full, a failed
// read or write) is said in their words, what is wrong, that the memory was left as it was, and
// what to do, with SQLite's own text beside it. A damaged text index is no damaged memory: it is
// dropped and made again from the pairs here, and said so. Any other failure is returned as it is.
base::Error tm_file_error(const std::string& path, base::Error e);

// Creates or upgrades the schema. A failed upgrade is recorded (version stays 1, the text goes
// to migration_error) and is not a failure of this call.
base::Result<void> tm_migrate_schema(TmConnection& conn);

// Makes the version-2 table names readable on this connection (temporary views over the legacy
// table while the active version is still 1).
base::Result<void> tm_prepare_read(TmConnection& conn);
// The same, returning the active version it found.
base::Result<std::int64_t> tm_prepare_read_version(TmConnection& conn);

// Whether the version-2 tables are in force and carry the text index of the pair list's search.
base::Result<bool> tm_has_pair_text_index(TmConnection& conn);

// Whether the version-2 tables are in force and carry the character index (char_index.hpp).
base::Result<bool> tm_has_pair_chars_index(TmConnection& conn);

// Whether the version-2 tables are in force and carry the word index (word_index.hpp).
base::Result<bool> tm_has_pair_words_index(TmConnection& conn);

// Whether the version-2 tables are in force and carry the index that yields a language pair's
// pairs in the order of the pair list's sort column `column` ("len", "use_count", "created_seq",
// "last_seen_seq").
base::Result<bool> tm_has_pair_sort_index(TmConnection& conn, std::string_view column);

// The index that holds the pairs' keys of the sort column `column` in id order (id, key), for the
// columns that have one ("created_seq").
std::optional<std::string_view> tm_pair_key_by_id_index_name(std::string_view column);

// Whether the version-2 tables are in force and carry that index for `column`.
base::Result<bool> tm_has_pair_key_by_id_index(TmConnection& conn, std::string_view column);

// The index of the pairs' creation sequence by blocks of ids, (id >> kTmPairIdBlockBits,
// created_seq): a block's least and greatest sequence are its first and last entry.
inline constexpr int kTmPairIdBlockBits = 10;
inline constexpr const char* kTmPairCreatedBlockIndex = "idx_tm_pair_created_block";

// Whether the version-2 tables are in force and carry that index.
base::Result<bool> tm_has_pair_created_block_index(TmConnection& conn);

// Whether the version-2 tables are in force and carry the indexes of the last two characters of
// each pair's source raw text and target (SQLite's `substr(text, -2)`, which reads a text up to
// its first NUL as LIKE does): the texts that end with a search's last run.
base::Result<bool> tm_has_pair_end_indexes(TmConnection& conn);

// The index of the pairs by their language columns alone (each language pair's pairs in id order).
inline constexpr const char* kTmPairLanguageIndex = "idx_tm_pair_lang";

// Whether the version-2 tables are in force and carry that index.
base::Result<bool> tm_has_pair_language_index(TmConnection& conn);

// SQLite's current error text of the connection.
std::string sqlite_error_to_string(const TmConnection& conn);


}  // namespace linvo::app::tm
