/*
 * Checks the conversation tables against the event log at startup, then closes work that an
 * earlier run left open. The check first compares sequence numbers with the stored high-water
 * marks, then replays the log into in-memory maps and compares those with the `conversation` and
 * `message` rows; it stops at the first difference and repairs nothing. Only after it passes are
 * PREPARED egresses and RUNNING chains marked unknown, each in its own transaction together with
 * an event, and the staging cleanup run. Settling an egress and extending a quota are also
 * callable on their own.
 */
#include "desktop/src/agent/store/recovery.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/staging/staged_files.hpp"
#include "desktop/src/agent/store/events.hpp"

namespace linvo::app::agent::store {
namespace {

// Spells booleans out for the mismatch messages, since `std::to_string` would print 1 or 0.
const char* flag(bool b) { return b ? "true" : "false"; }

// The state of one conversation as the log alone implies it. The defaults are what a conversation
// keeps when no event touches a field, so a row that was never cleared must hold
// `visible_from_seq` 0.
struct ReplayedConversation {
  bool title_set = false;
  std::optional<std::string> title;  // set without text when the body is gone
  // Stays empty if the log has no create or retitle event; the comparison is then skipped.
  std::optional<std::string> title_source;
  std::int64_t hwm = 0;
  std::int64_t visible_from = 0;
  bool archived = false;
  bool full_access = false;
};

// What the log says a `message` row must contain, keyed by message id in the replay map.
struct ReplayedMessage {
  std::string conversation_id, role, content_hash;
  std::int64_t event_seq = 0;
  // Compared with whether the row's `body_ref` is set, not with the body itself.
  bool body_present = false;
};

// One `agent_event` row joined with its payload blob, reduced to the columns the replay uses.
struct LoggedEvent {
  std::string conversation_id;
  std::int64_t seq = 0;
  std::string actor;
  std::optional<std::string> aggregate_id;
  std::string event_type;
  std::optional<std::string> payload_hash;
  // Empty when the event has no payload blob, the blob row is missing, or its content was purged;
  // the replay does not tell these apart.
  std::optional<std::string> content;
  std::optional<std::string> to_state;
};

}  // namespace

// Runs the cheap per-conversation checks before the full replay, so a damaged sequence is reported
// as an INTEGRITY error rather than as some later field mismatch.
base::Result<void> conversation_projections_reconcile(base::SqliteConnection& conn) {
  struct Span {
    std::string id;
    std::int64_t count = 0, max = 0;
  };
  std::vector<Span> spans;
  LINVO_TRY(base::sql::each(conn, "SELECT conversation_id, COUNT(*), MAX(seq) FROM agent_event GROUP BY conversation_id",
                      [&](base::SqliteStatement& st) -> base::Result<void> {
                        Span s;
                        LINVO_ASSIGN_OR_RETURN(s.id, st.get_text(0));
                        LINVO_ASSIGN_OR_RETURN(s.count, st.get_int64(1));
                        LINVO_ASSIGN_OR_RETURN(s.max, st.get_int64(2));
                        spans.push_back(std::move(s));
                        return base::ok_result();
                      }));
  // Sequence numbers start at 1 and are unique within a conversation, so count and maximum agree
  // only when none is missing: 1, 2, 3 gives 3 and 3, while 1, 2, 4 gives 3 and 4.
  for (const auto& s : spans)
    if (s.count != s.max)
      return base::Error{"INTEGRITY: conversation " + s.id + " has seq holes (" + std::to_string(s.count) +
                         " events, max " + std::to_string(s.max) + ")"};
  for (const auto& s : spans) {
    LINVO_ASSIGN_OR_RETURN(auto hwm, base::sql::integer(conn, "SELECT event_hwm FROM conversation WHERE id = ?1", s.id));
    // A conversation that has events but no row also fails here, with its mark shown as None.
    if (!hwm || *hwm != s.max)
      return base::Error{"INTEGRITY: conversation " + s.id + " hwm " +
                         (hwm ? "Some(" + std::to_string(*hwm) + ")" : std::string("None")) + " != events end " +
                         std::to_string(s.max)};
  }
  return conversation_projection_replay(conn);
}

// Rebuilds the expected rows purely from events and compares field by field. Code that changes a
// replayed column of `conversation` or `message` without appending the matching event makes this
// fail, and with it startup recovery.
base::Result<void> conversation_projection_replay(base::SqliteConnection& conn) {
  std::vector<LoggedEvent> log;
  // The LEFT JOIN keeps events whose blob is absent; an inner join would drop them and lose their
  // sequence number and state change. Ordering by `event_id` matters because later events override
  // earlier ones, as with titles.
  LINVO_TRY(base::sql::each(conn,
                      "SELECT e.conversation_id, e.seq, e.actor, e.aggregate_id, e.event_type, e.payload_hash, "
                      "b.content, e.to_state FROM agent_event e "
                      "LEFT JOIN sensitive_blob b ON b.blob_ref = e.payload_blob_ref ORDER BY e.event_id",
                      [&](base::SqliteStatement& st) -> base::Result<void> {
                        LoggedEvent e;
                        LINVO_ASSIGN_OR_RETURN(e.conversation_id, st.get_text(0));
                        LINVO_ASSIGN_OR_RETURN(e.seq, st.get_int64(1));
                        LINVO_ASSIGN_OR_RETURN(e.actor, st.get_text(2));
                        LINVO_ASSIGN_OR_RETURN(e.aggregate_id, st.get_optional_text(3));
                        LINVO_ASSIGN_OR_RETURN(e.event_type, st.get_text(4));
                        LINVO_ASSIGN_OR_RETURN(e.payload_hash, st.get_optional_text(5));
                        LINVO_ASSIGN_OR_RETURN(e.content, st.get_optional_blob(6));
                        LINVO_ASSIGN_OR_RETURN(e.to_state, st.get_optional_text(7));
                        log.push_back(std::move(e));
                        return base::ok_result();
                      }));
  std::map<std::string, ReplayedConversation> conversations;
  std::map<std::string, ReplayedMessage> messages;
  for (const auto& e : log) {
    // Creates the entry on first sight, whatever the event type. Types not handled below, such as
    // EGRESS_ACKED, therefore still advance the high-water mark.
    auto& c = conversations[e.conversation_id];
    c.hwm = std::max(c.hwm, e.seq);
    const std::string& t = e.event_type;
    if (t == "CONVERSATION_CREATED" || t == "CONVERSATION_RETITLED") {
      c.title_set = true;
      // The payload is raw bytes, so the stored title has to equal its lossy UTF-8 conversion. A
      // retitle whose body is gone also resets an earlier title, because the old text no longer
      // applies.
      c.title = e.content ? std::optional<std::string>(base::utf8_lossy(*e.content)) : std::nullopt;
      // The source comes from the event type and actor: creation gives DEFAULT, a retitle by
      // `user_ui` gives MANUAL, and a retitle by another actor gives AUTO.
      c.title_source = t == "CONVERSATION_CREATED" ? "DEFAULT" : (e.actor == "user_ui" ? "MANUAL" : "AUTO");
    } else if (t == "CONVERSATION_ARCHIVED") {
      c.archived = true;
    } else if (t == "CONVERSATION_FULL_ACCESS_SET") {
      // Setting any state other than ON, or none, switches full access off, so the last such event
      // decides.
      c.full_access = e.to_state && *e.to_state == "ON";
    } else if (t == "CONVERSATION_CLEARED") {
      // A clear at sequence 7 makes 8 the first visible number and marks the bodies of messages 1
      // to 6 as gone. The messages stay in the map, since their rows must still exist; messages
      // created afterwards keep their bodies.
      c.visible_from = e.seq + 1;
      for (auto& [id, m] : messages)
        if (m.conversation_id == e.conversation_id && m.event_seq < e.seq) m.body_present = false;
    } else if (t == "MESSAGE_CREATED") {
      // Only the actor `model` yields the assistant role; every other actor counts as the user.
      // Missing ids or hashes become empty strings and are compared as such.
      messages[e.aggregate_id.value_or(std::string())] = {e.conversation_id, e.actor == "model" ? "assistant" : "user",
                                                          e.payload_hash.value_or(std::string()), e.seq,
                                                          e.content.has_value()};
    }
  }
  // Walks the conversations found in the log, so a row without any events is not examined here.
  for (const auto& [id, c] : conversations) {
    struct Row {
      std::string title, title_source;
      std::int64_t hwm = 0, visible_from = 0, full_access = 0;
      bool archived = false;
    } row;
    LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                           conn,
                                           "SELECT title, event_hwm, visible_from_seq, title_source, archived_at, "
                                           "full_access FROM conversation WHERE id = ?1",
                                           [&](base::SqliteStatement& st) -> base::Result<void> {
                                             LINVO_ASSIGN_OR_RETURN(row.title, st.get_text(0));
                                             LINVO_ASSIGN_OR_RETURN(row.hwm, st.get_int64(1));
                                             LINVO_ASSIGN_OR_RETURN(row.visible_from, st.get_int64(2));
                                             LINVO_ASSIGN_OR_RETURN(row.title_source, st.get_text(3));
                                             // The archive time itself is not compared, only
                                             // whether one is set.
                                             row.archived = !st.column_is_null(4);
                                             LINVO_ASSIGN_OR_RETURN(row.full_access, st.get_int64(5));
                                             return base::ok_result();
                                           },
                                           id));
    const std::string head = "REPLAY: conversation " + id + " ";
    if (!found) return base::Error{head + "missing from projection"};
    if (row.hwm != c.hwm)
      return base::Error{head + "hwm " + std::to_string(row.hwm) + " != replayed " + std::to_string(c.hwm)};
    if (row.visible_from != c.visible_from)
      return base::Error{head + "visible_from " + std::to_string(row.visible_from) + " != replayed " +
                         std::to_string(c.visible_from)};
    // Skipped when the title's body was purged, because the log can no longer say what the text
    // was. The source is still checked, as it does not depend on the body.
    if (c.title && row.title != *c.title) return base::Error{head + "title mismatch"};
    if (c.title_source && row.title_source != *c.title_source)
      return base::Error{head + "title_source " + row.title_source + " != replayed " + *c.title_source};
    if (row.archived != c.archived)
      return base::Error{head + "archived " + flag(row.archived) + " != replayed " + flag(c.archived)};
    if ((row.full_access != 0) != c.full_access)
      return base::Error{head + "full_access " + flag(row.full_access != 0) + " != replayed " + flag(c.full_access)};
  }
  // Catches rows the log does not know. With unique ids, equal counts plus every replayed id being
  // found below mean that both sides hold the same messages.
  LINVO_ASSIGN_OR_RETURN(auto stored, base::sql::integer(conn, "SELECT COUNT(*) FROM message"));
  if (stored.value_or(0) != static_cast<std::int64_t>(messages.size()))
    return base::Error{"REPLAY: message count " + std::to_string(stored.value_or(0)) + " != replayed " +
                       std::to_string(messages.size())};
  for (const auto& [id, m] : messages) {
    std::string conv, role, hash;
    std::int64_t seq = 0;
    bool body = false;
    LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                           conn,
                                           "SELECT conversation_id, event_seq, role, content_hash, body_ref FROM message "
                                           "WHERE id = ?1",
                                           [&](base::SqliteStatement& st) -> base::Result<void> {
                                             LINVO_ASSIGN_OR_RETURN(conv, st.get_text(0));
                                             LINVO_ASSIGN_OR_RETURN(seq, st.get_int64(1));
                                             LINVO_ASSIGN_OR_RETURN(role, st.get_text(2));
                                             LINVO_ASSIGN_OR_RETURN(hash, st.get_text(3));
                                             body = !st.column_is_null(4);
                                             return base::ok_result();
                                           },
                                           id));
    if (!found) return base::Error{"REPLAY: message " + id + " missing"};
    if (conv != m.conversation_id || seq != m.event_seq || role != m.role || hash != m.content_hash)
      return base::Error{"REPLAY: message " + id + " fields mismatch"};
    // The log side depends on blob content and clear events, the table side on `body_ref`. Code
    // that nulls the content of a message's payload must therefore null `body_ref` too, or the
    // next replay fails here.
    if (body != m.body_present) return base::Error{"REPLAY: message " + id + " body presence mismatch"};
  }
  return base::ok_result();
}

// Moves one egress out of PREPARED and logs the change in the same transaction, so that state and
// event log cannot disagree after a crash.
base::Result<void> model_egress_settle(const std::filesystem::path& db_path, std::string_view conversation_id,
                                       std::string_view egress_id, ModelEgressState target, TransitionOrigin origin) {
  // Checks the transition for this origin before a transaction is opened; a refusal leaves the
  // database untouched.
  LINVO_TRY(model_egress_event_states(ModelEgressState::Prepared, target, origin));
  LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
  auto& conn = tx.sql();
  LINVO_ASSIGN_OR_RETURN(auto state, base::sql::text(conn, "SELECT state FROM model_egress WHERE id = ?1", egress_id));
  if (!state) return base::Error{std::string(base::sql::kMissingRowText)};
  // An egress is settled once: a second attempt gets an error naming the present state, and the
  // first outcome stands. The read is inside the transaction that does the update.
  if (*state != "PREPARED") return base::Error{"egress " + std::string(egress_id) + " already " + *state};
  const bool acked = target == ModelEgressState::Acked;
  // Bound as NULL for every target except Acked, so a time in `acked_at` means an acknowledgement
  // was recorded.
  const std::optional<std::int64_t> acked_at = acked ? std::optional<std::int64_t>(agent_now_unix_ms()) : std::nullopt;
  LINVO_TRY(base::sql::exec(conn, "UPDATE model_egress SET state = ?1, acked_at = ?2 WHERE id = ?3",
                      model_egress_state_text(target), acked_at, egress_id));
  AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = acked ? "gateway" : "system";
  ev.event_type = acked ? "EGRESS_ACKED" : "EGRESS_UNKNOWN";
  ev.aggregate_type = "model_egress";
  ev.aggregate_id = std::string(egress_id);
  ev.from_state = "PREPARED";
  ev.to_state = std::string(model_egress_state_text(target));
  LINVO_TRY(agent_event_append(conn, ev));
  return tx.commit();
}

// Adds to the conversation's extra allowance, creating the row on the first call: 5 extra calls
// followed by 3 leave 8.
base::Result<void> egress_quota_extend(const std::filesystem::path& db_path, std::string_view conversation_id,
                                       std::int64_t extra_calls, std::int64_t extra_chars) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  // Negative amounts are raised to 0, so an extension cannot shrink the allowance, and the
  // subtraction from the 64-bit maximum cannot itself overflow. For example, 9223372036854775800
  // plus 10 exceeds the limit 9223372036854775797 and is stored as the maximum.
  LINVO_TRY(base::sql::exec(conn.sql(),
                      "INSERT INTO egress_quota_ext (conversation_id, extra_calls, extra_chars, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (conversation_id) DO UPDATE SET "
                      // Saturating at the 64-bit maximum: SQLite turns an overflowing integer sum
                      // into a REAL, which would corrupt the allowance.
                      "extra_calls = CASE WHEN extra_calls > 9223372036854775807 - excluded.extra_calls "
                      "THEN 9223372036854775807 ELSE extra_calls + excluded.extra_calls END, "
                      "extra_chars = CASE WHEN extra_chars > 9223372036854775807 - excluded.extra_chars "
                      "THEN 9223372036854775807 ELSE extra_chars + excluded.extra_chars END, "
                      "updated_at = excluded.updated_at",
                      conversation_id, std::max<std::int64_t>(extra_calls, 0), std::max<std::int64_t>(extra_chars, 0),
                      agent_now_unix_ms()));
  return base::ok_result();
}

namespace {

// A row left unfinished, with the conversation its closing event must be logged under.
struct Pending {
  std::string id, conversation_id;
};

// The query must select the row id first and the conversation id second, both as text. Results are
// collected before returning, so callers can open write transactions without a SELECT still
// running.
base::Result<std::vector<Pending>> pending_rows(base::SqliteConnection& conn, std::string_view query) {
  std::vector<Pending> out;
  LINVO_TRY(base::sql::each(conn, query, [&](base::SqliteStatement& st) -> base::Result<void> {
    Pending p;
    LINVO_ASSIGN_OR_RETURN(p.id, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(p.conversation_id, st.get_text(1));
    out.push_back(std::move(p));
    return base::ok_result();
  }));
  return out;
}

}  // namespace

// The order matters: the log is verified before any recovery event is appended to it, and a failed
// check ends recovery with nothing settled. It returns the database path it was given.
base::Result<std::filesystem::path> conversation_store_startup_recovery(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto holder, agent_db_open(db_path));
  std::filesystem::path handle = db_path;
  auto& conn = holder.sql();
  LINVO_TRY(conversation_projections_reconcile(conn));
  // The join leaves out egresses whose conversation row no longer exists, as the closing event is
  // logged under that conversation.
  LINVO_ASSIGN_OR_RETURN(auto egress, pending_rows(conn, "SELECT e.id, e.conversation_id FROM model_egress e "
                                                         "JOIN conversation c ON c.id = e.conversation_id "
                                                         "WHERE e.state = 'PREPARED'"));
  // Unknown, because the row does not show whether the request went out before the interruption.
  // Each egress commits separately, so if one fails, those already settled stay settled and the
  // next start finds only the rest.
  for (const auto& e : egress)
    LINVO_TRY(model_egress_settle(db_path, e.conversation_id, e.id, ModelEgressState::Unknown, TransitionOrigin::System));
  LINVO_ASSIGN_OR_RETURN(auto chains, pending_rows(conn, "SELECT p.chain_id, p.conversation_id FROM "
                                                         "provider_chain_state p JOIN conversation c ON "
                                                         "c.id = p.conversation_id WHERE p.state = 'RUNNING'"));
  // Same pattern as the egresses: one transaction per chain holds both the state change and its
  // event, and a later start no longer selects the chain.
  for (const auto& ch : chains) {
    LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
    LINVO_TRY(base::sql::exec(tx.sql(),
                        "UPDATE provider_chain_state SET state = 'UNKNOWN', updated_at = ?1 "
                        "WHERE chain_id = ?2 AND state = 'RUNNING'",
                        agent_now_unix_ms(), ch.id));
    AgentEventRecord ev;
    ev.conversation_id = ch.conversation_id;
    ev.actor = "system";
    ev.event_type = "CHAIN_UNKNOWN";
    ev.aggregate_type = "provider_chain";
    ev.aggregate_id = ch.id;
    ev.from_state = "RUNNING";
    ev.to_state = "UNKNOWN";
    LINVO_TRY(agent_event_append(tx.sql(), ev));
    LINVO_TRY(tx.commit());
  }
  // The staging steps come last. An error in either makes recovery fail, but the egresses and
  // chains settled above remain committed.
  LINVO_TRY(staging::staged_files_discard_creating(db_path));
  LINVO_TRY(staging::staged_file_refcounts_recompute(db_path));
  return handle;
}

}  // namespace linvo::app::agent::store
