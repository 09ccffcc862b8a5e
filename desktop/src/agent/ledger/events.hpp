#pragma once
// The permanent journal of what the ledger learns about a sidecar run (stream events, history
// entries, checkpoint interrupts, the terminal status), each payload stored once, and one cursor
// per driver run that tells the start-up recovery which runs have holes or lost their stream.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/chain_state.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

struct DriverEvent {
  std::string driver_event_id;
  std::string event_type;
  std::vector<nlohmann::json> payloads;  // one journal row each; the position is the subindex
  std::int64_t occurred_at = 0;
};

// Source "SSE", "CHECKPOINT" or "RUN_STATUS". Returns the number of journal rows inserted (a
// replayed payload inserts nothing).
base::Result<std::uint64_t> ledger_append_driver_event(const RuntimeStore& store, std::string_view execution_id,
                                                       std::string_view run_attempt_id,
                                                       std::string_view driver_run_id, const DriverEvent& event,
                                                       std::string_view source);

// A payload as the journal stores it: its canonical text and that text's SHA-256, or the error
// its canonical form gave (which the append returns where it would have met it).
struct JournalPayload {
  std::string canonical;
  std::string hash;
};
base::Result<JournalPayload> ledger_journal_payload(const nlohmann::json& payload);
// The same for a value as `base::parse_json` read it (a stream's frame), written canonically from
// the value itself: for such a value the round trip through text above gives the same bytes (its
// strings are valid UTF-8, its floats finite and written in digits that read back to themselves,
// its nesting within the limit both readers share), and at a snapshot of a long conversation the
// round trip was half the frame's cost.
JournalPayload ledger_journal_payload_of_parsed(const nlohmann::json& parsed);

// The same append for an event whose payloads are already in journal form: a stream's snapshot
// repeating the one before takes that one's form instead of making it again.
struct JournalEvent {
  std::string_view driver_event_id;
  std::string_view event_type;
  const std::vector<base::Result<JournalPayload>>* payloads = nullptr;
  std::int64_t occurred_at = 0;
};
base::Result<std::uint64_t> ledger_append_journal_event(const RuntimeStore& store, std::string_view execution_id,
                                                        std::string_view run_attempt_id,
                                                        std::string_view driver_run_id, const JournalEvent& event,
                                                        std::string_view source);
// Inside the append's transaction.
base::Result<void> ledger_advance_event_cursor(base::SqliteConnection& conn, std::string_view execution_id,
                                               std::string_view run_attempt_id, std::string_view driver_run_id,
                                               std::string_view driver_event_id, std::optional<std::int64_t> seq,
                                               std::string_view source);
base::Result<void> ledger_mark_recovery_required(const RuntimeStore& store, std::string_view run_attempt_id,
                                                 std::string_view run_status);
base::Result<void> ledger_complete_event_recovery(const RuntimeStore& store, std::string_view run_attempt_id,
                                                  std::string_view run_status);
base::Result<std::uint64_t> ledger_mark_cursor_recovered(const RuntimeStore& store, std::string_view run_attempt_id);
base::Result<std::vector<std::string>> ledger_recovery_candidates(const RuntimeStore& store);

struct AttemptRecoveryState {
  AttemptState state = AttemptState::Created;
  std::optional<std::string> gap_state;  // none: the attempt has no cursor
};
base::Result<AttemptRecoveryState> ledger_attempt_recovery_state(const RuntimeStore& store,
                                                                 std::string_view run_attempt_id);
// Whether recovery is done with an attempt in `state`: it ended for good, or it was given up as
// UNKNOWN. A recheck after a lost finish counts only an end for good.
bool attempt_recovery_done(AttemptState state, bool recheck = false);

// The sequence number at the end of a stream event id ("<ms>-<seq>"), else none.
std::optional<std::int64_t> driver_event_sequence(std::string_view driver_event_id);

}  // namespace linvo::app::agent
