#pragma once
// The write side of the translation memory: source registration, deletion by source or by id,
// clearing and rebuilding a language pair, and the counts of the maintenance screen. The legacy
// table `tm` is kept in step where pairs are written. Every write transaction begins IMMEDIATE,
// so concurrent writers queue under the busy time-out instead of failing on a lock upgrade.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/tm/db.hpp"

namespace linvo::app::tm {

struct TmRebuildDocument {
  std::string path;
  std::vector<std::pair<std::string, std::string>> pairs;  // (source, target)
};

struct TmOverviewStats {
  std::int64_t pair_count = 0;
  std::int64_t registered_sources = 0;
  std::int64_t linked_sources = 0;
  std::int64_t missing_sources = 0;
  std::int64_t generation = 0;
  std::optional<std::int64_t> last_rebuilt_at;
  std::optional<std::string> migration_error;
};

base::Result<void> tm_register_source(TmConnection& conn, std::string_view canonical_path,
                                      std::string_view src_lang, std::string_view tgt_lang,
                                      bool eligible);

// What a source's delete removed, both counted inside its own transaction: another writer's
// change before or after it is in neither.
struct TmSourceDeletion {
  std::uint64_t pairs = 0;  // pairs deleted: no other source gives them
  std::uint64_t links = 0;  // links to the source removed; a pair another source also gave stays
};

// Removes the source's links to pairs of the language pair, then the pairs that lost their last
// link in this call.
base::Result<TmSourceDeletion> tm_delete_source_pairs(TmConnection& conn, std::string_view src_lang,
                                                   std::string_view tgt_lang,
                                                   std::string_view path);

base::Result<std::uint64_t> tm_delete_pair_by_id(TmConnection& conn, std::string_view src_lang,
                                                 std::string_view tgt_lang, std::int64_t id);

base::Result<std::uint64_t> tm_clear_language_pair(TmConnection& conn, std::string_view src_lang,
                                                   std::string_view tgt_lang);

base::Result<std::int64_t> tm_language_generation(TmConnection& conn, std::string_view src_lang,
                                                  std::string_view tgt_lang);

base::Result<std::vector<std::string>> tm_rebuild_sources(TmConnection& conn,
                                                          std::string_view src_lang,
                                                          std::string_view tgt_lang);

base::Result<std::uint64_t> tm_rebuild_language_pair(TmConnection& conn, std::string_view src_lang,
                                                     std::string_view tgt_lang,
                                                     const std::vector<TmRebuildDocument>& docs);

base::Result<TmOverviewStats> tm_overview_stats(TmConnection& conn, std::string_view src_lang,
                                                std::string_view tgt_lang);

}  // namespace linvo::app::tm
