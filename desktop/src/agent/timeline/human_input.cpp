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

std::optional<HumanInputRequest> request_of(const json& message, const std::unordered_set<std::string>& answered) {
  const json* hi = at_pointer(message, "/artifact/human_input");
  if (!hi || !hi->is_object()) return std::nullopt;
  const auto kind = hi->find("kind");
  if (kind == hi->end() || !kind->is_string() || kind->get_ref<const std::string&>() != "human_input_request")
    return std::nullopt;
  const auto id = hi->find("request_id");
  if (id == hi->end() || !id->is_string() || answered.count(id->get_ref<const std::string&>())) return std::nullopt;
  HumanInputRequest r;
  r.requestId = id->get<std::string>();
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

}  // namespace

base::Result<std::optional<HumanInputRequest>> timeline_human_input_requests(const std::filesystem::path& db_path,
                                                                             std::string_view conversation_id) {
  { LINVO_TRY(agent::agent_db_open(db_path)); }
  LINVO_ASSIGN_OR_RETURN(auto conn, agent::runtime_store_connect(agent::RuntimeStore{db_path}));
  std::optional<std::string> content;
  // The newest snapshot is found by its key alone and only its body is read: with the body joined
  // in, the sort read the body of every snapshot of the conversation to keep the newest.
  LINVO_TRY(base::sql::first(conn.sql(),
      "SELECT sb.content FROM sensitive_blob sb WHERE sb.blob_ref = ("
      "SELECT ev.payload_ref FROM acl_event ev "
      "JOIN acl_execution e ON e.execution_id = ev.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE s.conversation_id = ?1 AND ev.event_type = 'values' "
      "ORDER BY ev.ingest_order DESC LIMIT 1)",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(content, st.get_optional_blob(0));
        return base::ok_result();
      },
      conversation_id));
  if (!content) return std::optional<HumanInputRequest>{};
  LINVO_ASSIGN_OR_RETURN(const json doc, base::parse_json(*content));
  const json* messages = doc.is_object() && doc.contains("messages") ? &doc.at("messages") : nullptr;
  if (!messages || !messages->is_array()) return std::optional<HumanInputRequest>{};

  std::unordered_set<std::string> answered;
  for (const auto& m : *messages) {
    const json* id = at_pointer(m, "/additional_kwargs/human_input_response/request_id");
    if (id && id->is_string()) answered.insert(id->get<std::string>());
  }
  std::optional<HumanInputRequest> current;
  for (const auto& m : *messages)
    if (auto r = request_of(m, answered)) current = std::move(r);
  return current;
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
