/*
 * Stores a user's message, lists messages and conversations, and clears a conversation in the
 * agent database. A submit appends a MESSAGE_CREATED event and opens the turn for it in one
 * transaction, then registers the run options for the new execution. The listings join messages to
 * their bodies in sensitive_blob and treat the text as optional, since a body may be gone. A clear
 * purges those bodies and raises the conversation's visible_from_seq, the lower bound both
 * listings apply to messages; after its commit it truncates the write-ahead log.
 */
#include "desktop/src/agent/store/messages.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "base/canonical_json.hpp"
#include "base/record.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/store/events.hpp"
#include "desktop/src/agent/store/purges.hpp"

namespace linvo::app::agent::store {

const base::RecordMembers<MessageRecord>& record_members(const MessageRecord*) {
  using R = MessageRecord;
  // The table is built on the first call and shared afterwards. body is the one optional member,
  // since conversation_list_messages leaves it unset for a message whose content is gone.
  static const auto members = base::RecordMembers<R>("MessageRecord")
                                  .required("id", &R::id)
                                  .required("conversationId", &R::conversation_id)
                                  .required("eventSeq", &R::event_seq)
                                  .required("role", &R::role)
                                  .required("createdAt", &R::created_at)
                                  .optional("body", &R::body, base::Emit::always)
                                  .required("contentHash", &R::content_hash)
                                  .build();
  return members;
}

// The two names are matched exactly and with case, so any other text, "Chat" included, becomes a
// skill run.
ConversationMessageKind conversation_message_kind_parse(std::string_view skill) {
  if (skill == "chat") return ConversationMessageKind::Chat;
  if (skill == "clarification") return ConversationMessageKind::Clarification;
  return ConversationMessageKind::SkillRun;
}

base::Result<SubmitReceipt> conversation_submit_user_message(const std::filesystem::path& db_path,
                                                             std::string_view conversation_id, std::string_view text,
                                                             std::string_view skill,
                                                             const std::optional<DriverIdentity>& driver) {
  SubmitReceipt receipt;
  {
    LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
    auto& conn = tx.sql();
    LINVO_ASSIGN_OR_RETURN(auto control, runtime_control_read(conn));
    const std::string owner(runtime_owner_text(control.owner));
    const std::string fence = owner + "@" + std::to_string(control.epoch);
    if (control.admission != RuntimeAdmission::Active)
      return base::Error{"AGENT_RUNTIME_RETRY:" + std::string(runtime_admission_text(control.admission)) + ":" + fence};
    if (control.owner == RuntimeOwner::Kestrum2) {
      LINVO_ASSIGN_OR_RETURN(auto busy, ledger_conversation_busy_execution(conn, conversation_id));
      if (busy) return base::Error{"CONVERSATION_BUSY: 上一条还在回复中:" + *busy};
    }
    LINVO_ASSIGN_OR_RETURN(auto active, base::sql::integer(conn, "SELECT 1 FROM conversation WHERE id = ?1 AND "
                                                           "archived_at IS NULL",
                                                     conversation_id));
    if (!active) return base::Error{"CONVERSATION_NOT_FOUND_OR_ARCHIVED"};
    receipt.message_id = base::random_hex(16);
    // The text is stored as the payload of an event; this function inserts no message row itself.
    // The message id ties the event, the turn and the receipt together.
    AgentEventRecord ev;
    ev.conversation_id = std::string(conversation_id);
    ev.actor = "user_ui";
    ev.event_type = "MESSAGE_CREATED";
    ev.aggregate_type = "message";
    ev.aggregate_id = receipt.message_id;
    ev.payload = std::string(text);
    LINVO_TRY(agent_event_append(conn, ev));
    // These checks stand after the append but before tx.commit(), so a failure here returns with
    // the event uncommitted.
    if (control.owner != RuntimeOwner::Kestrum2) return base::Error{"RUNTIME_OWNER_INVARIANT_BROKEN:" + fence};
    if (!driver) return base::Error{"DRIVER_IDENTITY_REQUIRED"};
    // The turn uses the epoch read at the start of this transaction and shares its commit with the
    // event, so this path commits no message without its turn.
    LINVO_ASSIGN_OR_RETURN(auto turn,
                           ledger_open_turn(conn, conversation_id, receipt.message_id, *driver, control.epoch));
    LINVO_TRY(tx.commit());
    receipt.session_id = std::move(turn.session_id);
    receipt.turn_id = std::move(turn.turn_id);
    receipt.execution_id = std::move(turn.execution_id);
    receipt.run_attempt_id = std::move(turn.run_attempt_id);
    receipt.attempt_no = turn.attempt_no;
    receipt.owner_epoch = turn.owner_epoch;
  }
  // Runs after the commit and outside the block that holds the transaction, so a failed submit
  // registers no options for an execution that was never committed.
  driver_run_options_register(conversation_id, receipt.execution_id, skill, conversation_message_kind_parse(skill));
  return receipt;
}

base::Result<std::vector<MessageRecord>> conversation_list_messages(const std::filesystem::path& db_path,
                                                                    std::string_view conversation_id,
                                                                    std::optional<std::int64_t> before_seq,
                                                                    std::uint64_t limit) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  // The upper bound is exclusive. A caller pages backwards by passing the event_seq of its oldest
  // message: with 41 it gets only messages below 41.
  const std::int64_t upper = before_seq.value_or(std::numeric_limits<std::int64_t>::max());
  LINVO_ASSIGN_OR_RETURN(auto lower, base::sql::integer(conn.sql(), "SELECT visible_from_seq FROM conversation WHERE id = ?1",
                                                  conversation_id));
  // A limit above the int64 range would turn negative in the cast, and SQLite reads a negative
  // LIMIT as no limit, so it is clamped first. A limit of 0 gives an empty page.
  const std::int64_t capped =
      limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
          ? std::numeric_limits<std::int64_t>::max()
          : static_cast<std::int64_t>(limit);
  std::vector<MessageRecord> page;
  // The descending order makes LIMIT keep the newest messages, and the reverse afterwards restores
  // reading order. With sequences 1 to 5 and a limit of 2 the query yields 5, 4 and the page is 4,
  // 5.
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT m.id, m.conversation_id, m.event_seq, m.role, m.created_at, b.content, m.content_hash "
      "FROM message m LEFT JOIN sensitive_blob b ON b.blob_ref = m.body_ref "
      "WHERE m.conversation_id = ?1 AND m.event_seq < ?2 AND m.event_seq >= ?3 "
      "ORDER BY m.event_seq DESC LIMIT ?4",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        MessageRecord m;
        LINVO_ASSIGN_OR_RETURN(m.id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(m.conversation_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(m.event_seq, st.get_int64(2));
        LINVO_ASSIGN_OR_RETURN(m.role, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(m.created_at, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(auto body, st.get_optional_blob(5));
        // The LEFT JOIN keeps a message whose blob is gone; its body then stays unset.
        if (body) m.body = base::utf8_lossy(*body);
        LINVO_ASSIGN_OR_RETURN(m.content_hash, st.get_text(6));
        page.push_back(std::move(m));
        return base::ok_result();
      },
      conversation_id, upper, lower.value_or(0), capped));
  std::reverse(page.begin(), page.end());
  return page;
}

std::optional<std::string> conversation_first_user_summary(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  std::string text = base::utf8_lossy(*content);
  // Each tab or line break byte becomes one space, so "a\r\nb" ends up with two. In UTF-8 these
  // values never occur inside a multi-byte character, so the loop can work byte by byte.
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  const std::string_view trimmed = base::unicode_trim(text);
  if (trimmed.empty()) return std::nullopt;
  // The limit counts characters, not bytes: 30 stay whole, while 31 give the first 30 and an
  // ellipsis.
  if (base::utf8_count(trimmed) <= 30) return std::string(trimmed);
  return std::string(base::utf8_first_chars(trimmed, 30)) + "\u2026";
}

base::Result<std::vector<ConversationRecord>> conversation_list(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  std::vector<ConversationRecord> out;
  // The subquery picks the earliest visible user message that still has content, so after a clear
  // the summary comes from a later message or is absent.
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT c.id, c.title, c.created_at, c.updated_at, c.archived_at, c.event_hwm, c.title_source, c.full_access, "
      "(SELECT b.content FROM message m JOIN sensitive_blob b ON b.blob_ref = m.body_ref "
      "  WHERE m.conversation_id = c.id AND m.role = 'user' AND m.event_seq >= c.visible_from_seq "
      "  AND b.content IS NOT NULL ORDER BY m.event_seq LIMIT 1) "
      "FROM conversation c WHERE c.archived_at IS NULL ORDER BY c.updated_at DESC",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        ConversationRecord r;
        LINVO_ASSIGN_OR_RETURN(r.id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(r.title, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(r.created_at, st.get_int64(2));
        LINVO_ASSIGN_OR_RETURN(r.updated_at, st.get_int64(3));
        LINVO_ASSIGN_OR_RETURN(r.archived_at, st.get_optional_int64(4));
        LINVO_ASSIGN_OR_RETURN(r.event_hwm, st.get_int64(5));
        LINVO_ASSIGN_OR_RETURN(r.title_source, st.get_text(6));
        LINVO_ASSIGN_OR_RETURN(auto fa, st.get_int64(7));
        r.full_access = fa != 0;
        LINVO_ASSIGN_OR_RETURN(auto first, st.get_optional_blob(8));
        r.first_user_summary = conversation_first_user_summary(first);
        out.push_back(std::move(r));
        return base::ok_result();
      }));
  return out;
}

base::Result<void> agent_db_wal_truncate(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  std::int64_t busy = 0, log = 0, done = 0;
  LINVO_TRY(base::sql::first(conn.sql(), "PRAGMA wal_checkpoint(TRUNCATE)", [&](base::SqliteStatement& st) -> base::Result<void> {
    busy = st.column_int64(0);
    log = st.column_int64(1);
    done = st.column_int64(2);
    return base::ok_result();
  }));
  if (busy != 0)
    return base::Error{"busy: " + std::to_string(done) + " of " + std::to_string(log) + " frames checkpointed"};
  return base::ok_result();
}

namespace {

// Purges every reference the query yields; returns how many there were.
base::Result<std::uint64_t> purge_all(base::SqliteConnection& conn, std::string_view query, std::string_view id) {
  // The references are collected in full before the first purge, so no purge runs while the query
  // is still stepping.
  LINVO_ASSIGN_OR_RETURN(auto refs, agent_sql_query_refs(conn, query, id));
  for (const auto& ref : refs) LINVO_TRY(sensitive_blob_purge_refs(conn, ref));
  return static_cast<std::uint64_t>(refs.size());
}

}  // namespace

base::Result<std::uint64_t> conversation_clear(const std::filesystem::path& db_path, std::string_view conversation_id) {
  std::uint64_t count = 0;
  {
    LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
    auto& conn = tx.sql();
    // Checked in the same transaction as the purges; a single RUNNING chain refuses the clear
    // before anything is removed.
    LINVO_ASSIGN_OR_RETURN(auto running, base::sql::integer(conn, "SELECT COUNT(*) FROM provider_chain_state WHERE "
                                                            "conversation_id = ?1 AND state = 'RUNNING'",
                                                      conversation_id));
    if (running.value_or(0) > 0) return base::Error{"CONVERSATION_BUSY: 运行中任务不能清空"};
    // The purge must come before the UPDATE below: the query finds blobs through body_ref, and
    // once that is NULL they can no longer be reached from here. The same order holds for
    // provider_turn.
    LINVO_ASSIGN_OR_RETURN(auto n, purge_all(conn, "SELECT body_ref FROM message WHERE conversation_id = ?1 AND "
                                                   "body_ref IS NOT NULL",
                                             conversation_id));
    count += n;
    LINVO_TRY(base::sql::exec(conn, "UPDATE message SET body_ref = NULL WHERE conversation_id = ?1 AND body_ref IS NOT NULL",
                        conversation_id));
    LINVO_ASSIGN_OR_RETURN(n, purge_all(conn, "SELECT body_ref FROM provider_turn WHERE conversation_id = ?1 AND "
                                              "body_ref IS NOT NULL",
                                        conversation_id));
    count += n;
    LINVO_TRY(base::sql::exec(conn,
                        "UPDATE provider_turn SET body_ref = NULL WHERE conversation_id = ?1 AND body_ref IS NOT NULL",
                        conversation_id));
    LINVO_ASSIGN_OR_RETURN(n, purge_all(conn, "SELECT payload_blob_ref FROM agent_event WHERE conversation_id = ?1 "
                                              "AND event_type = 'MESSAGE_CREATED' AND payload_blob_ref IS NOT NULL",
                                        conversation_id));
    count += n;
    // The other bodies of the conversation's journal (titles, records) go too; a clear leaves no
    // readable text of the conversation behind but its current title. They are not counted, so the
    // count keeps meaning message, transcript and message-event references.
    LINVO_TRY(purge_all(conn, "SELECT payload_blob_ref FROM agent_event WHERE conversation_id = ?1 "
                              "AND event_type <> 'MESSAGE_CREATED' AND payload_blob_ref IS NOT NULL",
                        conversation_id));
    // Appended after the purges, so the count is final and the event's own payload is not among
    // the purged ones. Two message, three transcript and two message-event references give
    // {"purgedBlobs":7}.
    AgentEventRecord ev;
    ev.conversation_id = std::string(conversation_id);
    ev.actor = "user_ui";
    ev.event_type = "CONVERSATION_CLEARED";
    ev.aggregate_type = "conversation";
    ev.aggregate_id = std::string(conversation_id);
    ev.payload = "{\"purgedBlobs\":" + std::to_string(count) + "}";
    LINVO_ASSIGN_OR_RETURN(auto seq, agent_event_append(conn, ev));
    // The listings compare with >=, so seq + 1 hides messages up to the clear event: with seq 50,
    // only those from 51 on are visible.
    LINVO_TRY(base::sql::exec(conn, "UPDATE conversation SET visible_from_seq = ?1 WHERE id = ?2", seq + 1, conversation_id));
    LINVO_TRY(tx.commit());
  }
  // The log may still hold pages with the old text, so it is truncated here. This waits for the
  // transaction to end, since an open write transaction would block the checkpoint.
  auto truncated = agent_db_wal_truncate(db_path);
  // This error comes after the commit: the conversation is already cleared, and only the
  // truncation failed.
  if (!truncated) return base::Error{"CONVERSATION_CLEAR_WAL_TRUNCATE_FAILED:" + truncated.error()};
  return count;
}

}  // namespace linvo::app::agent::store
