#include "desktop/src/agent/timeline/human_input.hpp"

#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent::timeline {
namespace {

using nlohmann::json;

std::string string_or(const json& obj, const char* key, std::string fallback) {
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

const json* at_pointer(const json& v, const char* pointer) {
  const json::json_pointer p(pointer);
  return v.contains(p) ? &v.at(p) : nullptr;
}

// The human-input request a message carries, and its id; none when it carries none.
const json* request_in(const json& message, const std::string** id) {
  const json* hi = at_pointer(message, "/artifact/human_input");
  if (!hi || !hi->is_object()) return nullptr;
  const auto kind = hi->find("kind");
  if (kind == hi->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "human_input_request")
    return nullptr;
  const auto found = hi->find("request_id");
  if (found == hi->end() || !found->is_string()) return nullptr;
  *id = &found->get_ref<const std::string&>();
  return hi;
}

std::optional<HumanInputRequest> request_of(const json& message, const std::unordered_set<std::string>& answered) {
  const std::string* id = nullptr;
  const json* hi = request_in(message, &id);
  if (!hi || answered.count(*id)) return std::nullopt;
  HumanInputRequest r;
  r.requestId = *id;
  if (const auto opts = hi->find("options"); opts != hi->end() && opts->is_array()) {
    for (const auto& o : *opts) {
      if (!o.is_object()) continue;
      const auto oid = o.find("id");
      if (oid == o.end() || !oid->is_string()) continue;
      r.options.push_back({oid->get<std::string>(), string_or(o, "label", ""), string_or(o, "value", "")});
    }
  }
  r.source = string_or(*hi, "source", "");
  r.question = string_or(*hi, "question", "");
  r.inputMode = string_or(*hi, "input_mode", "free_text");
  return r;
}

const json* messages_of(const json& doc) {
  if (!doc.is_object()) return nullptr;
  const auto it = doc.find("messages");
  return it != doc.end() && it->is_array() ? &*it : nullptr;
}

// The last request in message order that `answered` does not name.
std::optional<HumanInputRequest> last_request(const json& messages, const std::unordered_set<std::string>& answered) {
  std::optional<HumanInputRequest> current;
  for (const auto& m : messages)
    if (auto r = request_of(m, answered)) current = std::move(r);
  return current;
}

// Of the turns a clear left in sight, or of those it hid (their input message below the
// conversation's visible start).
enum class SnapshotSide { shown, hidden };

// The body of the conversation's newest state snapshot on that side; none when there is no such
// snapshot or its body was purged.
base::Result<std::optional<std::string>> newest_snapshot(base::SqliteConnection& conn, std::string_view conversation_id,
                                                         SnapshotSide side) {
  std::optional<std::string> content;
  // The newest snapshot is found by its key alone and only its body is read: with the body joined
  // in, the sort read the body of every snapshot of the conversation to keep the newest.
  const std::string query = std::string(
      "SELECT sb.content FROM sensitive_blob sb WHERE sb.blob_ref = ("
      "SELECT ev.payload_ref FROM acl_event ev "
      "JOIN acl_execution e ON e.execution_id = ev.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id "
      "JOIN conversation cv ON cv.id = s.conversation_id "
      "JOIN message m ON m.id = t.input_message_id "
      "WHERE s.conversation_id = ?1 AND ev.event_type = 'values' AND m.event_seq ") +
      (side == SnapshotSide::shown ? ">=" : "<") + " cv.visible_from_seq ORDER BY ev.ingest_order DESC LIMIT 1)";
  LINVO_TRY(base::sql::first(conn, query,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(content, st.get_optional_blob(0));
        return base::ok_result();
      },
      conversation_id));
  return content;
}

}  // namespace

base::Result<std::optional<HumanInputRequest>> timeline_human_input_requests(const std::filesystem::path& db_path,
                                                                             std::string_view conversation_id) {
  { LINVO_TRY(agent::agent_db_open(db_path)); }
  LINVO_ASSIGN_OR_RETURN(auto conn, agent::runtime_store_connect(agent::RuntimeStore{db_path}));
  LINVO_ASSIGN_OR_RETURN(auto shown, newest_snapshot(conn.sql(), conversation_id, SnapshotSide::shown));
  if (!shown) return std::optional<HumanInputRequest>{};
  LINVO_ASSIGN_OR_RETURN(const json doc, base::parse_json(*shown));
  const json* messages = messages_of(doc);
  if (!messages) return std::optional<HumanInputRequest>{};

  std::unordered_set<std::string> answered;
  for (const auto& m : *messages) {
    const json* id = at_pointer(m, "/additional_kwargs/human_input_response/request_id");
    if (id && id->is_string()) answered.insert(id->get<std::string>());
  }
  auto current = last_request(*messages, answered);
  if (!current) return current;
  // The thread goes on past a clear, so the snapshots after it still hold the cleared turns'
  // messages, a question left unanswered among them: what the newest cleared snapshot asked is
  // not waiting any more, as the timeline no longer shows it.
  LINVO_ASSIGN_OR_RETURN(auto hidden, newest_snapshot(conn.sql(), conversation_id, SnapshotSide::hidden));
  if (!hidden) return current;
  auto hidden_doc = base::parse_json(*hidden);
  // A cleared snapshot that cannot be read hides nothing; it is not the one answered from.
  const json* hidden_messages = hidden_doc ? messages_of(*hidden_doc) : nullptr;
  if (!hidden_messages) return current;
  bool asked_before = false;
  for (const auto& m : *hidden_messages) {
    const std::string* id = nullptr;
    if (!request_in(m, &id)) continue;
    asked_before = asked_before || *id == current->requestId;
    answered.insert(*id);
  }
  return asked_before ? last_request(*messages, answered) : current;
}

std::string human_input_request_json(const std::optional<HumanInputRequest>& request) {
  if (!request) return "null";
  base::JsonWriter w;
  w.begin_object();
  w.key("requestId");
  w.string(request->requestId);
  w.key("source");
  w.string(request->source);
  w.key("question");
  w.string(request->question);
  w.key("inputMode");
  w.string(request->inputMode);
  w.key("options");
  w.begin_array();
  for (const auto& o : request->options) {
    w.begin_object();
    w.key("id");
    w.string(o.id);
    w.key("label");
    w.string(o.label);
    w.key("value");
    w.string(o.value);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace linvo::app::agent::timeline
