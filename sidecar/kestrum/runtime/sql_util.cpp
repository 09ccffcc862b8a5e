/*
 * Binds JSON values into SQLite statements, runs them and turns columns back into JSON.
 * exec_bound, for writes, and each_bound, for queries, both go through prepare_bound. A failure
 * while preparing, binding or stepping passes through sql_error, which names it by SQLite's result
 * code so callers can tell a busy database from a broken constraint.
 */
#include "sidecar/kestrum/runtime/sql_util.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

// Call this before using the connection again, because SQLite keeps only the code of its latest
// call. The message text is carried over under the new name.
linvo::base::Error sql_error(const linvo::base::SqliteConnection& conn, linvo::base::Error error) {
  const int code = conn.last_error_code();
  std::string name;
  switch (code) {
    case SQLITE_BUSY: name = kSqliteBusy; break;
    case SQLITE_LOCKED: name = kSqliteLocked; break;
    case SQLITE_CONSTRAINT_UNIQUE: name = linvo::base::kSqliteConstraintUnique; break;
    case SQLITE_CONSTRAINT_PRIMARYKEY: name = linvo::base::kSqliteConstraintPrimaryKey; break;
    default:
      // The low byte of an extended code is its primary code: 517 & 0xFF is 5, SQLITE_BUSY. Other
      // codes keep their number, such as SQLITE_ERROR_787.
      if ((code & 0xFF) == SQLITE_BUSY) name = kSqliteBusy;
      else if ((code & 0xFF) == SQLITE_LOCKED) name = kSqliteLocked;
      else name = "SQLITE_ERROR_" + std::to_string(code);
  }
  return linvo::base::make_error(name, error.text());
}

namespace {
// Recurses so that a space follows each comma and colon, which nlohmann's compact dump leaves out:
// a list of 1 and 2 is written [1, 2].
void write_json(const nlohmann::json& v, std::string& out) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      out += linvo::base::dump_replacing_invalid(nlohmann::json(it.key()));
      out += ": ";
      write_json(it.value(), out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ", ";
      write_json(v[i], out);
    }
    out += ']';
  } else {
    out += linvo::base::dump_replacing_invalid(v);
  }
}
}  // namespace

std::string json_column_text(const nlohmann::json& value) {
  std::string out;
  write_json(value, out);
  return out;
}

nlohmann::json parse_json_column(const std::optional<std::string>& text,
                                 const nlohmann::json& fallback) {
  if (!text) return fallback;
  // With exceptions off, unreadable text gives a discarded value instead of a throw; that and a
  // stored JSON null both yield the fallback.
  auto v = nlohmann::json::parse(*text, nullptr, false);
  if (v.is_discarded() || v.is_null()) return fallback;
  return v;
}

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::optional<std::string> column_opt(const linvo::base::SqliteStatement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_text(col);
}

nlohmann::json stored_time_json(const std::optional<std::string>& stored) {
  if (!stored) return nullptr;
  auto t = parse_iso(*stored);
  // Text that cannot be parsed is returned as stored, so one odd row does not make a whole listing
  // fail.
  return t ? nlohmann::json(format_iso(*t)) : nlohmann::json(*stored);
}

// Binds args[i] to placeholder ?i+1 by its JSON type. Booleans become 1 or 0, and objects and
// arrays become their JSON text.
linvo::base::Result<linvo::base::SqliteStatement> prepare_bound(linvo::base::SqliteConnection& conn,
                                                                const std::string& sql,
                                                                const std::vector<nlohmann::json>& args) {
  auto p = conn.prepare(sql);
  if (!p) return sql_error(conn, std::move(p).take_error());
  auto st = std::move(p).value();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    const auto& a = args[i];
    linvo::base::Result<void> r = a.is_null()             ? st.bind_null(idx)
                                  : a.is_number_integer() ? st.bind(idx, a.get<std::int64_t>())
                                  : a.is_number_float()   ? st.bind(idx, a.get<double>())
                                  : a.is_boolean()        ? st.bind(idx, a.get<bool>() ? 1 : 0)
                                  : a.is_string()         ? st.bind(idx, a.get_ref<const std::string&>())
                                                          : st.bind(idx, json_column_text(a));
    if (!r) return sql_error(conn, std::move(r).take_error());
  }
  return st;
}

linvo::base::Result<std::int64_t> exec_bound(linvo::base::SqliteConnection& conn, const std::string& sql,
                                             const std::vector<nlohmann::json>& args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare_bound(conn, sql, args));
  auto r = st.run();
  if (!r) return sql_error(conn, std::move(r).take_error());
  // SQLite's count covers the latest INSERT, UPDATE or DELETE, so it is read straight after the
  // run and means nothing for other statements.
  return conn.changes();
}

linvo::base::Result<void> each_bound(linvo::base::SqliteConnection& conn, const std::string& sql,
                                     const std::vector<nlohmann::json>& args,
                                     const std::function<void(const linvo::base::SqliteStatement&)>& on_row) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare_bound(conn, sql, args));
  while (true) {
    auto row = st.step();
    // Rows already passed to on_row are not taken back when a later step fails.
    if (!row) return sql_error(conn, std::move(row).take_error());
    if (!*row) return {};
    on_row(st);
  }
}

}  // namespace kestrum::runtime
