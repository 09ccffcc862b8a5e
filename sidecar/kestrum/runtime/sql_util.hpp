#pragma once
// Helpers shared by the sidecar database's repositories.
#include <optional>
#include <string>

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

// Binds text or NULL.
linvo::base::Result<void> bind_opt(linvo::base::SqliteStatement& st, int index,
                                   const std::optional<std::string>& value);

// The column as text or nullopt for NULL.
std::optional<std::string> column_opt(const linvo::base::SqliteStatement& st, int col);

// True for SQLite's busy and locked failures, which a retry may clear.
bool is_retryable_persistence_error(const std::string& error_text);
// True for a unique-constraint violation.
bool is_unique_violation(const std::string& error_text);
// The code part of a "CODE:detail" error text.
std::string error_code(const std::string& error_text);
// The detail part of a "CODE:detail" error text (the whole text without a code).
std::string error_detail(const std::string& error_text);

}  // namespace kestrum::runtime
