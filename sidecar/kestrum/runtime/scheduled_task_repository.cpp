/*
 * Keeps scheduled tasks and their launch records in SQLite and hands rows back as JSON objects.
 * One column table per SQL table drives both the SELECT list and the decoding of rows. Times are
 * parsed and rewritten in the database format before they are bound, because due and expired-lease
 * checks compare them as text. A task goes from claim_due_tasks, which leases it and sets it
 * running, to update_after_launch, which drops the lease and stores the outcome; a launch record
 * goes from create to update_status. Methods that decide on a status they have just read do so
 * inside a transaction.
 */
#include "sidecar/kestrum/runtime/scheduled_task_repository.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/sqlite.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::Result;
using linvo::base::SqliteStatement;
using linvo::base::SqliteTransaction;
using Json = nlohmann::json;

namespace {

enum class Kind { text, time, integer, json };
struct Column {
  const char* name;
  Kind kind;
};

// Rows are decoded by position, so the order here must be the order of the SELECT list. update()
// also takes its writable names from this table: a column added here becomes writable there unless
// it is excluded by name.
constexpr std::array<Column, 22> kTaskColumns{{
    {"id", Kind::text},           {"user_id", Kind::text},          {"thread_id", Kind::text},
    {"context_mode", Kind::text}, {"assistant_id", Kind::text},     {"title", Kind::text},
    {"prompt", Kind::text},       {"schedule_type", Kind::text},    {"schedule_spec", Kind::json},
    {"timezone", Kind::text},     {"status", Kind::text},           {"overlap_policy", Kind::text},
    {"next_run_at", Kind::time},  {"last_run_at", Kind::time},      {"last_run_id", Kind::text},
    {"last_thread_id", Kind::text}, {"last_error", Kind::text},     {"lease_owner", Kind::text},
    {"lease_expires_at", Kind::time}, {"run_count", Kind::integer}, {"created_at", Kind::time},
    {"updated_at", Kind::time},
}};

// trigger is an SQL keyword, which is why select_list quotes names and the INSERT in create quotes
// it by hand.
constexpr std::array<Column, 11> kRunColumns{{
    {"id", Kind::text},          {"task_id", Kind::text},     {"thread_id", Kind::text},
    {"run_id", Kind::text},      {"scheduled_for", Kind::time}, {"trigger", Kind::text},
    {"status", Kind::text},      {"error", Kind::text},       {"started_at", Kind::time},
    {"finished_at", Kind::time}, {"created_at", Kind::time},
}};

template <std::size_t N>
std::string select_list(const std::array<Column, N>& cols) {
  std::string s;
  for (const auto& c : cols) s += (s.empty() ? "" : ", ") + quote_identifier(c.name);
  return s;
}

// Entry i of cols describes result column i, so the statement must have been built with
// select_list over the same array; another column order would put values under the wrong names.
template <std::size_t N>
Json task_row_dict(const SqliteStatement& st, const std::array<Column, N>& cols) {
  Json out = Json::object();
  for (std::size_t i = 0; i < N; ++i) {
    const int c = static_cast<int>(i);
    switch (cols[i].kind) {
      case Kind::text: out[cols[i].name] = st.column_is_null(c) ? Json(nullptr) : Json(st.column_text(c)); break;
      case Kind::time: out[cols[i].name] = stored_time_json(column_opt(st, c)); break;
      case Kind::integer: out[cols[i].name] = st.column_int64(c); break;
      case Kind::json: out[cols[i].name] = parse_json_column(column_opt(st, c), Json::object()); break;
    }
  }
  return out;
}


// An ISO time as stored; unreadable input is an error, never stored as given, so that the
// text comparisons of the due query stay chronological.
Result<Json> db_time_json(const std::optional<std::string>& iso) {
  // An absent time becomes SQL NULL, which for next_run_at keeps the task out of the due query.
  if (!iso) return Json(nullptr);
  auto t = parse_iso(*iso);
  if (!t) return make_error("VALUE_ERROR", "not an ISO-8601 time: " + *iso);
  return Json(format_db_time(*t));
}


bool is_terminal_task(const std::string& s) { return s == "failed" || s == "cancelled" || s == "completed"; }
// Interrupted is terminal, so with protect_terminal set a late report cannot overturn what
// mark_stale_active_runs wrote. Any status not listed counts as not terminal.
bool is_terminal_run(const std::string& s) {
  return s == "failed" || s == "skipped" || s == "success" || s == "interrupted";
}

}  // namespace

// ---- tasks -------------------------------------------------------------------------------------

Result<std::vector<Json>> ScheduledTaskRepository::select(const std::string& where, const std::vector<Json>& args) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::vector<Json> out;
  // `where` goes into the statement as it stands, so callers pass fixed text with ?N placeholders
  // and leave the values to args. Rows gathered before a failing step are dropped with the error.
  LINVO_TRY(each_bound(conn, "SELECT " + select_list(kTaskColumns) + " FROM scheduled_tasks " + where, args,
                       [&](const SqliteStatement& st) { out.push_back(task_row_dict(st, kTaskColumns)); }));
  return out;
}

// Inserts the task, then reads it back through select, so the caller gets the row in the same
// shape as other reads. The lease and last-run columns are left out of the INSERT and take the
// table's defaults.
Result<Json> ScheduledTaskRepository::create(const NewScheduledTask& t) {
  LINVO_ASSIGN_OR_RETURN(auto next, db_time_json(t.next_run_at));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // One clock reading is bound as ?12 and used twice, so created_at and updated_at are equal on a
  // new row.
  const std::string now = db_now();
  LINVO_TRY(exec_bound(conn,
                       "INSERT INTO scheduled_tasks (id, user_id, thread_id, context_mode, assistant_id, title, "
                       "prompt, schedule_type, schedule_spec, timezone, status, overlap_policy, next_run_at, "
                       "run_count, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                       "'enabled', 'skip', ?11, 0, ?12, ?12)",
                       {t.task_id, t.user_id, text_or_null(t.thread_id), t.context_mode, text_or_null(t.assistant_id), t.title,
                        t.prompt, t.schedule_type, json_column_text(t.schedule_spec), t.timezone, next, now}));
  LINVO_ASSIGN_OR_RETURN(auto rows, select("WHERE id=?1", {t.task_id}));
  if (rows.empty()) return make_error("NOT_FOUND", "scheduled task vanished after insert: " + t.task_id);
  return rows.front();
}

Result<std::optional<Json>> ScheduledTaskRepository::get(const std::string& task_id, const std::string& user_id) {
  LINVO_ASSIGN_OR_RETURN(auto rows, select("WHERE id=?1 AND user_id=?2", {task_id, user_id}));
  if (rows.empty()) return std::optional<Json>{};
  return std::optional<Json>{rows.front()};
}

Result<std::vector<Json>> ScheduledTaskRepository::list_by_user(const std::string& user_id) {
  return select("WHERE user_id=?1 ORDER BY created_at DESC, id DESC", {user_id});
}

Result<std::vector<Json>> ScheduledTaskRepository::list_by_user_and_thread(const std::string& user_id,
                                                                           const std::string& thread_id) {
  return select("WHERE user_id=?1 AND thread_id=?2 ORDER BY created_at DESC, id DESC", {user_id, thread_id});
}

// Builds one UPDATE whose assignments follow the order of kTaskColumns, not of `updates`. For a
// new status and title the text is title=?1, status=?2, updated_at=?3, with the id as ?4 and the
// user as ?5. With no known key it still moves updated_at.
Result<std::optional<Json>> ScheduledTaskRepository::update(const std::string& task_id, const std::string& user_id,
                                                            const Json& updates) {
  // Only known column names reach the statement text; every value is bound.
  std::string sets;
  std::vector<Json> args;
  if (updates.is_object()) {
    for (const auto& col : kTaskColumns) {
      const std::string name = col.name;
      // The id names the row and must not change; updated_at is appended once after the loop, and
      // taking it from the caller too would assign the column twice.
      if (name == "id" || name == "updated_at" || !updates.contains(name)) continue;
      const Json& v = updates.at(name);
      Json bound = v;
      if (col.kind == Kind::json) {
        bound = json_column_text(v);
      } else if (col.kind == Kind::time && !v.is_null()) {
        // A null skips this branch and clears the column. A string is parsed and rewritten, since
        // another format would upset the text comparison in claim_due_tasks.
        if (!v.is_string()) return make_error("VALUE_ERROR", name + " must be an ISO-8601 time");
        LINVO_ASSIGN_OR_RETURN(bound, db_time_json(v.get<std::string>()));
      }
      args.push_back(std::move(bound));
      sets += quote_identifier(name) + "=?" + std::to_string(args.size()) + ", ";
    }
  }
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  args.push_back(db_now());
  sets += "updated_at=?" + std::to_string(args.size());
  args.push_back(task_id);
  args.push_back(user_id);
  const auto n = args.size();
  LINVO_TRY(exec_bound(conn,
                       "UPDATE scheduled_tasks SET " + sets + " WHERE id=?" + std::to_string(n - 1) +
                           " AND user_id=?" + std::to_string(n),
                       args));
  return get(task_id, user_id);
}

Result<bool> ScheduledTaskRepository::remove(const std::string& task_id, const std::string& user_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto n, exec_bound(conn, "DELETE FROM scheduled_tasks WHERE id=?1 AND user_id=?2",
                                            {task_id, user_id}));
  return n > 0;
}

// Finds the due ids, then leases and re-reads each task inside one transaction. With now at
// 12:00:00 and lease_seconds 60 the lease ends at 12:01:00; the test is strictly less than, so a
// claim at 12:01:00 still passes the task by and a later one takes it. next_run_at is left alone,
// so the task stays due and can be claimed again if its launch never reports back.
Result<std::vector<Json>> ScheduledTaskRepository::claim_due_tasks(const std::string& now,
                                                                   const std::string& lease_owner,
                                                                   int lease_seconds, int limit) {
  auto now_t = parse_iso(now);
  if (!now_t) return make_error("VALUE_ERROR", "not an ISO-8601 time: " + now);
  const std::string now_db = format_db_time(*now_t);
  const std::string until = format_db_time(*now_t + std::chrono::seconds(lease_seconds));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // SQLite has no row locks: the immediate transaction takes the write lock before the read,
  // so two claimants never take one task.
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  std::vector<std::string> ids;
  // SQLite reads a negative LIMIT as no limit, hence the clamp: a limit of 0 or less claims
  // nothing.
  LINVO_TRY(each_bound(conn,
                       "SELECT id FROM scheduled_tasks WHERE next_run_at IS NOT NULL AND next_run_at <= ?1 AND "
                       "((status='enabled' AND (lease_expires_at IS NULL OR lease_expires_at < ?1)) OR "
                       "(status='running' AND lease_expires_at IS NOT NULL AND lease_expires_at < ?1)) "
                       "ORDER BY next_run_at, id LIMIT ?2",
                       {now_db, std::max(limit, 0)}, [&](const SqliteStatement& st) { ids.push_back(st.column_text(0)); }));
  std::vector<Json> out;
  for (const auto& id : ids) {
    LINVO_TRY(exec_bound(conn,
                         "UPDATE scheduled_tasks SET lease_owner=?1, lease_expires_at=?2, status='running', "
                         "updated_at=?3 WHERE id=?4",
                         {lease_owner, until, db_now(), id}));
    // Read on the connection that holds the transaction, because the lease just written is not yet
    // committed; the caller gets the row with its new owner and expiry.
    LINVO_TRY(each_bound(conn, "SELECT " + select_list(kTaskColumns) + " FROM scheduled_tasks WHERE id=?1", {id},
                         [&](const SqliteStatement& st) { out.push_back(task_row_dict(st, kTaskColumns)); }));
  }
  LINVO_TRY(tx.commit());
  return out;
}

Result<void> ScheduledTaskRepository::update_after_launch(const std::string& task_id, const LaunchOutcome& o) {
  LINVO_ASSIGN_OR_RETURN(auto next, db_time_json(o.next_run_at));
  LINVO_ASSIGN_OR_RETURN(auto last, db_time_json(o.last_run_at));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  std::optional<std::string> current;
  LINVO_TRY(each_bound(conn, "SELECT status FROM scheduled_tasks WHERE id=?1", {task_id},
                       [&](const SqliteStatement& st) { current = st.column_text(0); }));
  // A task cancelled while its launch was under way keeps its status and last_error, yet still has
  // its run times stored and its lease cleared. Reading the status inside the transaction stops
  // another writer from changing it before the UPDATE.
  const bool keep = o.protect_terminal && current && is_terminal_task(*current);
  std::string sql = "UPDATE scheduled_tasks SET next_run_at=?1, last_run_at=?2, last_run_id=?3, last_thread_id=?4, "
                    "lease_owner=NULL, lease_expires_at=NULL, updated_at=?5";
  std::vector<Json> args{next, last, text_or_null(o.last_run_id), text_or_null(o.last_thread_id), db_now()};
  if (o.increment_run_count) sql += ", run_count=run_count+1";
  // Placeholders ?1 to ?5 are taken, so status is ?6, last_error ?7 and the id ?8; when the status
  // is kept, the id is ?6.
  if (!keep) {
    args.push_back(o.status);
    sql += ", status=?" + std::to_string(args.size());
    args.push_back(text_or_null(o.last_error));
    sql += ", last_error=?" + std::to_string(args.size());
  }
  args.push_back(task_id);
  sql += " WHERE id=?" + std::to_string(args.size());
  LINVO_TRY(exec_bound(conn, sql, args));
  return tx.commit();
}

// Running without a lease is what update_after_launch leaves when the outcome's status is running.
// The due query requires an expiry on running tasks, so it would not pick such a task up again.
// Tasks still under a lease are left to claim_due_tasks. Returns the number of rows cancelled.
Result<std::int64_t> ScheduledTaskRepository::cancel_stuck_once_tasks(const std::string& error) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return exec_bound(conn,
                    "UPDATE scheduled_tasks SET status='cancelled', last_error=?1, updated_at=?2 WHERE "
                    "schedule_type='once' AND status='running' AND lease_expires_at IS NULL",
                    {error, db_now()});
}

// ---- launches ----------------------------------------------------------------------------------

Result<std::vector<Json>> ScheduledTaskRunRepository::select(const std::string& where, const std::vector<Json>& args) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  std::vector<Json> out;
  LINVO_TRY(each_bound(conn, "SELECT " + select_list(kRunColumns) + " FROM scheduled_task_runs " + where, args,
                       [&](const SqliteStatement& st) { out.push_back(task_row_dict(st, kRunColumns)); }));
  return out;
}

// Records a launch whose result is still open: run_id, error and the start and finish times are
// left out of the INSERT for update_status to fill in. The caller chooses the record id and the
// first status.
Result<Json> ScheduledTaskRunRepository::create(const std::string& run_record_id, const std::string& task_id,
                                                const std::string& thread_id, const std::string& scheduled_for,
                                                const std::string& trigger, const std::string& status) {
  LINVO_ASSIGN_OR_RETURN(auto due, db_time_json(scheduled_for));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_TRY(exec_bound(conn,
                       "INSERT INTO scheduled_task_runs (id, task_id, thread_id, scheduled_for, \"trigger\", status, "
                       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       {run_record_id, task_id, thread_id, due, trigger, status, db_now()}));
  LINVO_ASSIGN_OR_RETURN(auto rows, select("WHERE id=?1", {run_record_id}));
  if (rows.empty()) return make_error("NOT_FOUND", "scheduled task run vanished after insert: " + run_record_id);
  return rows.front();
}

Result<std::vector<Json>> ScheduledTaskRunRepository::list_by_task(const std::string& task_id, int limit, int offset) {
  // Negative values are clamped to 0, so a negative limit gives an empty list instead of every
  // row. The id settles the order of launches created at the same time, which paging relies on.
  return select("WHERE task_id=?1 ORDER BY created_at DESC, id DESC LIMIT ?2 OFFSET ?3",
                {task_id, std::max(limit, 0), std::max(offset, 0)});
}

Result<std::int64_t> ScheduledTaskRunRepository::count_active_runs() {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return linvo::base::sqlite_query_int64(
      conn, "SELECT COUNT(*) FROM scheduled_task_runs WHERE status IN ('queued', 'running')");
}

Result<bool> ScheduledTaskRunRepository::has_active_runs(const std::string& task_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  bool any = false;
  // One row is enough to answer, so its value is not read.
  LINVO_TRY(each_bound(conn,
                       "SELECT 1 FROM scheduled_task_runs WHERE task_id=?1 AND status IN ('queued', 'running') LIMIT 1",
                       {task_id}, [&](const SqliteStatement&) { any = true; }));
  return any;
}

Result<void> ScheduledTaskRunRepository::update_status(const std::string& id, const RunStatusUpdate& u) {
  LINVO_ASSIGN_OR_RETURN(auto started, db_time_json(u.started_at));
  LINVO_ASSIGN_OR_RETURN(auto finished, db_time_json(u.finished_at));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  std::optional<std::string> current;
  LINVO_TRY(each_bound(conn, "SELECT status FROM scheduled_task_runs WHERE id=?1", {id},
                       [&](const SqliteStatement& st) { current = st.column_text(0); }));
  // Nothing has been written, so this commit only ends the transaction and reports success.
  if (!current) return tx.commit();
  if (u.protect_terminal && is_terminal_run(*current)) {
    // COALESCE fills in only what is NULL: a row with run_id A and no started_at, given run_id B
    // and a start, keeps A and gains the start. Status, error and finished_at stay as they were.
    LINVO_TRY(exec_bound(conn,
                         "UPDATE scheduled_task_runs SET run_id=COALESCE(run_id, ?1), "
                         "started_at=COALESCE(started_at, ?2) WHERE id=?3",
                         {text_or_null(u.run_id), started, id}));
    return tx.commit();
  }
  std::string sql = "UPDATE scheduled_task_runs SET status=?1, run_id=?2, error=?3";
  std::vector<Json> args{u.status, text_or_null(u.run_id), text_or_null(u.error)};
  // Times are set only when given, so a finishing report does not erase the start, whereas an
  // absent run_id or error is written as NULL. With both times the id is ?6; with only a finish,
  // finished_at is ?4 and the id ?5.
  if (u.started_at) {
    args.push_back(started);
    sql += ", started_at=?" + std::to_string(args.size());
  }
  if (u.finished_at) {
    args.push_back(finished);
    sql += ", finished_at=?" + std::to_string(args.size());
  }
  args.push_back(id);
  sql += " WHERE id=?" + std::to_string(args.size());
  LINVO_TRY(exec_bound(conn, sql, args));
  return tx.commit();
}

// Ends the active launches of all tasks without asking who started them, so it belongs before new
// launches are recorded. started_at is not touched. Returns the number of rows changed.
Result<std::int64_t> ScheduledTaskRunRepository::mark_stale_active_runs(const std::string& error) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return exec_bound(conn,
                    "UPDATE scheduled_task_runs SET status='interrupted', error=?1, finished_at=?2 WHERE status IN "
                    "('queued', 'running')",
                    {error, db_now()});
}

}  // namespace kestrum::runtime
