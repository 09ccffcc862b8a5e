#pragma once
// Helpers shared by the sidecar database's repositories.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace kestrum::runtime {

// The error of a failed call on `conn`, prefixed with the name of SQLite's result code
// ("SQLITE_BUSY:database is locked", "SQLITE_CONSTRAINT_UNIQUE:UNIQUE constraint failed: ...").
linvo::base::Error sql_error(const linvo::base::SqliteConnection& conn, linvo::base::Error error);

// JSON column text: ", " and ": " separators, non-ASCII kept, invalid UTF-8 replaced.
std::string json_column_text(const nlohmann::json& value);
// Parses a JSON column; null or unparsable text gives `fallback`.
nlohmann::json parse_json_column(const std::optional<std::string>& text,
                                 const nlohmann::json& fallback);

// Text as a JSON string, nullopt as JSON null (a column value to bind).
nlohmann::json text_or_null(const std::optional<std::string>& value);

// The column as text or nullopt for NULL.
std::optional<std::string> column_opt(const linvo::base::SqliteStatement& st, int col);

// A statement with `args` bound in order: null, integers, floats, booleans (as 0/1) and text.
linvo::base::Result<linvo::base::SqliteStatement> prepare_bound(linvo::base::SqliteConnection& conn,
                                                                const std::string& sql,
                                                                const std::vector<nlohmann::json>& args);
// Runs a bound write and returns the number of rows it changed.
linvo::base::Result<std::int64_t> exec_bound(linvo::base::SqliteConnection& conn, const std::string& sql,
                                             const std::vector<nlohmann::json>& args);
// Runs a bound write with `take_turn()` (the file's write turn) held only while SQLite runs it:
// the statement is looked up or compiled and its values converted and bound before the turn is
// taken, since every writer of the file waits while it is held. Returns the rows changed.
template <class TakeTurn>
linvo::base::Result<std::int64_t> exec_bound_in_turn(linvo::base::SqliteConnection& conn, const std::string& sql,
                                                     const std::vector<nlohmann::json>& args, TakeTurn&& take_turn) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare_bound(conn, sql, args));
  const auto turn = take_turn();
  auto r = st.run();
  if (!r) return sql_error(conn, std::move(r).take_error());
  return conn.changes();
}
// Calls `on_row` for every row of a bound query, errors named as sql_error names them.
linvo::base::Result<void> each_bound(linvo::base::SqliteConnection& conn, const std::string& sql,
                                     const std::vector<nlohmann::json>& args,
                                     const std::function<void(const linvo::base::SqliteStatement&)>& on_row);

// A stored date-time as ISO-8601 UTC text; null stays null, an unreadable value is returned as
// stored.
nlohmann::json stored_time_json(const std::optional<std::string>& stored);

// Codes `sql_error` gives SQLite's busy and locked failures.
inline constexpr std::string_view kSqliteBusy = "SQLITE_BUSY";
inline constexpr std::string_view kSqliteLocked = "SQLITE_LOCKED";

// True for an error (an Error or a failed Result) of SQLite's busy and locked failures, which a
// retry may clear. A refused duplicate is `linvo::base::is_sqlite_duplicate`.
template <class E>
bool is_retryable_persistence_error(const E& e) {
  return e.is(kSqliteBusy) || e.is(kSqliteLocked);
}

}  // namespace kestrum::runtime
