#pragma once
// Read-only queries of the translation-memory screens. Each begins with tm_prepare_read (except
// the migration-error read), so they work on either layout.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/tm/db.hpp"
#include "desktop/src/tm/records.hpp"

namespace linvo::app::tm {

struct TmDumpRow {
  std::string src_raw;
  std::string tgt;
  std::uint64_t use_count = 0;
  bool operator==(const TmDumpRow&) const = default;
};

inline constexpr std::uint64_t kTmPageMax = 200;

base::Result<std::vector<TmDumpRow>> tm_dump_pairs_query(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
    const std::optional<std::string>& source_file);

// One page of the pairs of a language pair, with the total of those that pass the filters. A
// search goes through the text index when its text holds a run of three or more characters
// between LIKE wildcards, through the character index when it is one or two characters that LIKE
// reads as they are, and tries the list's own matcher (TmLikeSearch, which decides as LIKE does)
// on the pairs; the rows and totals are those of the scan below. A search that an index answers
// exactly (the character index, or the trigram index, which folds letters as LIKE does, when LIKE
// reads the search as it is) takes its total from the index's pairs, less those of other language pairs and, with a
// source file, those not linked to it; with many hits it finds its page by walking the sort
// column's index until the page is full (leaping over the pairs between two hits within a run of
// one key, and giving up when the hits come far later than if they were spread evenly), else by
// reading the hits' sort keys. A search with a wildcard tries by id the pairs that hold each run of
// its characters between the wildcards that an index can look for, when they are few.
base::Result<TmPairListPage> tm_list_pairs_query(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
    const std::optional<std::string>& search, const std::optional<std::string>& source_file,
    std::uint64_t limit, std::uint64_t offset, std::string_view sort_key, std::string_view direction);

// The same page by plain statements: the count and the page each test the LIKE pattern on every
// pair of the language pair. Serves the list without a search.
base::Result<TmPairListPage> tm_list_pairs_scan_query(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
    const std::optional<std::string>& search, const std::optional<std::string>& source_file,
    std::uint64_t limit, std::uint64_t offset, std::string_view sort_key, std::string_view direction);

// Test hook: how the last tm_list_pairs_query of this thread with a search found its page: every
// pair of the language pair tried, the pairs an index named tried, the sort order walked, the
// sort keys of the pairs an index answered exactly read by id (after a walk that gave up, or
// without one when the walk was foreseen to give up), or the pairs the indexes named for
// a wildcard search tried by id.
enum class TmListRoad { none, every_pair, indexed_pairs, sort_walk, hit_keys, hit_keys_unwalked, candidate_ids };
TmListRoad TEST_last_list_road();
// Whether the last search on this thread took its pairs from the places of its runs between '%'
// wildcards in the trigram index.
bool TEST_last_search_read_run_places();
// How many hits' sort keys the last search on this thread that read them by id read.
std::uint64_t TEST_last_hit_keys_read();
// Whether the last search on this thread read its source file's links while the trigram index was
// read, to check only the file's pairs from then on.
bool TEST_last_search_read_links_on_demand();

// The source files of the language pair's pairs with the number of its pairs each is linked to,
// most first (then by path): the links of the listed pairs counted by tm_pair_links_by_source
// where it can, else by the statement of tm_source_files_scan_query, with the same rows.
base::Result<std::vector<TmSourceFileCount>> tm_source_files_query(TmConnection& conn,
                                                                   std::string_view src_lang,
                                                                   std::string_view tgt_lang);

// The same rows by one statement: the links joined to their pairs and sources, grouped by source.
base::Result<std::vector<TmSourceFileCount>> tm_source_files_scan_query(TmConnection& conn,
                                                                        std::string_view src_lang,
                                                                        std::string_view tgt_lang);

// The links of the language pair's pairs (tm_pair_source rows whose pair is one of them) counted
// by their source id, whether or not tm_source holds it: the ids of the pairs read from the index
// of the language columns, then the links of their id range, two passes over narrow indexes in
// place of a seek per pair. None when the memory lacks that index (an earlier layout), its pairs'
// ids spread too wide for one bit each, or a counted link's source id is not an integer: the
// caller's statement counts them then. Call with the read prepared (tm_prepare_read).
base::Result<std::optional<std::vector<std::pair<std::int64_t, std::uint64_t>>>> tm_pair_links_by_source(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang);

// Every language pair the memory knows (of its pairs, its sources' registrations or its state
// rows) in byte order, with its number of pairs and of registered sources: the pairs' language
// pairs found by a seek each and counted without a walk of the largest one's rows, with the rows
// of tm_language_pairs_scan_query.
base::Result<std::vector<TmLanguagePair>> tm_language_pairs_query(TmConnection& conn);

// The same rows by one statement, which counts every language pair's pairs a row at a time: the
// answer where a language code is not text.
base::Result<std::vector<TmLanguagePair>> tm_language_pairs_scan_query(TmConnection& conn);
// Whether the last tm_language_pairs_query on this thread left its rows to that statement.
bool TEST_last_language_pairs_scanned();

base::Result<std::int64_t> tm_count_pairs(TmConnection& conn);

// migration_error of row 1: the text, none (NULL), or the row is missing.
struct TmMigrationError {
  enum class State { text, none, missing_row } state = State::none;
  std::string text;
};
base::Result<TmMigrationError> tm_migration_error_query(TmConnection& conn);

}  // namespace linvo::app::tm
