#pragma once
// Bodies of the translation-memory commands. Each opens its own connection on the path held in
// TmState and closes it when it returns. The host-path guard (the protected roots of the
// application) reaches the bodies that read user-chosen files as a TmHostGuards function, so
// that the bodies do not depend on the window layer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/tm/maintenance.hpp"
#include "desktop/src/tm/queries.hpp"
#include "desktop/src/tm/records.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/src/tm/tmx.hpp"

namespace linvo::app::tm {

// Resolves a user-chosen path for reading (the canonical path), or the guard's refusal text.
using TmReadGuard = std::function<base::Result<std::string>(const std::string& path)>;
// Gathers the protected roots and returns the guard over them, or the roots' failure text.
using TmHostGuards = std::function<base::Result<TmReadGuard>()>;

base::Result<TmOverview> tm_overview(TmState& tm, std::string_view source_lang,
                                     std::string_view target_lang);
base::Result<std::vector<TmDumpRow>> tm_dump_pairs(TmState& tm, std::string_view source_lang,
                                                   std::string_view target_lang,
                                                   const std::optional<std::string>& source_file);
base::Result<TmPairListPage> tm_list_pairs(TmState& tm, std::string_view source_lang,
                                           std::string_view target_lang,
                                           const std::optional<std::string>& query,
                                           const std::optional<std::string>& source_file,
                                           std::uint64_t limit, std::uint64_t offset,
                                           std::string_view sort_by, std::string_view sort_dir);
base::Result<std::vector<TmSourceFileCount>> tm_source_files(TmState& tm,
                                                             std::string_view source_lang,
                                                             std::string_view target_lang);
base::Result<TmStats> tm_stats(TmState& tm);
base::Result<std::vector<TmLanguagePair>> tm_language_pairs(TmState& tm);
base::Result<void> tm_observe_source(TmState& tm, std::string_view source_lang,
                                     std::string_view target_lang, std::string_view source_file,
                                     bool authorized);
base::Result<std::uint64_t> tm_delete_pair(TmState& tm, std::string_view source_lang,
                                           std::string_view target_lang, std::int64_t id);
// The number of the file's links removed, as the page has always been answered: the pairs the file
// alone gave go with their links, a pair another source also gave keeps its other links and stays.
base::Result<std::uint64_t> tm_delete_by_source(TmState& tm, std::string_view source_lang,
                                                std::string_view target_lang,
                                                std::string_view source_file);
base::Result<TmClearPreview> tm_clear_preview(TmState& tm, std::string_view source_lang,
                                              std::string_view target_lang);
base::Result<std::uint64_t> tm_clear_confirm(TmState& tm, std::string_view token);
base::Result<TmRebuildPreview> tm_rebuild_preview(const TmHostGuards& app, TmState& tm,
                                                  std::string_view source_lang,
                                                  std::string_view target_lang);
base::Result<TmRebuildResult> tm_rebuild_confirm(const TmHostGuards& app, TmState& tm,
                                                 std::string_view token);
base::Result<std::uint64_t> tmx_file_size(const TmHostGuards& app, const std::string& path);
base::Result<std::vector<TmxPair>> read_tmx_pairs(const TmHostGuards& app, const std::string& path,
                                                  std::string_view src_lang,
                                                  std::string_view tgt_lang);

// A TMX file above this size is refused before it is read (the reader holds it in memory).
inline constexpr std::uint64_t kTmxMaxBytes = 512ull * 1024 * 1024;

// The rebuild's reader of one registered source document: the locked segments with a source and
// a target, and the count of the other segments that carry a target.
struct TmSourceRead {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::uint64_t filtered = 0;
};
base::Result<TmSourceRead> tm_rebuild_read_source(const TmReadGuard& guard, const std::string& path);

}  // namespace linvo::app::tm
