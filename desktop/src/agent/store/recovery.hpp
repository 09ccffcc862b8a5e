#pragma once
// Bringing the agent database into a consistent state before the stores are used: the check
// that the conversation projection agrees with the event log, settlement of model egress
// records, and start-up recovery. Also the egress quota extension.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/transitions.hpp"

namespace linvo::app::agent::store {

// Reads only, outside any transaction: per conversation of the log a gap-free sequence and a
// matching high-water mark ("INTEGRITY: ..."), then the replay. The first disagreement is the error.
base::Result<void> conversation_projections_reconcile(base::SqliteConnection& conn);
// Replays the whole log in memory and compares every projected conversation and message
// ("REPLAY: ...").
base::Result<void> conversation_projection_replay(base::SqliteConnection& conn);

// Moves one "PREPARED" record to its final state and appends its event, in one transaction.
// "egress {id} already {state}" when it is no longer "PREPARED".
base::Result<void> model_egress_settle(const std::filesystem::path& db_path, std::string_view conversation_id,
                                       std::string_view egress_id, ModelEgressState target, TransitionOrigin origin);
// Adds the amounts (negative ones as 0) to the conversation's allowance in one statement.
base::Result<void> egress_quota_extend(const std::filesystem::path& db_path, std::string_view conversation_id,
                                       std::int64_t extra_calls, std::int64_t extra_chars);

// Opens and migrates, verifies the projection, settles "PREPARED" egress and "RUNNING" chains as
// "UNKNOWN", discards unfinished staged copies and recounts pins; returns the database path.
// Records of a conversation that has no row are left alone: no event can be logged for them.
base::Result<std::filesystem::path> conversation_store_startup_recovery(const std::filesystem::path& db_path);

}  // namespace linvo::app::agent::store
