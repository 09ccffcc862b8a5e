#include "desktop/src/agent/ledger/model_calls.hpp"
#include "base/random.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/hash.hpp"
#include "desktop/src/agent/db/request_id.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/chain_state.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/src/agent/ledger/read_connection.hpp"

namespace linvo::app::agent {

namespace {

// The statements of a call's steps, by name: the steps run them, and ledger_model_call_prepare
// compiles those of the steps on a kept connection ahead.
constexpr std::string_view kBindingStatesSql =
    "SELECT e.state, a.state FROM acl_execution e JOIN acl_run_attempt a ON a.execution_id = e.execution_id "
    "WHERE e.execution_id = ?1 AND a.run_attempt_id = ?2";
constexpr std::string_view kLoadCallSql =
    "SELECT execution_id, call_ordinal, run_attempt_id, request_id, request_body_hash, state, hold_state, "
    "usage_json FROM logical_model_call WHERE logical_call_id = ?1";
constexpr std::string_view kLoadAttemptSql =
    "SELECT attempt_id, logical_call_id, request_body_hash, state, outcome, upstream_request_id, "
    "headers_received, response_bytes, saw_done, usage_json, error_code FROM model_call_attempt "
    "WHERE logical_call_id = (SELECT logical_call_id FROM logical_model_call WHERE request_id = ?1) "
    "AND attempt_no = ?2 AND request_id = ?1";
constexpr std::string_view kLatestSameBodySql =
    "SELECT logical_call_id, state FROM logical_model_call WHERE execution_id = ?1 AND run_attempt_id = ?2 "
    "AND request_body_hash = ?3 ORDER BY call_ordinal DESC LIMIT 1";
constexpr std::string_view kCallsSinceSql =
    "SELECT call_ordinal, logical_call_id, run_attempt_id, request_body_hash FROM logical_model_call "
    "WHERE execution_id = ?1 AND call_ordinal > ?2 ORDER BY call_ordinal";
constexpr std::string_view kCallStateSql =
    "SELECT state FROM logical_model_call WHERE logical_call_id = ?1";
constexpr std::string_view kCursorCreateSql =
    "INSERT OR IGNORE INTO execution_model_cursor (execution_id, next_call_ordinal) VALUES (?1, 1)";
constexpr std::string_view kCursorReadSql =
    "SELECT next_call_ordinal FROM execution_model_cursor WHERE execution_id = ?1";
constexpr std::string_view kCursorAdvanceSql =
    "UPDATE execution_model_cursor SET next_call_ordinal = next_call_ordinal + 1 "
    "WHERE execution_id = ?1 AND next_call_ordinal = ?2";
constexpr std::string_view kCallInsertSql =
    "INSERT INTO logical_model_call (logical_call_id, execution_id, call_ordinal, run_attempt_id, request_id, "
    "request_body_hash, state, hold_state, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'NEW', 'RESERVED', ?7)";
constexpr std::string_view kDispatchReadSql =
    "SELECT request_id, request_body_hash, state FROM logical_model_call WHERE logical_call_id = ?1";
constexpr std::string_view kNextAttemptSql =
    "SELECT COALESCE(MAX(attempt_no), 0) + 1 FROM model_call_attempt WHERE logical_call_id = ?1";
constexpr std::string_view kAttemptInsertSql =
    "INSERT INTO model_call_attempt (attempt_id, logical_call_id, attempt_no, request_id, request_body_hash, "
    "state, headers_received, response_bytes, saw_done, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, 'DISPATCHING', 0, 0, 0, ?6)";
constexpr std::string_view kCallDispatchingSql =
    "UPDATE logical_model_call SET state = 'DISPATCHING', hold_state = 'RESERVED' "
    "WHERE logical_call_id = ?1 AND state = ?2";
constexpr std::string_view kAttemptFinishSql =
    "UPDATE model_call_attempt SET state = ?1, outcome = ?2, upstream_request_id = ?3, headers_received = ?4, "
    "response_bytes = ?5, saw_done = ?6, usage_json = ?7, error_code = ?8, finished_at = ?9 "
    "WHERE attempt_id = ?10 AND state = 'DISPATCHING'";
constexpr std::string_view kCallFinishSql =
    "UPDATE logical_model_call SET state = ?1, hold_state = ?2, usage_json = ?3, "
    "settled_at = CASE WHEN ?1 = 'SETTLED' THEN ?4 ELSE settled_at END "
    "WHERE logical_call_id = ?5 AND state = 'DISPATCHING'";
// A kept connection looks for the same body through kCallsSinceSql, not kLatestSameBodySql.
constexpr std::string_view kStepStatements[] = {
    kBindingStatesSql,
    kLoadCallSql,
    kLoadAttemptSql,
    kCallsSinceSql,
    kCallStateSql,
    kCursorCreateSql,
    kCursorReadSql,
    kCursorAdvanceSql,
    kCallInsertSql,
    kDispatchReadSql,
    kNextAttemptSql,
    kAttemptInsertSql,
    kCallDispatchingSql,
    kAttemptFinishSql,
    kCallFinishSql,
};

}  // namespace

std::string_view model_attempt_outcome_text(ModelAttemptOutcome o) {
  switch (o) {
    case ModelAttemptOutcome::DefinitelyNotSent: return "DEFINITELY_NOT_SENT";
    case ModelAttemptOutcome::ResponseComplete: return "RESPONSE_COMPLETE";
    case ModelAttemptOutcome::StreamDropped: return "STREAM_DROPPED";
    case ModelAttemptOutcome::TransportError: return "TRANSPORT_ERROR";
    case ModelAttemptOutcome::HttpError: return "HTTP_ERROR";
  }
  return "TRANSPORT_ERROR";
}

std::string logical_model_call_id(std::string_view execution_id, std::int64_t ordinal) {
  std::string id(execution_id);
  id += ":model:";
  id += std::to_string(ordinal);
  return id;
}

namespace {

base::Result<std::optional<records::ModelUsage>> read_usage(const std::optional<std::string>& text) {
  if (!text) return std::optional<records::ModelUsage>{};
  LINVO_ASSIGN_OR_RETURN(auto u, records::model_usage_deserialize(*text));
  return std::optional<records::ModelUsage>{u};
}

// The execution's and run attempt's states together; none when the pair does not exist.
base::Result<std::optional<std::pair<ExecutionState, AttemptState>>> binding_states(
    base::SqliteConnection& conn, std::string_view execution_id, std::string_view run_attempt_id) {
  std::optional<std::pair<ExecutionState, AttemptState>> out;
  LINVO_TRY(base::sql::first(conn,
      kBindingStatesSql,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto e, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto a, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto execution, execution_state_parse(e));
        LINVO_ASSIGN_OR_RETURN(auto attempt, attempt_state_parse(a));
        out.emplace(execution, attempt);
        return base::ok_result();
      }, execution_id, run_attempt_id));
  return out;
}

struct FinishStates {
  std::string_view attempt, call, hold;
};

FinishStates finish_states(const ModelAttemptFinish& f) {
  const bool complete = f.outcome == ModelAttemptOutcome::ResponseComplete && f.headers_received &&
                        f.response_bytes > 0 && f.saw_done;
  if (complete && f.usage) return {"SETTLED", "SETTLED", "SETTLED"};
  if (complete) return {"USAGE_UNKNOWN", "USAGE_UNKNOWN", "ACTIVE"};
  // Retryable only when it is certain nothing reached the cloud.
  if (f.outcome == ModelAttemptOutcome::DefinitelyNotSent && !f.headers_received && f.response_bytes == 0)
    return {"FAILED_NOT_SENT", "RETRYABLE", "RELEASED"};
  return {"USAGE_UNKNOWN", "USAGE_UNKNOWN", "ACTIVE"};
}

}  // namespace

base::Result<LogicalModelCall> ledger_load_model_call(base::SqliteConnection& conn, std::string_view logical_call_id) {
  LogicalModelCall c;
  std::optional<std::string> usage_json;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      kLoadCallSql,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(c.execution_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(c.call_ordinal, st.get_int64(1));
        LINVO_ASSIGN_OR_RETURN(c.run_attempt_id, st.get_optional_text(2));
        LINVO_ASSIGN_OR_RETURN(c.request_id, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(c.request_body_hash, st.get_text(4));
        LINVO_ASSIGN_OR_RETURN(c.state, st.get_text(5));
        LINVO_ASSIGN_OR_RETURN(c.hold_state, st.get_text(6));
        LINVO_ASSIGN_OR_RETURN(usage_json, st.get_optional_text(7));
        return base::ok_result();
      }, logical_call_id));
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  LINVO_ASSIGN_OR_RETURN(c.usage, read_usage(usage_json));
  c.logical_call_id = std::string(logical_call_id);
  return c;
}

base::Result<ModelCallAttempt> ledger_load_model_attempt(base::SqliteConnection& conn, std::string_view request_id,
                                                         std::int64_t attempt_no) {
  ModelCallAttempt a;
  std::optional<std::string> usage_json;
  std::int64_t headers = 0, bytes = 0, done = 0;
  // The attempts' request id has no index of its own, and the table only grows, so the attempt
  // is found through its call's unique request id and the (call, number) key; the triggers keep
  // every attempt's request id equal to its call's.
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      kLoadAttemptSql,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(a.attempt_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(a.logical_call_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(a.request_body_hash, st.get_text(2));
        LINVO_ASSIGN_OR_RETURN(a.state, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(a.outcome, st.get_optional_text(4));
        LINVO_ASSIGN_OR_RETURN(a.upstream_request_id, st.get_optional_text(5));
        LINVO_ASSIGN_OR_RETURN(headers, st.get_int64(6));
        LINVO_ASSIGN_OR_RETURN(bytes, st.get_int64(7));
        LINVO_ASSIGN_OR_RETURN(done, st.get_int64(8));
        LINVO_ASSIGN_OR_RETURN(usage_json, st.get_optional_text(9));
        LINVO_ASSIGN_OR_RETURN(a.error_code, st.get_optional_text(10));
        return base::ok_result();
      }, request_id, attempt_no));
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  if (bytes < 0) return base::Error{"MODEL_RESPONSE_BYTES_INVALID"};
  a.headers_received = headers != 0;
  a.saw_done = done != 0;
  a.response_bytes = static_cast<std::uint64_t>(bytes);
  LINVO_ASSIGN_OR_RETURN(a.usage, read_usage(usage_json));
  a.request_id = std::string(request_id);
  a.attempt_no = attempt_no;
  return a;
}

namespace {

// The call with the same body in this run attempt: the `logical_call_id` and `state` of the one
// of the execution's calls with this run attempt and body hash that has the highest ordinal.
base::Result<bool> latest_same_body(base::SqliteConnection& conn, std::string_view execution_id,
                                    std::string_view run_attempt_id, std::string_view hash, std::string& id,
                                    std::string& state) {
  return base::sql::first(conn,
      kLatestSameBodySql,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(state, st.get_text(1));
        return base::ok_result();
      }, execution_id, run_attempt_id, hash);
}

}  // namespace

// The same lookup on a kept connection, which need not read every call of the execution again
// (no index holds the body hash, and an agent's execution can make thousands of calls): the memo
// holds, per execution, the latest call of each run attempt and body among the calls up to an
// ordinal, and each lookup reads only the calls past it. This gives the query's answer because a
// committed call's execution, ordinal, run attempt and hash never change and the call is never
// removed (the schema's triggers), and the ordinals of an execution are committed in increasing
// order (each comes from the execution's cursor under the write lock); the reads are of committed
// rows only, so a step rolled back later leaves the memo true.
struct ModelCallBodyMemo {
  struct Execution {
    std::int64_t through = -1;  // every call up to this ordinal is below
    std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::string>> latest;  // by attempt, hash
  };
  // The executions looked up most recently, the latest last; the oldest beyond the bound is
  // dropped and read anew when it comes back.
  static constexpr std::size_t kExecutions = 16;
  std::vector<std::pair<std::string, Execution>> executions;

  Execution& of(std::string_view execution_id) {
    for (auto it = executions.begin(); it != executions.end(); ++it) {
      if (it->first != execution_id) continue;
      if (it + 1 != executions.end()) std::rotate(it, it + 1, executions.end());
      return executions.back().second;
    }
    if (executions.size() >= kExecutions) executions.erase(executions.begin());
    executions.emplace_back(std::string(execution_id), Execution{});
    return executions.back().second;
  }
};

namespace {

base::Result<bool> latest_same_body_kept(base::SqliteConnection& conn, ModelCallBodyMemo& memo,
                                         std::string_view execution_id, std::string_view run_attempt_id,
                                         std::string_view hash, std::string& id, std::string& state) {
  ModelCallBodyMemo::Execution& e = memo.of(execution_id);
  LINVO_TRY(base::sql::each(conn,
      kCallsSinceSql,
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto ordinal, st.get_int64(0));
        LINVO_ASSIGN_OR_RETURN(auto call_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(auto attempt, st.get_optional_text(2));
        LINVO_ASSIGN_OR_RETURN(auto body, st.get_text(3));
        // A call without a run attempt never matches one.
        if (attempt) e.latest[{std::move(*attempt), std::move(body)}] = {ordinal, std::move(call_id)};
        e.through = ordinal;
        return base::ok_result();
      }, execution_id, e.through));
  auto it = e.latest.find({std::string(run_attempt_id), std::string(hash)});
  if (it == e.latest.end()) return false;
  id = it->second.second;
  LINVO_ASSIGN_OR_RETURN(auto found, base::sql::text(conn, kCallStateSql, id));
  LINVO_ASSIGN_OR_RETURN(state, base::sql::required(std::move(found)));
  return true;
}

}  // namespace

base::Result<ModelCallBodyHash> ledger_model_call_body_hash(const nlohmann::json& body) {
  LINVO_ASSIGN_OR_RETURN(auto canonical, ledger_payload_canonical_text(body));
  return ModelCallBodyHash{base::sha256_hex(canonical)};
}

ModelCallBodyHash ledger_model_call_body_hash_of_canonical_text(std::string_view canonical_text) {
  return ModelCallBodyHash{base::sha256_hex(canonical_text)};
}

base::Result<LogicalModelCall> ledger_model_call_begin(const RuntimeStore& store, std::string_view execution_id,
                                                       std::string_view run_attempt_id, const nlohmann::json& body) {
  LINVO_ASSIGN_OR_RETURN(auto hash, ledger_model_call_body_hash(body));
  return ledger_model_call_begin_hashed(store, execution_id, run_attempt_id, hash);
}

base::Result<LogicalModelCall> ledger_model_call_begin_hashed(const RuntimeStore& store, std::string_view execution_id,
                                                              std::string_view run_attempt_id, const ModelCallBodyHash& body) {
  const std::string& hash = body.hex;
  {
    // Outside the transaction this read only tells a caller to wait or to give up; the decision
    // that counts is the second read under the write lock.
    LINVO_ASSIGN_OR_RETURN(auto conn, LedgerReadConnection::open(store));
    LINVO_ASSIGN_OR_RETURN(auto states, binding_states(conn.sql(), execution_id, run_attempt_id));
    if (!states) return base::Error{"MODEL_CALL_BINDING_MISMATCH"};
    const auto& [e, a] = *states;
    if (!(e == ExecutionState::Running && a == AttemptState::Running)) {
      if ((e == ExecutionState::Running || e == ExecutionState::Queued) &&
          (a == AttemptState::Created || a == AttemptState::Unknown))
        return base::Error{"MODEL_CALL_ALLOCATION_PENDING"};
      // A resume attempt is created beside its interrupted execution and both turn RUNNING only
      // when the driver binds the sidecar's run, which already runs by then: a refused tool
      // sends the resumed run straight to the model, so its first call can come before the
      // bind and must wait for it like a first attempt's, not fail the turn.
      if (e == ExecutionState::Interrupted && a == AttemptState::Created)
        return base::Error{"MODEL_CALL_ALLOCATION_PENDING"};
      return base::Error{"MODEL_CALL_BINDING_MISMATCH"};
    }
  }
  return ledger_write_in(store, [&](LedgerTx& tx) -> base::Result<LogicalModelCall> {
    base::SqliteConnection& conn = tx.sql();
    LINVO_ASSIGN_OR_RETURN(auto states, binding_states(conn, execution_id, run_attempt_id));
    if (!states || states->first != ExecutionState::Running || states->second != AttemptState::Running)
      return base::Error{"MODEL_CALL_BINDING_MISMATCH"};
    std::string same_id, same_state;
    bool same = false;
    if (LedgerConnectionMemo* memo = tx.memo()) {
      if (!memo->model_calls) memo->model_calls = std::make_shared<ModelCallBodyMemo>();
      LINVO_ASSIGN_OR_RETURN(same, latest_same_body_kept(conn, *memo->model_calls, execution_id, run_attempt_id,
                                                         hash, same_id, same_state));
    } else {
      LINVO_ASSIGN_OR_RETURN(same, latest_same_body(conn, execution_id, run_attempt_id, hash, same_id, same_state));
    }
    if (same) {
      if (same_state == "NEW" || same_state == "RETRYABLE") return ledger_load_model_call(conn, same_id);
      return base::Error{"MODEL_CALL_ALREADY_CHARGED:" + same_id + ":" + same_state};
    }
    LINVO_TRY(base::sql::exec(conn,
        kCursorCreateSql,
        execution_id));
    LINVO_ASSIGN_OR_RETURN(auto n_opt, base::sql::integer(conn,
        kCursorReadSql, execution_id));
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::required(std::move(n_opt)));
    LINVO_ASSIGN_OR_RETURN(auto advanced, base::sql::exec(conn,
        kCursorAdvanceSql, execution_id, n));
    LINVO_TRY(ledger_expect_single_row("MODEL_CALL_CURSOR_CONFLICT", advanced));
    const std::string call_id = logical_model_call_id(execution_id, n);
    LINVO_TRY(base::sql::exec(conn,
        kCallInsertSql,
        call_id, execution_id, n, run_attempt_id, model_call_request_uuid(call_id), hash, agent_now_unix_ms()));
    return ledger_load_model_call(conn, call_id);
  });
}

base::Result<ModelCallAttempt> ledger_model_call_dispatch(const RuntimeStore& store, std::string_view logical_call_id,
                                                          const nlohmann::json& body) {
  LINVO_ASSIGN_OR_RETURN(auto hash, ledger_model_call_body_hash(body));
  return ledger_model_call_dispatch_hashed(store, logical_call_id, hash);
}

base::Result<ModelCallAttempt> ledger_model_call_dispatch_hashed(const RuntimeStore& store, std::string_view logical_call_id,
                                                                 const ModelCallBodyHash& body) {
  const std::string& hash = body.hex;
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<ModelCallAttempt> {
    std::string request_id, stored_hash, state;
    LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
        kDispatchReadSql,
        [&](base::SqliteStatement& st) -> base::Result<void> {
          LINVO_ASSIGN_OR_RETURN(request_id, st.get_text(0));
          LINVO_ASSIGN_OR_RETURN(stored_hash, st.get_text(1));
          LINVO_ASSIGN_OR_RETURN(state, st.get_text(2));
          return base::ok_result();
        }, logical_call_id));
    if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
    const std::string id(logical_call_id);
    if (stored_hash != hash)
      return base::Error{"MODEL_CALL_BODY_CONFLICT:" + id + ":expected=" + stored_hash + ":actual=" + hash};
    if (state != "NEW" && state != "RETRYABLE") return base::Error{"MODEL_CALL_RETRY_BLOCKED:" + id + ":" + state};
    LINVO_ASSIGN_OR_RETURN(auto next, base::sql::integer(conn,
        kNextAttemptSql,
        logical_call_id));
    const std::int64_t attempt_no = next.value_or(1);
    if (attempt_no > kModelCallMaxAttempts) return base::Error{"MODEL_CALL_RETRY_EXHAUSTED:" + id};
    LINVO_TRY(base::sql::exec(conn,
        kAttemptInsertSql,
        base::random_hex(16), logical_call_id, attempt_no, request_id, stored_hash, agent_now_unix_ms()));
    LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(conn,
        kCallDispatchingSql, logical_call_id, state));
    LINVO_TRY(ledger_expect_single_row("MODEL_CALL_BEGIN_CONFLICT", moved));
    return ledger_load_model_attempt(conn, request_id, attempt_no);
  });
}

base::Result<LogicalModelCall> ledger_model_call_finish(const RuntimeStore& store, std::string_view request_id,
                                                        std::int64_t attempt_no, const ModelAttemptFinish& f) {
  if (f.response_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return base::Error{"MODEL_RESPONSE_BYTES_OVERFLOW"};
  std::optional<std::string> usage_json;
  if (f.usage) usage_json = records::model_usage_to_json(*f.usage);
  const FinishStates next = finish_states(f);
  const std::string outcome(model_attempt_outcome_text(f.outcome));
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<LogicalModelCall> {
    LINVO_ASSIGN_OR_RETURN(auto stored, ledger_load_model_attempt(conn, request_id, attempt_no));
    if (stored.state != "DISPATCHING") {
      // A repeated finish: the identical report is answered as the first one was.
      const std::optional<std::string> stored_usage =
          stored.usage ? std::optional<std::string>(records::model_usage_to_json(*stored.usage)) : std::nullopt;
      const bool same = stored.state == next.attempt && stored.outcome && *stored.outcome == outcome &&
                        stored.upstream_request_id == f.upstream_request_id &&
                        stored.headers_received == f.headers_received && stored.response_bytes == f.response_bytes &&
                        stored.saw_done == f.saw_done && stored_usage == usage_json &&
                        stored.error_code == f.error_code;
      if (same) return ledger_load_model_call(conn, stored.logical_call_id);
      return base::Error{"MODEL_ATTEMPT_ALREADY_TERMINAL:" + stored.logical_call_id + ":" +
                         std::to_string(attempt_no) + ":" + stored.state};
    }
    LINVO_ASSIGN_OR_RETURN(auto a, base::sql::exec(conn,
        kAttemptFinishSql,
        next.attempt, outcome, f.upstream_request_id, f.headers_received ? 1 : 0,
        static_cast<std::int64_t>(f.response_bytes), f.saw_done ? 1 : 0, usage_json, f.error_code,
        agent_now_unix_ms(), stored.attempt_id));
    LINVO_TRY(ledger_expect_single_row("MODEL_ATTEMPT_FINISH_CONFLICT", a));
    const std::int64_t now = agent_now_unix_ms();
    LINVO_ASSIGN_OR_RETURN(auto c, base::sql::exec(conn,
        kCallFinishSql,
        next.call, next.hold, usage_json, now, stored.logical_call_id));
    LINVO_TRY(ledger_expect_single_row("MODEL_CALL_FINISH_CONFLICT", c));
    return ledger_load_model_call(conn, stored.logical_call_id);
  });
}

base::Result<void> ledger_model_call_prepare(base::SqliteConnection& conn) {
  for (std::string_view text : kStepStatements) LINVO_TRY(conn.prepare(text));
  return base::ok_result();
}

}  // namespace linvo::app::agent
