/*
 * Journals sidecar events and keeps one cursor per driver run that records how far its stream was
 * read and whether something was missed. An append checks the source and the attempt's binding,
 * inserts the payloads not yet stored, then moves the cursor in the same transaction. A jump in
 * stream numbers or a source other than the stream can leave the cursor in a state that needs
 * recovery. The recovery functions list such attempts, mark them and move their cursors to
 * RECOVERED_CHECKPOINT, while appends never clear a gap.
 */
#include "desktop/src/agent/ledger/events.hpp"

#include "base/canonical_json.hpp"

#include <charconv>

#include "base/hash.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

// Reads the digits after the last dash, allowing one plus sign: "1700-12" gives 12 and "1700-+7"
// gives 7, while "1700", "1700-" and "1700-1a" give none. The part before the dash is not checked.
std::optional<std::int64_t> driver_event_sequence(std::string_view id) {
  const auto dash = id.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view tail = id.substr(dash + 1);
  if (!tail.empty() && tail.front() == '+') tail.remove_prefix(1);
  if (tail.empty()) return std::nullopt;
  for (char c : tail)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), v);
  // A number too large for 64 bits ends here as none, so it can't wrap into a small sequence that
  // would look like a replay.
  if (ec != std::errc() || end != tail.data() + tail.size()) return std::nullopt;
  return v;
}

base::Result<JournalPayload> ledger_journal_payload(const nlohmann::json& payload) {
  LINVO_ASSIGN_OR_RETURN(auto canonical, ledger_payload_canonical_text(payload));
  std::string hash = base::sha256_hex(canonical);
  return JournalPayload{std::move(canonical), std::move(hash)};
}

JournalPayload ledger_journal_payload_of_parsed(const nlohmann::json& parsed) {
  std::string canonical = base::canonical_json_string(parsed);
  std::string hash = base::sha256_hex(canonical);
  return JournalPayload{std::move(canonical), std::move(hash)};
}

base::Result<std::uint64_t> ledger_append_driver_event(const RuntimeStore& store, std::string_view execution_id,
                                                       std::string_view run_attempt_id,
                                                       std::string_view driver_run_id, const DriverEvent& event,
                                                       std::string_view source) {
  // Conversion errors are kept in the list instead of being returned at once, so a wrong source or
  // binding is still reported first. The event passed on points at this local list, which stays
  // alive until the call returns.
  std::vector<base::Result<JournalPayload>> payloads;
  payloads.reserve(event.payloads.size());
  for (const auto& p : event.payloads) payloads.push_back(ledger_journal_payload(p));
  return ledger_append_journal_event(store, execution_id, run_attempt_id, driver_run_id,
                                     {event.driver_event_id, event.event_type, &payloads, event.occurred_at}, source);
}

base::Result<std::uint64_t> ledger_append_journal_event(const RuntimeStore& store, std::string_view execution_id,
                                                        std::string_view run_attempt_id,
                                                        std::string_view driver_run_id, const JournalEvent& event,
                                                        std::string_view source) {
  if (source != "SSE" && source != "CHECKPOINT" && source != "RUN_STATUS")
    return base::Error{"INVALID_EVENT_SOURCE:" + std::string(source)};
  if (!event.payloads || event.payloads->empty()) return base::Error{"EMPTY_DRIVER_EVENT"};
  std::optional<std::int64_t> seq;
  // Only stream ids must end in a number. For the other two sources `seq` stays empty and the id
  // serves just as part of the journal key.
  if (source == "SSE") {
    seq = driver_event_sequence(event.driver_event_id);
    if (!seq) return base::Error{"INVALID_DRIVER_EVENT_ID"};
  }
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<std::uint64_t> {
    std::string bound_execution;
    std::optional<std::string> bound_run;
    LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
        "SELECT execution_id, driver_run_id FROM acl_run_attempt WHERE run_attempt_id = ?1",
        [&](base::SqliteStatement& st) -> base::Result<void> {
          LINVO_ASSIGN_OR_RETURN(bound_execution, st.get_text(0));
          LINVO_ASSIGN_OR_RETURN(bound_run, st.get_optional_text(1));
          return base::ok_result();
        }, run_attempt_id));
    // The attempt must exist, already have a driver run, and match both ids from the caller.
    // Without this check an event could be journaled under another execution or move another run's
    // cursor.
    if (!found || !bound_run || *bound_run != driver_run_id || bound_execution != execution_id)
      return base::Error{"DRIVER_EVENT_BINDING_MISMATCH"};
    std::uint64_t inserted = 0;
    for (std::size_t i = 0; i < event.payloads->size(); ++i) {
      const auto subindex = static_cast<std::int64_t>(i);
      const auto& payload = (*event.payloads)[i];
      // The list is const, so the error is taken from a copy of the failed entry.
      if (!payload) return base::Result<JournalPayload>(payload).take_error();
      const std::string& hash = payload->hash;
      // Run, event id and position together identify a payload. If an event with two payloads
      // arrives when only the first is stored, position 0 is skipped, position 1 is inserted and
      // the result is 1.
      LINVO_ASSIGN_OR_RETURN(auto stored, base::sql::text(conn,
          "SELECT payload_hash FROM acl_event WHERE driver_run_id = ?1 AND driver_event_id = ?2 AND subindex = ?3",
          driver_run_id, event.driver_event_id, subindex));
      if (stored) {
        // The same key with other content is refused, so a stored journal row is never silently
        // replaced or ignored.
        if (*stored != hash) return base::Error{"DRIVER_EVENT_CONFLICT"};
        continue;
      }
      // The blob is written only after the duplicate check, so a replay does not store its payload
      // again.
      LINVO_ASSIGN_OR_RETURN(auto ref, ledger_store_sensitive_blob(conn, payload->canonical));
      LINVO_TRY(base::sql::exec(conn,
          "INSERT INTO acl_event (execution_id, run_attempt_id, driver_run_id, driver_event_id, subindex, "
          "event_type, source, occurred_at, payload_hash, payload_ref) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
          execution_id, run_attempt_id, driver_run_id, event.driver_event_id, subindex, event.event_type,
          source, event.occurred_at, hash, ref));
      ++inserted;
    }
    // This runs even when nothing was inserted: a cursor still has to be created if the run has
    // none, and a repeat from a non-stream source still refreshes its update time.
    LINVO_TRY(ledger_advance_event_cursor(conn, execution_id, run_attempt_id, driver_run_id,
                                          event.driver_event_id, seq, source));
    return inserted;
  });
}

base::Result<void> ledger_advance_event_cursor(base::SqliteConnection& conn, std::string_view execution_id,
                                               std::string_view run_attempt_id, std::string_view driver_run_id,
                                               std::string_view driver_event_id, std::optional<std::int64_t> seq,
                                               std::string_view source) {
  std::optional<std::int64_t> last_seq;
  std::string gap_state;
  LINVO_ASSIGN_OR_RETURN(bool exists, base::sql::first(conn,
      "SELECT last_seq, gap_state FROM acl_event_cursor WHERE driver_run_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(last_seq, st.get_optional_int64(0));
        LINVO_ASSIGN_OR_RETURN(gap_state, st.get_text(1));
        return base::ok_result();
      }, driver_run_id));
  const std::int64_t now = agent_now_unix_ms();
  const bool stream = source == "SSE";
  // The first event decides the starting state. A stream that begins at 0 has no gap, one that
  // begins at 3 has missed 0 to 2, and a first event from another source means the stream position
  // is unknown.
  if (!exists) {
    std::optional<std::string> last_id;
    std::string_view gap = "RECOVERY_REQUIRED";
    if (stream) {
      last_id = std::string(driver_event_id);
      // `seq` is read without a check, so a caller passing "SSE" must supply a number; the append
      // guarantees this by rejecting ids without one.
      gap = *seq == 0 ? "NONE" : "GAP_DETECTED";
    }
    LINVO_TRY(base::sql::exec(conn,
        "INSERT INTO acl_event_cursor (driver_run_id, execution_id, run_attempt_id, last_event_id, last_seq, "
        "gap_state, run_status, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7)",
        driver_run_id, execution_id, run_attempt_id, last_id, seq, gap, now));
    return base::ok_result();
  }
  // Checkpoints and run statuses have no place in the stream's numbering, so they leave the last
  // position and the gap state alone.
  if (!stream) {
    LINVO_TRY(base::sql::exec(conn, "UPDATE acl_event_cursor SET updated_at = ?1 WHERE driver_run_id = ?2", now,
                        driver_run_id));
    return base::ok_result();
  }
  if (last_seq && *seq <= *last_seq) return base::ok_result();  // a replay or a late event: no change at all
  // Only a jump over a stored number is a gap; an in-order event never clears one.
  const std::string next_gap = (last_seq && *seq > *last_seq + 1) ? "GAP_DETECTED" : gap_state;
  // With 4 stored, event 5 keeps the gap state and event 7 sets GAP_DETECTED. A cursor without a
  // stored number takes the new one and keeps its state, so RECOVERY_REQUIRED survives the
  // stream's return. Adding 1 to the stored number can't overflow, because the return above leaves
  // it below `seq`.
  LINVO_TRY(base::sql::exec(conn,
      "UPDATE acl_event_cursor SET last_event_id = ?1, last_seq = ?2, gap_state = ?3, updated_at = ?4 "
      "WHERE driver_run_id = ?5", driver_event_id, *seq, next_gap, now, driver_run_id));
  return base::ok_result();
}

base::Result<void> ledger_mark_recovery_required(const RuntimeStore& store, std::string_view run_attempt_id,
                                                 std::string_view run_status) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    std::string execution_id, driver_run_id;
    // The cursor is keyed by driver run, so an attempt that has none yet is treated like an
    // unknown attempt.
    LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
        "SELECT execution_id, driver_run_id FROM acl_run_attempt "
        "WHERE run_attempt_id = ?1 AND driver_run_id IS NOT NULL",
        [&](base::SqliteStatement& st) -> base::Result<void> {
          LINVO_ASSIGN_OR_RETURN(execution_id, st.get_text(0));
          LINVO_ASSIGN_OR_RETURN(driver_run_id, st.get_text(1));
          return base::ok_result();
        }, run_attempt_id));
    if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
    // For an existing cursor the last event id and number are left as they were, so later stream
    // events are still compared with the true position. Any earlier gap state is overwritten,
    // including RECOVERED_CHECKPOINT.
    LINVO_TRY(base::sql::exec(conn,
        "INSERT INTO acl_event_cursor (driver_run_id, execution_id, run_attempt_id, last_event_id, last_seq, "
        "gap_state, run_status, updated_at) VALUES (?1, ?2, ?3, NULL, NULL, 'RECOVERY_REQUIRED', ?4, ?5) "
        "ON CONFLICT(driver_run_id) DO UPDATE SET gap_state = 'RECOVERY_REQUIRED', "
        "run_status = excluded.run_status, updated_at = excluded.updated_at",
        driver_run_id, execution_id, run_attempt_id, run_status, agent_now_unix_ms()));
    return base::ok_result();
  });
}

base::Result<void> ledger_complete_event_recovery(const RuntimeStore& store, std::string_view run_attempt_id,
                                                  std::string_view run_status) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    // RECOVERED_CHECKPOINT is among the accepted states so that a repeated completion still
    // matches its row and can update the run status. A cursor in state NONE, or no cursor at all,
    // matches nothing, and that zero count goes to the single-row check.
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::exec(conn,
        "UPDATE acl_event_cursor SET gap_state = 'RECOVERED_CHECKPOINT', run_status = ?1, updated_at = ?2 "
        "WHERE run_attempt_id = ?3 AND gap_state IN ('GAP_DETECTED', 'RECOVERY_REQUIRED', 'RECOVERED_CHECKPOINT')",
        run_status, agent_now_unix_ms(), run_attempt_id));
    return ledger_expect_single_row("EVENT_RECOVERY_NOT_REQUIRED", n);
  });
}

base::Result<std::uint64_t> ledger_mark_cursor_recovered(const RuntimeStore& store, std::string_view run_attempt_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  // Unlike the completion above, this leaves `run_status` alone and returns the count as it is.
  // Zero is an ordinary answer here, for instance when the cursor is already recovered.
  return base::sql::exec(conn.sql(),
      "UPDATE acl_event_cursor SET gap_state = 'RECOVERED_CHECKPOINT', updated_at = ?1 "
      "WHERE run_attempt_id = ?2 AND gap_state IN ('GAP_DETECTED', 'RECOVERY_REQUIRED')",
      agent_now_unix_ms(), run_attempt_id);
}

base::Result<std::vector<std::string>> ledger_recovery_candidates(const RuntimeStore& store) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  // The left join keeps RUNNING attempts that never got a cursor. An attempt no longer running is
  // still listed while its cursor has an open gap, and drops out once that is marked recovered.
  // Attempts without a driver run are left out.
  LINVO_ASSIGN_OR_RETURN(auto out, base::sql::texts(conn.sql(),
      "SELECT a.run_attempt_id FROM acl_run_attempt a "
      "LEFT JOIN acl_event_cursor c ON c.driver_run_id = a.driver_run_id "
      "WHERE a.driver_run_id IS NOT NULL AND (a.state = 'RUNNING' "
      "OR c.gap_state IN ('GAP_DETECTED', 'RECOVERY_REQUIRED')) ORDER BY a.started_at, a.attempt_no"));
  return out;
}

base::Result<AttemptRecoveryState> ledger_attempt_recovery_state(const RuntimeStore& store,
                                                                 std::string_view run_attempt_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  AttemptRecoveryState s;
  // The left join lets an attempt without a cursor be found with an empty gap state, so the
  // missing-row error below means the attempt itself does not exist.
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn.sql(),
      "SELECT a.state, c.gap_state FROM acl_run_attempt a "
      "LEFT JOIN acl_event_cursor c ON c.driver_run_id = a.driver_run_id WHERE a.run_attempt_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto state, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(s.state, attempt_state_parse(state));
        LINVO_ASSIGN_OR_RETURN(s.gap_state, st.get_optional_text(1));
        return base::ok_result();
      }, run_attempt_id));
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  return s;
}

bool attempt_recovery_done(AttemptState state, bool recheck) {
  return attempt_state_is_terminal(state) || (!recheck && state == AttemptState::Unknown);
}

}  // namespace linvo::app::agent
