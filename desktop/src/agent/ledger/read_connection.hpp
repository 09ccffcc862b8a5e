#pragma once
// A ledger connection for reads outside any transaction, beside the writes of store.hpp.
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

// A connection for reads outside any transaction: the thread's kept one (above) when there is
// one, else one of its own; handed back to the thread (or closed) when it goes.
class LedgerReadConnection {
 public:
  static base::Result<LedgerReadConnection> open(const RuntimeStore& store);

  LedgerReadConnection(LedgerReadConnection&&) noexcept = default;
  LedgerReadConnection& operator=(LedgerReadConnection&&) = delete;
  LedgerReadConnection(const LedgerReadConnection&) = delete;
  LedgerReadConnection& operator=(const LedgerReadConnection&) = delete;
  ~LedgerReadConnection();

  base::SqliteConnection& sql() { return conn_.sql(); }

 private:
  LedgerReadConnection(LedgerTx::Held held, std::filesystem::path path)
      : conn_(std::move(held.conn)), memo_(std::move(held.memo)), path_(std::move(path)) {}
  AgentDbConnection conn_;
  std::unique_ptr<LedgerConnectionMemo> memo_;
  std::filesystem::path path_;
};

}  // namespace linvo::app::agent
