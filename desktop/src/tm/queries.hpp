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

base::Result<std::vector<TmSourceFileCount>> tm_source_files_query(TmConnection& conn,
                                                                   std::string_view src_lang,
                                                                   std::string_view tgt_lang);

base::Result<std::vector<TmLanguagePair>> tm_language_pairs_query(TmConnection& conn);

base::Result<std::int64_t> tm_count_pairs(TmConnection& conn);

// migration_error of row 1: the text, none (NULL), or the row is missing.
struct TmMigrationError {
  enum class State { text, none, missing_row } state = State::none;
  std::string text;
};
base::Result<TmMigrationError> tm_migration_error_query(TmConnection& conn);

}  // namespace linvo::app::tm
