/*
 * Stores run feedback in the feedback table and reads it back as JSON objects. Methods that take a
 * user first resolve it to an author id or null, then borrow a connection and run SQL with bound
 * arguments. Reads that return feedback rows go through one helper, so they share the same keys
 * and time format, while the count query reads its own columns. A null author has two meanings:
 * get, remove and the list methods then drop the author condition, whereas upsert and
 * delete_by_run match only rows whose user_id is NULL.
 */
#include "sidecar/kestrum/runtime/feedback_repository.hpp"

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::SqliteConnection;
using Json = nlohmann::json;

namespace {

// The column order is a contract with rows(), which reads by index 0 to 7, so a column added or
// moved here must be changed there too. The trailing space lets a WHERE clause be appended
// directly.
constexpr const char* kFeedbackSelect =
    "SELECT feedback_id, run_id, thread_id, user_id, message_id, rating, comment, created_at FROM feedback ";

// Binds in order: text, integers and NULL.
linvo::base::Result<linvo::base::SqliteStatement> prepare(SqliteConnection& conn, const std::string& sql,
                                                          const std::vector<Json>& args) {
  return prepare_bound(conn, sql, args);
}

// Runs the shared SELECT with the given clause, stepping until no row is left. No match gives an
// empty vector, not an error; a failed step discards the rows gathered so far and returns the SQL
// error.
linvo::base::Result<std::vector<Json>> rows(SqliteConnection& conn, const std::string& where,
                                            const std::vector<Json>& args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn, std::string(kFeedbackSelect) + where, args));
  std::vector<Json> out;
  while (true) {
    auto row = st.step();
    if (!row) return sql_error(conn, std::move(row).take_error());
    if (!*row) break;
    auto text_at = [&](int c) { return st.column_is_null(c) ? Json(nullptr) : Json(st.column_text(c)); };
    // The stored time is parsed and formatted again, so callers get one form; text that does not
    // parse is returned as it is stored.
    const auto t = parse_iso(st.column_text(7));
    out.push_back({{"feedback_id", st.column_text(0)}, {"run_id", st.column_text(1)},
                   {"thread_id", st.column_text(2)},   {"user_id", text_at(3)},
                   {"message_id", text_at(4)},         {"rating", st.column_int64(5)},
                   {"comment", text_at(6)},            {"created_at", t ? format_iso(*t) : st.column_text(7)}});
  }
  return out;
}

// The deleting methods compare the number returned here with 0 to report whether they removed
// anything.
linvo::base::Result<std::int64_t> run(SqliteConnection& conn, const std::string& sql, const std::vector<Json>& args) {
  return exec_bound(conn, sql, args);
}

// Prefixes the method name, so "get" is passed on as "FeedbackRepository.get".
linvo::base::Result<std::optional<std::string>> resolve_feedback_user(const UserArg& user, const char* method) {
  return resolve_user_id(user, std::string("FeedbackRepository.") + method);
}


// Only the two exact values pass: 0 or 5 gives VALUE_ERROR. Both writers call this first, before
// they resolve the user or connect.
linvo::base::Result<void> check_rating(int rating) {
  if (rating != 1 && rating != -1)
    return make_error("VALUE_ERROR", "rating must be +1 or -1, got " + std::to_string(rating));
  return {};
}

// The author condition: equality on the resolved value, so an explicit null selects rows
// without an author.
std::string author_clause(const std::optional<std::string>& user, std::vector<Json>& args) {
  if (!user) return " AND user_id IS NULL";
  // The value is appended before the placeholder is numbered, so the number is the new size: with
  // thread and run already in args, the author becomes ?3. The caller must therefore have added
  // its own arguments first, and must bind this same vector.
  args.push_back(*user);
  return " AND user_id=?" + std::to_string(args.size());
}

}  // namespace

FeedbackRepository::Result<Json> FeedbackRepository::create(const std::string& run_id, const std::string& thread_id,
                                                            int rating, const UserArg& user,
                                                            std::optional<std::string> message_id,
                                                            std::optional<std::string> comment) {
  LINVO_TRY(check_rating(rating));
  LINVO_ASSIGN_OR_RETURN(auto author, resolve_feedback_user(user, "create"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  const std::string id = linvo::base::uuid_v4();
  LINVO_TRY(run(conn,
                "INSERT INTO feedback (feedback_id, run_id, thread_id, user_id, message_id, rating, comment, "
                "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                {id, run_id, thread_id, text_or_null(author), text_or_null(message_id), rating, text_or_null(comment),
                 format_db_time(utc_now())}));
  // Read back through rows() so that the result has the same shape and time format as a later get.
  LINVO_ASSIGN_OR_RETURN(auto got, rows(conn, "WHERE feedback_id=?1", {id}));
  return got.front();
}

FeedbackRepository::Result<std::optional<Json>> FeedbackRepository::get(const std::string& feedback_id,
                                                                         const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto author, resolve_feedback_user(user, "get"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto got, rows(conn, "WHERE feedback_id=?1", {feedback_id}));
  // A missing row and a row of another author both give an empty optional, so the caller cannot
  // tell them apart. With an author set, a row whose user_id is null does not match either; with a
  // null author the row is returned whoever wrote it.
  if (got.empty() || (author && got.front()["user_id"] != Json(*author))) return std::optional<Json>{};
  return std::optional<Json>{got.front()};
}

FeedbackRepository::Result<std::vector<Json>> FeedbackRepository::list_by_run(const std::string& thread_id,
                                                                               const std::string& run_id, int limit,
                                                                               const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto author, resolve_feedback_user(user, "list_by_run"));
  std::vector<Json> args{thread_id, run_id};
  std::string where = "WHERE thread_id=?1 AND run_id=?2";
  // A null author means no filter here, so the ratings of all authors are listed; calling
  // author_clause regardless would narrow the list to rows without an author.
  if (author) where += author_clause(author, args);
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // SQLite treats a negative LIMIT as no limit, so the clamp makes -1 return nothing instead of
  // the whole list.
  return rows(conn, where + " ORDER BY created_at ASC LIMIT " + std::to_string(std::max(limit, 0)), args);
}

FeedbackRepository::Result<std::vector<Json>> FeedbackRepository::list_by_thread(const std::string& thread_id,
                                                                                  int limit, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto author, resolve_feedback_user(user, "list_by_thread"));
  std::vector<Json> args{thread_id};
  std::string where = "WHERE thread_id=?1";
  if (author) where += author_clause(author, args);
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return rows(conn, where + " ORDER BY created_at ASC LIMIT " + std::to_string(std::max(limit, 0)), args);
}

// Resolves the user under the name "delete", not "remove". Returns false when the id is unknown or
// the row belongs to another author; a null author deletes by id alone.
FeedbackRepository::Result<bool> FeedbackRepository::remove(const std::string& feedback_id, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto author, resolve_feedback_user(user, "delete"));
  std::vector<Json> args{feedback_id};
  std::string sql = "DELETE FROM feedback WHERE feedback_id=?1";
  if (author) sql += author_clause(author, args);
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto n, run(conn, sql, args));
  return n > 0;
}

FeedbackRepository::Result<Json> FeedbackRepository::upsert(const std::string& run_id, const std::string& thread_id,
                                                            int rating, const UserArg& user,
                                                            std::optional<std::string> comment) {
  LINVO_TRY(check_rating(rating));
  LINVO_ASSIGN_OR_RETURN(auto author, resolve_feedback_user(user, "upsert"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // The lookup that chooses between UPDATE and INSERT shares this transaction with the write it
  // leads to.
  auto tx = linvo::base::SqliteTransaction::begin(conn);
  if (!tx) return sql_error(conn, std::move(tx).take_error());
  std::vector<Json> args{thread_id, run_id};
  // The clause is added even for a null author, so an anonymous rating replaces only an earlier
  // anonymous one and never that of a named user.
  const std::string where = "WHERE thread_id=?1 AND run_id=?2" + author_clause(author, args);
  LINVO_ASSIGN_OR_RETURN(auto existing, rows(conn, where, args));
  std::string id;
  const std::string now = format_db_time(utc_now());
  if (!existing.empty()) {
    id = existing.front()["feedback_id"];
    // The row keeps its feedback_id and message_id. An absent comment clears the old one, and the
    // new created_at moves the row to a later place in the lists.
    LINVO_TRY(run(conn, "UPDATE feedback SET rating=?1, comment=?2, created_at=?3 WHERE feedback_id=?4",
                  {rating, text_or_null(comment), now, id}));
  } else {
    id = linvo::base::uuid_v4();
    LINVO_TRY(run(conn,
                  "INSERT INTO feedback (feedback_id, run_id, thread_id, user_id, message_id, rating, comment, "
                  "created_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7)",
                  {id, run_id, thread_id, text_or_null(author), rating, text_or_null(comment), now}));
  }
  // Read before the commit on the same connection, which sees its own uncommitted write; if this
  // read fails, the method returns without committing.
  LINVO_ASSIGN_OR_RETURN(auto got, rows(conn, "WHERE feedback_id=?1", {id}));
  LINVO_TRY(tx->commit());
  return got.front();
}

// Unlike remove, a null author here deletes only the run's rows without an author, not those of
// everyone.
FeedbackRepository::Result<bool> FeedbackRepository::delete_by_run(const std::string& thread_id,
                                                                   const std::string& run_id, const UserArg& user) {
  LINVO_ASSIGN_OR_RETURN(auto author, resolve_feedback_user(user, "delete_by_run"));
  std::vector<Json> args{thread_id, run_id};
  const std::string sql = "DELETE FROM feedback WHERE thread_id=?1 AND run_id=?2" + author_clause(author, args);
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto n, run(conn, sql, args));
  return n > 0;
}

// Runs without feedback are absent from the map rather than mapped to null, and an empty set
// returns before the user is resolved.
FeedbackRepository::Result<std::map<std::string, Json>> FeedbackRepository::list_by_run_ids(
    const std::string& thread_id, const std::set<std::string>& run_ids, const UserArg& user) {
  std::map<std::string, Json> out;
  if (run_ids.empty()) return out;
  // Reads the thread's feedback in one query and filters it in memory; the limit of 1 << 30, about
  // 1.07 billion, stands in for no limit.
  LINVO_ASSIGN_OR_RETURN(auto all, list_by_thread(thread_id, 1 << 30, user));
  for (auto& r : all) {
    const std::string run_id = r["run_id"];
    // Rows arrive in ascending created_at order, so when several authors rated one run and no
    // author filter applies, the last one replaces the earlier ones. The key was copied out
    // beforehand because r is moved from here.
    if (run_ids.count(run_id)) out[run_id] = std::move(r);
  }
  return out;
}

FeedbackRepository::Result<Json> FeedbackRepository::aggregate_by_run(const std::string& thread_id,
                                                                      const std::string& run_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // In SQLite a comparison yields 1 or 0, so each SUM counts matching rows: ratings 1, 1 and -1
  // give 3, 2 and 1. SUM over no rows is NULL, which COALESCE turns into 0.
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn,
                                          "SELECT COUNT(*), COALESCE(SUM(rating = 1), 0), COALESCE(SUM(rating = -1), 0) "
                                          "FROM feedback WHERE thread_id=?1 AND run_id=?2",
                                          {thread_id, run_id}));
  auto row = st.step();
  // Only failure is checked: an aggregate without GROUP BY yields exactly one row, even for a run
  // without feedback.
  if (!row) return sql_error(conn, std::move(row).take_error());
  return Json{{"run_id", run_id}, {"total", st.column_int64(0)}, {"positive", st.column_int64(1)},
              {"negative", st.column_int64(2)}};
}

}  // namespace kestrum::runtime
