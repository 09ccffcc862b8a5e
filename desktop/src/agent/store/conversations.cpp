/*
 * Reads conversation rows and turns requests to create, archive, retitle or switch access into
 * events. A writer opens a LedgerTx, passes an AgentEventRecord to agent_event_append, which logs
 * it and changes the row in the same call, and then commits. Archive, retitle and the access
 * switch first read the row inside that transaction, so their checks and the event see the same
 * state. Any return before the commit leaves the request unrecorded. Reading goes through
 * conversation_load, either on a caller's connection or on one that conversation_get opens.
 */
#include "desktop/src/agent/store/conversations.hpp"
#include "desktop/src/agent/store/run_options.hpp"

#include <nlohmann/json.hpp>

#include "desktop/src/agent/db/connection.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "base/canonical_json.hpp"
#include "base/record.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/store/events.hpp"

namespace linvo::app::agent::store {

// The pointer parameter is unnamed and never read; its type alone picks this overload. The table
// is a function-local static, built on the first call and shared by reference afterwards.
const base::RecordMembers<ConversationRecord>& record_members(const ConversationRecord*) {
  using R = ConversationRecord;
  static const auto members = base::RecordMembers<R>("ConversationRecord")
                                  .required("id", &R::id)
                                  .required("title", &R::title)
                                  .required("createdAt", &R::created_at)
                                  .required("updatedAt", &R::updated_at)
                                  .optional("archivedAt", &R::archived_at, base::Emit::always)
                                  .required("eventHwm", &R::event_hwm)
                                  .required("titleSource", &R::title_source)
                                  .optional("firstUserSummary", &R::first_user_summary)
                                  .required("fullAccess", &R::full_access)
                                  .build();
  return members;
}

base::Result<ConversationRecord> conversation_load(base::SqliteConnection& conn, std::string_view conversation_id) {
  ConversationRecord r;
  // The getters address columns by position, so indexes 0 to 7 must follow the SELECT list;
  // inserting a column in the middle shifts every later index. first_user_summary is not selected
  // and stays empty here.
  LINVO_ASSIGN_OR_RETURN(
      bool found,
      base::sql::first(
          conn,
          "SELECT id, title, created_at, updated_at, archived_at, event_hwm, title_source, full_access "
          "FROM conversation WHERE id = ?1",
          [&](base::SqliteStatement& st) -> base::Result<void> {
            LINVO_ASSIGN_OR_RETURN(r.id, st.get_text(0));
            LINVO_ASSIGN_OR_RETURN(r.title, st.get_text(1));
            LINVO_ASSIGN_OR_RETURN(r.created_at, st.get_int64(2));
            LINVO_ASSIGN_OR_RETURN(r.updated_at, st.get_int64(3));
            LINVO_ASSIGN_OR_RETURN(r.archived_at, st.get_optional_int64(4));
            LINVO_ASSIGN_OR_RETURN(r.event_hwm, st.get_int64(5));
            LINVO_ASSIGN_OR_RETURN(r.title_source, st.get_text(6));
            LINVO_ASSIGN_OR_RETURN(auto fa, st.get_int64(7));
            r.full_access = fa != 0;
            return base::ok_result();
          },
          conversation_id));
  // Without this check a missing row would come back as a record of default values that looks like
  // a real conversation.
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  return r;
}

base::Result<ConversationRecord> conversation_get(const std::filesystem::path& db_path,
                                                  std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  return conversation_load(conn.sql(), conversation_id);
}

base::Result<ConversationRecord> conversation_create(const std::filesystem::path& db_path, std::string_view title) {
  const std::string id = base::random_hex(16);
  {
    // The inner block ends the transaction object before conversation_get opens a second
    // connection, which can see the new row only once it is committed.
    LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
    AgentEventRecord ev;
    ev.conversation_id = id;
    ev.actor = "user_ui";
    ev.event_type = "CONVERSATION_CREATED";
    ev.aggregate_type = "conversation";
    ev.aggregate_id = id;
    // The title travels as the payload: agent_event_append stores it as the event's body and
    // copies it into the new row's title column.
    ev.payload = std::string(title);
    LINVO_TRY(agent_event_append(tx.sql(), ev));
    LINVO_TRY(tx.commit());
  }
  // Reading the row back supplies the columns that the projection's INSERT does not name, such as
  // title_source and full_access, with the values the database gave them.
  return conversation_get(db_path, id);
}

namespace {

// A conversation is its own aggregate, so the id fills both conversation_id and aggregate_id.
// Payload and to_state stay empty for callers whose event type needs them.
AgentEventRecord conversation_event(std::string_view id, std::string_view actor, std::string_view type) {
  AgentEventRecord ev;
  ev.conversation_id = std::string(id);
  ev.actor = std::string(actor);
  ev.event_type = std::string(type);
  ev.aggregate_type = "conversation";
  ev.aggregate_id = std::string(id);
  return ev;
}

}  // namespace

base::Result<void> conversation_archive(const std::filesystem::path& db_path, std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
  // The query gives no row both for an unknown id and for an archived one, hence the single
  // combined error. Refusing a second archive also keeps the first archived_at, which the
  // projection would otherwise overwrite with a later time.
  LINVO_ASSIGN_OR_RETURN(auto active, base::sql::integer(tx.sql(), "SELECT 1 FROM conversation WHERE id = ?1 AND "
                                                             "archived_at IS NULL",
                                                   conversation_id));
  if (!active) return base::Error{"CONVERSATION_NOT_FOUND_OR_ARCHIVED"};
  LINVO_TRY(agent_event_append(tx.sql(), conversation_event(conversation_id, "user_ui", "CONVERSATION_ARCHIVED")));
  LINVO_TRY(tx.commit());
  // Placed after the commit so that a failed archive does not drop the run options of a
  // conversation that is still active.
  driver_run_options_conversation_forget(conversation_id);
  return base::ok_result();
}

base::Result<bool> conversation_retitle(const std::filesystem::path& db_path, std::string_view conversation_id,
                                        std::string_view title, std::string_view actor) {
  LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
  std::string current, source;
  std::optional<std::int64_t> archived;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         tx.sql(), "SELECT title, title_source, archived_at FROM conversation WHERE id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           LINVO_ASSIGN_OR_RETURN(current, st.get_text(0));
                                           LINVO_ASSIGN_OR_RETURN(source, st.get_text(1));
                                           LINVO_ASSIGN_OR_RETURN(archived, st.get_optional_int64(2));
                                           return base::ok_result();
                                         },
                                         conversation_id));
  if (!found) return base::Error{"CONVERSATION_NOT_FOUND"};
  if (archived) return base::Error{"CONVERSATION_ARCHIVED"};
  // A title the user set is never replaced by an automatic one.
  if (actor != "user_ui" && source == "MANUAL") return false;
  // Only the text is compared: submitting the current title appends no event, so title_source
  // keeps its value whoever the actor is.
  if (title == current) return false;
  auto ev = conversation_event(conversation_id, actor, "CONVERSATION_RETITLED");
  // The actor set on the event decides title_source in the projection: "user_ui" gives "MANUAL",
  // anything else "AUTO". The guard above relies on that value at the next retitle.
  ev.payload = std::string(title);
  LINVO_TRY(agent_event_append(tx.sql(), ev));
  LINVO_TRY(tx.commit());
  return true;
}

base::Result<bool> conversation_set_full_access(const std::filesystem::path& db_path,
                                                std::string_view conversation_id, bool enabled) {
  LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
  std::int64_t mode = 0;
  std::optional<std::int64_t> archived;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         tx.sql(), "SELECT full_access, archived_at FROM conversation WHERE id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           LINVO_ASSIGN_OR_RETURN(mode, st.get_int64(0));
                                           LINVO_ASSIGN_OR_RETURN(archived, st.get_optional_int64(1));
                                           return base::ok_result();
                                         },
                                         conversation_id));
  if (!found) return base::Error{"CONVERSATION_NOT_FOUND"};
  if (archived) return base::Error{"CONVERSATION_ARCHIVED"};
  // The stored integer is reduced to a bool before comparing, so any nonzero mode counts as on.
  // With mode 1 and enabled true both sides are true, and the call returns false without logging
  // an event.
  if ((mode != 0) == enabled) return false;
  auto ev = conversation_event(conversation_id, "user_ui", "CONVERSATION_FULL_ACCESS_SET");
  // The projection compares to_state with exactly "ON" and writes 0 for anything else, so this
  // spelling must match the one in agent_event_append.
  ev.to_state = enabled ? "ON" : "OFF";
  LINVO_TRY(agent_event_append(tx.sql(), ev));
  LINVO_TRY(tx.commit());
  return true;
}

}  // namespace linvo::app::agent::store
