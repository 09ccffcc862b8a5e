#include "desktop/src/agent/ledger/wal_checkpointer.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include <sqlite3.h>

namespace linvo::app::agent {

LedgerCheckpointer::LedgerCheckpointer(RuntimeStore store)
    : store_(std::move(store)), thread_([this] { run(); }) {}

LedgerCheckpointer::~LedgerCheckpointer() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

std::shared_ptr<LedgerCheckpointer> LedgerCheckpointer::shared_for(const RuntimeStore& store) {
  // Never destroyed: a task of the blocking pool may still ask while the process's statics end.
  static auto* mu = new std::mutex;
  static auto* shared = new std::map<std::filesystem::path, std::weak_ptr<LedgerCheckpointer>>;
  std::lock_guard lk(*mu);
  for (auto it = shared->begin(); it != shared->end();) it = it->second.expired() ? shared->erase(it) : std::next(it);
  auto& slot = (*shared)[store.path];
  if (auto held = slot.lock()) return held;
  auto made = std::make_shared<LedgerCheckpointer>(store);
  slot = made;
  return made;
}

void LedgerCheckpointer::take_over(base::SqliteConnection& conn) {
  // Replaces the connection's auto-checkpoint, which is SQLite's own hook of the same kind.
  sqlite3_wal_hook(conn.handle(), &LedgerCheckpointer::on_commit, this);
}

int LedgerCheckpointer::on_commit(void* self, sqlite3* db, const char* db_name, int log_pages) {
  auto* me = static_cast<LedgerCheckpointer*>(self);
  if (log_pages < kLogPages) return SQLITE_OK;
  bool failed = false;
  {
    std::lock_guard lk(me->mu_);
    failed = me->failed_;
  }
  // What SQLite's own hook does; its outcome is not the commit's. The log starts over only at a
  // write that finds it wholly copied, which the thread's checkpoints may never leave to a lane
  // that keeps writing: past the bound the commit checkpoints itself, so that the log stays bounded.
  if (failed || log_pages >= kLogPagesBound) (void)sqlite3_wal_checkpoint(db, db_name);
  else me->ask();
  return SQLITE_OK;
}

void LedgerCheckpointer::ask() {
  {
    std::lock_guard lk(mu_);
    asked_ = true;
  }
  cv_.notify_all();
}

void LedgerCheckpointer::TEST_hold(bool held) {
  {
    std::lock_guard lk(mu_);
    held_ = held;
  }
  cv_.notify_all();
}

int LedgerCheckpointer::TEST_wait_for_checkpoints(std::uint64_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_ >= n; });
  return last_rc_;
}

void LedgerCheckpointer::run() {
  std::optional<AgentDbConnection> conn;
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || (asked_ && !held_); });
    if (stopping_) return;
    asked_ = false;
    lk.unlock();
    // A commit that asks while this one runs asks again: the log then has pages this checkpoint
    // may not have copied.
    int rc = SQLITE_OK;
    if (!conn) {
      auto opened = runtime_store_connect(store_);
      if (opened) conn.emplace(std::move(*opened));
    }
    if (conn) {
      // PASSIVE, as SQLite's own: it never waits for readers or writers, who go on meanwhile.
      rc = sqlite3_wal_checkpoint_v2(conn->sql().handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    // A checkpoint that fails for another reason than a writer or reader in its way leaves the
    // checkpoints to the commits again, as when the connection could not be opened.
    const bool broken = conn && rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED;
    lk.lock();
    if (!conn || broken) failed_ = true;
    ++done_;
    last_rc_ = conn ? rc : SQLITE_CANTOPEN;
    if (broken) conn.reset();
    cv_.notify_all();
  }
}

}  // namespace linvo::app::agent
