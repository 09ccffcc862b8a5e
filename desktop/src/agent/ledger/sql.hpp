#pragma once
// Statement helpers of the run ledger's own files: prepare with positional binds, run and count
// changed rows, and read the first or every row. Not for use outside desktop/src/agent/ledger and
// the services it calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent::sql {

inline base::Result<void> bind_one(base::SqliteStatement& st, int i, std::int64_t v) { return st.bind(i, v); }
inline base::Result<void> bind_one(base::SqliteStatement& st, int i, int v) { return st.bind(i, v); }
inline base::Result<void> bind_one(base::SqliteStatement& st, int i, std::string_view v) { return st.bind(i, v); }
inline base::Result<void> bind_one(base::SqliteStatement& st, int i, const std::string& v) { return st.bind(i, v); }
inline base::Result<void> bind_one(base::SqliteStatement& st, int i, const char* v) { return st.bind(i, v); }
inline base::Result<void> bind_one(base::SqliteStatement& st, int i, std::nullptr_t) { return st.bind_null(i); }
inline base::Result<void> bind_one(base::SqliteStatement& st, int i, const std::optional<std::string>& v) {
  return v ? st.bind(i, *v) : st.bind_null(i);
}
inline base::Result<void> bind_one(base::SqliteStatement& st, int i, const std::optional<std::int64_t>& v) {
  return v ? st.bind(i, *v) : st.bind_null(i);
}

template <class... A>
base::Result<base::SqliteStatement> prepare(base::SqliteConnection& conn, std::string_view text,
                                            const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(text));
  int i = 0;
  base::Result<void> bound;
  ((bound.ok() ? (void)(bound = bind_one(st, ++i, args)) : (void)0), ...);
  if (!bound) return std::move(bound).take_error();
  return st;
}

// Runs a write and returns the number of rows it changed.
template <class... A>
base::Result<std::uint64_t> exec(base::SqliteConnection& conn, std::string_view text, const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn, text, args...));
  LINVO_TRY(st.run());
  return static_cast<std::uint64_t>(conn.changes());
}

// Calls `on_row(statement)` (returning Result<void>) for every row, in query order.
template <class F, class... A>
base::Result<void> each(base::SqliteConnection& conn, std::string_view text, F&& on_row, const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn, text, args...));
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return base::ok_result();
    LINVO_TRY(on_row(st));
  }
}

// Calls `on_row` for the first row only; false when the query returned none.
template <class F, class... A>
base::Result<bool> first(base::SqliteConnection& conn, std::string_view text, F&& on_row, const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn, text, args...));
  LINVO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return false;
  LINVO_TRY(on_row(st));
  return true;
}

// The first column of the first row as text / integer (NULL reads as none), or none without a row.
template <class... A>
base::Result<std::optional<std::string>> text(base::SqliteConnection& conn, std::string_view q, const A&... args) {
  std::optional<std::string> out;
  LINVO_TRY(first(conn, q, [&](base::SqliteStatement& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(out, st.get_optional_text(0));
    return base::ok_result();
  }, args...));
  return out;
}
template <class... A>
base::Result<std::optional<std::int64_t>> integer(base::SqliteConnection& conn, std::string_view q, const A&... args) {
  std::optional<std::int64_t> out;
  LINVO_TRY(first(conn, q, [&](base::SqliteStatement& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(out, st.get_optional_int64(0));
    return base::ok_result();
  }, args...));
  return out;
}

// The first column of every row as text, in query order.
template <class... A>
base::Result<std::vector<std::string>> texts(base::SqliteConnection& conn, std::string_view q, const A&... args) {
  std::vector<std::string> out;
  LINVO_TRY(each(conn, q, [&](base::SqliteStatement& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto v, st.get_text(0));
    out.push_back(std::move(v));
    return base::ok_result();
  }, args...));
  return out;
}

// A value that must be there: none becomes the missing-row text.
template <class T>
base::Result<T> required(std::optional<T> v) {
  if (!v) return base::Error{std::string(kMissingRowText)};
  return std::move(*v);
}

}  // namespace linvo::app::agent::sql
