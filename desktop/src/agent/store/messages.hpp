#pragma once
// Messages of a conversation: submission of a user message together with the run-ledger turn
// that answers it, backwards paging, the conversation list with first-message summaries, and
// clearing. Writes run in one "BEGIN IMMEDIATE" transaction each, so the admission, busy and
// existence checks and the writes after them form one step against every other writer.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/store/run_options.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/store/conversations.hpp"

namespace linvo::app::agent::store {

struct MessageRecord {
  std::string id;
  std::string conversation_id;
  std::int64_t event_seq = 0;
  std::string role;  // "user" or "assistant"
  std::int64_t created_at = 0;
  std::optional<std::string> body;  // absent once detached or purged
  std::string content_hash;
  bool operator==(const MessageRecord&) const = default;
};
// The front end's form, in declaration order: id, conversationId, eventSeq, role, createdAt,
// body (null once gone), contentHash.
const base::RecordMembers<MessageRecord>& record_members(const MessageRecord*);

struct SubmitReceipt {
  std::string message_id;
  std::string session_id;
  std::string turn_id;
  std::string execution_id;
  std::string run_attempt_id;
  std::int64_t attempt_no = 1;
  std::int64_t owner_epoch = 0;
};

// "chat" and "clarification" exactly; every other skill name is a skill run.
ConversationMessageKind conversation_message_kind_parse(std::string_view skill);

base::Result<SubmitReceipt> conversation_submit_user_message(const std::filesystem::path& db_path,
                                                             std::string_view conversation_id, std::string_view text,
                                                             std::string_view skill,
                                                             const std::optional<DriverIdentity>& driver);

// Messages with before_seq > event_seq >= visible_from_seq, the newest `limit` of them, oldest first.
base::Result<std::vector<MessageRecord>> conversation_list_messages(const std::filesystem::path& db_path,
                                                                    std::string_view conversation_id,
                                                                    std::optional<std::int64_t> before_seq,
                                                                    std::uint64_t limit);
// Active conversations, latest update first, with the summary of each one's first shown user message.
base::Result<std::vector<ConversationRecord>> conversation_list(const std::filesystem::path& db_path);
// Tabs and line breaks become spaces, white space is trimmed, and more than 30 characters are cut
// to 30 followed by "…"; none for no content or an empty result.
std::optional<std::string> conversation_first_user_summary(const std::optional<std::string>& content);

// Purges the conversation's message, transcript and event bodies, appends "CONVERSATION_CLEARED"
// and hides everything before it; returns the count of message, transcript and message-event
// references purged. Afterwards the write-ahead log is truncated so no purged body lingers in
// it: a truncation that could not complete is reported as
// "CONVERSATION_CLEAR_WAL_TRUNCATE_FAILED:<detail>" (the clear itself is committed).
base::Result<std::uint64_t> conversation_clear(const std::filesystem::path& db_path, std::string_view conversation_id);

// "PRAGMA wal_checkpoint(TRUNCATE)" on a fresh connection; the checkpoint's own outcome: busy
// (another connection kept it from finishing) or a failure of the statement, as text.
base::Result<void> agent_db_wal_truncate(const std::filesystem::path& db_path);

}  // namespace linvo::app::agent::store
