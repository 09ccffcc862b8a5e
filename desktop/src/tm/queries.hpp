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

namespace linvo::app {

struct TmDumpRow {
  std::string src_raw;
  std::string tgt;
  std::uint64_t use_count = 0;
  bool operator==(const TmDumpRow&) const = default;
};

struct TmPairRecord {
  std::int64_t id = 0;
  std::string src_raw;
  std::string tgt;
  std::optional<std::string> source_file;
  std::int64_t len = 0;
  std::int64_t use_count = 0;
  std::int64_t created_seq = 0;
  std::int64_t last_seen_seq = 0;
  bool operator==(const TmPairRecord&) const = default;
};

struct TmPairListPage {
  std::vector<TmPairRecord> items;
  std::uint64_t total = 0;
};

struct TmSourceFileCount {
  std::string source_file;
  std::uint64_t count = 0;
  bool operator==(const TmSourceFileCount&) const = default;
};

struct TmLanguagePair {
  std::string source_lang;
  std::string target_lang;
  std::uint64_t pair_count = 0;
  std::uint64_t registered_sources = 0;
  bool operator==(const TmLanguagePair&) const = default;
};

inline constexpr std::uint64_t kTmPageMax = 200;

base::Result<std::vector<TmDumpRow>> tm_dump_pairs_query(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
    const std::optional<std::string>& source_file);

base::Result<TmPairListPage> tm_list_pairs_query(
    TmConnection& conn, std::string_view src_lang, std::string_view tgt_lang,
    const std::optional<std::string>& search, const std::optional<std::string>& source_file,
    std::uint64_t limit, std::uint64_t offset, std::string_view sort_key, std::string_view direction);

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

}  // namespace linvo::app
