/*
 * Keeps runs in the SQL table `runs` and hands them back as JSON objects. Row reads go through
 * query_rows, which selects one fixed column list and lets row_dict build the JSON by position;
 * single-statement writes go through write. Where a method takes a user argument, it is resolved
 * first: a resolved id adds a user_id condition, none leaves the query unfiltered. Times from
 * callers pass through db_time before they are stored or compared, so that SQL compares texts of
 * one format. create_run_atomic spans several statements: it prepares its insert, takes the write
 * turn, opens a transaction, settles the thread's active runs, inserts and commits.
 */
#include "sidecar/kestrum/runtime/run_repository.hpp"

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::SqliteConnection;
using linvo::base::SqliteStatement;
using linvo::base::SqliteTransaction;

namespace {

// The order matters: row_dict reads results by index and takes each name from kColumnNames at the
// same index.
constexpr const char* kColumns =
    "run_id, thread_id, assistant_id, user_id, status, model_name, multitask_strategy, "
    "metadata_json, kwargs_json, error, stop_reason, message_count, first_human_message, "
    "last_ai_message, total_input_tokens, total_output_tokens, total_tokens, llm_call_count, "
    "lead_agent_tokens, subagent_tokens, middleware_tokens, token_usage_by_model, "
    "follow_up_to_run_id, owner_worker_id, lease_expires_at, created_at, updated_at";

// The same 27 names in the same order as kColumns. A column added, dropped or moved must change in
// both lists, and a new total also in the loop bound of row_dict; otherwise values land under the
// wrong keys.
const char* kColumnNames[] = {
    "run_id", "thread_id", "assistant_id", "user_id", "status", "model_name",
    "multitask_strategy", "metadata_json", "kwargs_json", "error", "stop_reason",
    "message_count", "first_human_message", "last_ai_message", "total_input_tokens",
    "total_output_tokens", "total_tokens", "llm_call_count", "lead_agent_tokens",
    "subagent_tokens", "middleware_tokens", "token_usage_by_model", "follow_up_to_run_id",
    "owner_worker_id", "lease_expires_at", "created_at", "updated_at"};


Json time_out(const std::optional<std::string>& stored) { return stored_time_json(stored); }

// An absent time stays absent and is no error, while a text that parse_iso refuses becomes
// VALUE_ERROR. Callers run this before they connect, so a bad time costs no connection.
Result<std::optional<std::string>> db_time(const std::optional<std::string>& iso) {
  if (!iso) return std::optional<std::string>{};
  auto t = parse_iso(*iso);
  if (!t) return make_error("VALUE_ERROR", "not an ISO-8601 time: " + *iso);
  return std::optional<std::string>{format_db_time(*t)};
}

// The statement must stand on a row of a SELECT over kColumns. The keys differ from the column
// names in two places: metadata_json becomes "metadata" and kwargs_json becomes "kwargs".
Json row_dict(const SqliteStatement& st) {
  Json out = Json::object();
  // 27 is the length of kColumnNames; a larger bound would read past the array.
  for (int i = 0; i < 27; ++i) {
    const std::string name = kColumnNames[i];
    const auto type = st.column_type(i);
    // Names are tested before the column type, so a NULL in a JSON or time column goes to that
    // column's own converter and not to the plain null branch below.
    if (name == "metadata_json") {
      out["metadata"] = parse_json_column(column_opt(st, i), Json::object());
    } else if (name == "kwargs_json") {
      out["kwargs"] = parse_json_column(column_opt(st, i), Json::object());
    } else if (name == "token_usage_by_model") {
      out[name] = parse_json_column(column_opt(st, i), Json::object());
    } else if (name == "lease_expires_at" || name == "created_at" || name == "updated_at") {
      out[name] = time_out(column_opt(st, i));
    } else if (type == linvo::base::SqliteType::integer) {
      out[name] = st.column_int64(i);
    } else if (type == linvo::base::SqliteType::null) {
      out[name] = nullptr;
    } else {
      out[name] = st.column_text(i);
    }
  }
  return out;
}

// `where` is whatever follows "FROM runs", so it may carry ORDER BY and LIMIT as well. Values
// belong in args, where args[0] fills ?1, args[1] fills ?2 and so on. No matching row gives an
// empty vector, not an error.
Result<std::vector<Json>> query_rows(SqliteConnection& conn, const std::string& where,
                                     const std::vector<std::optional<std::string>>& args) {
  auto prepared = conn.prepare(std::string("SELECT ") + kColumns + " FROM runs " + where);
  if (!prepared) return sql_error(conn, std::move(prepared).take_error());
  auto st = std::move(prepared).value();
  // SQL parameters count from 1 and the vector from 0, hence the + 1.
  for (std::size_t i = 0; i < args.size(); ++i) LINVO_TRY(st.bind(static_cast<int>(i) + 1, args[i]));
  std::vector<Json> out;
  while (true) {
    auto row = st.step();
    if (!row) return sql_error(conn, std::move(row).take_error());
    // A step that succeeds with false means there are no more rows; a failed step was returned as
    // an error just above.
    if (!*row) break;
    out.push_back(row_dict(st));
  }
  return out;
}

// Runs one write statement in the file's write turn and returns the number of rows it changed.
Result<std::int64_t> write(const Database& db, SqliteConnection& conn, const std::string& sql,
                           const std::vector<Json>& args) {
  // The turn is passed as a callable instead of being taken here, which leaves the moment of
  // taking it to exec_bound_in_turn.
  return exec_bound_in_turn(conn, sql, args, [&] { return db.write_turn(); });
}


// JSON-safe conversion: an absent or empty value is stored as {}.
std::string json_value_text(const Json& v) {
  // Empty arrays and empty strings count as empty too, so [] is stored as {}. The values 0 and
  // false are not empty and go on to json_column_text.
  if (v.is_null() || (v.is_object() && v.empty()) || (v.is_array() && v.empty()) ||
      (v.is_string() && v.get<std::string>().empty()))
    return "{}";
  return json_column_text(v);
}

// Limits message texts to their first 2000 characters, as utf8_first_chars counts them, before
// they reach the table. Absent stays absent, so the callers can still tell "leave the column
// alone" from "store an empty text".
std::optional<std::string> cut_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string(linvo::base::utf8_first_chars(*text, 2000));
}

// Gives the resolver the name of the calling method: "get" is passed on as "RunRepository.get".
Result<std::optional<std::string>> resolve_run_user(const UserArg& user, const char* method) {
  return resolve_user_id(user, std::string("RunRepository.") + method);
}

}  // namespace

// Trimming comes before the cut, so leading blanks don't use up any of the 128 characters. For "
// m1 " the first kept position is 1 and the last 2, which gives "m1". A name of blanks only
// becomes an empty string, not null.
std::optional<std::string> normalize_model_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  std::string s = *name;
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  // Both searches give npos when there is nothing but blanks, and substr would throw on that start
  // position.
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  return std::string(linvo::base::utf8_first_chars(s, 128));
}

// The user and both times are checked before a connection is opened, so a bad argument leaves the
// table untouched. The overwrite has no status condition: a put for an existing run_id replaces
// the status whatever it was.
Result<void> RunRepository::put(const RunPut& p) {
  LINVO_ASSIGN_OR_RETURN(auto user, resolve_run_user(p.user_id, "put"));
  LINVO_ASSIGN_OR_RETURN(auto created, db_time(p.created_at));
  LINVO_ASSIGN_OR_RETURN(auto lease, db_time(p.lease_expires_at));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // One reading of the clock serves both time columns, so a new row without a given created_at has
  // equal created_at and updated_at.
  const std::string now = db_now();
  // Insert or overwrite the listed columns, so that a retry after an unacknowledged commit
  // cannot fail on the primary key; created_at, counters and texts of an existing row stay.
  LINVO_TRY(write(*db_, conn,
                  "INSERT INTO runs (run_id, thread_id, assistant_id, user_id, status, model_name, "
                  "multitask_strategy, metadata_json, kwargs_json, error, stop_reason, "
                  "message_count, total_input_tokens, total_output_tokens, total_tokens, "
                  "llm_call_count, lead_agent_tokens, subagent_tokens, middleware_tokens, "
                  "token_usage_by_model, follow_up_to_run_id, owner_worker_id, lease_expires_at, "
                  "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                  "0, 0, 0, 0, 0, 0, 0, 0, '{}', ?12, ?13, ?14, ?15, ?16) ON CONFLICT(run_id) DO "
                  "UPDATE SET thread_id=excluded.thread_id, assistant_id=excluded.assistant_id, "
                  "user_id=excluded.user_id, status=excluded.status, "
                  "model_name=excluded.model_name, multitask_strategy=excluded.multitask_strategy, "
                  "metadata_json=excluded.metadata_json, kwargs_json=excluded.kwargs_json, "
                  "error=excluded.error, stop_reason=excluded.stop_reason, "
                  "follow_up_to_run_id=excluded.follow_up_to_run_id, "
                  "owner_worker_id=excluded.owner_worker_id, "
                  "lease_expires_at=excluded.lease_expires_at, updated_at=excluded.updated_at",
                  {p.run_id, p.thread_id, text_or_null(p.assistant_id), text_or_null(user),
                   to_text(p.status), text_or_null(normalize_model_name(p.model_name)), p.multitask_strategy,
                   json_value_text(p.metadata), json_value_text(p.kwargs), text_or_null(p.error),
                   text_or_null(p.stop_reason), text_or_null(p.follow_up_to_run_id), text_or_null(p.owner_worker_id),
                   text_or_null(lease), created ? *created : now, now}));
  return {};
}

// A run that belongs to another user looks the same as a missing one: the result is an empty
// optional and not an error.
Result<std::optional<Json>> RunRepository::get(const std::string& run_id, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto u, resolve_run_user(user, "get"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto rows, u ? query_rows(conn, "WHERE run_id=?1 AND user_id=?2", {run_id, u})
                                      : query_rows(conn, "WHERE run_id=?1", {run_id}));
  if (rows.empty()) return std::optional<Json>{};
  return std::optional<Json>{rows.front()};
}

// Newest runs come first, and the user condition applies before the limit, so other users' runs
// don't use up places in the result.
Result<std::vector<Json>> RunRepository::list_by_thread(const std::string& thread_id,
                                                        const UserArg& user, int limit) {
  LINVO_ASSIGN_OR_RETURN(auto u, resolve_run_user(user, "list_by_thread"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // SQLite takes a negative LIMIT as no limit at all, so a limit of -1 is raised to 0 and returns
  // nothing. Only a number is pasted into the SQL here; texts are bound.
  const std::string lim = " ORDER BY created_at DESC LIMIT " + std::to_string(std::max(limit, 0));
  return u ? query_rows(conn, "WHERE thread_id=?1 AND user_id=?2" + lim, {thread_id, u})
           : query_rows(conn, "WHERE thread_id=?1" + lim, {thread_id});
}

// Collects the ids of the runs that this thread's successful runs were regenerated from, as named
// in their metadata. The source runs themselves are not looked up, so an id in the result need not
// have a row any more.
Result<std::set<std::string>> RunRepository::list_successful_regenerate_sources(
    const std::string& thread_id, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto u, resolve_run_user(user, "list_successful_regenerate_sources"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // The json_type test drops rows where the key is missing, null or not a string:
  // {"regenerate_from_run_id": 7} has type integer and is skipped. The last test drops empty
  // strings.
  std::string sql =
      "SELECT DISTINCT json_extract(metadata_json, '$.regenerate_from_run_id') FROM runs WHERE "
      "thread_id=?1 AND status='success' AND json_type(metadata_json, "
      "'$.regenerate_from_run_id')='text' AND json_extract(metadata_json, "
      "'$.regenerate_from_run_id') != ''";
  // ?2 exists only when a user was resolved, so the bind of parameter 2 below hangs on the same
  // condition; binding a parameter that the statement lacks is an error in SQLite.
  if (u) sql += " AND user_id=?2";
  auto prepared = conn.prepare(sql);
  if (!prepared) return sql_error(conn, std::move(prepared).take_error());
  auto st = std::move(prepared).value();
  LINVO_TRY(st.bind(1, thread_id));
  if (u) LINVO_TRY(st.bind(2, *u));
  std::set<std::string> out;
  while (true) {
    auto row = st.step();
    if (!row) return sql_error(conn, std::move(row).take_error());
    if (!*row) break;
    out.insert(st.column_text(0));
  }
  return out;
}

// The result is keyed by run_id. Ids that don't exist, or that belong to another thread or user,
// are simply absent from the map.
Result<std::map<std::string, Json>> RunRepository::get_many_by_thread(
    const std::string& thread_id, const std::set<std::string>& run_ids, const UserArg& user) {
  std::map<std::string, Json> out;
  // Nothing was asked for, so this returns before the user is resolved and before an empty IN list
  // would be built.
  if (run_ids.empty()) return out;
  LINVO_ASSIGN_OR_RETURN(auto u, resolve_run_user(user, "get_many_by_thread"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // The position in args decides the placeholder number, so each value must be pushed in step with
  // the text that refers to it.
  std::vector<std::optional<std::string>> args{thread_id};
  std::string where = "WHERE thread_id=?1";
  if (u) {
    args.push_back(u);
    where += " AND user_id=?2";
  }
  where += " AND run_id IN (";
  bool first = true;
  for (const auto& id : run_ids) {
    // Pushed before the number is written, so that args.size() is already this id's own
    // placeholder. Two ids give "?3, ?4" when a user filter took ?2, and "?2, ?3" without one.
    args.push_back(id);
    where += (first ? "?" : ", ?") + std::to_string(args.size());
    first = false;
  }
  where += ")";
  LINVO_ASSIGN_OR_RETURN(auto rows, query_rows(conn, where, args));
  for (auto& r : rows) {
    // The key is read first: the right side of an assignment is evaluated before the left.
    const std::string id = r["run_id"].get<std::string>();
    out[id] = std::move(r);
  }
  return out;
}

// Moves a run only out of pending, running or interrupted; a run in success, error or timeout
// keeps its status. The result is false both for such a run and for an unknown run_id. An absent
// error or stop_reason leaves the stored value as it is.
Result<std::optional<bool>> RunRepository::update_status(const std::string& run_id,
                                                         RunStatus status,
                                                         const std::optional<std::string>& error,
                                                         const std::optional<std::string>& stop_reason) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::string sql = "UPDATE runs SET status=?1, updated_at=?2";
  std::vector<Json> args{to_text(status), db_now()};
  if (error) {
    args.push_back(*error);
    // args already holds the status and the time, so error gets ?3. stop_reason then gets ?4, or
    // ?3 when there is no error, and run_id takes the number after the last one used.
    sql += ", error=?" + std::to_string(args.size());
  }
  if (stop_reason) {
    args.push_back(*stop_reason);
    sql += ", stop_reason=?" + std::to_string(args.size());
  }
  args.push_back(run_id);
  sql += " WHERE run_id=?" + std::to_string(args.size()) +
         " AND status IN ('pending', 'running', 'interrupted')";
  LINVO_ASSIGN_OR_RETURN(auto n, write(*db_, conn, sql, args));
  return std::optional<bool>{n > 0};
}

// Deleting a run that isn't there succeeds as well, since the row count is not looked at.
Result<void> RunRepository::delete_run(const std::string& run_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_TRY(write(*db_, conn, "DELETE FROM runs WHERE run_id=?1", {run_id}));
  return {};
}

// An absent name sets the column to NULL. The run's status is not tested, and an unknown run_id is
// no error.
Result<void> RunRepository::update_model_name(const std::string& run_id,
                                              const std::optional<std::string>& model_name) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_TRY(write(*db_, conn, "UPDATE runs SET model_name=?1, updated_at=?2 WHERE run_id=?3",
                  {text_or_null(normalize_model_name(model_name)), db_now(), run_id}));
  return {};
}

// Writes the final status together with the usage in one statement, so no reader sees one without
// the other. Unlike update_status it doesn't test the current status, so false means only that the
// run_id has no row.
Result<std::optional<bool>> RunRepository::update_run_completion(const std::string& run_id,
                                                                 const RunCompletion& c) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  const RunUsage& u = c.usage;
  // A count missing from the completion is stored as 0 and replaces any figure that
  // update_run_progress wrote earlier.
  auto n0 = [](const std::optional<std::int64_t>& v) { return v ? *v : 0; };
  std::string sql =
      "UPDATE runs SET status=?1, total_input_tokens=?2, total_output_tokens=?3, total_tokens=?4, "
      "llm_call_count=?5, lead_agent_tokens=?6, subagent_tokens=?7, middleware_tokens=?8, "
      "token_usage_by_model=?9, message_count=?10, updated_at=?11";
  // These eleven values must stay in the order of ?1 to ?11 in the text above. The optional
  // columns number themselves from there, so the first one added gets ?12.
  std::vector<Json> args{to_text(c.status),
                         n0(u.total_input_tokens),
                         n0(u.total_output_tokens),
                         n0(u.total_tokens),
                         n0(u.llm_call_count),
                         n0(u.lead_agent_tokens),
                         n0(u.subagent_tokens),
                         n0(u.middleware_tokens),
                         json_value_text(u.token_usage_by_model),
                         n0(u.message_count),
                         db_now()};
  // An absent text adds nothing, which leaves the stored column alone. `col` is pasted into the
  // statement, so it must be a column name written in the code and not a caller's value.
  auto add = [&](const char* col, const std::optional<std::string>& v) {
    if (!v) return;
    args.push_back(*v);
    sql += std::string(", ") + col + "=?" + std::to_string(args.size());
  };
  add("last_ai_message", cut_text(u.last_ai_message));
  add("first_human_message", cut_text(u.first_human_message));
  // Unlike the two message texts, the error is stored at full length.
  add("error", c.error);
  args.push_back(run_id);
  sql += " WHERE run_id=?" + std::to_string(args.size());
  LINVO_ASSIGN_OR_RETURN(auto n, write(*db_, conn, sql, args));
  return std::optional<bool>{n > 0};
}

// Writes a partial update: only the fields present in the usage are set, and the others keep their
// stored values, where update_run_completion would set missing counts to 0.
Result<void> RunRepository::update_run_progress(const std::string& run_id, const RunUsage& u) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::string sql = "UPDATE runs SET updated_at=?1";
  std::vector<Json> args{db_now()};
  // Pushes first and numbers afterwards. updated_at holds ?1, so the first field present gets ?2.
  auto add = [&](const char* col, const Json& v) {
    args.push_back(v);
    sql += std::string(", ") + col + "=?" + std::to_string(args.size());
  };
  auto add_int = [&](const char* col, const std::optional<std::int64_t>& v) {
    if (v) add(col, *v);
  };
  add_int("total_input_tokens", u.total_input_tokens);
  add_int("total_output_tokens", u.total_output_tokens);
  add_int("total_tokens", u.total_tokens);
  add_int("llm_call_count", u.llm_call_count);
  add_int("lead_agent_tokens", u.lead_agent_tokens);
  add_int("subagent_tokens", u.subagent_tokens);
  add_int("middleware_tokens", u.middleware_tokens);
  // Null means nothing to report and leaves the column alone, while an empty object is a value and
  // overwrites it with {}.
  if (!u.token_usage_by_model.is_null()) add("token_usage_by_model", json_value_text(u.token_usage_by_model));
  add_int("message_count", u.message_count);
  if (auto t = cut_text(u.last_ai_message)) add("last_ai_message", *t);
  if (auto t = cut_text(u.first_human_message)) add("first_human_message", *t);
  args.push_back(run_id);
  // The status test keeps a late progress report from overwriting the totals of a run that has
  // already finished.
  sql += " WHERE run_id=?" + std::to_string(args.size()) + " AND status='running'";
  // The row count is dropped, so the caller isn't told when the run was missing or no longer
  // running.
  LINVO_TRY(write(*db_, conn, sql, args));
  return {};
}

// Oldest runs come first. `before` is inclusive, and when it is absent the current time is used.
Result<std::vector<Json>> RunRepository::list_pending(const std::optional<std::string>& before) {
  // The current time also goes through db_time, because created_at is compared as text and both
  // sides need the stored format.
  LINVO_ASSIGN_OR_RETURN(auto ref, db_time(before ? before : std::optional<std::string>(now_iso())));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return query_rows(conn, "WHERE status='pending' AND created_at <= ?1 ORDER BY created_at ASC", {ref});
}

// Works as list_pending does, with running runs included. Leases play no part here;
// list_inflight_with_expired_lease adds that test.
Result<std::vector<Json>> RunRepository::list_inflight(const std::optional<std::string>& before) {
  LINVO_ASSIGN_OR_RETURN(auto ref, db_time(before ? before : std::optional<std::string>(now_iso())));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return query_rows(conn,
                    "WHERE status IN ('pending', 'running') AND created_at <= ?1 ORDER BY "
                    "created_at ASC",
                    {ref});
}

// Pending, timeout and interrupted runs are left out of the totals, and running ones count only
// with include_active. The summing is left to aggregate_token_rows, which the memory store uses
// too.
Result<Json> RunRepository::aggregate_tokens_by_thread(const std::string& thread_id,
                                                       bool include_active) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(
      auto rows, query_rows(conn,
                            include_active
                                ? "WHERE thread_id=?1 AND status IN ('success', 'error', 'running')"
                                : "WHERE thread_id=?1 AND status IN ('success', 'error')",
                            {thread_id}));
  return aggregate_token_rows(rows);
}

// Only the worker that already owns the run can renew its lease. In SQL a NULL owner equals
// nothing, so a run without an owner isn't renewed either. False tells the caller that the run is
// gone, no longer active or not its own.
Result<bool> RunRepository::update_lease(const std::string& run_id,
                                         const std::string& owner_worker_id,
                                         const std::string& lease_expires_at) {
  LINVO_ASSIGN_OR_RETURN(auto lease, db_time(lease_expires_at));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto n, write(*db_, conn,
                                       "UPDATE runs SET owner_worker_id=?1, lease_expires_at=?2, "
                                       "updated_at=?3 WHERE run_id=?4 AND owner_worker_id=?1 AND "
                                       "status IN ('pending', 'running')",
                                       {owner_worker_id, *lease, db_now(), run_id}));
  return n > 0;
}

namespace {
// The latest expiry that counts as run out is just before this time. With a grace of 10 seconds at
// 12:00:00 the cutoff is 11:59:50, so a lease that ended at 11:59:55 is still respected.
std::string cutoff_text(double grace_seconds) {
  return format_db_time(utc_now() -
                        std::chrono::microseconds{static_cast<long long>(grace_seconds * 1e6)});
}
}  // namespace

// Ends an abandoned run with status error. A run without a lease counts as expired. When several
// workers try the same run, the first write takes it out of the active statuses, so the others
// match no row and get false.
Result<bool> RunRepository::claim_for_takeover(const std::string& run_id, double grace_seconds,
                                               const std::string& error) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // The expiry test sits in the write itself, so a renewal between the caller's read and this
  // call wins.
  LINVO_ASSIGN_OR_RETURN(auto n, write(*db_, conn,
                                       "UPDATE runs SET status='error', error=?1, updated_at=?2 "
                                       "WHERE run_id=?3 AND status IN ('pending', 'running') AND "
                                       "(lease_expires_at IS NULL OR lease_expires_at < ?4)",
                                       {error, db_now(), run_id, cutoff_text(grace_seconds)}));
  return n > 0;
}

// The list is only a snapshot: a lease may be renewed after it is read, which is why
// claim_for_takeover tests the expiry again. Runs without a lease are included.
Result<std::vector<Json>> RunRepository::list_inflight_with_expired_lease(
    const std::optional<std::string>& before, double grace_seconds) {
  LINVO_ASSIGN_OR_RETURN(auto ref, db_time(before ? before : std::optional<std::string>(now_iso())));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return query_rows(conn,
                    "WHERE status IN ('pending', 'running') AND created_at <= ?1 AND "
                    "(lease_expires_at IS NULL OR lease_expires_at < ?2) ORDER BY created_at ASC",
                    {ref, cutoff_text(grace_seconds)});
}

// Adds a pending run. With "interrupt" or "rollback" the thread's active runs are first marked
// interrupted, in the same transaction, and returned in `claimed`. Other strategies go straight to
// the insert, where the unique index on active runs refuses a second one. On failure neither the
// interruptions nor the insert remain.
Result<CreateRunResult> RunRepository::create_run_atomic(const CreateRunRequest& q) {
  // An empty user id counts as none given, and the owner is then resolved as for AUTO.
  std::optional<std::string> owner = q.user_id && !q.user_id->empty() ? q.user_id : std::nullopt;
  if (!owner) {
    LINVO_ASSIGN_OR_RETURN(owner, resolve_run_user(AUTO, "create_run_atomic"));
  }
  LINVO_ASSIGN_OR_RETURN(auto created, db_time(q.created_at));
  LINVO_ASSIGN_OR_RETURN(auto lease, db_time(q.lease_expires_at));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  const std::string now = db_now();
  // Worked out once, so that all of the thread's active runs are measured against the same moment.
  const std::string cutoff = cutoff_text(q.grace_seconds);
  // Compiled and bound before the file's write turn is taken; run inside the transaction.
  LINVO_ASSIGN_OR_RETURN(
      auto insert,
      prepare_bound(conn,
                    "INSERT INTO runs (run_id, thread_id, assistant_id, user_id, status, model_name, "
                    "multitask_strategy, metadata_json, kwargs_json, message_count, "
                    "total_input_tokens, total_output_tokens, total_tokens, llm_call_count, "
                    "lead_agent_tokens, subagent_tokens, middleware_tokens, token_usage_by_model, "
                    "owner_worker_id, lease_expires_at, created_at, updated_at) VALUES (?1, ?2, ?3, "
                    "?4, 'pending', ?5, ?6, ?7, ?8, 0, 0, 0, 0, 0, 0, 0, 0, '{}', ?9, ?10, ?11, ?12)",
                    {q.run_id, q.thread_id, text_or_null(q.assistant_id), text_or_null(owner),
                     text_or_null(normalize_model_name(q.model_name)), q.multitask_strategy,
                     json_value_text(q.metadata), json_value_text(q.kwargs), text_or_null(q.owner_worker_id),
                     text_or_null(lease), created ? *created : now, now}));
  // Declared outside the block below, because the claimed rows have to outlive the transaction and
  // the turn.
  CreateRunResult result;
  {
  // Taken before the transaction, so let go after it ends, committed or rolled back.
  const auto turn = db_->write_turn();
  // A return between here and the commit ends the transaction without committing, so the
  // interrupted marks written so far are undone with it.
  auto tx_r = SqliteTransaction::begin(conn);
  if (!tx_r) return sql_error(conn, std::move(tx_r).take_error());
  auto tx = std::move(tx_r).value();
  if (q.multitask_strategy == "interrupt" || q.multitask_strategy == "rollback") {
    // SQLite has no row locks: the IMMEDIATE transaction holds the write lock from here on.
    LINVO_ASSIGN_OR_RETURN(auto active, query_rows(conn,
                                                   "WHERE thread_id=?1 AND status IN ('pending', "
                                                   "'running') ORDER BY created_at ASC",
                                                   {q.thread_id}));
    // This pass only checks. One live run of another worker refuses the whole request before any
    // row is changed.
    for (const auto& r : active) {
      const Json l = r["lease_expires_at"];
      const auto lt = l.is_string() ? parse_iso(l.get<std::string>()) : std::nullopt;
      // row_dict turned the lease into its outgoing form, so it is parsed and formatted again to
      // compare with the cutoff as equal-format texts. A lease exactly at the cutoff is still
      // live, which matches the strict < in claim_for_takeover. No lease means not live.
      const bool live = lt && format_db_time(*lt) >= cutoff;
      // A worker may replace its own run even while the lease is live. A missing owner compares as
      // JSON null, so it equals the requester only when the request names no owner either.
      if (live && r["owner_worker_id"] != text_or_null(q.owner_worker_id))
        return linvo::base::Error{foreign_active_run_conflict_text(q.thread_id)};
    }
    // These updates must come before the insert: a run marked interrupted no longer counts as
    // active, which frees the thread for the new row under the unique index.
    for (const auto& r : active) {
      const std::string id = r["run_id"].get<std::string>();
      // Uses exec_bound and not write, since the write turn is already held here.
      LINVO_TRY(exec_bound(conn,
                      "UPDATE runs SET status='interrupted', error='Cancelled by newer run', "
                      "owner_worker_id=?1, updated_at=?2 WHERE run_id=?3",
                      {text_or_null(q.owner_worker_id), now, id}));
      // Read on the same connection within the transaction, so the claimed row shows the changes
      // just made.
      LINVO_ASSIGN_OR_RETURN(auto after, query_rows(conn, "WHERE run_id=?1", {id}));
      if (!after.empty()) result.claimed.push_back(after.front());
    }
  }
  auto inserted = insert.run();
  if (!inserted) return sql_error(conn, std::move(inserted).take_error());
  auto c = tx.commit();
  if (!c) return sql_error(conn, std::move(c).take_error());
  }
  // The new row is read back once it is committed and the turn is let go: no other writer of
  // the file waits on the read.
  LINVO_ASSIGN_OR_RETURN(auto fresh, query_rows(conn, "WHERE run_id=?1", {q.run_id}));
  // The insert is already committed at this point, so this error doesn't mean that nothing was
  // written; the row was removed between the commit and the read.
  if (fresh.empty()) return make_error("RUN_STORE", "inserted run vanished: " + q.run_id);
  result.row = fresh.front();
  return result;
}

}  // namespace kestrum::runtime
