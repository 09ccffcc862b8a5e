#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/read_connection.hpp"
#include "base/canonical_json.hpp"
#include "base/random.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <optional>
#include <vector>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/src/agent/ledger/wal_checkpointer.hpp"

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

struct LedgerThreadConnections::Kept {
  struct Entry {
    std::filesystem::path path;
    LedgerTx::Held held;
  };
  std::vector<Entry> connections;
  LedgerCheckpointer* checkpointer = nullptr;
};

namespace {

thread_local LedgerThreadConnections::Kept* t_kept = nullptr;

// The thread's kept connection to the file, taken out for one write; none when there is none.
std::optional<LedgerTx::Held> take_kept(const std::filesystem::path& path) {
  if (!t_kept) return std::nullopt;
  auto& list = t_kept->connections;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->path != path) continue;
    LedgerTx::Held held = std::move(it->held);
    list.erase(it);
    return held;
  }
  return std::nullopt;
}

// SQLite's own checkpoints again, in place of the checkpointer's hook: the connection is leaving
// the scope whose checkpointer it called, for the thread's general keep (which keeps only a
// connection whose settings, this one among them, are as it was made) or to be closed.
void unhook(AgentDbConnection& conn, const std::unique_ptr<LedgerConnectionMemo>& memo) {
  if (!memo || !memo->checkpointer_hooked || !conn.sql().is_open()) return;
  (void)sqlite3_wal_autocheckpoint(conn.sql().handle(), LedgerCheckpointer::kLogPages);
  memo->checkpointer_hooked = false;
}

// Back for the next write of the thread, when the thread keeps connections and has none to the
// file meanwhile (a write inside another takes a second one, which is then closed with its memo).
void give_back(const std::filesystem::path& path, AgentDbConnection& conn, std::unique_ptr<LedgerConnectionMemo>& memo) {
  const bool keepable = t_kept && memo && conn.sql().is_open() && !conn.sql().in_transaction() &&
                        std::none_of(t_kept->connections.begin(), t_kept->connections.end(),
                                     [&](const LedgerThreadConnections::Kept::Entry& e) { return e.path == path; });
  if (!keepable) {
    unhook(conn, memo);
    return;
  }
  t_kept->connections.push_back({path, LedgerTx::Held{std::move(conn), std::move(memo)}});
}

}  // namespace

LedgerThreadConnections::LedgerThreadConnections(LedgerCheckpointer* checkpointer)
    : kept_(std::make_unique<Kept>()), outer_(t_kept) {
  kept_->checkpointer = checkpointer;
  t_kept = kept_.get();
}

LedgerThreadConnections::~LedgerThreadConnections() {
  for (auto& e : kept_->connections) unhook(e.held.conn, e.held.memo);
  t_kept = outer_;
}

namespace {

// The thread's kept connection to the store's file, or a new one. A connection made where the
// thread keeps them runs the same ledger statements over and over, so it keeps them compiled, and
// leaves its checkpoints to the thread's checkpointer when there is one; only such a connection
// has a memo, and only a connection with a memo is given back.
base::Result<LedgerTx::Held> kept_or_new(const RuntimeStore& store) {
  if (std::optional<LedgerTx::Held> kept = take_kept(store.path)) return std::move(*kept);
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  LedgerTx::Held held{std::move(conn), nullptr};
  if (t_kept) {
    held.conn.sql().keep_prepared_statements();
    held.memo = std::make_unique<LedgerConnectionMemo>();
    if (t_kept->checkpointer) {
      // Its commits now call the checkpointer, which may end with the scope: the hook is taken
      // off again before the connection leaves it (`unhook`).
      t_kept->checkpointer->take_over(held.conn.sql());
      held.memo->checkpointer_hooked = true;
    }
  }
  return held;
}

}  // namespace

base::Result<LedgerReadConnection> LedgerReadConnection::open(const RuntimeStore& store) {
  LINVO_ASSIGN_OR_RETURN(auto held, kept_or_new(store));
  return LedgerReadConnection(std::move(held), store.path);
}

LedgerReadConnection::~LedgerReadConnection() { give_back(path_, conn_, memo_); }

base::Result<LedgerTx> LedgerTx::begin(const RuntimeStore& store) {
  LINVO_ASSIGN_OR_RETURN(auto held, kept_or_new(store));
  LINVO_TRY(held.conn.sql().exec("BEGIN IMMEDIATE"));
  return LedgerTx(std::move(held), store.path);
}

LedgerTx::~LedgerTx() {
  auto& c = conn_.sql();
  if (c.is_open() && c.in_transaction()) (void)c.exec("ROLLBACK");
  give_back(path_, conn_, memo_);
}

base::Result<void> LedgerTx::commit() { return ledger_commit(conn_.sql()); }

}  // namespace linvo::app::agent
