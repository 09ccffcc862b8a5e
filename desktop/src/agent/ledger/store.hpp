#pragma once
// The run ledger's storage discipline. The desktop process and the model-connector worker write
// the same "agent.sqlite" and share no memory, so the file's own locking carries all mutual
// exclusion:
// - `RuntimeStore` is only the path; every operation takes a connection of its own (with the
//   agent database's pragmas) and drops it when it returns: it goes back to the thread's keep
//   (db/connection.hpp) or closes.
// - A write runs as one `LedgerTx`: "BEGIN IMMEDIATE" takes the write lock before the first read,
//   so the reads a compare-and-set relies on see no other writer; any failure rolls everything
//   back; the commit step rolls back too when COMMIT itself failed.
// - A state change is an UPDATE naming the expected states, its changed-row count checked by
//   `ledger_expect_single_row` ("CODE:affected_rows=N" unless exactly one row changed).
//
// Failures are texts: a ledger code, the compare-and-set text, or the database's own message.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"

namespace linvo::app::agent {

// The database library's text for a query that found no row where one is required.

struct RuntimeStore {
  std::filesystem::path path;
};

// Opens, migrates and closes again; the handle keeps the path only.
base::Result<RuntimeStore> runtime_store_open(const std::filesystem::path& path);
// One connection with the agent database's settings; never migrates.
base::Result<AgentDbConnection> runtime_store_connect(const RuntimeStore& store);

// COMMIT; when the connection is still inside a transaction afterwards, ROLLBACK (its failure
// ignored). Returns the COMMIT's error.
base::Result<void> ledger_commit(base::SqliteConnection& conn);
// Passes for exactly one changed row, else fails with `code` + ":affected_rows=" + count.
base::Result<void> ledger_expect_single_row(std::string_view code, std::uint64_t count);
// The canonical JSON text of a value (keys sorted, compact), over which stored hashes are taken.
base::Result<std::string> ledger_payload_canonical_text(const nlohmann::json& value);
// Inserts an unpinned `sensitive_blob` row with `content` inside the caller's transaction and
// returns its new reference.
base::Result<std::string> ledger_store_sensitive_blob(base::SqliteConnection& conn,
                                                      std::string_view content);

// While one is alive on a thread, the ledger writes of that thread reuse one connection per
// database file, kept between them, instead of opening and closing one each: for a worker thread
// that runs many short ledger steps. The connection is only ever used by that thread and is
// dropped with the scope (back to the thread's general keep, or closed); it keeps its prepared
// statements for the next steps. A connection left inside a transaction is not kept. With a
// `checkpointer` (wal_checkpointer.hpp), which must outlive the scope, the kept connections leave
// their checkpoints of the log to it while the scope lives, and checkpoint for themselves again
// once they leave it.
class LedgerCheckpointer;

// What ledger steps on a kept connection keep for the later steps on it: lookups derived only
// from rows that, once committed, are never changed or removed (the schema's triggers refuse
// both), so that they stay true for as long as the connection lives. It lives and dies with the
// connection, on the connection's thread.
struct ModelCallBodyMemo;  // model_calls.cpp
struct LedgerConnectionMemo {
  std::shared_ptr<ModelCallBodyMemo> model_calls;
  // Its commits call the scope's checkpointer; SQLite's own checkpoints are put back before it
  // leaves the scope, for the thread's general keep.
  bool checkpointer_hooked = false;
};

class LedgerThreadConnections {
 public:
  explicit LedgerThreadConnections(LedgerCheckpointer* checkpointer = nullptr);
  ~LedgerThreadConnections();
  LedgerThreadConnections(const LedgerThreadConnections&) = delete;
  LedgerThreadConnections& operator=(const LedgerThreadConnections&) = delete;

  struct Kept;

 private:
  std::unique_ptr<Kept> kept_;
  Kept* outer_ = nullptr;
};

// The one transaction type of every ledger write: its own connection (or the thread's kept one,
// above), "BEGIN IMMEDIATE", and a rollback on destruction unless `commit` ran.
class LedgerTx {
 public:
  static base::Result<LedgerTx> begin(const RuntimeStore& store);

  LedgerTx(LedgerTx&&) noexcept = default;
  LedgerTx& operator=(LedgerTx&&) = delete;
  LedgerTx(const LedgerTx&) = delete;
  LedgerTx& operator=(const LedgerTx&) = delete;
  ~LedgerTx();

  base::SqliteConnection& sql() { return conn_.sql(); }
  // The commit step; the transaction is over afterwards whatever the outcome.
  base::Result<void> commit();
  // The memo of the thread's kept connection (above); null when the connection is one of its
  // own, closed after this transaction.
  LedgerConnectionMemo* memo() { return memo_.get(); }

  // A connection with its memo (none when it is not kept), as the thread's keeping hands it out.
  struct Held {
    AgentDbConnection conn;
    std::unique_ptr<LedgerConnectionMemo> memo;
  };

 private:
  LedgerTx(Held held, std::filesystem::path path)
      : conn_(std::move(held.conn)), memo_(std::move(held.memo)), path_(std::move(path)) {}
  AgentDbConnection conn_;
  std::unique_ptr<LedgerConnectionMemo> memo_;
  std::filesystem::path path_;
};

// Runs `body(tx)` as one ledger write and commits when it succeeds. `body` returns a Result.
template <class Body>
auto ledger_write_in(const RuntimeStore& store, Body&& body) -> decltype(body(std::declval<LedgerTx&>())) {
  auto tx = LedgerTx::begin(store);
  if (!tx) return std::move(tx).take_error();
  auto result = body(*tx);
  if (!result) return result;  // the destructor rolls back
  auto committed = tx->commit();
  if (!committed) return std::move(committed).take_error();
  return result;
}

// The same for a body that needs only the transaction's connection: `body(conn)`.
template <class Body>
auto ledger_write(const RuntimeStore& store, Body&& body)
    -> decltype(body(std::declval<base::SqliteConnection&>())) {
  return ledger_write_in(store, [&](LedgerTx& tx) { return body(tx.sql()); });
}

}  // namespace linvo::app::agent
