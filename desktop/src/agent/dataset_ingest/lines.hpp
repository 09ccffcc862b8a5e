#pragma once
// The line rules every ingest parser shares. An intake file is split at line feeds; a carriage
// return right before a line feed belongs to the line end; the piece after a final line feed is no
// line. Every line, blank ones included, is numbered from 1. A line over 1 MiB fails (before the
// blank test, so a long blank line fails too); a blank line (empty after trimming Unicode
// White_Space) is skipped; the 50001st non-blank line fails before it is parsed.
//
// A rejected line is reported as "<CODE>: line <n> field <label>: <detail>", the label "-" for
// the line as a whole.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent::dataset_ingest {

inline constexpr std::size_t kIngestMaxLineBytes = 1'048'576;
inline constexpr std::size_t kIngestMaxRows = 50'000;
inline constexpr std::size_t kIngestMaxFieldChars = 65'536;
inline constexpr std::string_view kIngestEmpty = "INGEST_EMPTY: 没有有效数据行";
inline constexpr std::string_view kFieldBlank = "必填字段为空";

std::string ingest_row_error(std::string_view code, std::uint64_t line, std::string_view field,
                             std::string_view detail);
// The same text as an error value.
inline base::Error ingest_row_failure(std::uint64_t line, std::string_view field, std::string_view detail,
                                      std::string_view code = "INGEST_ROW_INVALID") {
  return base::Error{ingest_row_error(code, line, field, detail)};
}
// INGEST_ROW_INVALID with field "-" and the JSON reader's message as detail.
std::string ingest_row_parse_error(std::uint64_t line, std::string_view reader_message);
// Nothing when `value` has at most 65536 characters, else the row error "字段超过 65536 字符上限".
base::Result<void> ingest_field_length_check(std::uint64_t line, std::string_view field, std::string_view value);
// Empty after trimming Unicode White_Space at both ends.
bool ingest_blank(std::string_view text);

// Calls `on_row(line number, line text)` for each non-blank line, in file order, stopping at its
// first error. `limit_text` is the whole error of the 50001st non-blank line ("行数" or "段数").
using IngestRowFn = std::function<base::Result<void>(std::uint64_t line, std::string_view text)>;
base::Result<std::size_t> ingest_for_each_row(std::string_view text, std::string_view limit_text,
                                              const IngestRowFn& on_row);
// "INGEST_LIMIT_EXCEEDED: 行数超过上限 50000".
std::string ingest_rows_limit_text();

}  // namespace linvo::app::agent::dataset_ingest
