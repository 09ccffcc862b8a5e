#include "desktop/src/agent/permission/batch_event.hpp"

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
  if (item.decision)
    w.raw(records::permission_decision_serialize_text(*item.decision));
  else
    w.null();
  w.end_object();
}

base::Result<PermissionItemView> item_view(base::SqliteStatement& st) {
  PermissionItemView v;
  LINVO_ASSIGN_OR_RETURN(const std::int64_t index, st.get_int64(0));
  v.item_index = static_cast<std::uint64_t>(index);
  LINVO_ASSIGN_OR_RETURN(v.tool_name, st.get_text(1));
  LINVO_ASSIGN_OR_RETURN(const std::string subject_text, st.get_text(2));
  LINVO_ASSIGN_OR_RETURN(const auto decision_text, st.get_optional_text(3));
  LINVO_ASSIGN_OR_RETURN(const auto subject, base::parse_json(subject_text));
  auto preview = action_preview(v.tool_name, subject);
  v.effect = std::move(preview.effect);
  v.effect_source = std::move(preview.effect_source);
  v.scope = std::move(preview.scope);
  v.scope_truncated = preview.scope_truncated;
  v.risk = std::move(preview.risk);
  if (decision_text) {
    LINVO_ASSIGN_OR_RETURN(v.decision, records::permission_decision_deserialize(*decision_text));
  }
  return v;
}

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
  PermissionInterruptEvent event{batch.event_id, batch.conversation_id, std::move(batch)};
  app.emit_text("pet-permission-batch", interrupt_event_to_json(event));
  return base::ok_result();
}

base::Result<PermissionBatchEvent> batch_load(base::SqliteConnection& conn, std::string_view batch_id,
                                                         std::int64_t now_ms) {
  PermissionBatchEvent b;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      "SELECT s.conversation_id, b.execution_id, e.owner_epoch, b.state, b.revision, b.created_at, b.expires_at "
      "FROM permission_batch b JOIN acl_execution e ON e.execution_id = b.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE b.batch_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(b.conversation_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(b.execution_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(b.owner_epoch, st.get_int64(2));
        LINVO_ASSIGN_OR_RETURN(b.state, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(b.revision, st.get_int64(4));
        LINVO_ASSIGN_OR_RETURN(b.created_at, st.get_int64(5));
        LINVO_ASSIGN_OR_RETURN(b.expires_at, st.get_int64(6));
        return base::ok_result();
      }, batch_id));
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  b.batch_id = std::string(batch_id);
  LINVO_TRY(base::sql::each(conn,
      "SELECT item_index, tool_name, subject_json, decision_json FROM permission_item "
      "WHERE batch_id = ?1 ORDER BY item_index",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto v, item_view(st));
        b.items.push_back(std::move(v));
        return base::ok_result();
      }, batch_id));
  // Wide arithmetic: a deadline far in the past or future must not wrap.
  if (b.state == "PENDING" && b.expires_at > now_ms) {
    const auto left = static_cast<__int128>(b.expires_at) - now_ms;
    b.remaining_ms = left > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(left);
  }
  b.event_id = "permission-batch:" + b.batch_id + ":" + std::to_string(b.revision);
  return b;
}

base::Result<std::vector<PermissionBatchEvent>> batches_for_conversation(const RuntimeStore& store,
                                                                                   std::string_view conversation_id,
                                                                                   const NowMs& now) {
  LINVO_TRY(ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_TRY(permission_batches_expire_due(conn, std::string(conversation_id), current_ms(now)));
    return base::ok_result();
  }));
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  LINVO_ASSIGN_OR_RETURN(auto ids, base::sql::texts(conn.sql(),
      "SELECT b.batch_id FROM permission_batch b JOIN acl_execution e ON e.execution_id = b.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE s.conversation_id = ?1 ORDER BY b.created_at, b.batch_id", conversation_id));
  std::vector<PermissionBatchEvent> out;
  out.reserve(ids.size());
  for (const auto& id : ids) {
    LINVO_ASSIGN_OR_RETURN(auto b, batch_load(conn.sql(), id, current_ms(now)));
    out.push_back(std::move(b));
  }
  return out;
}

base::Result<std::vector<PermissionBatchEvent>> batches_for_execution(const RuntimeStore& store,
                                                                                std::string_view execution_id,
                                                                                const NowMs& now) {
  LINVO_ASSIGN_OR_RETURN(auto conversation_id, ledger_execution_conversation(store, execution_id));
  LINVO_ASSIGN_OR_RETURN(auto all, batches_for_conversation(store, conversation_id, now));
  std::vector<PermissionBatchEvent> out;
  for (auto& b : all)
    if (b.execution_id == execution_id) out.push_back(std::move(b));
  return out;
}

}  // namespace linvo::app::agent::permission
