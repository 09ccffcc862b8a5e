#pragma once
// The review tables of the companion agent in the agent database: the draft header, its
// immutable revisions, and the item bodies of each revision (a full snapshot per revision, every
// body a pinned sensitive_blob row). Loaders open a connection per call and read without a
// transaction; writers run on the caller's connection inside its BEGIN IMMEDIATE transaction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/records/draft_item.hpp"

namespace linvo::app::agent::draft {

inline constexpr std::size_t kDraftItemLimit = 5000;
inline constexpr std::int64_t kDraftRevisionLimit = 500;

struct DraftRecord {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> segment_id;
  std::string kind;   // "terms", "rules", "corrections"
  std::string state;  // "OPEN", "COMMITTING", "PARTIAL", "COMMITTED", "SUPERSEDED", "ARCHIVED"
  std::int64_t created_at = 0;
  std::int64_t current_revision = 0;
  std::optional<std::string> source_artifact_id;
};

// The capability check before anything acts on a draft for a conversation: a missing draft and a
// draft of another conversation both give "CAPABILITY_DENIED: 未知 draft_id". Fills id,
// conversation_id, kind, state and current_revision.
base::Result<DraftRecord> draft_load_for_conversation(const std::filesystem::path& db_path,
                                                      std::string_view conversation_id, std::string_view draft_id);

struct DraftItems {
  std::int64_t revision = 0;
  std::vector<records::DraftItem> items;  // item_index order
};
// The bodies of `revision` (the current one when none). A purged body gives
// "draft item body purged"; an item row without a blob row is left out.
base::Result<DraftItems> draft_load_item_blobs(const std::filesystem::path& db_path, std::string_view conversation_id,
                                               std::string_view draft_id,
                                               std::optional<std::int64_t> revision = std::nullopt);

// Every draft of the conversation, oldest first, then by id.
base::Result<std::vector<DraftRecord>> drafts_of_conversation(const std::filesystem::path& db_path,
                                                              std::string_view conversation_id);

// Writes one complete revision and makes it current (caller's transaction).
base::Result<void> draft_revision_write(base::SqliteConnection& conn, std::string_view draft_id,
                                        std::int64_t revision, std::string_view actor, std::string_view origin,
                                        const std::vector<records::DraftItem>& items);

// OPEN -> COMMITTED for the draft of a plan that belongs to no cohort; the number of rows changed.
base::Result<std::uint64_t> draft_mark_committed_by_plan(base::SqliteConnection& conn, std::string_view plan_id);

// Only an OPEN draft may change.
base::Result<void> draft_state_guard(std::string_view state);

// The item reference lists of the review view.
std::vector<const records::DraftItem*> draft_items_active(const std::vector<records::DraftItem>& items);
std::vector<const records::DraftItem*> draft_items_accepted(const std::vector<const records::DraftItem*>& items);

}  // namespace linvo::app::agent::draft
