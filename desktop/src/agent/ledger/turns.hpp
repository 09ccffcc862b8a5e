#pragma once
// Every user message the companion agent answers becomes one durable chain: a session per
// conversation, a turn per input message, exactly one execution per turn and one run attempt per
// sidecar run. Every move is a compare-and-set on the old states inside one transaction; races
// between the run driver and the user are settled by those conditions (first commit wins, the
// loser changes no row and gets its conflict code with the count 0).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

// The run driver's configuration as the turn records it.
struct DriverIdentity {
  std::string kind;     // always "kestrum2"
  std::string version;
  std::string digest;   // "sha256:" + 64 lower-case hex digits
};

struct OpenedTurn {
  std::string session_id;
  std::string turn_id;
  std::string execution_id;
  std::string run_attempt_id;
  std::int64_t attempt_no = 1;
  std::int64_t owner_epoch = 0;
};

// Inside the caller's transaction (the conversation store's, which also stores the message).
base::Result<OpenedTurn> ledger_open_turn(base::SqliteConnection& conn, std::string_view conversation_id,
                                          std::string_view input_message_id, const DriverIdentity& driver,
                                          std::int64_t owner_epoch);
base::Result<void> ledger_bind_driver_run(const RuntimeStore& store, std::string_view run_attempt_id,
                                          std::string_view driver_run_id, std::string_view driver_version,
                                          std::string_view driver_digest);
base::Result<void> ledger_finish_run(const RuntimeStore& store, std::string_view run_attempt_id, bool succeeded);
// True when the turn was failed now; false when a model call already went out or the execution
// is no longer "QUEUED" or "RUNNING" (nothing written then).
base::Result<bool> ledger_block_turn_before_dispatch(const RuntimeStore& store, std::string_view execution_id,
                                                     std::string_view code, std::string_view message);
// On the caller's connection: releases lost "UNKNOWN" executions lazily, then the newest live one.
base::Result<std::optional<std::string>> ledger_conversation_busy_execution(base::SqliteConnection& conn,
                                                                            std::string_view conversation_id);
base::Result<std::optional<std::string>> ledger_latest_live_execution(const RuntimeStore& store,
                                                                      std::string_view conversation_id);

}  // namespace linvo::app::agent
