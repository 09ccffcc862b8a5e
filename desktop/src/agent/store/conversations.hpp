#pragma once
// Conversations of the companion agent: create, read, archive, retitle and switch full access.
// No operation writes the `conversation` table itself: each appends its event and the event's
// projection changes the row, checks and event in one "BEGIN IMMEDIATE" transaction on a
// connection of its own.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::base {
template <class T>
class RecordMembers;
}

namespace linvo::app::agent::store {

struct ConversationRecord {
  std::string id;
  std::string title;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> archived_at;
  std::int64_t event_hwm = 0;
  std::string title_source;  // "DEFAULT", "AUTO", "MANUAL" (the column also admits "FALLBACK")
  std::optional<std::string> first_user_summary;  // filled by the conversation list only
  bool full_access = false;
  bool operator==(const ConversationRecord&) const = default;
};

// The front end's form, written in declaration order (base::to_ordered_value: titles are the
// user's text and reach the page through nlohmann's replacing writer): id, title, createdAt,
// updatedAt, archivedAt (null while active), eventHwm, titleSource, firstUserSummary (left out
// when there is none), fullAccess.
const base::RecordMembers<ConversationRecord>& record_members(const ConversationRecord*);

base::Result<ConversationRecord> conversation_create(const std::filesystem::path& db_path, std::string_view title);
base::Result<ConversationRecord> conversation_get(const std::filesystem::path& db_path,
                                                  std::string_view conversation_id);
// One row read on the caller's connection; no row is "Query returned no rows".
base::Result<ConversationRecord> conversation_load(base::SqliteConnection& conn, std::string_view conversation_id);
// "CONVERSATION_NOT_FOUND_OR_ARCHIVED" for a missing or archived conversation.
base::Result<void> conversation_archive(const std::filesystem::path& db_path, std::string_view conversation_id);
// False when nothing changed (same title, or an automatic title over the user's own).
base::Result<bool> conversation_retitle(const std::filesystem::path& db_path, std::string_view conversation_id,
                                        std::string_view title, std::string_view actor);
// False when the mode already had the requested value.
base::Result<bool> conversation_set_full_access(const std::filesystem::path& db_path,
                                                std::string_view conversation_id, bool enabled);

}  // namespace linvo::app::agent::store
