#pragma once
// The conversation timeline, built on demand from "agent.sqlite": run attempts (start, end,
// recovery), the event journal (tool steps, reasoning, assistant text), permission batches and
// finished executions, every item upserted by its stable id and revision into one map and then
// put in timeline order. Nothing is kept between calls.
//
// Cost: every journal payload is parsed once per read; a "values" snapshot, which repeats the
// conversation's whole history, contributes only the messages that no earlier snapshot of the
// read held, so a read stays linear in the journal's size instead of quadratic in the turns; a
// snapshot whose payload is one read before (its hash the same) is not read again.
#include <cstdint>
#include <filesystem>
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
