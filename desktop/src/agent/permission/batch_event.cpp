/*
 * Loads permission batches and their items from the ledger tables and writes them as compact JSON
 * for the front end. Loaders fill a batch in one order: its row through read_batch_row, its items
 * through item_view, and last finish_batch, which derives the remaining time and the event id from
 * fields already loaded. Listings first commit the expiry of overdue batches, then read on a
 * separate connection. The conversation-wide load sorts item rows into their batches and holds
 * failures back until the end, so that it reports the same error as loading each batch by itself.
 */
#include "desktop/src/agent/permission/batch_event.hpp"

#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/src/agent/permission/preview.hpp"
#include "desktop/src/shell/app.hpp"

namespace linvo::app::agent::permission {
namespace {

void write_item(base::JsonWriter& w, const PermissionItemView& item) {
  w.begin_object();
  w.key("itemIndex");
  w.u64(item.item_index);
  w.key("toolName");
  w.string(item.tool_name);
  w.key("effect");
  w.string(item.effect);
  w.key("effectSource");
  w.string(item.effect_source);
  w.key("scope");
  w.string(item.scope);
  w.key("scopeTruncated");
  w.boolean(item.scope_truncated);
  w.key("risk");
  w.string(item.risk);
  w.key("decision");
  // The serializer already gives JSON text, so it goes in raw; writing it as a string would quote
  // it a second time.
  if (item.decision)
    w.raw(records::permission_decision_serialize_text(*item.decision));
  else
    w.null();
  w.end_object();
}

// Expects item_index, tool_name, subject_json and decision_json as columns 0 to 3. Both item
// queries keep that order; the conversation-wide one adds its batch id behind them as column 4.
base::Result<PermissionItemView> item_view(base::SqliteStatement& st) {
  PermissionItemView v;
  LINVO_ASSIGN_OR_RETURN(const std::int64_t index, st.get_int64(0));
  v.item_index = static_cast<std::uint64_t>(index);
  LINVO_ASSIGN_OR_RETURN(v.tool_name, st.get_text(1));
  LINVO_ASSIGN_OR_RETURN(const std::string subject_text, st.get_text(2));
  LINVO_ASSIGN_OR_RETURN(const auto decision_text, st.get_optional_text(3));
  // The subject is stored as text, and one that does not parse fails the item, and with it the
  // load.
  LINVO_ASSIGN_OR_RETURN(const auto subject, base::parse_json(subject_text));
  // The effect, scope and risk are computed afresh from the tool name and subject at each load;
  // the item queries read no stored copy of them.
  auto preview = action_preview(v.tool_name, subject);
  v.effect = std::move(preview.effect);
  v.effect_source = std::move(preview.effect_source);
  v.scope = std::move(preview.scope);
  v.scope_truncated = preview.scope_truncated;
  v.risk = std::move(preview.risk);
  // A NULL decision_json leaves the field empty, which write_item later turns into a JSON null.
  if (decision_text) {
    LINVO_ASSIGN_OR_RETURN(v.decision, records::permission_decision_deserialize(*decision_text));
  }
  return v;
}

// Writes into the caller's writer, so the same object can stand alone in batch_event_to_json or
// nest under "batch" in interrupt_event_to_json.
void write_batch(base::JsonWriter& w, const PermissionBatchEvent& b) {
  w.begin_object();
  w.key("eventId");
  w.string(b.event_id);
  w.key("batchId");
  w.string(b.batch_id);
  w.key("conversationId");
  w.string(b.conversation_id);
  w.key("executionId");
  w.string(b.execution_id);
  w.key("ownerEpoch");
  w.i64(b.owner_epoch);
  w.key("state");
  w.string(b.state);
  w.key("revision");
  w.i64(b.revision);
  w.key("createdAt");
  w.i64(b.created_at);
  w.key("expiresAt");
  w.i64(b.expires_at);
  w.key("remainingMs");
  w.i64(b.remaining_ms);
  w.key("items");
  w.begin_array();
  for (const auto& item : b.items) write_item(w, item);
  w.end_array();
  w.end_object();
}

// The batch's columns after its id, in the order of LINVO_BATCH_COLUMNS.
base::Result<void> read_batch_row(base::SqliteStatement& st, int first, PermissionBatchEvent& b) {
  // `first` is the column where the shared list begins: 0 in batch_load, and 1 in load_together,
  // where the batch id comes ahead and expires_at is therefore column 7.
  LINVO_ASSIGN_OR_RETURN(b.conversation_id, st.get_text(first));
  LINVO_ASSIGN_OR_RETURN(b.execution_id, st.get_text(first + 1));
  LINVO_ASSIGN_OR_RETURN(b.owner_epoch, st.get_int64(first + 2));
  LINVO_ASSIGN_OR_RETURN(b.state, st.get_text(first + 3));
  LINVO_ASSIGN_OR_RETURN(b.revision, st.get_int64(first + 4));
  LINVO_ASSIGN_OR_RETURN(b.created_at, st.get_int64(first + 5));
  LINVO_ASSIGN_OR_RETURN(b.expires_at, st.get_int64(first + 6));
  return base::ok_result();
}

// Needs state, deadline, batch id and revision already set. A batch that is not PENDING, or whose
// deadline equals `now_ms`, keeps the default remaining time of 0.
void finish_batch(PermissionBatchEvent& b, std::int64_t now_ms) {
  // Wide arithmetic: a deadline far in the past or future must not wrap.
  if (b.state == "PENDING" && b.expires_at > now_ms) {
    // The branch guarantees a positive difference, so only the upper end needs a cap. A deadline
    // of INT64_MAX against a clock of -1 gives 2^63, one more than fits, and becomes INT64_MAX.
    const auto left = static_cast<__int128>(b.expires_at) - now_ms;
    b.remaining_ms = left > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(left);
  }
  // The id changes with the revision: batch "b1" at revision 2 gives "permission-batch:b1:2", so
  // each revision of a batch has its own event id.
  b.event_id = "permission-batch:" + b.batch_id + ":" + std::to_string(b.revision);
}

// String literals that the compiler joins to their neighbours, hence the trailing space. A change
// in the column order must be made in read_batch_row too.
#define LINVO_BATCH_COLUMNS "s.conversation_id, b.execution_id, e.owner_epoch, b.state, b.revision, b.created_at, b.expires_at "
// The batch row holds neither its conversation nor its owner epoch; these come from the session
// and the execution. The joins are inner, so a batch with a broken chain is not found at all.
#define LINVO_BATCH_JOINS                                                                               \
  "permission_batch b JOIN acl_execution e ON e.execution_id = b.execution_id "                        \
  "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "

// Every batch of the conversation, oldest first, loaded one by one: the listing's former road,
// which the conversation-wide load must match.
base::Result<std::vector<PermissionBatchEvent>> load_one_by_one(base::SqliteConnection& conn,
                                                                std::string_view conversation_id, std::int64_t now_ms) {
  LINVO_ASSIGN_OR_RETURN(auto ids, base::sql::texts(conn,
      "SELECT b.batch_id FROM " LINVO_BATCH_JOINS "WHERE s.conversation_id = ?1 ORDER BY b.created_at, b.batch_id",
      conversation_id));
  std::vector<PermissionBatchEvent> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    // The first batch that fails ends the listing with its error, which sets the order of failures
    // load_together has to reproduce.
    LINVO_ASSIGN_OR_RETURN(auto b, batch_load(conn, id, now_ms));
    out.push_back(std::move(b));
  }
  return out;
}

// The same batches in two statements, their rows and then all their items: the timeline reads the
// listing at every turn's end, and a load per batch (two statements each) grew that read by two
// statements with every card the conversation had shown. A failure is the one the load one by one
// meets first: batches in order, each batch's row before its items, items in item order.
base::Result<std::vector<PermissionBatchEvent>> load_together(base::SqliteConnection& conn,
                                                              std::string_view conversation_id, std::int64_t now_ms) {
  std::vector<PermissionBatchEvent> out;
  // Runs parallel to `out`: entry k is the failure of reading batch k's row, if there was one.
  std::vector<std::optional<base::Error>> row_errors;
  // Maps a batch id to its position in `out`. The item rows arrive sorted by batch id, while `out`
  // is sorted by creation time, so position cannot be inferred from arrival.
  std::unordered_map<std::string, std::size_t> at;
  LINVO_TRY(base::sql::each(conn,
      "SELECT b.batch_id, " LINVO_BATCH_COLUMNS "FROM " LINVO_BATCH_JOINS
      "WHERE s.conversation_id = ?1 ORDER BY b.created_at, b.batch_id",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        PermissionBatchEvent b;
        LINVO_ASSIGN_OR_RETURN(b.batch_id, st.get_text(0));
        auto row = read_batch_row(st, 1, b);
        // The position is taken before the push and the id copied before the move, so the entry
        // points at the slot this batch is about to fill.
        at.emplace(b.batch_id, out.size());
        // A failed row is noted and its batch still pushed. Returning here would be too early,
        // since an older batch may yet fail on one of its items, and that failure has to win.
        row_errors.push_back(row ? std::nullopt : std::optional<base::Error>(base::Error{row.error()}));
        out.push_back(std::move(b));
        return base::ok_result();
      }, conversation_id));
  // Sized only now, when the number of batches is known.
  std::vector<std::optional<base::Error>> item_errors(out.size());
  LINVO_TRY(base::sql::each(conn,
      "SELECT i.item_index, i.tool_name, i.subject_json, i.decision_json, i.batch_id FROM " LINVO_BATCH_JOINS
      "JOIN permission_item i ON i.batch_id = b.batch_id WHERE s.conversation_id = ?1 ORDER BY i.batch_id, i.item_index",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto batch_id, st.get_text(4));
        const auto found = at.find(batch_id);
        if (found == at.end()) return base::ok_result();  // not listed above: no batch of this read
        const std::size_t k = found->second;
        if (row_errors[k] || item_errors[k]) return base::ok_result();  // the load stops there
        // Only the first failing item of a batch is kept; the check above skips the rest of that
        // batch, while other batches go on filling.
        auto v = item_view(st);
        if (!v) item_errors[k] = base::Error{v.error()};
        else out[k].items.push_back(std::move(*v));
        return base::ok_result();
      }, conversation_id));
  // Settles which failure is reported. If batch "z" was created at 10 and "a" at 20 and both have
  // a bad item, the rows of "a" are read first, yet the error of "z" is returned.
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (row_errors[k]) return std::move(*row_errors[k]);
    if (item_errors[k]) return std::move(*item_errors[k]);
    finish_batch(out[k], now_ms);
  }
  return out;
}

}  // namespace

std::int64_t current_ms(const NowMs& now) { return now ? now() : agent_now_unix_ms(); }

std::string item_view_to_json(const PermissionItemView& item) {
  base::JsonWriter w;
  write_item(w, item);
  return w.take();
}

std::string batch_event_to_json(const PermissionBatchEvent& b) {
  base::JsonWriter w;
  write_batch(w, b);
  return w.take();
}

std::string interrupt_event_to_json(const PermissionInterruptEvent& e) {
  base::JsonWriter w;
  w.begin_object();
  w.key("eventId");
  w.string(e.event_id);
  w.key("conversationId");
  w.string(e.conversation_id);
  w.key("batch");
  write_batch(w, e.batch);
  w.end_object();
  return w.take();
}

base::Result<void> emit_permission_batch_event(shell::App& app, PermissionBatchEvent batch) {
  // Braced initializers run left to right, so both ids are copied out before the batch is moved
  // into the last member.
  PermissionInterruptEvent event{batch.event_id, batch.conversation_id, std::move(batch)};
  app.emit_text("pet-permission-batch", interrupt_event_to_json(event));
  return base::ok_result();
}

base::Result<PermissionBatchEvent> batch_load(base::SqliteConnection& conn, std::string_view batch_id,
                                                         std::int64_t now_ms) {
  PermissionBatchEvent b;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      "SELECT " LINVO_BATCH_COLUMNS "FROM " LINVO_BATCH_JOINS "WHERE b.batch_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> { return read_batch_row(st, 0, b); }, batch_id));
  // Without this check a missing batch would come back as an empty one, since the item query
  // simply yields no rows for it.
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  // The shared column list leaves the id out, so it is taken from the argument; finish_batch needs
  // it for the event id.
  b.batch_id = std::string(batch_id);
  LINVO_TRY(base::sql::each(conn,
      "SELECT item_index, tool_name, subject_json, decision_json FROM permission_item "
      "WHERE batch_id = ?1 ORDER BY item_index",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto v, item_view(st));
        b.items.push_back(std::move(v));
        return base::ok_result();
      }, batch_id));
  finish_batch(b, now_ms);
  return b;
}

#undef LINVO_BATCH_COLUMNS
#undef LINVO_BATCH_JOINS

namespace {

base::Result<std::vector<PermissionBatchEvent>> list_batches(const RuntimeStore& store, std::string_view conversation_id,
                                                             const NowMs& now, bool together) {
  // The expiry is a write of its own, finished before the read connection is opened, so the
  // listing already shows overdue batches in their expired state.
  LINVO_TRY(ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_TRY(permission_batches_expire_due(conn, std::string(conversation_id), current_ms(now)));
    return base::ok_result();
  }));
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  // The clock is read again here, once for all batches. A deadline passing between the two
  // readings gives a batch still PENDING with 0 ms remaining.
  return together ? load_together(conn.sql(), conversation_id, current_ms(now))
                  : load_one_by_one(conn.sql(), conversation_id, current_ms(now));
}

}  // namespace

base::Result<std::vector<PermissionBatchEvent>> batches_for_conversation(const RuntimeStore& store,
                                                                                   std::string_view conversation_id,
                                                                                   const NowMs& now) {
  return list_batches(store, conversation_id, now, true);
}

base::Result<std::vector<PermissionBatchEvent>> TEST_batches_for_conversation_one_by_one(const RuntimeStore& store,
                                                                                    std::string_view conversation_id,
                                                                                    const NowMs& now) {
  return list_batches(store, conversation_id, now, false);
}

base::Result<std::vector<PermissionBatchEvent>> batches_for_execution(const RuntimeStore& store,
                                                                                std::string_view execution_id,
                                                                                const NowMs& now) {
  // Goes through the conversation because expiry and listing both work on a whole conversation; an
  // execution without batches gives an empty list.
  LINVO_ASSIGN_OR_RETURN(auto conversation_id, ledger_execution_conversation(store, execution_id));
  LINVO_ASSIGN_OR_RETURN(auto all, batches_for_conversation(store, conversation_id, now));
  std::vector<PermissionBatchEvent> out;
  // Filtering keeps the oldest-first order. The matching batches are moved out, so `all` must not
  // be read afterwards.
  for (auto& b : all)
    if (b.execution_id == execution_id) out.push_back(std::move(b));
  return out;
}

}  // namespace linvo::app::agent::permission
