#include "base/utf8.hpp"
#include "desktop/src/tm/operations.hpp"
#include "desktop/src/tm/db.hpp"

#include "engine/src/extract.hpp"

namespace linvo::app {

base::Result<TmSourceRead> tm_rebuild_read_source(const TmReadGuard& guard,
                                                  const std::string& path) {
  auto resolved = guard(path);
  if (!resolved) return std::move(resolved).take_error();
  if (!base::utf8_valid(*resolved))
    return base::Error{"HOST_PATH_IN_LINVO_TREE: 解析后的路径不是合法 UTF-8,拒绝继续"};
  auto segments = engine::extract_segments(std::filesystem::path(*resolved));
  if (!segments) return base::Error{"读取失败: " + segments.error()};
  TmSourceRead out;
  for (const engine::ExtractedSegment& seg : *segments) {
    const bool has_target = !tm_trim(seg.tgt_plain).empty();
    if (seg.locked && !tm_trim(seg.plain).empty()) {
      if (has_target) out.pairs.emplace_back(seg.plain, seg.tgt_plain);
    } else if (has_target) {
      ++out.filtered;
    }
  }
  return out;
}

}  // namespace linvo::app
