#pragma once
// The verification of one draft item against the material the user handed in: the staged
// source files (L1, line by line) and the bilingual units of the draft's "units" artifacts (L2).
// Each check appends one "linvo_computed" row to the verification ledger.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/verify_item/text.hpp"

namespace linvo::app::agent::verify_item {

base::Result<ItemVerificationView> verify_draft_item(const std::filesystem::path& db_path,
                                                     std::string_view conversation_id, std::string_view draft_id,
                                                     std::int64_t revision, std::string_view item_key);

// Verifies every active typed item of an OPEN rules draft that has no "linvo_computed" row at
// its current content hash; returns how many were verified (0 for any other draft).
base::Result<std::uint64_t> draft_autoverify_rule_items(const std::filesystem::path& db_path,
                                                        std::string_view conversation_id, std::string_view draft_id,
                                                        std::int64_t revision);

// The draft's input artifacts and everything they were made from, depth first from the most
// recently added root, each once.
base::Result<std::vector<std::string>> draft_input_lineage(base::SqliteConnection& conn, std::string_view draft_id);

struct NotFound {};
using SearchResult = std::variant<NotFound, VerificationLocation>;

// L1. A staged copy is searched only after it passes its hash check; a changed copy is skipped
// like an unreadable one, so a verification never rests on bytes other than the sealed ones.
base::Result<SearchResult> staged_sources(base::SqliteConnection& conn,
                                                      const std::vector<std::string>& lineage,
                                                      std::string_view needle);
// L2.
base::Result<SearchResult> unit_sources(const std::filesystem::path& db_path,
                                                    std::string_view conversation_id,
                                                    const std::vector<std::string>& lineage, std::string_view needle);

base::Result<void> draft_item_verification_insert_computed(const std::filesystem::path& db_path,
                                                           std::string_view draft_id, std::string_view item_key,
                                                           std::string_view content_hash, bool level_l2,
                                                           std::string_view outcome,
                                                           const std::vector<VerificationLocation>& evidence);

base::Result<VerificationBadge> item_verification_badge(const std::filesystem::path& db_path,
                                                        std::string_view draft_id,
                                                        const std::vector<records::DraftItem>& items, const records::DraftItem& item);

}  // namespace linvo::app::agent::verify_item
