#pragma once
// The conversation timeline, built on demand from "agent.sqlite": run attempts (start, end,
// recovery), the event journal (tool steps, reasoning, assistant text), permission batches and
// finished executions, every item upserted by its stable id and revision into one map and then
// put in timeline order.
//
// The journal is append-only, so what the pass over its events folds up to an event does not
// change when events are added after it: the process keeps, for the few conversations read last,
// that fold as it stood after the read's last event, and the next read of the same conversation
// in the same database file folds only the events after it, when nothing the fold depends on has
// changed since (the attempts it folded and their fields, the events up to its last one, the
// payloads it read, none purged, and the schema); otherwise it reads every event, as the first
// read does. The folds kept are bounded in count and in bytes; a memo unread for a minute is
// dropped. The items' call ids and permission decisions are read anew at every read. Either way
// the items are those of reading every event.
//
// Cost: a read that goes on from a kept fold reads only the events after it, and checks the
// payloads the fold read by their content's type, one statement over them all. A read in full
// parses every journal payload once; a "values" snapshot, which repeats the
// conversation's whole history, contributes only the messages that no earlier snapshot of the
// read held, so a read stays linear in the journal's size instead of quadratic in the turns; a
// snapshot whose payload is one read before (its hash the same) is not read again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/runlog/entry.hpp"
#include "desktop/src/agent/timeline/item.hpp"

namespace linvo::app::agent::timeline {

struct TimelineAttemptRow {
  std::string execution_id;
  std::string execution_state;
  std::int64_t execution_revision = 0;
  std::int64_t execution_updated_at = 0;
  std::string run_attempt_id;
  std::int64_t attempt_no = 0;
  std::string reason;
  std::string attempt_state;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  std::string driver_version;
  std::string driver_digest;
  std::string gap_state;  // "NONE" when the attempt has no cursor
  std::optional<std::string> run_status;
  std::optional<std::int64_t> cursor_updated_at;
  std::int64_t turn_ordinal = 0;
  std::int64_t input_event_seq = 0;
};

using CallIdMap = std::unordered_map<std::string, std::vector<std::string>>;
using DecisionMap = std::unordered_map<std::string, std::vector<runlog::AgentPermissionDecision>>;
using ItemMap = std::unordered_map<std::string, TimelineItem>;

// The items in timeline order, or the first error's text ("CONVERSATION_NOT_FOUND",
// "PERMISSION_TIMELINE_ATTEMPT_NOT_FOUND", "ACL_TIMELINE_BINDING_MISMATCH", a database or JSON
// reader's text). Opens its own connections; blocks on the database.
base::Result<std::vector<TimelineItem>> conversation_timeline_read(const std::filesystem::path& db_path,
                                                                   std::string_view conversation_id);
// Test only: the same read with every snapshot's payload read, repeated or not.
base::Result<std::vector<TimelineItem>> TEST_conversation_timeline_read_every_snapshot(
    const std::filesystem::path& db_path, std::string_view conversation_id);

// Test only: the read over every event of the conversation, the memo of an earlier read neither
// taken nor replaced.
base::Result<std::vector<TimelineItem>> TEST_conversation_timeline_read_in_full(const std::filesystem::path& db_path,
                                                                               std::string_view conversation_id);
struct TimelineFoldMemoStats {
  std::size_t held = 0;       // conversations whose fold is kept
  std::size_t bytes = 0;      // what their folds hold, roughly, the measure of the memos' bound
  std::uint64_t taken = 0;    // reads that went on from a kept fold, since the process began
  std::uint64_t refused = 0;  // reads that found one that no longer fit, and read in full
};
TimelineFoldMemoStats TEST_timeline_fold_memo_stats();
// The bytes of the folds kept, measured by a walk over each: the stats' bytes are counted as the
// folds grow, and must equal it.
std::size_t TEST_timeline_fold_memo_walked_bytes();
// Empties the memos and bounds their bytes to `max_bytes` from then on (0: their own bound).
void TEST_timeline_fold_memo_clear(std::size_t max_bytes = 0);
// Runs `hook` in each read once its connection is made (empty: none); the hook is not locked.
void TEST_timeline_after_connect(std::function<void()> hook);
// Drops the folds unread for a minute as of `now`, as the memo's own thread does; how many are left.
std::size_t TEST_timeline_fold_memo_drop_idle(std::chrono::steady_clock::time_point now);

// The visible attempts of the conversation, by execution creation, then attempt number.
base::Result<std::vector<TimelineAttemptRow>> timeline_attempt_rows_read(base::SqliteConnection& conn,
                                                                         std::string_view conversation_id);
// 0 NONE/CREATED, 1 RUNNING/GAP_DETECTED, 2 INTERRUPTED/RECOVERY_REQUIRED,
// 3 FAILED/COMPLETED/CANCELLED/RECOVERED_CHECKPOINT, 4 anything else.
std::int64_t timeline_state_level(std::string_view state);
std::string timeline_recovery_source(const TimelineAttemptRow& row);
runlog::AgentProvenance timeline_provenance_new(const TimelineAttemptRow& row, const std::string& event_id,
                                        const CallIdMap& call_ids, const DecisionMap& decisions);
// Inserts, or replaces an item of the same id only when the new revision is strictly greater.
void timeline_item_upsert(ItemMap& items, TimelineItem item);
const TimelineAttemptRow* timeline_attempt_find(const std::vector<TimelineAttemptRow>& rows,
                                                std::string_view execution_id, std::int64_t attempt_no);
// "checkpoint" for "CHECKPOINT", "run_journal" for "RUN_STATUS", none otherwise.
std::optional<std::string> event_source_recovery_source(std::string_view source);
// The first string under a key that reads "operationid" once reduced to lower-case letters and
// digits, depth first, object members in key order.
std::optional<std::string> find_operation_id(const nlohmann::json& value);
// Timeline order: turn, attempt, sub-order, time, then id bytes.
bool timeline_item_before(const TimelineItem& a, const TimelineItem& b);

}  // namespace linvo::app::agent::timeline
