/*
 * Keeps run events in the run_events table, numbered by a seq that rises within each thread. A
 * write takes the thread's mutex, a connection, the write turn and a transaction, in that order,
 * and then numbers and inserts the batch. Reads grow a WHERE text and its argument list side by
 * side, add the owner filter and pass both to shared helpers. Content that is not text is stored
 * as JSON text, and marks in the metadata tell row_form to parse it again.
 */
#include "sidecar/kestrum/runtime/run_event_store.hpp"

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::Result;
using linvo::base::SqliteConnection;
using linvo::base::SqliteStatement;
using linvo::base::SqliteTransaction;

namespace {

// row_form reads these columns by position, so a change of their order must be made there as well.
constexpr const char* kRunEventSelect =
    "SELECT thread_id, run_id, user_id, event_type, category, content, seq, created_at, "
    "event_metadata FROM run_events ";

// The longest prefix of at most `n` bytes that ends on a character boundary.
std::string utf8_cut(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  // Bytes of the form 10xxxxxx continue a character, so the cut steps back to where one starts.
  // "aé" has 3 bytes; a limit of 2 falls inside the é and gives "a".
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// The text for the content column, with the metadata that says how to read it back.
struct Stored {
  std::string content;
  Json metadata;
};

// `metadata` is taken by value, so the marks go into a copy and the caller's event stays as it
// was.
Stored stored_form(const Json& content, Json metadata, const std::string& category,
                   std::size_t max_trace) {
  if (!metadata.is_object()) metadata = Json::object();
  std::string text;
  const bool is_text = content.is_string();
  if (is_text) {
    text = content.get<std::string>();
  } else {
    text = linvo::base::dump_replacing_invalid(content);
    // Text gets no mark here even if it looks like JSON, so the string "42" comes back as a string
    // and the number 42 as a number.
    metadata["content_is_json"] = true;
    if (content.is_object()) metadata["content_is_dict"] = true;
  }
  // Only traces are cut; other categories are stored whole. The limit counts bytes, not
  // characters.
  if (category == "trace" && text.size() > max_trace) {
    metadata["content_truncated"] = true;
    // For content that was not text this is the length of its JSON form.
    metadata["original_byte_length"] = text.size();
    // Shortened JSON no longer parses, so the marks go and readers take the remainder as plain
    // text.
    metadata.erase("content_is_json");
    metadata.erase("content_is_dict");
    text = utf8_cut(text, max_trace);
  }
  return {text, metadata};
}

Json row_form(const SqliteStatement& st) {
  Json md = parse_json_column(column_opt(st, 8), Json::object());
  Json content = st.column_is_null(5) ? Json("") : Json(st.column_text(5));
  // Either mark is enough. Marked text that does not parse is handed out as a plain string, so the
  // row is not lost.
  if (md.value("content_is_json", false) || md.value("content_is_dict", false)) {
    auto parsed = Json::parse(content.get<std::string>(), nullptr, false);
    if (!parsed.is_discarded()) content = parsed;
  }
  const auto created = column_opt(st, 7);
  // A time that parses is rewritten in the ISO form; other text is passed on unchanged, and a null
  // column becomes an empty string.
  const auto t = created ? parse_iso(*created) : std::nullopt;
  return Json{{"thread_id", st.column_text(0)},
              {"run_id", st.column_text(1)},
              {"user_id", st.column_is_null(2) ? Json(nullptr) : Json(st.column_text(2))},
              {"event_type", st.column_text(3)},
              {"category", st.column_text(4)},
              {"content", content},
              {"seq", st.column_int64(6)},
              {"created_at", t ? Json(format_iso(*t)) : Json(created.value_or(""))},
              {"metadata", md}};
}

Result<std::vector<Json>> query_events(SqliteConnection& conn, const std::string& sql,
                                const std::vector<Json>& args) {
  std::vector<Json> out;
  LINVO_TRY(each_bound(conn, sql, args, [&](const SqliteStatement& st) { out.push_back(row_form(st)); }));
  return out;
}

// Appends the owner filter and its argument when the user resolves to one.
Result<void> add_user(std::string& where, std::vector<Json>& args, const UserArg& user,
                      const char* method) {
  LINVO_ASSIGN_OR_RETURN(auto u, resolve_user_id(user, std::string("DbRunEventStore.") + method));
  // When no user is resolved there is no filter, and rows of all owners match.
  if (u) {
    // The argument is pushed first, so the size of the list is its parameter number: after a
    // single earlier argument the filter reads user_id=?2.
    args.push_back(*u);
    where += " AND user_id=?" + std::to_string(args.size());
  }
  return {};
}

}  // namespace

std::shared_ptr<std::mutex> DbRunEventStore::thread_lock(const std::string& thread_id) {
  // This guard covers only the map and is released on return, so waiting for one thread's mutex
  // does not hold up writers of other threads.
  std::lock_guard<std::mutex> g(locks_guard_);
  auto& m = locks_[thread_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// A writer still holding or waiting on the lock keeps its own reference, so dropping the map's
// entry never frees a mutex in use; a later writer simply makes a new one.
void DbRunEventStore::forget_thread_lock(const std::string& thread_id) {
  std::lock_guard<std::mutex> g(locks_guard_);
  auto it = locks_.find(thread_id);
  // A count of 1 means that only the map holds the mutex. It cannot rise before the erase, because
  // thread_lock hands out references under the same guard.
  if (it != locks_.end() && it->second.use_count() == 1) locks_.erase(it);
}

Result<Json> DbRunEventStore::put(const Json& event) {
  LINVO_ASSIGN_OR_RETURN(auto rows, put_batch({event}));
  return rows.front();
}

Result<std::vector<Json>> DbRunEventStore::put_batch(const std::vector<Json>& events) {
  std::vector<Json> out;
  if (events.empty()) return out;
  // One mutex and one starting number serve the whole batch, which works only if all events share
  // a thread. This is checked before a lock is taken.
  LINVO_ASSIGN_OR_RETURN(const std::string thread_id, batch_thread_id(events));
  // Read once, so all events without their own user_id get the same owner.
  const auto current_user = get_current_user();
  // Declared before the guard, so that the mutex still exists when the guard unlocks it: locals
  // are destroyed in reverse order.
  const auto thread_mutex = thread_lock(thread_id);
  std::lock_guard<std::mutex> lock(*thread_mutex);
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // Kept in a named local so that it lasts past the commit. Being declared before the transaction,
  // it is also released after it on the error returns.
  const auto turn = db_->write_turn();
  // The IMMEDIATE transaction holds the file's write lock from the read of the highest seq to
  // the commit, so writers in other processes cannot take the same numbers.
  auto tx_r = SqliteTransaction::begin(conn);
  if (!tx_r) return sql_error(conn, std::move(tx_r).take_error());
  auto tx = std::move(tx_r).value();
  std::int64_t seq = 0;
  {
    // MAX gives NULL for a thread without rows; COALESCE makes that 0, so the first event gets seq
    // 1. The enclosing block destroys this statement before the inserts begin.
    auto p = conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM run_events WHERE thread_id=?1");
    if (!p) return sql_error(conn, std::move(p).take_error());
    auto st = std::move(p).value();
    LINVO_TRY(st.bind(1, thread_id));
    auto row = st.step();
    if (!row) return sql_error(conn, std::move(row).take_error());
    seq = st.column_int64(0);
  }
  auto p = conn.prepare(
      "INSERT INTO run_events (thread_id, run_id, user_id, event_type, category, content, "
      "event_metadata, seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!p) return sql_error(conn, std::move(p).take_error());
  auto ins = std::move(p).value();
  for (const auto& e : events) {
    const std::string category = e.value("category", std::string("trace"));
    const Stored s = stored_form(e.value("content", Json("")), e.value("metadata", Json::object()),
                                 category, max_trace_);
    std::optional<std::string> user = current_user;
    // A user_id in the event beats the current user; a null or another type stores the event
    // without an owner.
    if (e.contains("user_id"))
      user = e["user_id"].is_string() ? std::optional<std::string>(e["user_id"].get<std::string>())
                                      : std::nullopt;
    // A created_at that is missing or does not parse leaves the current time in place, without an
    // error.
    TimePoint created = utc_now();
    if (e.contains("created_at") && e["created_at"].is_string())
      if (auto t = parse_iso(e["created_at"].get<std::string>())) created = *t;
    // SQLite takes new bindings only after a reset. All nine parameters are then bound again, so
    // no value of the previous event lingers.
    ins.reset();
    ++seq;
    LINVO_TRY(ins.bind(1, thread_id));
    LINVO_TRY(ins.bind(2, e.value("run_id", std::string())));
    LINVO_TRY(ins.bind(3, user));
    LINVO_TRY(ins.bind(4, e.value("event_type", std::string())));
    LINVO_TRY(ins.bind(5, category));
    LINVO_TRY(ins.bind(6, s.content));
    LINVO_TRY(ins.bind(7, json_column_text(s.metadata)));
    LINVO_TRY(ins.bind(8, seq));
    LINVO_TRY(ins.bind(9, format_db_time(created)));
    auto r = ins.run();
    if (!r) return sql_error(conn, std::move(r).take_error());
    // Has the same keys as a row from row_form, but carries the content as the writer gave it and
    // not its stored text.
    Json row = {{"thread_id", thread_id},
                {"run_id", e.value("run_id", std::string())},
                {"user_id", user ? Json(*user) : Json(nullptr)},
                {"event_type", e.value("event_type", std::string())},
                {"category", category},
                {"content", e.value("content", Json(""))},
                {"seq", seq},
                {"created_at", format_iso(created)},
                {"metadata", s.metadata}};
    // After a cut the caller gets the shortened text, as a later read would return it.
    if (s.metadata.value("content_truncated", false)) row["content"] = s.content;
    out.push_back(std::move(row));
  }
  // The rows are returned only once the commit has succeeded, so the caller never gets the seq of
  // an event that was not stored.
  auto c = tx.commit();
  if (!c) return sql_error(conn, std::move(c).take_error());
  return out;
}

namespace {
// With after_seq the page is the oldest rows above it. Otherwise the newest are wanted, so the
// query runs downwards and the result is turned round: seqs 1 to 10 with limit 3 are fetched as
// 10, 9, 8 and returned as 8, 9, 10.
Result<std::vector<Json>> windowed(SqliteConnection& conn, std::string where, std::vector<Json> args,
                                   int limit, std::optional<std::int64_t> before_seq,
                                   std::optional<std::int64_t> after_seq) {
  if (before_seq) {
    args.push_back(*before_seq);
    where += " AND seq < ?" + std::to_string(args.size());
  }
  if (after_seq) {
    args.push_back(*after_seq);
    where += " AND seq > ?" + std::to_string(args.size());
    return query_events(conn, std::string(kRunEventSelect) + where + " ORDER BY seq ASC LIMIT " + std::to_string(limit), args);
  }
  LINVO_ASSIGN_OR_RETURN(auto rows, query_events(conn,
                                          std::string(kRunEventSelect) + where + " ORDER BY seq DESC LIMIT " +
                                              std::to_string(limit),
                                          args));
  std::reverse(rows.begin(), rows.end());
  return rows;
}
}  // namespace

Result<std::vector<Json>> DbRunEventStore::list_messages(const std::string& thread_id, int limit,
                                                         std::optional<std::int64_t> before_seq,
                                                         std::optional<std::int64_t> after_seq,
                                                         const UserArg& user) {
  std::string where = "WHERE thread_id=?1 AND category='message'";
  // This first entry is ?1 in the text above; later filters number themselves by the size of the
  // list.
  std::vector<Json> args{thread_id};
  LINVO_TRY(add_user(where, args, user, "list_messages"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return windowed(conn, where, args, limit, before_seq, after_seq);
}

Result<std::vector<Json>> DbRunEventStore::list_events(const std::string& thread_id,
                                                       const std::string& run_id,
                                                       const std::vector<std::string>& event_types,
                                                       std::optional<std::string> task_id, int limit,
                                                       std::optional<std::int64_t> after_seq,
                                                       const UserArg& user) {
  std::string where = "WHERE thread_id=?1 AND run_id=?2";
  std::vector<Json> args{thread_id, run_id};
  LINVO_TRY(add_user(where, args, user, "list_events"));
  // An empty list adds no filter and so matches every type. With an owner as ?3, two types become
  // IN (?4, ?5).
  if (!event_types.empty()) {
    where += " AND event_type IN (";
    for (std::size_t i = 0; i < event_types.size(); ++i) {
      args.push_back(event_types[i]);
      where += (i ? ", ?" : "?") + std::to_string(args.size());
    }
    where += ")";
  }
  if (task_id) {
    // The cast lets a numeric task_id in the metadata match the text argument, 7 against "7". A
    // row without one gives NULL, which equals nothing.
    args.push_back(*task_id);
    where += " AND CAST(json_extract(event_metadata, '$.task_id') AS TEXT) = ?" + std::to_string(args.size());
  }
  if (after_seq) {
    args.push_back(*after_seq);
    where += " AND seq > ?" + std::to_string(args.size());
  }
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  // Ascending order applies even without after_seq, so the limit keeps the oldest matches, unlike
  // in windowed.
  return query_events(conn, std::string(kRunEventSelect) + where + " ORDER BY seq ASC LIMIT " + std::to_string(limit), args);
}

Result<std::vector<Json>> DbRunEventStore::list_messages_by_run(const std::string& thread_id,
                                                                const std::string& run_id, int limit,
                                                                std::optional<std::int64_t> before_seq,
                                                                std::optional<std::int64_t> after_seq,
                                                                const UserArg& user) {
  std::string where = "WHERE thread_id=?1 AND run_id=?2 AND category='message'";
  std::vector<Json> args{thread_id, run_id};
  LINVO_TRY(add_user(where, args, user, "list_messages_by_run"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return windowed(conn, where, args, limit, before_seq, after_seq);
}

Result<std::map<std::string, std::int64_t>> DbRunEventStore::get_last_visible_ai_seq_by_run(
    const std::string& thread_id, const std::set<std::string>& run_ids, const UserArg& user) {
  std::map<std::string, std::int64_t> out;
  // No runs means an empty map without a query, which also avoids an empty IN list.
  if (run_ids.empty()) return out;
  // Without COALESCE a missing caller would make NOT LIKE yield NULL, and ordinary answers would
  // be left out.
  std::string where =
      "WHERE thread_id=?1 AND category='message' AND event_type IN ('llm.ai.response', "
      "'ai_message') AND COALESCE(json_extract(event_metadata, '$.caller'), '') NOT LIKE "
      "'middleware:%'";
  std::vector<Json> args{thread_id};
  LINVO_TRY(add_user(where, args, user, "get_last_visible_ai_seq_by_run"));
  where += " AND run_id IN (";
  bool first = true;
  for (const auto& id : run_ids) {
    args.push_back(id);
    where += (first ? "?" : ", ?") + std::to_string(args.size());
    first = false;
  }
  where += ")";
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  LINVO_ASSIGN_OR_RETURN(auto rows, query_events(conn, std::string(kRunEventSelect) + where + " ORDER BY seq ASC", args));
  // Rows come in ascending seq and overwrite earlier ones, so the highest seq of a run remains. A
  // run without a matching row is absent.
  for (const auto& r : rows) out[r["run_id"].get<std::string>()] = r["seq"].get<std::int64_t>();
  return out;
}

namespace {
// COUNT gives one row even when nothing matches, so a single step is enough.
Result<std::int64_t> count(SqliteConnection& conn, const std::string& where, const std::vector<Json>& args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare_bound(conn, "SELECT COUNT(*) FROM run_events " + where, args));
  auto row = st.step();
  if (!row) return sql_error(conn, std::move(row).take_error());
  return st.column_int64(0);
}

// Counts and deletes with the same `where` inside one transaction, so no other writer can change
// the rows between the two steps and the result is the number deleted.
Result<std::int64_t> remove(SqliteConnection& conn, const std::string& where, const std::vector<Json>& args) {
  auto tx_r = SqliteTransaction::begin(conn);
  if (!tx_r) return sql_error(conn, std::move(tx_r).take_error());
  auto tx = std::move(tx_r).value();
  LINVO_ASSIGN_OR_RETURN(auto n, count(conn, where, args));
  // Nothing was changed, so there is nothing to commit.
  if (n == 0) return n;
  LINVO_TRY(exec_bound(conn, "DELETE FROM run_events " + where, args));
  LINVO_TRY(tx.commit());
  return n;
}
}  // namespace

Result<std::int64_t> DbRunEventStore::count_messages(const std::string& thread_id, const UserArg& user) {
  std::string where = "WHERE thread_id=?1 AND category='message'";
  std::vector<Json> args{thread_id};
  LINVO_TRY(add_user(where, args, user, "count_messages"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  return count(conn, where, args);
}

Result<std::int64_t> DbRunEventStore::delete_by_thread(const std::string& thread_id, const UserArg& user) {
  std::string where = "WHERE thread_id=?1";
  std::vector<Json> args{thread_id};
  LINVO_TRY(add_user(where, args, user, "delete_by_thread"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  const auto turn = db_->write_turn();
  LINVO_ASSIGN_OR_RETURN(auto n, remove(conn, where, args));
  // Reached only after a successful delete. The mutex holds no state, and the next put_batch makes
  // a new one and reads the highest seq from the table.
  forget_thread_lock(thread_id);
  return n;
}

Result<std::int64_t> DbRunEventStore::delete_by_run(const std::string& thread_id, const std::string& run_id,
                                                    const UserArg& user) {
  std::string where = "WHERE thread_id=?1 AND run_id=?2";
  std::vector<Json> args{thread_id, run_id};
  LINVO_TRY(add_user(where, args, user, "delete_by_run"));
  LINVO_ASSIGN_OR_RETURN(auto conn, db_->connect());
  const auto turn = db_->write_turn();
  // The thread's mutex stays in the map, since the thread itself may go on with other runs.
  return remove(conn, where, args);
}

}  // namespace kestrum::runtime
