/*
 * Moves model calls and their attempts out of unfinished states and writes receipts for calls
 * caught by a cancel. ledger_release_orphaned_model_calls turns "DISPATCHING" into
 * "USAGE_UNKNOWN", ledger_usage_unknown_calls lists such calls, and ledger_late_settlement or
 * ledger_converge_expired_call closes them with or without usage. A call and its latest attempt
 * are judged as a pair and updated together, with the expected state repeated in each UPDATE. The
 * cancel path is separate: it adds receipts and leaves the state of the calls alone.
 */
#include "desktop/src/agent/ledger/billing.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/ledger/chain.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/execution_input.hpp"

namespace linvo::app::agent {

namespace {

// A billed cancellation's receipt detail; written from its value form, so its keys stand in byte
// order, as the table declares them.
struct CancelledCallDetail {
  std::int64_t callOrdinal = 0;
  // Either "unreachable" or the outcome the cloud answered with; unset when the cancel holds no
  // outcome for this request.
  std::optional<std::string> cloudCancel;
  // Set only together with "unreachable", while costPoints can be set only from an answer, so the
  // two never appear in one receipt.
  std::optional<std::string> cloudCancelDetail;
  std::optional<std::int64_t> costPoints;
  std::string executionId;
  std::string logicalCallId;
  std::string reason = "EXECUTION_CANCELLED";
  std::string requestId;
};
// The quoted names become the keys of the JSON stored in receipt_event.detail, so renaming one
// changes what readers of that column find.
const base::RecordMembers<CancelledCallDetail>& record_members(const CancelledCallDetail*) {
  using R = CancelledCallDetail;
  static const auto members = base::RecordMembers<R>("CancelledCallDetail")
                                  .required("callOrdinal", &R::callOrdinal)
                                  .optional("cloudCancel", &R::cloudCancel)
                                  .optional("cloudCancelDetail", &R::cloudCancelDetail)
                                  .optional("costPoints", &R::costPoints)
                                  .required("executionId", &R::executionId)
                                  .required("logicalCallId", &R::logicalCallId)
                                  .required("reason", &R::reason)
                                  .required("requestId", &R::requestId)
                                  .build();
  return members;
}

// The newest attempt of a request and the call that owns it. The settling functions compare both
// states before they write.
struct Latest {
  ModelCallAttempt attempt;
  LogicalModelCall call;
};

base::Result<Latest> load_latest(base::SqliteConnection& conn, std::string_view request_id) {
  // Through the call's unique request id and the (call, number) key, as the attempt's load: the
  // attempts' own request id has no index.
  LINVO_ASSIGN_OR_RETURN(auto no, base::sql::integer(conn,
      "SELECT MAX(attempt_no) FROM model_call_attempt WHERE logical_call_id = "
      "(SELECT logical_call_id FROM logical_model_call WHERE request_id = ?1) AND request_id = ?1",
      request_id));
  // MAX yields one row with NULL even when no attempt matches, so this step is what turns an
  // unknown request id into an error instead of an attempt number.
  LINVO_ASSIGN_OR_RETURN(auto attempt_no, base::sql::required(std::move(no)));
  LINVO_ASSIGN_OR_RETURN(auto attempt, ledger_load_model_attempt(conn, request_id, attempt_no));
  // The call is loaded through the attempt's own logical_call_id, which keeps the two halves of
  // the pair from belonging to different calls.
  LINVO_ASSIGN_OR_RETURN(auto call, ledger_load_model_call(conn, attempt.logical_call_id));
  return Latest{std::move(attempt), std::move(call)};
}

// The code must bring its own trailing colon. Request r1 with a settled call and an unknown
// attempt gives "MODEL_CALL_CONVERGE_BLOCKED:r1:SETTLED:USAGE_UNKNOWN", the call's state first.
std::string blocked(std::string_view code, std::string_view request_id, const Latest& l) {
  std::string t(code);
  t.append(request_id).append(":").append(l.call.state).append(":").append(l.attempt.state);
  return t;
}

}  // namespace

base::Result<std::vector<UsageUnknownCall>> ledger_usage_unknown_calls(const RuntimeStore& store, std::int64_t limit,
                                                                       const std::set<std::string>& skip) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  // The set is bound as one JSON array, so the statement text is the same for any number of ids.
  // An empty set gives an empty array, and NOT IN then excludes nothing.
  nlohmann::json skipped = nlohmann::json::array();
  for (const auto& id : skip) skipped.push_back(id);
  std::vector<UsageUnknownCall> out;
  // Skipped ids are filtered before LIMIT counts. With r1 to r4 waiting from old to new, r1 and r2
  // skipped and a limit of 2, the result is r3 and r4.
  LINVO_TRY(base::sql::each(conn.sql(),
      "SELECT logical_call_id, execution_id, request_id, created_at FROM logical_model_call "
      "WHERE state = 'USAGE_UNKNOWN' AND request_id NOT IN (SELECT value FROM json_each(?1)) "
      "ORDER BY created_at ASC, call_ordinal ASC LIMIT ?2",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        UsageUnknownCall c;
        LINVO_ASSIGN_OR_RETURN(c.logical_call_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(c.execution_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(c.request_id, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(c.created_at, st.get_int64(3));
        out.push_back(std::move(c));
        return base::ok_result();
      }, base::to_json_text(skipped), limit));
  return out;
}

base::Result<std::uint64_t> ledger_release_orphaned_model_calls(const RuntimeStore& store) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<std::uint64_t> {
    const auto now = agent_now_unix_ms();
    // There is no filter by execution, so this takes every dispatching attempt in the store. The
    // row count of this statement, not that of the calls below, is the function's result.
    LINVO_ASSIGN_OR_RETURN(auto attempts, base::sql::exec(conn,
        "UPDATE model_call_attempt SET state = 'USAGE_UNKNOWN', outcome = 'TRANSPORT_ERROR', "
        "error_code = 'connector_stopped', finished_at = ?1 WHERE state = 'DISPATCHING'", now));
    // The hold stays "ACTIVE" because the cost is still open; late settlement or convergence later
    // sets it to "SETTLED".
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE logical_model_call SET state = 'USAGE_UNKNOWN', hold_state = 'ACTIVE' WHERE state = 'DISPATCHING'"));
    return attempts;
  });
}

base::Result<LogicalModelCall> ledger_late_settlement(const RuntimeStore& store, std::string_view request_id,
                                                      const records::ModelUsage& usage,
                                                      const std::optional<std::string>& upstream_request_id) {
  // Serialized once, so that the attempt row and the call row receive the same usage text.
  const std::string usage_json = records::model_usage_to_json(usage);
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<LogicalModelCall> {
    LINVO_ASSIGN_OR_RETURN(auto l, load_latest(conn, request_id));
    // Both halves must still be unknown. A mixed pair, such as a settled call with an unknown
    // attempt, matches neither branch and ends in the blocked error.
    if (l.call.state == "USAGE_UNKNOWN" && l.attempt.state == "USAGE_UNKNOWN") {
      // Two upstream ids conflict only when both are known and differ; a missing one on either
      // side is no contradiction.
      if (upstream_request_id && l.attempt.upstream_request_id &&
          *upstream_request_id != *l.attempt.upstream_request_id)
        return base::Error{"MODEL_CALL_UPSTREAM_ID_CONFLICT:" + std::string(request_id)};
      // A missing id must not erase the stored one: with u1 stored and none passed in, u1 is
      // written back.
      const auto upstream = upstream_request_id ? upstream_request_id : l.attempt.upstream_request_id;
      // The row is made to read as a completed response: a response_bytes of 0 becomes 1, while
      // 512 stays 512, and the earlier error code is cleared. The state in the WHERE clause keeps
      // the update from touching an attempt that is no longer unknown.
      LINVO_ASSIGN_OR_RETURN(auto a, base::sql::exec(conn,
          "UPDATE model_call_attempt SET state = 'SETTLED', outcome = 'LATE_SETTLEMENT', upstream_request_id = ?1, "
          "headers_received = 1, saw_done = 1, response_bytes = CASE WHEN response_bytes = 0 THEN 1 "
          "ELSE response_bytes END, usage_json = ?2, error_code = NULL, finished_at = ?3 "
          "WHERE attempt_id = ?4 AND state = 'USAGE_UNKNOWN'",
          upstream, usage_json, agent_now_unix_ms(), l.attempt.attempt_id));
      LINVO_TRY(ledger_expect_single_row("MODEL_ATTEMPT_LATE_SETTLEMENT_CONFLICT", a));
      LINVO_ASSIGN_OR_RETURN(auto c, base::sql::exec(conn,
          "UPDATE logical_model_call SET state = 'SETTLED', hold_state = 'SETTLED', usage_json = ?1, "
          "settled_at = ?2 WHERE logical_call_id = ?3 AND state = 'USAGE_UNKNOWN'",
          usage_json, agent_now_unix_ms(), l.call.logical_call_id));
      // The attempt has already been changed here, so a call row that did not follow must surface
      // as an error and not as a half-settled pair.
      LINVO_TRY(ledger_expect_single_row("MODEL_CALL_LATE_SETTLEMENT_CONFLICT", c));
      // Loaded again because l still holds the values from before the updates.
      return ledger_load_model_call(conn, l.call.logical_call_id);
    }
    if (l.call.state == "SETTLED" && l.attempt.state == "SETTLED") {
      // A call closed as expired has no usage, so usage arriving after that is a conflict and does
      // not reopen it.
      const bool same_usage = l.call.usage && *l.call.usage == usage;
      // A caller without an upstream id accepts whatever is stored, but an id passed in must equal
      // the stored one; a row without an id does not match it.
      const bool same_upstream = !upstream_request_id || l.attempt.upstream_request_id == upstream_request_id;
      if (same_usage && same_upstream) return l.call;
      return base::Error{"MODEL_CALL_USAGE_CONFLICT:" + std::string(request_id)};
    }
    return base::Error{blocked("MODEL_CALL_LATE_SETTLEMENT_BLOCKED:", request_id, l)};
  });
}

base::Result<LogicalModelCall> ledger_converge_expired_call(const RuntimeStore& store, std::string_view request_id,
                                                            std::string_view error_code) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<LogicalModelCall> {
    LINVO_ASSIGN_OR_RETURN(auto l, load_latest(conn, request_id));
    // Settled without usage is the end state this function itself writes, so a repeat returns the
    // call unchanged and the first error code stays. A call settled with real usage falls through
    // to the blocked error and keeps its usage.
    if (l.call.state == "SETTLED" && !l.call.usage && l.attempt.state == "SETTLED") return l.call;
    if (l.call.state == "USAGE_UNKNOWN" && l.attempt.state == "USAGE_UNKNOWN") {
      const std::int64_t now = agent_now_unix_ms();
      // usage_json is set to NULL in both rows; for the call, that absence is what marks an
      // expired result in the checks of both settling functions.
      LINVO_ASSIGN_OR_RETURN(auto a, base::sql::exec(conn,
          "UPDATE model_call_attempt SET state = 'SETTLED', outcome = 'RESULT_EXPIRED', usage_json = NULL, "
          "error_code = ?1, finished_at = ?2 WHERE attempt_id = ?3 AND state = 'USAGE_UNKNOWN'",
          error_code, now, l.attempt.attempt_id));
      LINVO_TRY(ledger_expect_single_row("MODEL_ATTEMPT_CONVERGE_CONFLICT", a));
      // Uses the same time as the attempt, so finished_at and settled_at agree.
      LINVO_ASSIGN_OR_RETURN(auto c, base::sql::exec(conn,
          "UPDATE logical_model_call SET state = 'SETTLED', hold_state = 'SETTLED', usage_json = NULL, "
          "settled_at = ?1 WHERE logical_call_id = ?2 AND state = 'USAGE_UNKNOWN'", now, l.call.logical_call_id));
      LINVO_TRY(ledger_expect_single_row("MODEL_CALL_CONVERGE_CONFLICT", c));
      return ledger_load_model_call(conn, l.call.logical_call_id);
    }
    return base::Error{blocked("MODEL_CALL_CONVERGE_BLOCKED:", request_id, l)};
  });
}

// Reads on the caller's connection and lists only calls still "DISPATCHING", in ordinal order. An
// execution with none gives an empty list, not an error.
base::Result<std::vector<DispatchingModelCall>> ledger_dispatching_calls(base::SqliteConnection& conn,
                                                                         std::string_view execution_id) {
  std::vector<DispatchingModelCall> out;
  LINVO_TRY(base::sql::each(conn,
      "SELECT logical_call_id, request_id, call_ordinal FROM logical_model_call "
      "WHERE execution_id = ?1 AND state = 'DISPATCHING' ORDER BY call_ordinal",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        DispatchingModelCall c;
        LINVO_ASSIGN_OR_RETURN(c.logical_call_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(c.request_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(c.call_ordinal, st.get_int64(2));
        out.push_back(std::move(c));
        return base::ok_result();
      }, execution_id));
  return out;
}

base::Result<std::uint64_t> ledger_cancel_billed_model_calls(base::SqliteConnection& conn,
                                                             std::string_view execution_id, std::int64_t now_ms,
                                                             const CloudCancelOutcomes& outcomes) {
  // The calls in flight when the cancel began are those it asked the cloud about; the connector
  // may have settled one since (its agent hung up), and that call still gets its receipt.
  nlohmann::json asked = nlohmann::json::array();
  // Only the request ids matter for the query; the outcomes are looked up again for each receipt.
  for (const auto& [request_id, outcome] : outcomes) asked.push_back(request_id);
  std::vector<DispatchingModelCall> calls;
  // The execution filter covers both conditions, so an asked id of another execution is ignored.
  // If call 1 is settled, call 2 is settled but was asked about, and call 3 is dispatching, calls
  // 2 and 3 get receipts.
  LINVO_TRY(base::sql::each(conn,
      "SELECT logical_call_id, request_id, call_ordinal FROM logical_model_call WHERE execution_id = ?1 "
      "AND (state = 'DISPATCHING' OR request_id IN (SELECT value FROM json_each(?2))) ORDER BY call_ordinal",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        DispatchingModelCall c;
        LINVO_ASSIGN_OR_RETURN(c.logical_call_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(c.request_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(c.call_ordinal, st.get_int64(2));
        calls.push_back(std::move(c));
        return base::ok_result();
      }, execution_id, base::to_json_text(asked)));
  // Leaves before the chain is loaded, so an execution without such calls cannot fail on that
  // lookup.
  if (calls.empty()) return std::uint64_t{0};
  LINVO_ASSIGN_OR_RETURN(auto chain, ledger_execution_chain(conn, execution_id));
  const std::string& conversation_id = chain.conversation_id;
  // Read once, so the receipts of one cancel share the same anchor.
  const std::int64_t anchor = execution_input_seq(conn, execution_id);
  for (const auto& call : calls) {
    CancelledCallDetail detail;
    detail.callOrdinal = call.call_ordinal;
    detail.executionId = std::string(execution_id);
    detail.logicalCallId = call.logical_call_id;
    detail.requestId = call.request_id;
    // A dispatching call that is missing from outcomes still gets its receipt, just without the
    // cloud fields.
    if (auto it = outcomes.find(call.request_id); it != outcomes.end()) {
      if (const auto* u = std::get_if<CloudCancelUnreachable>(&it->second)) {
        detail.cloudCancel = "unreachable";
        detail.cloudCancelDetail = u->detail;
      } else {
        // The variant has two alternatives, so what is not unreachable is an answer. Its
        // cost_points may itself be unset.
        const auto& a = std::get<CloudCancelAnswer>(it->second);
        detail.cloudCancel = a.outcome;
        detail.costPoints = a.cost_points;
      }
    }
    // The first insert that fails ends the loop and hands its error to the caller, whose
    // transaction holds the receipts written so far.
    LINVO_TRY(base::sql::exec(conn,
        "INSERT INTO receipt_event (conversation_id, kind, ref_id, anchor_seq, detail, occurred_at) "
        "VALUES (?1, 'MODEL_CALL_CANCELLED_BILLED', ?2, ?3, ?4, ?5)",
        conversation_id, call.logical_call_id, anchor, base::to_json_text(base::to_value(detail)), now_ms));
  }
  return static_cast<std::uint64_t>(calls.size());
}

}  // namespace linvo::app::agent
