#pragma once
// Which sidecar thread, run or checkpoint belongs to which ledger session or run attempt, recorded
// once and for good, and the read-only walks between conversations, sessions, executions,
// attempts and sidecar identifiers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/chain_state.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

struct DriverMapping {
  std::string_view acl_kind;     // "session", "execution", "run_attempt"
  std::string_view acl_id;
  std::string_view driver_kind;  // "thread", "run", "checkpoint"
  std::string_view driver_id;
  std::string_view driver_version;
  std::string_view driver_digest;
};
// In the caller's transaction: records the pair, accepts an identical second record, refuses any
// other ("DRIVER_MAPPING_CONFLICT", "DRIVER_MAPPING_INSERT_FAILED:<db text>").
base::Result<void> ledger_driver_mapping_upsert(base::SqliteConnection& conn, const DriverMapping& m);

base::Result<void> ledger_bind_session_thread(const RuntimeStore& store, std::string_view session_id,
                                              std::string_view thread_id, std::string_view driver_version,
                                              std::string_view driver_digest);
base::Result<void> ledger_bind_attempt_checkpoint(const RuntimeStore& store, std::string_view run_attempt_id,
                                                  std::string_view checkpoint_id,
                                                  std::string_view driver_version, std::string_view driver_digest);

base::Result<std::optional<std::string>> ledger_session_thread_id(const RuntimeStore& store,
                                                                  std::string_view session_id);
base::Result<std::optional<std::string>> ledger_session_of_conversation(const RuntimeStore& store,
                                                                        std::string_view conversation_id);
// (conversation_id, attempt_no)
base::Result<std::pair<std::string, std::int64_t>> ledger_attempt_conversation(const RuntimeStore& store,
                                                                               std::string_view run_attempt_id);
base::Result<std::string> ledger_execution_conversation(const RuntimeStore& store, std::string_view execution_id);

struct DriverContext {
  std::string session_id;
  std::string execution_id;
  std::string run_attempt_id;
  std::int64_t attempt_no = 0;
  std::string thread_id;
  std::string driver_run_id;
  std::optional<std::string> checkpoint_id;
  std::optional<std::string> resume_of;
  AttemptState state = AttemptState::Created;
};
enum class DriverContextSelector { ByRunAttempt, LatestBoundOfExecution };
// Only bound attempts of sessions with a thread are found; anything else is
// "DRIVER_CONTEXT_NOT_FOUND:" + the database's text.
base::Result<DriverContext> ledger_driver_context_find(base::SqliteConnection& conn, DriverContextSelector selector,
                                                       std::string_view id);

}  // namespace linvo::app::agent
