#include "desktop/src/agent/ledger/store.hpp"
#include "base/canonical_json.hpp"
#include "base/random.hpp"

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"

namespace linvo::app::agent {

base::Result<RuntimeStore> runtime_store_open(const std::filesystem::path& path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_open(path));
  (void)conn;  // only the migration mattered; operations open their own connections
  return RuntimeStore{path};
}

base::Result<AgentDbConnection> runtime_store_connect(const RuntimeStore& store) {
  return agent_db_connect(store.path);
}

base::Result<void> ledger_commit(base::SqliteConnection& conn) {
  auto committed = conn.exec("COMMIT");
  if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return committed;
}

base::Result<void> ledger_expect_single_row(std::string_view code, std::uint64_t count) {
  if (count == 1) return base::ok_result();
  std::string text(code);
  text += ":affected_rows=";
  text += std::to_string(count);
  return base::Error{std::move(text)};
}

base::Result<std::string> ledger_payload_canonical_text(const nlohmann::json& value) {
  return base::canonical_json_text(base::to_json_text(value));
}

base::Result<std::string> ledger_store_sensitive_blob(base::SqliteConnection& conn,
                                                      std::string_view content) {
  std::string blob_ref = base::random_hex(16);
  auto st = conn.prepare(
      "INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!st) return std::move(st).take_error();
  LINVO_TRY(st->bind(1, blob_ref));
  LINVO_TRY(st->bind(2, base::sha256_hex(content)));
  LINVO_TRY(st->bind(3, static_cast<std::int64_t>(content.size())));
  LINVO_TRY(st->bind_blob(4, content));
  LINVO_TRY(st->bind(5, agent_now_unix_ms()));
  LINVO_TRY(st->run());
  return blob_ref;
}

base::Result<LedgerTx> LedgerTx::begin(const RuntimeStore& store) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  LINVO_TRY(conn.sql().exec("BEGIN IMMEDIATE"));
  return LedgerTx(std::move(conn));
}

LedgerTx::~LedgerTx() {
  auto& c = conn_.sql();
  if (c.is_open() && c.in_transaction()) (void)c.exec("ROLLBACK");
}

base::Result<void> LedgerTx::commit() { return ledger_commit(conn_.sql()); }

}  // namespace linvo::app::agent
