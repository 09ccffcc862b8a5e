#pragma once
// The raw-segment location of typed draft items: a correction item's evidence is followed through
// its correction_pairs row and the origin map to a byte range of the staged source file, a rule
// item's quotes to their segments of a rule source document. Both levels (L1 located in the raw
// source, L2 agreeing with the canonical rows) are graded and written in one transaction.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"
#include "desktop/src/agent/verify_item/text.hpp"

namespace linvo::app::agent::verify_item {

base::Result<ItemVerificationView> locate_raw_segment(const std::filesystem::path& db_path,
                                                                  std::string_view conversation_id,
                                                                  std::string_view draft_id,
                                                                  std::string_view draft_kind,
                                                                  const std::vector<records::DraftItem>& items,
                                                                  const records::DraftItem& item);

struct CorrectionRowText {
  std::string old_text, new_text, reason;
};
bool correction_row_supports_item(const records::DraftItemV2& item, const CorrectionRowText& row);
std::string truncate_chars_with_ellipsis(std::string_view text, std::size_t n);

}  // namespace linvo::app::agent::verify_item
