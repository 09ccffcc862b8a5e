#include "desktop/src/agent/runtime_service/resume.hpp"

#include <cstdio>

#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/permissions.hpp"

namespace linvo::app::agent::runtime_service {

namespace {

void dispatch(const char* label, const RuntimeService& service, const Spawner& spawn,
              const std::filesystem::path& db_path, std::string batch_id, const ResumeTaskMaker& make) {
  {
    auto conn = agent_db_open(db_path);
    if (!conn.ok()) {
      std::fprintf(stderr, "[kestrum] %s resume store open failed: %s\n", label, conn.error().c_str());
      return;
    }
  }
  RuntimeStore store{db_path};
  auto conversation = ledger_batch_conversation(store, batch_id);
  if (!conversation.ok()) {
    std::fprintf(stderr, "[kestrum] %s resume conversation lookup failed: %s\n", label, conversation.error().c_str());
    return;
  }
  auto r = runtime_spawn_resume(service, spawn, make(store, *conversation, std::move(batch_id)));
  if (!r.ok()) std::fprintf(stderr, "[kestrum] %s resume dispatch skipped: %s\n", label, r.error().c_str());
}

}  // namespace

void kestrum_leftover_resume(const RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                             std::string batch_id, const ResumeTaskMaker& make) {
  dispatch("leftover", service, spawn, db_path, std::move(batch_id), make);
}

void kestrum_immediate_resume(const RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                              std::string batch_id, const ResumeTaskMaker& make) {
  dispatch("immediate", service, spawn, db_path, std::move(batch_id), make);
}

base::Result<std::vector<std::pair<std::string, std::string>>> kestrum_thread_mappings(
    base::SqliteConnection& conn, const std::optional<std::string>& conversation_id) {
  std::vector<std::pair<std::string, std::string>> out;
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT s.conversation_id, m.driver_id FROM acl_driver_mapping m JOIN acl_session s ON s.session_id = m.acl_id "
      "WHERE m.acl_kind = 'session' AND m.driver_kind = 'thread' AND (?1 IS NULL OR s.conversation_id = ?1)",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto c, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto t, st.get_text(1));
        out.emplace_back(std::move(c), std::move(t));
        return {};
      },
      conversation_id));
  return out;
}

}  // namespace linvo::app::agent::runtime_service
