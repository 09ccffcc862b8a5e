#include "sidecar/kestrum/graph/sqlite_saver.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/checkpoint_target.hpp"
#include "sidecar/kestrum/graph/log_checkpoints.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"

namespace kestrum::graph {

using linvo::base::make_error;
using linvo::base::Result;
using linvo::base::SqliteConnection;
using linvo::base::SqliteStatement;

namespace {

constexpr const char* kCheckpointSchema =
    "CREATE TABLE IF NOT EXISTS checkpoints ("
    " thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', checkpoint_id TEXT NOT NULL,"
    " parent_checkpoint_id TEXT, checkpoint TEXT NOT NULL, metadata TEXT NOT NULL,"
    " PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id));"
    "CREATE TABLE IF NOT EXISTS checkpoint_writes ("
    " thread_id TEXT NOT NULL, checkpoint_ns TEXT NOT NULL DEFAULT '', checkpoint_id TEXT NOT NULL,"
    " task_id TEXT NOT NULL, idx INTEGER NOT NULL, channel TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY (thread_id, checkpoint_ns, checkpoint_id, task_id, idx));";

// A thread's connections, one per saver it used. A connection never leaves its thread: the thread
// opens it, uses it and closes it. Its statements are prepared at their first use and kept with
// it (a checkpoint is written at every step of a run, and parsing its SQL each time cost more
// than the write); declared after the connection, they are finalised before it closes.
struct ThreadConnection {
  std::weak_ptr<char> saver;
  SqliteConnection conn;
  // A list: a statement in use stays where it is while another one is prepared.
  std::list<std::pair<const char*, SqliteStatement>> statements;
};

// A kept statement in use: its bindings cleared when taken, and reset when the use ends, so that
// a SELECT left before its last row holds no read snapshot of the file while it waits.
class KeptStatement {
 public:
  explicit KeptStatement(SqliteStatement& st) : st_(&st) { st_->clear_bindings(); }
  KeptStatement(KeptStatement&& o) noexcept : st_(std::exchange(o.st_, nullptr)) {}
  KeptStatement(const KeptStatement&) = delete;
  KeptStatement& operator=(const KeptStatement&) = delete;
  KeptStatement& operator=(KeptStatement&&) = delete;
  ~KeptStatement() {
    if (st_) st_->reset();
  }
  SqliteStatement* operator->() const { return st_; }
  SqliteStatement& operator*() const { return *st_; }

 private:
  SqliteStatement* st_;
};

thread_local std::vector<std::unique_ptr<ThreadConnection>> t_connections;

// The statement of `sql` (one of this file's constants, known by its address) on `conn`, one of
// this thread's kept connections, prepared at its first use there.
ThreadConnection* kept_connection(SqliteConnection& conn) {
  auto owner = std::find_if(t_connections.begin(), t_connections.end(),
                            [&](const std::unique_ptr<ThreadConnection>& c) { return &c->conn == &conn; });
  return owner == t_connections.end() ? nullptr : owner->get();
}

Result<KeptStatement> statement(SqliteConnection& conn, const char* sql) {
  ThreadConnection* owner = kept_connection(conn);
  if (!owner) return make_error("CHECKPOINT_CONNECTION", "not a kept connection");
  auto& kept = owner->statements;
  for (auto& [text, st] : kept)
    if (text == sql) return KeptStatement(st);
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  kept.emplace_back(sql, std::move(st));
  return KeptStatement(kept.back().second);
}

constexpr const char* kSelectWrites =
    "SELECT task_id, channel, value FROM checkpoint_writes WHERE thread_id=?1 AND "
    "checkpoint_ns=?2 AND checkpoint_id=?3 ORDER BY rowid";

// The pending writes of checkpoint `id` as stored (task id, channel, value text), in row order,
// appended to `out`.
template <class Writes>
Result<void> read_stored_writes(SqliteConnection& conn, const CheckpointTarget& t, const std::string& id, Writes& out) {
  LINVO_ASSIGN_OR_RETURN(auto kept_writes, statement(conn, kSelectWrites));
  SqliteStatement& w = *kept_writes;
  LINVO_TRY(w.bind(1, t.thread_id));
  LINVO_TRY(w.bind(2, t.ns));
  LINVO_TRY(w.bind(3, id));
  while (true) {
    LINVO_ASSIGN_OR_RETURN(bool more, w.step());
    if (!more) return linvo::base::ok_result();
    out.push_back({w.column_text(0), w.column_text(1), w.column_text(2)});
  }
}
// ids are version-6 UUIDs, so the text order is the order of creation.
constexpr const char* kSelectCheckpoint =
    "SELECT checkpoint_id, parent_checkpoint_id, checkpoint, metadata FROM checkpoints "
    "WHERE thread_id=?1 AND checkpoint_ns=?2 AND checkpoint_id=?3";
constexpr const char* kSelectLatest =
    "SELECT checkpoint_id, parent_checkpoint_id, checkpoint, metadata FROM checkpoints "
    "WHERE thread_id=?1 AND checkpoint_ns=?2 ORDER BY checkpoint_id DESC LIMIT 1";
// ?3 NULL: no lower bound; ?4 -1: no limit (SQLite's own meaning of a negative LIMIT).
constexpr const char* kSelectList =
    "SELECT checkpoint_id, parent_checkpoint_id, checkpoint, metadata FROM checkpoints "
    "WHERE thread_id=?1 AND checkpoint_ns=?2 AND (?3 IS NULL OR checkpoint_id < ?3) "
    "ORDER BY checkpoint_id DESC LIMIT ?4";
constexpr const char* kInsertCheckpoint =
    "INSERT OR REPLACE INTO checkpoints (thread_id, checkpoint_ns, checkpoint_id, "
    "parent_checkpoint_id, checkpoint, metadata) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kNextWriteIndex =
    "SELECT COALESCE(MAX(idx) + 1, 0) FROM checkpoint_writes WHERE thread_id=?1 AND "
    "checkpoint_ns=?2 AND checkpoint_id=?3 AND task_id=?4";
constexpr const char* kInsertWrite =
    "INSERT OR REPLACE INTO checkpoint_writes (thread_id, checkpoint_ns, checkpoint_id, task_id, "
    "idx, channel, value) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kDeleteCheckpoints = "DELETE FROM checkpoints WHERE thread_id=?1";
constexpr const char* kDeleteWrites = "DELETE FROM checkpoint_writes WHERE thread_id=?1";
constexpr const char* kSelectLatestId =
    "SELECT checkpoint_id FROM checkpoints WHERE thread_id=?1 AND checkpoint_ns=?2 "
    "ORDER BY checkpoint_id DESC LIMIT 1";

Result<void> insert_checkpoint(SqliteConnection& c, const CheckpointTarget& t, const std::string& id,
                               const std::string& checkpoint_json, const std::string& metadata_json) {
  LINVO_ASSIGN_OR_RETURN(auto kept, statement(c, kInsertCheckpoint));
  SqliteStatement& st = *kept;
  LINVO_TRY(st.bind(1, t.thread_id));
  LINVO_TRY(st.bind(2, t.ns));
  LINVO_TRY(st.bind(3, id));
  LINVO_TRY(st.bind(4, t.checkpoint_id));
  // The whole state, written at every step: lent rather than copied once more for the bind.
  // The bindings are cleared before the text can go, so the kept statement never points at it.
  Result<void> r = st.bind_lent(5, checkpoint_json);
  if (r) r = st.bind(6, metadata_json);
  if (r) r = st.run();
  st.clear_bindings();
  return r;
}

// One task's writes against checkpoint `id` of the thread, after those the task has there;
// `values` are the writes' value texts.
Result<void> insert_writes(SqliteConnection& c, const CheckpointTarget& t, const std::string& id,
                           const std::string& task_id, const std::vector<PendingWrite>& writes,
                           const std::vector<std::string>& values) {
  std::int64_t base_idx = 0;
  {
    LINVO_ASSIGN_OR_RETURN(auto kept, statement(c, kNextWriteIndex));
    SqliteStatement& q = *kept;
    LINVO_TRY(q.bind(1, t.thread_id));
    LINVO_TRY(q.bind(2, t.ns));
    LINVO_TRY(q.bind(3, id));
    LINVO_TRY(q.bind(4, task_id));
    LINVO_ASSIGN_OR_RETURN(bool row, q.step());
    if (row) base_idx = q.column_int64(0);
  }
  LINVO_ASSIGN_OR_RETURN(auto kept, statement(c, kInsertWrite));
  SqliteStatement& st = *kept;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    st.reset();
    LINVO_TRY(st.bind(1, t.thread_id));
    LINVO_TRY(st.bind(2, t.ns));
    LINVO_TRY(st.bind(3, id));
    LINVO_TRY(st.bind(4, task_id));
    LINVO_TRY(st.bind(5, base_idx + static_cast<std::int64_t>(i)));
    LINVO_TRY(st.bind(6, writes[i].channel));
    LINVO_TRY(st.bind(7, values[i]));
    LINVO_TRY(st.run());
  }
  return {};
}

std::vector<std::string> value_texts(const std::vector<PendingWrite>& writes) {
  std::vector<std::string> values;
  values.reserve(writes.size());
  for (const auto& w : writes) values.push_back(linvo::base::dump_replacing_invalid(w.value));
  return values;
}

Result<Json> parse(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return make_error("CHECKPOINT_CORRUPT", e.what());
  }
}

}  // namespace

// Named, not anonymous: the saver's kept latest tuples, declared in the header, hold these.
namespace stored_text {

// Where a checkpoint's text holds the texts of its "id" and "ts" strings ([at, end) of each), for
// a marker's text made from it; unknown where either is not a string of the checkpoint.
struct StampSpans {
  static constexpr std::size_t kUnknown = std::string::npos;
  std::size_t id_at = kUnknown, id_end = kUnknown, ts_at = kUnknown, ts_end = kUnknown;
  bool known() const { return id_at != kUnknown && ts_at != kUnknown; }
};

// The stored text of a checkpoint: its compact dump, with the "channel_values" member written as
// `values_text` when that is given and else filled in with the member's dump. A compact dump of an
// object is its members' dumps in key order between "{", ":", "," and "}", so the text is the dump
// of the whole checkpoint either way. `spans` receives where its id and time stand.
std::string checkpoint_text(const Json& checkpoint, std::string* values_text, StampSpans& spans) {
  std::string out = "{";
  out.reserve((values_text ? values_text->size() : 0) + 1024);
  for (auto it = checkpoint.begin(); it != checkpoint.end(); ++it) {
    if (it != checkpoint.begin()) out += ',';
    out += stored_value_text(Json(it.key()));
    out += ':';
    const std::size_t at = out.size();
    if (it.key() != "channel_values") {
      out += stored_value_text(it.value());
    } else if (!values_text) {
      out += stored_value_text(it.value());
    } else {
      if (values_text->empty()) *values_text = stored_value_text(it.value());
      out += *values_text;
    }
    if (it.value().is_string() && it.key() == "id") {
      spans.id_at = at;
      spans.id_end = out.size();
    } else if (it.value().is_string() && it.key() == "ts") {
      spans.ts_at = at;
      spans.ts_end = out.size();
    }
  }
  out += '}';
  return out;
}

// A checkpoint as its row stores it; the texts written before the writer queues, so that the
// group's committer only binds them.
struct CheckpointRow {
  CheckpointTarget target;
  std::string id, checkpoint_json, metadata_json;
  StampSpans spans;
};

// `values_text`, `metadata_text`: as put_keeping_values_text's, or null to write the texts anew.
Result<CheckpointRow> checkpoint_row(const Json& config, const Json& checkpoint, const Json& metadata,
                                     std::string* values_text, const std::string* metadata_text = nullptr) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  if (!checkpoint.is_object() || !checkpoint.contains("id") || !checkpoint["id"].is_string())
    return make_error("CHECKPOINT_INVALID", "checkpoint has no id");
  CheckpointRow row{std::move(t), checkpoint["id"].get<std::string>(), {}, {}, {}};
  if (metadata_text && !metadata_text->empty() && metadata.is_object())
    row.metadata_json = *metadata_text;
  else
    row.metadata_json = linvo::base::dump_replacing_invalid(metadata.is_object() ? metadata : Json::object());
  row.checkpoint_json = checkpoint_text(checkpoint, values_text, row.spans);
  return row;
}

// The text of a marker over a checkpoint stored as `text` (this saver's own dump of it, its stamp
// at `spans`): the same bytes with the fresh id and time in place of the old; `spans` becomes the
// marker's. A dump parsed and dumped again is the same text, so this is the text of the marker
// made from the parsed checkpoint.
std::string marker_text(const std::string& text, StampSpans& spans, const std::string& id, const std::string& ts) {
  const bool id_first = spans.id_at < spans.ts_at;
  const std::string id_text = stored_value_text(Json(id)), ts_text = stored_value_text(Json(ts));
  struct Piece {
    std::size_t at, end;
    const std::string* with;
    std::size_t* new_at;
    std::size_t* new_end;
  };
  Piece first{spans.id_at, spans.id_end, &id_text, &spans.id_at, &spans.id_end};
  Piece second{spans.ts_at, spans.ts_end, &ts_text, &spans.ts_at, &spans.ts_end};
  if (!id_first) std::swap(first, second);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t from = 0;
  for (const Piece& p : {first, second}) {
    out.append(text, from, p.at - from);
    *p.new_at = out.size();
    out += *p.with;
    *p.new_end = out.size();
    from = p.end;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// The reads that leave a channel out: a scan of the stored text that finds the members of its
// "channel_values" without building them, so that a long message list is not parsed for the title.

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && json_space(s[i])) ++i;
  return i;
}

// The end of the string whose quote is at `i`, or npos.
std::size_t string_end(std::string_view s, std::size_t i) {
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') ++j;
    else if (s[j] == '"') return j + 1;
  }
  return std::string_view::npos;
}

// The end of the value that starts at `i`, or npos where its brackets do not close in order. Only
// the positions are found here: the kept text is parsed afterwards and the left-out value checked.
std::size_t value_end(std::string_view s, std::size_t i) {
  constexpr std::size_t npos = std::string_view::npos;
  if (i >= s.size()) return npos;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    std::string open;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        if (i == npos) return npos;
        continue;
      }
      if (c == '{' || c == '[') open += c;
      else if (c == '}' || c == ']') {
        if (open.empty() || open.back() != (c == '}' ? '{' : '[')) return npos;
        open.pop_back();
        if (open.empty()) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !json_space(s[j])) ++j;
  return j == i ? npos : j;
}

struct TextMember {
  std::string_view key;
  std::size_t at, value_at, end;  // the key's quote, the value, and the value's end
};

// The members of the object whose brace is at `i`, and in `close` where its closing brace is; nothing
// where a key is written with an escape or the object is not plainly formed.
std::optional<std::vector<TextMember>> object_members(std::string_view s, std::size_t i, std::size_t& close) {
  constexpr std::size_t npos = std::string_view::npos;
  std::vector<TextMember> out;
  i = skip_space(s, i + 1);
  if (i < s.size() && s[i] == '}') {
    close = i;
    return out;
  }
  while (true) {
    i = skip_space(s, i);
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    const std::size_t key_end = string_end(s, i);
    if (key_end == npos) return std::nullopt;
    TextMember m{s.substr(i + 1, key_end - i - 2), i, 0, 0};
    if (m.key.find('\\') != std::string_view::npos) return std::nullopt;
    i = skip_space(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    m.value_at = skip_space(s, i + 1);
    m.end = value_end(s, m.value_at);
    if (m.end == npos) return std::nullopt;
    out.push_back(m);
    i = skip_space(s, m.end);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '}') return std::nullopt;
    close = i;
    return out;
  }
}

// The checkpoint text without the members named `channel` of its "channel_values", each well
// formed (checked unless `dump`, a text this saver dumped); nothing where there is none to leave
// out or the scan cannot follow the text (the whole text is parsed then).
std::optional<std::string> text_leaving_out(std::string_view s, std::string_view channel, bool dump) {
  std::size_t i = skip_space(s, 0), close = 0;
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  auto top = object_members(s, i, close);
  if (!top) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  bool left_out = false;
  for (const TextMember& cv : *top) {
    if (cv.key != "channel_values" || s[cv.value_at] != '{') continue;
    std::size_t cv_close = 0;
    auto values = object_members(s, cv.value_at, cv_close);
    if (!values) return std::nullopt;
    std::string kept = "{";
    for (const TextMember& m : *values) {
      if (m.key == channel) {
        if (!dump && !Json::accept(s.substr(m.value_at, m.end - m.value_at))) return std::nullopt;
        left_out = true;
        continue;
      }
      if (kept.size() > 1) kept += ',';
      kept.append(s, m.at, m.end - m.at);
    }
    kept += '}';
    out.append(s, from, cv.value_at - from);
    out += kept;
    from = cv_close + 1;
  }
  if (!left_out) return std::nullopt;
  out.append(s, from, std::string_view::npos);
  return out;
}

// Turns `v` into what a parse of its stored text gives: a non-negative signed integer reads back
// unsigned. False, `v` partly turned, where the parse would give another value: a string or key
// that is not well-formed UTF-8 (the text holds U+FFFD), a float that is not finite (the text
// holds null), a binary value.
bool to_read_back_form(Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it)
        if (!linvo::base::utf8_valid(it.key()) || !to_read_back_form(it.value())) return false;
      return true;
    case Json::value_t::array:
      for (Json& item : v)
        if (!to_read_back_form(item)) return false;
      return true;
    case Json::value_t::string:
      return linvo::base::utf8_valid(v.get_ref<const std::string&>());
    case Json::value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      if (n >= 0) v = static_cast<std::uint64_t>(n);
      return true;
    }
    case Json::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    default:
      return true;
  }
}

}  // namespace stored_text

using stored_text::CheckpointRow;
using stored_text::StampSpans;
using stored_text::checkpoint_row;

Result<SqliteConnection> open_graph_connection(const std::string& path) {
  linvo::base::SqliteOpenOptions o;
  o.busy_timeout_ms = 30000;
  LINVO_ASSIGN_OR_RETURN(auto conn, SqliteConnection::open(path, o));
  LINVO_TRY(conn.exec("PRAGMA journal_mode=WAL;"));
  LINVO_TRY(conn.exec("PRAGMA synchronous=NORMAL;"));
  checkpoint_log_in_background(conn, path);
  return conn;
}

// Named, not anonymous: the saver's queue, declared in the header, holds these.
namespace group_commit {

// One write in line: its statements, run by whichever caller commits the group it joins.
using WriteJob = std::function<Result<void>(SqliteConnection&)>;

struct QueuedWrite {
  explicit QueuedWrite(const WriteJob& j) : job(&j) {}
  const WriteJob* job;
  Result<void> result;
  bool done = false;
  std::condition_variable wake;
};

Result<void> run_job(SqliteConnection& conn, const WriteJob& job) {
  try {
    return job(conn);
  } catch (const std::exception& e) {
    // The callers waiting on this group must still be answered.
    return make_error("CHECKPOINT_WRITE", e.what());
  }
}

// A write transaction on a kept connection whose BEGIN, COMMIT and ROLLBACK are kept statements
// too: every step's checkpoint is one transaction, and parsing the three short texts anew each
// time was a visible part of a put. It keeps SqliteTransaction's meaning: BEGIN IMMEDIATE, a
// failed COMMIT leaves the transaction open, and a guard left while it is open rolls it back.
class KeptTransaction {
 public:
  static Result<KeptTransaction> begin(SqliteConnection& conn) {
    LINVO_TRY(run_kept(conn, kBegin));
    return KeptTransaction(conn);
  }
  KeptTransaction(KeptTransaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  KeptTransaction(const KeptTransaction&) = delete;
  KeptTransaction& operator=(const KeptTransaction&) = delete;
  KeptTransaction& operator=(KeptTransaction&&) = delete;
  ~KeptTransaction() {
    if (conn_ && conn_->is_open() && conn_->in_transaction() && !run_kept(*conn_, kRollback))
      (void)conn_->exec(kRollback);
  }
  Result<void> commit() {
    if (!conn_) return make_error("CHECKPOINT_WRITE", "transaction is no longer active");
    LINVO_TRY(run_kept(*conn_, kCommit));
    conn_ = nullptr;
    return {};
  }
  Result<void> rollback() {
    SqliteConnection* c = std::exchange(conn_, nullptr);
    if (!c || !c->in_transaction()) return {};  // SQLite already rolled back (an I/O error, say)
    return run_kept(*c, kRollback);
  }

 private:
  static constexpr const char* kBegin = "BEGIN IMMEDIATE";
  static constexpr const char* kCommit = "COMMIT";
  static constexpr const char* kRollback = "ROLLBACK";
  explicit KeptTransaction(SqliteConnection& conn) : conn_(&conn) {}
  // The statement kept on `conn`, or the text run once where `conn` is not a kept connection.
  static Result<void> run_kept(SqliteConnection& conn, const char* sql) {
    if (!kept_connection(conn)) return conn.exec(sql);
    LINVO_ASSIGN_OR_RETURN(auto kept, statement(conn, sql));
    return kept->run();
  }
  SqliteConnection* conn_;
};

Result<void> commit_alone(SqliteConnection& conn, const WriteJob& job) {
  LINVO_ASSIGN_OR_RETURN(auto tx, KeptTransaction::begin(conn));
  LINVO_TRY(run_job(conn, job));
  return tx.commit();
}

// Leaves every write of `group` its result; returns the transactions committed.
std::uint64_t commit_group(SqliteConnection& conn, const std::vector<QueuedWrite*>& group) {
  if (group.size() == 1) {
    group.front()->result = commit_alone(conn, *group.front()->job);
    return group.front()->result.ok() ? 1 : 0;
  }
  {
    auto tx = KeptTransaction::begin(conn);
    if (!tx) {
      const linvo::base::Error e = std::move(tx).take_error();
      for (auto* w : group) w->result = e;
      return 0;
    }
    bool all = true;
    for (auto* w : group)
      if (!run_job(conn, *w->job)) {
        all = false;
        break;
      }
    if (all && tx->commit()) {
      for (auto* w : group) w->result = {};
      return 1;
    }
    (void)tx->rollback();
  }
  // Made again one by one, so that a write's failure reaches its own caller and no other.
  std::uint64_t commits = 0;
  for (auto* w : group) {
    w->result = commit_alone(conn, *w->job);
    commits += w->result.ok() ? 1 : 0;
  }
  return commits;
}

}  // namespace group_commit

// Named, not anonymous: the saver's kept latest tuples, declared in the header, hold these.
namespace latest_read {

// A stored checkpoint's text. Texts of equal bytes are often one shared string: a read that finds
// the bytes of a text the saver already holds takes that string instead of a copy of its own.
using SharedText = std::shared_ptr<const std::string>;

bool same_text(const SharedText& a, const SharedText& b) { return a == b || (a && b && *a == *b); }

// A checkpoint's text the saver holds, under the checkpoint's id.
struct KnownText {
  std::string id;
  SharedText text;
};

// A thread's latest checkpoint row and its pending writes, as stored: what a kept tuple was parsed
// from, and what a later read must find again, byte for byte, to be served by it.
struct StoredLatest {
  std::string id;
  std::optional<std::string> parent_id;
  SharedText checkpoint;  // never null
  std::string metadata;
  std::vector<std::array<std::string, 3>> writes;  // task id, channel, value text; in row order
  bool operator==(const StoredLatest& o) const {
    return id == o.id && parent_id == o.parent_id && metadata == o.metadata && writes == o.writes &&
           same_text(checkpoint, o.checkpoint);
  }
};

// The statement's row (id, parent id, checkpoint, metadata) with its pending writes, as stored.
// The checkpoint's text is compared where it stands in the statement with each of `known` of its
// id, and shares the one of the same bytes; it is copied only where none is.
Result<StoredLatest> stored_row(SqliteConnection& conn, const CheckpointTarget& t, SqliteStatement& st,
                                const std::vector<KnownText>& known = {}) {
  StoredLatest s;
  s.id = st.column_text(0);
  if (!st.column_is_null(1)) s.parent_id = st.column_text(1);
  const std::string_view text = st.column_text_view(2);
  for (const KnownText& k : known)
    if (k.id == s.id && k.text && *k.text == text) {
      s.checkpoint = k.text;
      break;
    }
  if (!s.checkpoint) s.checkpoint = std::make_shared<const std::string>(text);
  s.metadata = st.column_text(3);
  LINVO_TRY(read_stored_writes(conn, t, s.id, s.writes));
  return s;
}

Result<std::optional<StoredLatest>> read_stored_latest(SqliteConnection& conn, const CheckpointTarget& t,
                                                       const std::vector<KnownText>& known) {
  LINVO_ASSIGN_OR_RETURN(auto kept, statement(conn, kSelectLatest));
  SqliteStatement& st = *kept;
  LINVO_TRY(st.bind(1, t.thread_id));
  LINVO_TRY(st.bind(2, t.ns));
  LINVO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<StoredLatest>{};
  LINVO_ASSIGN_OR_RETURN(auto s, stored_row(conn, t, st, known));
  return std::optional<StoredLatest>{std::move(s)};
}

// The tuple of a stored row; without the value of the channel `left_out` names, where not empty
// (`dump`: the stored text is this saver's own dump, well formed throughout). `lighter_parsed`
// tells whether the text was parsed without it.
// `read_back`, where given, is the checkpoint as a parse of the stored text gives it, taken instead.
Result<CheckpointTuple> tuple_of(const CheckpointTarget& t, const StoredLatest& s, const std::string& left_out = {},
                                 bool dump = false, bool* lighter_parsed = nullptr, Json* read_back = nullptr) {
  std::optional<std::string> lighter;
  if (!left_out.empty() && !read_back) lighter = stored_text::text_leaving_out(*s.checkpoint, left_out, dump);
  Result<Json> lighter_parse = lighter ? parse(*lighter) : Result<Json>(make_error("NOT_READ", ""));
  // A text that does not parse is reported as the whole text's parse reports it.
  if (lighter_parsed) *lighter_parsed = lighter_parse.ok();
  LINVO_ASSIGN_OR_RETURN(Json cp, read_back        ? Result<Json>(std::move(*read_back))
                                  : lighter_parse.ok() ? std::move(lighter_parse)
                                                       : parse(*s.checkpoint));
  if (!left_out.empty() && cp.is_object()) {
    const auto values = cp.find("channel_values");
    if (values != cp.end() && values->is_object()) values->erase(left_out);
  }
  LINVO_ASSIGN_OR_RETURN(Json md, parse(s.metadata));
  CheckpointTuple out;
  out.config = checkpoint_config(t.thread_id, t.ns, s.id);
  out.checkpoint = std::move(cp);
  out.metadata = std::move(md);
  out.parent_config = s.parent_id ? checkpoint_config(t.thread_id, t.ns, *s.parent_id) : Json(nullptr);
  for (const auto& [task, channel, value] : s.writes) {
    LINVO_ASSIGN_OR_RETURN(Json v, parse(value));
    out.pending_writes.push_back({task, channel, std::move(v)});
  }
  return out;
}

// The tuple of the statement's row.
Result<CheckpointTuple> read_row(SqliteConnection& conn, const CheckpointTarget& t, SqliteStatement& st) {
  LINVO_ASSIGN_OR_RETURN(auto stored, stored_row(conn, t, st));
  return tuple_of(t, stored);
}

// At most this many threads' latest tuples are kept: a tuple is a thread's whole state, and it is
// wanted only between a run's reads of one checkpoint (the pre-run snapshot and the graph's load;
// the goal, title and duration reads after the pass).
constexpr std::size_t kKeptLatest = 16;

}  // namespace latest_read

using latest_read::KnownText;
using latest_read::SharedText;
using latest_read::StoredLatest;
using latest_read::read_row;
using latest_read::same_text;

struct SqliteSaver::LatestTuples {
  struct Kept {
    std::string thread_id, ns;
    StoredLatest stored;
    std::shared_ptr<CheckpointTuple> tuple;
    StampSpans spans;  // known where the stored text is this saver's own dump
    std::string left_out;  // the channel whose value the tuple lacks, or empty
  };
  // The text of this saver's last put of a thread (its own dump), until a latest read finds it
  // stored or the next put replaces it: a kept tuple parsed from the same bytes knows its text is
  // a dump, and where its stamp stands.
  // The text is shared with the put while it waits in the hand-over's line: a long
  // conversation's state is not copied once more for each step.
  struct OwnText {
    std::string thread_id, ns, id;
    std::shared_ptr<const std::string> text;
    StampSpans spans;
  };
  // The channel values of this saver's last put of a thread, handed over by their writer
  // (offer_put_values) in read-back form, while that put is the thread's latest: a marker over it
  // is read back from them.
  struct OwnValues {
    std::string thread_id, ns, id;
    Json values;
  };
  // A marker over own values, as a parse of its stored text gives it, while it is the thread's
  // latest: the next read of these bytes takes it instead of a parse of the whole history (the
  // next turn's first read of a conversation).
  struct ReadBack {
    std::string thread_id, ns, id;
    SharedText text;
    StampSpans spans;
    Json checkpoint;
  };
  // Each a thread's whole state, kept from a run's end to the next turn's first read.
  static constexpr std::size_t kReadBacks = 4;
  // What a latest read returns: the tuple, and whether others hold it too (a kept tuple) or it is
  // the caller's alone.
  struct Read {
    std::shared_ptr<CheckpointTuple> tuple;
    bool shared = false;
  };

  // The texts of the thread this saver holds (a kept tuple's, its own last put's, a marker's read
  // back), each once: the stored text is compared with these, and shares the one it equals.
  std::vector<KnownText> known_texts(const CheckpointTarget& t) {
    std::vector<KnownText> out;
    const auto add = [&](const std::string& id, const SharedText& text) {
      if (!text) return;
      for (const KnownText& k : out)
        if (k.text == text) return;
      out.push_back({id, text});
    };
    std::lock_guard<std::mutex> lock(mu);
    for (const Kept& k : kept)
      if (k.thread_id == t.thread_id && k.ns == t.ns) add(k.stored.id, k.stored.checkpoint);
    for (const OwnText& o : own)
      if (o.thread_id == t.thread_id && o.ns == t.ns) add(o.id, o.text);
    for (const ReadBack& r : read_backs)
      if (r.thread_id == t.thread_id && r.ns == t.ns) add(r.id, r.text);
    return out;
  }

  // Reads the stored row and its writes; the kept tuple serves them when it was parsed from the same
  // bytes (and holds the channels asked for), else they are parsed, without `left_out`'s value where
  // that is not empty, and the tuple kept when `keep`. Each read reads the file, so a write of
  // another connection or process is seen as it would be without the kept tuples.
  Result<Read> read(SqliteConnection& conn, const CheckpointTarget& t, bool keep, const std::string& left_out = {}) {
    LINVO_ASSIGN_OR_RETURN(auto stored, latest_read::read_stored_latest(conn, t, known_texts(t)));
    if (!stored) return Read{};
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->thread_id == t.thread_id && it->ns == t.ns) {
          if (!(it->stored == *stored)) break;
          if (!it->left_out.empty() && it->left_out != left_out) break;
          kept.splice(kept.begin(), kept, it);
          return Read{it->tuple, true};
        }
    }
    std::optional<Json> read_back;
    StampSpans read_back_spans;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto it = read_backs.begin(); it != read_backs.end(); ++it)
        if (it->thread_id == t.thread_id && it->ns == t.ns) {
          if (it->id == stored->id && same_text(it->text, stored->checkpoint)) {
            read_back = std::move(it->checkpoint);
            read_back_spans = it->spans;
          }
          read_backs.erase(it);  // taken, or no longer the latest
          break;
        }
    }
    bool dump = false;
    if (!left_out.empty() && !read_back) {
      std::lock_guard<std::mutex> lock(mu);
      for (const OwnText& o : own)
        if (o.thread_id == t.thread_id && o.ns == t.ns && o.id == stored->id && same_text(o.text, stored->checkpoint))
          dump = true;
      for (const Kept& k : kept)
        if (k.thread_id == t.thread_id && k.ns == t.ns && k.spans.known() && k.stored.id == stored->id &&
            same_text(k.stored.checkpoint, stored->checkpoint))
          dump = true;
    }
    ++(read_back ? reads_back : parses);
    bool lighter = false;
    LINVO_ASSIGN_OR_RETURN(CheckpointTuple parsed, latest_read::tuple_of(t, *stored, left_out, dump, &lighter,
                                                                         read_back ? &*read_back : nullptr));
    if (lighter) ++lighter_parses;
    auto tuple = std::make_shared<CheckpointTuple>(std::move(parsed));
    if (!keep) return Read{std::move(tuple), false};
    std::lock_guard<std::mutex> lock(mu);
    StampSpans spans = read_back_spans;
    for (auto it = own.begin(); it != own.end(); ++it)
      if (it->thread_id == t.thread_id && it->ns == t.ns) {
        if (it->id == stored->id && same_text(it->text, stored->checkpoint)) spans = it->spans;
        own.erase(it);
        break;
      }
    // A tuple of fewer channels parsed from the same bytes took the stamp's place from the own text.
    for (const Kept& k : kept)
      if (k.thread_id == t.thread_id && k.ns == t.ns && k.stored == *stored && k.spans.known()) spans = k.spans;
    std::erase_if(kept, [&](const Kept& k) { return k.thread_id == t.thread_id && k.ns == t.ns; });
    kept.push_front(Kept{t.thread_id, t.ns, std::move(*stored), tuple, spans, left_out});
    if (kept.size() > latest_read::kKeptLatest) kept.pop_back();
    return Read{std::move(tuple), true};
  }

  // After this saver wrote the thread: its kept tuples are no longer its latest, and the memory
  // goes (a conversation left idle keeps none).
  void forget(const std::string& thread_id) {
    std::list<OwnValues> values;
    std::list<ReadBack> backs;
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(kept, [&](const Kept& k) { return k.thread_id == thread_id; });
    for (auto it = own_values.begin(); it != own_values.end();)
      if (it->thread_id == thread_id) values.splice(values.end(), own_values, it++);
      else ++it;
    for (auto it = read_backs.begin(); it != read_backs.end();)
      if (it->thread_id == thread_id) backs.splice(backs.end(), read_backs, it++);
      else ++it;
  }

  // A writer's values of the put `t` names, taken where that put is still this saver's latest of
  // the thread (its own text, or a kept tuple parsed from it) and the values read back as they are.
  void offer(const CheckpointTarget& t, Json&& values) {
    if (!t.checkpoint_id) return;
    const auto latest_put = [&] {
      for (const OwnText& o : own)
        if (o.thread_id == t.thread_id && o.ns == t.ns) return o.id == *t.checkpoint_id;
      for (const Kept& k : kept)
        if (k.thread_id == t.thread_id && k.ns == t.ns && k.stored.id == *t.checkpoint_id && k.spans.known())
          return true;
      return false;
    };
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!latest_put()) return;
    }
    if (!stored_text::to_read_back_form(values)) return;
    std::list<OwnValues> dropped;
    std::lock_guard<std::mutex> lock(mu);
    if (!latest_put()) return;
    for (auto it = own_values.begin(); it != own_values.end(); ++it)
      if (it->thread_id == t.thread_id && it->ns == t.ns) {
        dropped.splice(dropped.end(), own_values, it);
        break;
      }
    own_values.push_front(OwnValues{t.thread_id, t.ns, *t.checkpoint_id, std::move(values)});
    if (own_values.size() > kReadBacks) dropped.splice(dropped.end(), own_values, std::prev(own_values.end()));
  }

  // After this saver stored the marker `id` of the thread as `text`, made over own values.
  void note_read_back(const CheckpointTarget& t, const std::string& id, SharedText text, const StampSpans& spans,
                      Json&& checkpoint) {
    std::list<ReadBack> dropped;
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = read_backs.begin(); it != read_backs.end();)
      if (it->thread_id == t.thread_id && it->ns == t.ns) dropped.splice(dropped.end(), read_backs, it++);
      else ++it;
    read_backs.push_front(ReadBack{t.thread_id, t.ns, id, std::move(text), spans, std::move(checkpoint)});
    if (read_backs.size() > kReadBacks) dropped.splice(dropped.end(), read_backs, std::prev(read_backs.end()));
  }

  // After this saver stored `text` as checkpoint `id` of the thread.
  void note_own(const CheckpointTarget& t, const std::string& id, std::shared_ptr<const std::string> text,
                const StampSpans& spans) {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(own, [&](const OwnText& o) { return o.thread_id == t.thread_id && o.ns == t.ns; });
    if (!spans.known()) return;
    own.push_front(OwnText{t.thread_id, t.ns, id, std::move(text), spans});
    if (own.size() > latest_read::kKeptLatest) own.pop_back();
  }

  // After the thread was deleted.
  void forget_all(const std::string& thread_id) {
    forget(thread_id);
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(own, [&](const OwnText& o) { return o.thread_id == thread_id; });
  }

  // The row of a marker over `latest` under `t` (which names it), its text made from the stored
  // text, where `latest` is a kept tuple of this saver's own dump; else nothing.
  // `read_back` receives the marker's checkpoint as its text reads back, where the writer handed
  // over the values of `latest`'s put.
  std::optional<CheckpointRow> marker_row(const CheckpointTarget& t, const CheckpointTuple& latest,
                                          const Json& metadata, std::optional<Json>& read_back) {
    if (!t.checkpoint_id) return std::nullopt;
    CheckpointRow row{t, {}, {}, {}, {}};
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.tuple.get() == &latest; });
      if (it == kept.end() || !it->spans.known() || it->thread_id != t.thread_id || it->ns != t.ns ||
          it->stored.id != *t.checkpoint_id)
        return std::nullopt;
      row.id = uuid6();
      row.spans = it->spans;
      const std::string ts = checkpoint_timestamp();
      row.checkpoint_json = marker_text(*it->stored.checkpoint, row.spans, row.id, ts);
      for (auto v = own_values.begin(); v != own_values.end(); ++v)
        if (v->thread_id == t.thread_id && v->ns == t.ns) {
          if (v->id == it->stored.id && it->tuple->checkpoint.is_object()) {
            // The stored checkpoint's members but its values as parsed, with the marker's stamp.
            Json cp = Json::object();
            for (auto m = it->tuple->checkpoint.begin(); m != it->tuple->checkpoint.end(); ++m)
              if (m.key() != "channel_values") cp[m.key()] = m.value();
            cp["channel_values"] = std::move(v->values);
            cp["id"] = row.id;
            cp["ts"] = ts;
            read_back = std::move(cp);
          }
          own_values.erase(v);
          break;
        }
    }
    row.metadata_json = linvo::base::dump_replacing_invalid(metadata.is_object() ? metadata : Json::object());
    ++markers_from_text;
    return row;
  }

  mutable std::mutex mu;
  std::list<Kept> kept;  // the most recently read first
  std::list<OwnText> own;  // the most recently put first
  std::atomic<std::uint64_t> markers_from_text{0};
  std::atomic<std::uint64_t> parses{0};
  std::atomic<std::uint64_t> lighter_parses{0};
  std::atomic<std::uint64_t> reads_back{0};
  std::list<OwnValues> own_values;  // the most recently offered first
  std::list<ReadBack> read_backs;  // the most recently stored first
};

std::shared_ptr<FileWriteTurns> FileWriteTurns::of(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<FileWriteTurns>> files;
  std::lock_guard<std::mutex> lock(mu);
  std::erase_if(files, [](const auto& f) { return f.second.expired(); });
  auto& slot = files[path];
  auto turns = slot.lock();
  if (!turns) {
    turns = std::make_shared<FileWriteTurns>();
    slot = turns;
  }
  return turns;
}

using group_commit::QueuedWrite;
using group_commit::WriteJob;

struct SqliteSaver::CommitQueue {
  explicit CommitQueue(std::shared_ptr<FileWriteTurns> t) : turns(std::move(t)) {}
  // Runs `job` in a committed transaction, on `conn` (the caller's) when the caller commits the
  // group, or on the connection of the caller who does.
  Result<void> write(SqliteConnection& conn, const WriteJob& job);
  // The same for several jobs queued side by side, which therefore always go in one group (each
  // job still fails alone); their results in their order.
  std::vector<Result<void>> write_all(SqliteConnection& conn, const std::vector<const WriteJob*>& jobs);
  // Under `mu`: the first `taken` writes of the line, answered, leave it; the next caller is woken.
  void leave_line(std::size_t taken, QueuedWrite& mine);

  std::shared_ptr<FileWriteTurns> turns;
  std::mutex mu;
  // Front first; the front is the caller that commits the next group.
  std::deque<QueuedWrite*> line;
  std::atomic<std::uint64_t> commits{0};
  // Runs after a group is taken from the line, before it is committed (tests only).
  std::function<void()> TEST_before_commit;
};

Result<void> SqliteSaver::CommitQueue::write(SqliteConnection& conn, const WriteJob& job) {
  std::vector<const WriteJob*> one{&job};
  return std::move(write_all(conn, one).front());
}

std::vector<Result<void>> SqliteSaver::CommitQueue::write_all(SqliteConnection& conn,
                                                              const std::vector<const WriteJob*>& jobs) {
  // Queued at once and side by side, so that they always go in one group.
  std::deque<QueuedWrite> mine;
  for (const WriteJob* j : jobs) mine.emplace_back(*j);
  QueuedWrite& first = mine.front();
  std::unique_lock<std::mutex> lock(mu);
  for (auto& w : mine) line.push_back(&w);
  first.wake.wait(lock, [&] { return first.done || line.front() == &first; });
  if (!first.done) {
    // First in line: the writes that queue while this caller waits for the file go with its own.
    // From here on the front of the line is this caller's: whatever goes wrong before the group is
    // answered (the turn, a copy, a trace line), the group leaves the line with an error and the
    // next caller is woken, or every later writer would wait behind a write that is gone.
    std::size_t taken = mine.size();
    bool answered = false;
    try {
      lock.unlock();
      HeldWriteTurn turn;
      {
        RunTraceSpan span("*", "checkpoint_turn");
        turn = turns->take();
      }
      lock.lock();
      const std::vector<QueuedWrite*> group(line.begin(), line.end());
      taken = group.size();
      lock.unlock();
      if (TEST_before_commit) TEST_before_commit();
      std::uint64_t committed = 0;
      {
        RunTraceSpan span("*", "checkpoint_commit");
        committed = group_commit::commit_group(conn, group);
      }
      answered = true;
      turn.unlock();
      commits += committed;
      if (run_trace_on()) run_trace("*", "checkpoint_group " + std::to_string(group.size()));
    } catch (const std::exception& e) {
      if (!lock.owns_lock()) lock.lock();
      if (!answered)
        for (std::size_t i = 0; i < taken; ++i) line[i]->result = make_error("CHECKPOINT_WRITE", e.what());
    }
    if (!lock.owns_lock()) lock.lock();
    leave_line(taken, first);
  }
  lock.unlock();
  std::vector<Result<void>> results;
  results.reserve(mine.size());
  for (auto& w : mine) results.push_back(std::move(w.result));
  return results;
}

void SqliteSaver::CommitQueue::leave_line(std::size_t taken, QueuedWrite& mine) {
  // Woken under the lock: a caller told it is done cannot return (and take its wake with it)
  // before the lock is let go. Nothing here allocates, so it cannot fail halfway.
  for (std::size_t i = 0; i < taken; ++i) {
    line[i]->done = true;
    if (line[i] != &mine) line[i]->wake.notify_one();
  }
  line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(taken));
  if (!line.empty()) line.front()->wake.notify_one();
}

// The threads whose puts are handed over, and the committer that stores them: one thread of its
// own per saver (its copies share it), started at the first hand-over.
struct SqliteSaver::HandOvers {
  // A thread while a caller holds a hand-over of it.
  struct Thread {
    std::string thread_id;
    std::size_t holders = 0;
    std::size_t in_line = 0;  // handed over, not yet settled
    std::optional<linvo::base::Error> failed;
    std::shared_ptr<PutFence> last;
    std::map<std::uint64_t, std::function<void()>> listeners;
  };
  struct Put {
    std::shared_ptr<Thread> owner;
    CheckpointRow row;  // its checkpoint's text moved to `text`
    std::shared_ptr<const std::string> text;
    std::shared_ptr<PutFence> fence;
  };
  class Handle;

  HandOvers(std::string p, std::shared_ptr<CommitQueue> q, std::shared_ptr<LatestTuples> l)
      : path(std::move(p)), queue(std::move(q)), latest(std::move(l)) {}
  ~HandOvers() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    work.notify_all();
    if (committer.joinable()) committer.join();
  }

  // The registered thread, or null.
  std::shared_ptr<Thread> registered(const std::string& thread_id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = threads.find(thread_id);
    return it == threads.end() ? nullptr : it->second;
  }
  // Puts `row` in line where its thread is handed over (its configuration, or its failure); else
  // nothing, and the caller stores it itself.
  std::optional<Result<Json>> hand_over(CheckpointRow& row);
  // Waits until the thread's puts in line are settled; the failure that stopped them, if any.
  Result<void> wait_settled(const std::string& thread_id) {
    std::unique_lock<std::mutex> lock(mu);
    auto it = threads.find(thread_id);
    if (it == threads.end()) return {};
    std::shared_ptr<Thread> t = it->second;
    settled.wait(lock, [&] { return t->in_line == 0; });
    if (t->failed) return *t->failed;
    return {};
  }
  void run();
  // Settles a thread's run of puts in line, the first `stored` of them stored and the rest failed
  // with `r`'s error; returns its listeners, called by the caller unlocked.
  std::vector<std::function<void()>> settle_locked(Thread& t, const std::vector<Put*>& puts, std::size_t stored,
                                                   const Result<void>& r);

  std::string path;
  std::shared_ptr<CommitQueue> queue;
  std::shared_ptr<LatestTuples> latest;
  // Names the committer's connection among its thread's kept ones.
  std::shared_ptr<char> token = std::make_shared<char>();
  std::mutex mu;
  std::condition_variable work, settled;
  std::map<std::string, std::shared_ptr<Thread>> threads;
  std::deque<Put> line;
  bool stopping = false;
  std::uint64_t next_listener = 1;
  std::thread committer;
};

class SqliteSaver::HandOvers::Handle final : public PutHandOver {
 public:
  Handle(std::shared_ptr<HandOvers> owner, std::shared_ptr<Thread> t, std::uint64_t listener)
      : owner_(std::move(owner)), thread_(std::move(t)), listener_(listener) {}
  ~Handle() override {
    (void)wait_stored();
    std::lock_guard<std::mutex> lock(owner_->mu);
    thread_->listeners.erase(listener_);
    if (--thread_->holders == 0) owner_->threads.erase(thread_->thread_id);
  }
  std::shared_ptr<const PutFence> fence() const override {
    std::lock_guard<std::mutex> lock(owner_->mu);
    return thread_->last;
  }
  Result<void> wait_stored() override {
    std::unique_lock<std::mutex> lock(owner_->mu);
    owner_->settled.wait(lock, [&] { return thread_->in_line == 0; });
    if (thread_->failed) return *thread_->failed;
    return {};
  }

 private:
  std::shared_ptr<HandOvers> owner_;
  std::shared_ptr<Thread> thread_;
  std::uint64_t listener_;
};

std::optional<Result<Json>> SqliteSaver::HandOvers::hand_over(CheckpointRow& row) {
  const CheckpointTarget& t = row.target;
  std::shared_ptr<Thread> owner = registered(t.thread_id);
  if (!owner) return std::nullopt;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (owner->failed) return Result<Json>(*owner->failed);
  }
  // The thread's other calls wait for its puts in line, so no read keeps a tuple of the thread
  // until they are stored: the kept tuples go now, and this put's text is the saver's own now.
  latest->forget(t.thread_id);
  auto text = std::make_shared<const std::string>(std::move(row.checkpoint_json));
  latest->note_own(t, row.id, text, row.spans);
  Json stored = checkpoint_config(t.thread_id, t.ns, row.id);
  auto fence = std::make_shared<PutFence>();
  {
    std::lock_guard<std::mutex> lock(mu);
    owner->last = fence;
    ++owner->in_line;
    line.push_back(Put{owner, std::move(row), std::move(text), fence});
    if (!committer.joinable()) committer = std::thread([this] { run(); });
  }
  work.notify_one();
  return Result<Json>(std::move(stored));
}

std::vector<std::function<void()>> SqliteSaver::HandOvers::settle_locked(Thread& t, const std::vector<Put*>& puts,
                                                                          std::size_t stored, const Result<void>& r) {
  if (!r && !t.failed) t.failed = Result<void>(r).take_error();
  for (std::size_t i = 0; i < puts.size(); ++i) puts[i]->fence->settle(i < stored);
  t.in_line -= puts.size();
  std::vector<std::function<void()>> out;
  for (auto& [_, f] : t.listeners) out.push_back(f);
  return out;
}

void SqliteSaver::HandOvers::run() {
  SqliteConnection* conn = nullptr;
  auto drop = [&] {
    std::erase_if(t_connections, [&](const std::unique_ptr<ThreadConnection>& c) { return &c->conn == conn; });
    conn = nullptr;
  };
  for (;;) {
    std::vector<Put> batch;
    {
      std::unique_lock<std::mutex> lock(mu);
      work.wait(lock, [&] { return stopping || !line.empty(); });
      if (line.empty()) break;
      batch.assign(std::make_move_iterator(line.begin()), std::make_move_iterator(line.end()));
      line.clear();
    }
    // Each thread's puts of the batch, in their order: one job, so that a put is never stored
    // after one of its thread's that failed (its parent).
    std::vector<std::pair<Thread*, std::vector<Put*>>> runs;
    for (auto& p : batch) {
      auto at = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == p.owner.get(); });
      if (at == runs.end()) runs.push_back({p.owner.get(), {&p}});
      else at->second.push_back(&p);
    }
    std::vector<Result<void>> results(runs.size(), Result<void>());
    std::vector<std::size_t> stored(runs.size(), 0);  // of each run, its puts stored
    try {
      if (!conn) {
        auto opened = open_graph_connection(path);
        if (!opened) throw std::runtime_error(opened.error());
        t_connections.push_back(std::make_unique<ThreadConnection>(ThreadConnection{token, std::move(*opened), {}}));
        conn = &t_connections.back()->conn;
      }
      std::vector<WriteJob> jobs;
      std::vector<std::size_t> written;  // the runs whose thread has not failed
      {
        std::lock_guard<std::mutex> lock(mu);
        for (std::size_t i = 0; i < runs.size(); ++i) {
          if (runs[i].first->failed) {
            results[i] = *runs[i].first->failed;
            continue;
          }
          written.push_back(i);
        }
      }
      for (std::size_t i : written)
        jobs.push_back([&puts = runs[i].second](SqliteConnection& c) -> Result<void> {
          for (Put* p : puts)
            LINVO_TRY(insert_checkpoint(c, p->row.target, p->row.id, *p->text, p->row.metadata_json));
          return {};
        });
      std::vector<const WriteJob*> pointers;
      for (const auto& j : jobs) pointers.push_back(&j);
      if (!pointers.empty()) {
        auto r = queue->write_all(*conn, pointers);
        bool any_failed = false;
        for (std::size_t k = 0; k < written.size(); ++k) {
          const std::size_t i = written[k];
          if (r[k]) {
            stored[i] = runs[i].second.size();
            continue;
          }
          any_failed = true;
          // Made again one by one up to the put that fails: the puts before it are stored, as they
          // would have been each in a transaction of its own.
          Result<void> one_failed = std::move(r[k]);
          if (runs[i].second.size() > 1)
            for (Put* p : runs[i].second) {
              const WriteJob job = [p](SqliteConnection& c) {
                return insert_checkpoint(c, p->row.target, p->row.id, *p->text, p->row.metadata_json);
              };
              one_failed = queue->write(*conn, job);
              if (!one_failed) break;
              ++stored[i];
            }
          results[i] = std::move(one_failed);
        }
        if (any_failed) drop();  // opened anew for the next batch, as a caller's after a failed call
      }
    } catch (const std::exception& e) {
      for (std::size_t i = 0; i < runs.size(); ++i)
        if (results[i] && stored[i] < runs[i].second.size()) results[i] = make_error("CHECKPOINT_WRITE", e.what());
      if (conn) drop();
    }
    std::vector<std::function<void()>> listeners;
    {
      std::lock_guard<std::mutex> lock(mu);
      for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!results[i]) latest->forget_all(runs[i].first->thread_id);
        auto l = settle_locked(*runs[i].first, runs[i].second, results[i] ? runs[i].second.size() : stored[i],
                               results[i]);
        listeners.insert(listeners.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
      }
    }
    settled.notify_all();
    for (auto& f : listeners) {
      try {
        if (f) f();
      } catch (...) {
        // A listener only hastens what its waiter would see at its next look.
      }
    }
  }
  if (conn) drop();
}

SqliteSaver::SqliteSaver(std::string path)
    : path_(std::move(path)),
      identity_(std::make_shared<char>()),
      queue_(std::make_shared<CommitQueue>(FileWriteTurns::of(path_))),
      latest_(std::make_shared<LatestTuples>()),
      hand_overs_(std::make_shared<HandOvers>(path_, queue_, latest_)) {}

std::unique_ptr<PutHandOver> SqliteSaver::hand_over_puts(const std::string& thread_id, std::function<void()> on_settled) {
  std::lock_guard<std::mutex> lock(hand_overs_->mu);
  auto& t = hand_overs_->threads[thread_id];
  if (!t) {
    t = std::make_shared<HandOvers::Thread>();
    t->thread_id = thread_id;
  }
  ++t->holders;
  const std::uint64_t listener = hand_overs_->next_listener++;
  t->listeners.emplace(listener, std::move(on_settled));
  return std::make_unique<HandOvers::Handle>(hand_overs_, t, listener);
}

std::size_t SqliteSaver::TEST_queued_writes() const {
  std::lock_guard<std::mutex> lock(queue_->mu);
  return queue_->line.size();
}

std::uint64_t SqliteSaver::TEST_commits() const { return queue_->commits.load(); }

void SqliteSaver::TEST_set_before_commit(std::function<void()> hook) { queue_->TEST_before_commit = std::move(hook); }

std::uint64_t SqliteSaver::TEST_latest_parses() const { return latest_->parses.load(); }

std::uint64_t SqliteSaver::TEST_markers_from_text() const { return latest_->markers_from_text.load(); }

std::uint64_t SqliteSaver::TEST_lighter_parses() const { return latest_->lighter_parses.load(); }

std::uint64_t SqliteSaver::TEST_reads_back() const { return latest_->reads_back.load(); }

void SqliteSaver::offer_put_values(const Json& config, Json&& values) {
  auto t = read_checkpoint_target(config);
  if (t) latest_->offer(*t, std::move(values));
}

std::size_t SqliteSaver::TEST_kept_latest() const {
  std::lock_guard<std::mutex> lock(latest_->mu);
  return latest_->kept.size();
}

namespace {

// Set when the thread's connections are closed at its end: a saver that is a static object goes
// after them and must not reach for them.
thread_local bool t_connections_gone = false;
struct ConnectionsEnd {
  ~ConnectionsEnd() { t_connections_gone = true; }
};

}  // namespace

SqliteSaver::~SqliteSaver() {
  identity_.reset();
  if (t_connections_gone) return;
  std::erase_if(t_connections, [](const std::unique_ptr<ThreadConnection>& c) { return c->saver.expired(); });
}

Result<SqliteConnection*> SqliteSaver::connection() {
  SqliteConnection* mine = nullptr;
  // Connections of savers that are gone are closed here; there are a few per thread at most.
  std::erase_if(t_connections, [&](const std::unique_ptr<ThreadConnection>& c) {
    auto owner = c->saver.lock();
    if (!owner) return true;
    if (owner == identity_) mine = &c->conn;
    return false;
  });
  if (mine) return mine;
  // Constructed after the list, so destroyed before it: the flag is set as the list goes.
  thread_local ConnectionsEnd end;
  (void)end;
  LINVO_ASSIGN_OR_RETURN(auto conn, open_graph_connection(path_));
  t_connections.push_back(std::make_unique<ThreadConnection>(ThreadConnection{identity_, std::move(conn), {}}));
  return &t_connections.back()->conn;
}

void SqliteSaver::drop_connection() {
  std::erase_if(t_connections, [&](const std::unique_ptr<ThreadConnection>& c) {
    auto owner = c->saver.lock();
    return !owner || owner == identity_;
  });
}

Result<SqliteSaver> SqliteSaver::open(const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, open_graph_connection(path));
  LINVO_TRY(conn.exec(kCheckpointSchema));
  return SqliteSaver(path);
}

Result<std::optional<CheckpointTuple>> SqliteSaver::get_tuple_on(SqliteConnection& conn, const Json& config) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  RunTraceSpan span(t.thread_id, "checkpoint_read");
  if (!t.checkpoint_id) {
    LINVO_ASSIGN_OR_RETURN(auto latest, latest_->read(conn, t, false));
    if (!latest.tuple) return std::optional<CheckpointTuple>{};
    if (latest.shared) return std::optional<CheckpointTuple>{*latest.tuple};
    return std::optional<CheckpointTuple>{std::move(*latest.tuple)};
  }
  LINVO_ASSIGN_OR_RETURN(auto kept, statement(conn, kSelectCheckpoint));
  SqliteStatement& st = *kept;
  LINVO_TRY(st.bind(1, t.thread_id));
  LINVO_TRY(st.bind(2, t.ns));
  LINVO_TRY(st.bind(3, *t.checkpoint_id));
  LINVO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return std::optional<CheckpointTuple>{};
  LINVO_ASSIGN_OR_RETURN(auto tuple, read_row(conn, t, st));
  return std::optional<CheckpointTuple>{std::move(tuple)};
}

namespace {

// kSelectList's parameters: the thread, its namespace, the checkpoint to list below (or none) and
// the number of rows (or all).
Result<void> bind_list(SqliteStatement& st, const CheckpointTarget& t, const CheckpointListOptions& options) {
  LINVO_TRY(st.bind(1, t.thread_id));
  LINVO_TRY(st.bind(2, t.ns));
  if (options.before) {
    LINVO_TRY(st.bind(3, *options.before));
  } else {
    LINVO_TRY(st.bind_null(3));
  }
  LINVO_TRY(st.bind(4, options.limit ? static_cast<std::int64_t>(*options.limit) : std::int64_t{-1}));
  return linvo::base::ok_result();
}

}  // namespace

Result<std::vector<CheckpointTuple>> SqliteSaver::list_on(SqliteConnection& conn, const Json& config,
                                                         const CheckpointListOptions& options) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  LINVO_ASSIGN_OR_RETURN(auto kept, statement(conn, kSelectList));
  SqliteStatement& st = *kept;
  LINVO_TRY(bind_list(st, t, options));
  std::vector<CheckpointTuple> out;
  while (true) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    LINVO_ASSIGN_OR_RETURN(auto tuple, read_row(conn, t, st));
    out.push_back(std::move(tuple));
  }
  return out;
}

// list_on's statement and order; each row's texts copied out as they stand, none parsed.
Result<std::vector<StoredCheckpoint>> SqliteSaver::list_stored_on(SqliteConnection& conn, const Json& config,
                                                                  const CheckpointListOptions& options) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  LINVO_ASSIGN_OR_RETURN(auto kept, statement(conn, kSelectList));
  SqliteStatement& st = *kept;
  LINVO_TRY(bind_list(st, t, options));
  std::vector<StoredCheckpoint> out;
  while (true) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    StoredCheckpoint& s = out.emplace_back();
    s.id = st.column_text(0);
    if (!st.column_is_null(1)) s.parent_id = st.column_text(1);
    s.checkpoint = st.column_text_view(2);
    s.metadata = st.column_text(3);
    LINVO_TRY(read_stored_writes(conn, t, s.id, s.writes));
  }
  return out;
}

// Channel values are stored inline with the checkpoint, so the new versions need no rows of their own.
Result<Json> SqliteSaver::put_on(SqliteConnection& conn, const Json& config, const Json& checkpoint, const Json& metadata,
                                 std::string* values_text, const std::string* metadata_text) {
  LINVO_ASSIGN_OR_RETURN(CheckpointRow row, checkpoint_row(config, checkpoint, metadata, values_text, metadata_text));
  const CheckpointTarget& t = row.target;
  RunTraceSpan span(t.thread_id, "checkpoint_put");
  if (auto handed = hand_overs_->hand_over(row)) return std::move(*handed);
  const WriteJob job = [&](SqliteConnection& c) {
    return insert_checkpoint(c, t, row.id, row.checkpoint_json, row.metadata_json);
  };
  const Result<void> written = queue_->write(conn, job);
  latest_->forget(t.thread_id);
  LINVO_TRY(written);
  Json stored = checkpoint_config(t.thread_id, t.ns, row.id);
  latest_->note_own(t, row.id, std::make_shared<const std::string>(std::move(row.checkpoint_json)), row.spans);
  return stored;
}

Result<void> SqliteSaver::put_writes_on(SqliteConnection& conn, const Json& config, const std::vector<PendingWrite>& writes,
                                     const std::string& task_id) {
  LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
  if (!t.checkpoint_id) return make_error("CHECKPOINT_CONFIG", "checkpoint_id is required for writes");
  RunTraceSpan span(t.thread_id, "checkpoint_writes");
  const std::vector<std::string> values = value_texts(writes);
  const WriteJob job = [&](SqliteConnection& c) {
    return insert_writes(c, t, *t.checkpoint_id, task_id, writes, values);
  };
  Result<void> written = queue_->write(conn, job);
  latest_->forget(t.thread_id);
  return written;
}

Result<void> SqliteSaver::delete_thread_on(SqliteConnection& conn, const std::string& thread_id) {
  const WriteJob job = [&](SqliteConnection& c) -> Result<void> {
    for (const char* sql : {kDeleteCheckpoints, kDeleteWrites}) {
      LINVO_ASSIGN_OR_RETURN(auto kept, statement(c, sql));
      LINVO_TRY(kept->bind(1, thread_id));
      LINVO_TRY(kept->run());
    }
    return {};
  };
  Result<void> written = queue_->write(conn, job);
  latest_->forget_all(thread_id);
  return written;
}

Result<void> SqliteSaver::after_handed_over(const Json& config) {
  auto t = read_checkpoint_target(config);
  if (!t) return {};  // the call itself tells
  return hand_overs_->wait_settled(t->thread_id);
}

Result<std::optional<CheckpointTuple>> SqliteSaver::get_tuple(const Json& config) {
  (void)after_handed_over(config);
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(get_tuple_on(*conn, config));
}

Result<std::shared_ptr<const CheckpointTuple>> SqliteSaver::latest_tuple(const Json& config) {
  return latest_tuple_leaving_out(config, std::string());
}

Result<std::shared_ptr<const CheckpointTuple>> SqliteSaver::latest_tuple_leaving_out(const Json& config,
                                                                                   const std::string& channel) {
  (void)after_handed_over(config);
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept([&]() -> Result<std::shared_ptr<const CheckpointTuple>> {
    LINVO_ASSIGN_OR_RETURN(CheckpointTarget t, read_checkpoint_target(config));
    t.checkpoint_id.reset();
    RunTraceSpan span(t.thread_id, "checkpoint_read");
    LINVO_ASSIGN_OR_RETURN(auto latest, latest_->read(*conn, t, true, channel));
    return std::shared_ptr<const CheckpointTuple>(std::move(latest.tuple));
  }());
}

Result<std::vector<CheckpointTuple>> SqliteSaver::list(const Json& config, const CheckpointListOptions& options) {
  (void)after_handed_over(config);
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(list_on(*conn, config, options));
}

Result<std::optional<std::vector<StoredCheckpoint>>> SqliteSaver::list_stored(const Json& config,
                                                                               const CheckpointListOptions& options) {
  (void)after_handed_over(config);
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  LINVO_ASSIGN_OR_RETURN(auto rows, kept(list_stored_on(*conn, config, options)));
  return std::optional<std::vector<StoredCheckpoint>>(std::move(rows));
}

Result<Json> SqliteSaver::put(const Json& config, const Json& checkpoint, const Json& metadata,
                              const Json& new_versions) {
  (void)new_versions;
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(put_on(*conn, config, checkpoint, metadata, nullptr, nullptr));
}

Result<Json> SqliteSaver::put_keeping_values_text(const Json& config, const Json& checkpoint, const Json& metadata,
                                                  const Json& new_versions, std::string& values_text,
                                                  const std::string& metadata_text) {
  (void)new_versions;
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(put_on(*conn, config, checkpoint, metadata, &values_text, &metadata_text));
}

bool SqliteSaver::stores_values_text() const { return true; }

Result<void> SqliteSaver::put_writes(const Json& config, const std::vector<PendingWrite>& writes,
                                     const std::string& task_id) {
  LINVO_TRY(after_handed_over(config));
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(put_writes_on(*conn, config, writes, task_id));
}

// The check and the writes are one job of the commit line, so one transaction: no other writer of
// the file comes between them, in this process or another.
Result<Json> SqliteSaver::put_over_latest(const Json& config, const Json& checkpoint, const Json& metadata,
                                          const std::vector<PendingWrite>& writes) {
  LINVO_TRY(after_handed_over(config));
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(put_over_latest_on(*conn, config, &checkpoint, nullptr, metadata, writes));
}

// A marker over this saver's own dump is written from the stored text, without a copy of the
// checkpoint and a dump of the copy; any other takes the road of any checkpoint.
Result<Json> SqliteSaver::put_marker_over_latest(const Json& config, const CheckpointTuple& latest,
                                                 const Json& metadata) {
  LINVO_TRY(after_handed_over(config));
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(put_over_latest_on(*conn, config, nullptr, &latest, metadata, latest.pending_writes));
}

Result<Json> SqliteSaver::put_over_latest_on(SqliteConnection& conn, const Json& config, const Json* checkpoint,
                                             const CheckpointTuple* marker_of, const Json& metadata,
                                             const std::vector<PendingWrite>& writes) {
  std::optional<CheckpointRow> marker;
  std::optional<Json> read_back;
  if (!checkpoint) {
    LINVO_ASSIGN_OR_RETURN(CheckpointTarget target, read_checkpoint_target(config));
    marker = latest_->marker_row(target, *marker_of, metadata, read_back);
  }
  if (!marker) {
    // `marker_of` may lack a channel's value (latest_tuple_leaving_out): the copy is made of the
    // whole stored checkpoint it was read from, or nothing is stored when that is no longer the latest.
    std::shared_ptr<CheckpointTuple> whole;
    if (!checkpoint) {
      LINVO_ASSIGN_OR_RETURN(CheckpointTarget target, read_checkpoint_target(config));
      const std::optional<std::string> read_id = target.checkpoint_id;
      target.checkpoint_id.reset();
      LINVO_ASSIGN_OR_RETURN(auto latest, latest_->read(conn, target, false));
      whole = std::move(latest.tuple);
      const Json stored_id = whole ? whole->config.value("configurable", Json::object()).value("checkpoint_id", Json())
                                   : Json();
      if (!read_id || !stored_id.is_string() || stored_id.get<std::string>() != *read_id) return Json(nullptr);
    }
    const Json copy = checkpoint ? Json() : marker_checkpoint(whole->checkpoint);
    LINVO_ASSIGN_OR_RETURN(marker, checkpoint_row(config, checkpoint ? *checkpoint : copy, metadata, nullptr));
  }
  CheckpointRow& row = *marker;
  const CheckpointTarget& t = row.target;
  const std::string& id = row.id;
  RunTraceSpan span(t.thread_id, "checkpoint_put_over_latest");
  const auto tasks = writes_by_task(writes);
  std::vector<std::vector<std::string>> values;
  for (const auto& [task, group] : tasks) values.push_back(value_texts(group));
  bool stored = false;
  const WriteJob job = [&](SqliteConnection& c) -> Result<void> {
    stored = false;
    {
      LINVO_ASSIGN_OR_RETURN(auto kept, statement(c, kSelectLatestId));
      LINVO_TRY(kept->bind(1, t.thread_id));
      LINVO_TRY(kept->bind(2, t.ns));
      LINVO_ASSIGN_OR_RETURN(bool row, kept->step());
      if (!row || !t.checkpoint_id || kept->column_text(0) != *t.checkpoint_id) return {};
    }
    LINVO_TRY(insert_checkpoint(c, t, id, row.checkpoint_json, row.metadata_json));
    for (std::size_t i = 0; i < tasks.size(); ++i)
      LINVO_TRY(insert_writes(c, t, id, tasks[i].first, tasks[i].second, values[i]));
    stored = true;
    return {};
  };
  const Result<void> written = queue_->write(conn, job);
  latest_->forget(t.thread_id);
  LINVO_TRY(written);
  if (!stored) return Json(nullptr);
  Json stored_config = checkpoint_config(t.thread_id, t.ns, id);
  // A marker's text is not kept: a marker ends a run, and a conversation left idle keeps none.
  if (checkpoint) latest_->note_own(t, id, std::make_shared<const std::string>(std::move(row.checkpoint_json)), row.spans);
  // Kept only where its read back is: the next turn's first read then takes no parse.
  else if (read_back) latest_->note_read_back(t, id, std::make_shared<const std::string>(std::move(row.checkpoint_json)), row.spans,
                            std::move(*read_back));
  return stored_config;
}

Result<void> SqliteSaver::delete_thread(const std::string& thread_id) {
  (void)hand_overs_->wait_settled(thread_id);
  LINVO_ASSIGN_OR_RETURN(SqliteConnection * conn, connection());
  return kept(delete_thread_on(*conn, thread_id));
}

}  // namespace kestrum::graph
