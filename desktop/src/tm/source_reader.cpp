/*
 * Reads one rebuild source: the guard resolves the path, the resolved form is opened, and its
 * segments are sorted into pairs or a filtered count. The first step that fails ends the read with
 * an error.
 */
#include "desktop/src/tm/operations.hpp"

#include "base/unicode.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "engine/src/extract.hpp"

namespace linvo::app::tm {

base::Result<TmSourceRead> tm_rebuild_read_source(const TmReadGuard& guard,
                                                  const std::string& path) {
  auto resolved = guard(path);
  if (!resolved) return std::move(resolved).take_error();
  if (!files::path_is_utf8(*resolved)) return base::Error{std::string(files::kPathNotUtf8)};
  auto segments = engine::extract_segments(std::filesystem::path(*resolved));
  if (!segments) return base::Error{"读取失败: " + segments.error()};
  TmSourceRead out;
  for (const engine::ExtractedSegment& seg : *segments) {
    const bool has_target = !base::unicode_trim(seg.tgt_plain).empty();
    // Trimming only tests for blankness; pairs keep the untrimmed text. Locked "A"/"B" becomes a
    // pair, unlocked "A"/"B" adds 1 to filtered, and a segment with a blank target counts nowhere.
    if (seg.locked && !base::unicode_trim(seg.plain).empty()) {
      if (has_target) out.pairs.emplace_back(seg.plain, seg.tgt_plain);
    } else if (has_target) {
      ++out.filtered;
    }
  }
  return out;
}

}  // namespace linvo::app::tm
