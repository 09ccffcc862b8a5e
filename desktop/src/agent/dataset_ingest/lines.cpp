/*
 * Splits intake text into numbered rows and words the errors for rows that are turned down. The
 * walker passes each non-blank row to the caller's callback and returns how many it passed on,
 * while the length and blank checks can be used by themselves. No state outlives a call.
 */
#include "desktop/src/agent/dataset_ingest/lines.hpp"

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::agent::dataset_ingest {

std::string ingest_row_error(std::string_view code, std::uint64_t line, std::string_view field,
                             std::string_view detail) {
  std::string out(code);
  out += ": line ";
  out += std::to_string(line);
  out += " field ";
  out += field;
  out += ": ";
  out += detail;
  return out;
}

std::string ingest_row_parse_error(std::uint64_t line, std::string_view reader_message) {
  return ingest_row_error("INGEST_ROW_INVALID", line, "-", reader_message);
}

// The limit is on characters, not bytes: 30000 three-byte characters take 90000 bytes, miss the
// cheap bound and still pass by count.
base::Result<void> ingest_field_length_check(std::uint64_t line, std::string_view field, std::string_view value) {
  // Cheap bound first: a text of at most 65536 bytes cannot hold more characters than that.
  if (value.size() <= kIngestMaxFieldChars || base::utf8_count(value) <= kIngestMaxFieldChars) return {};
  return base::Error{ingest_row_error("INGEST_ROW_INVALID", line, field,
                                      "字段超过 " + std::to_string(kIngestMaxFieldChars) + " 字符上限")};
}

bool ingest_blank(std::string_view text) { return base::unicode_trim(text).empty(); }

std::string ingest_rows_limit_text() {
  return "INGEST_LIMIT_EXCEEDED: 行数超过上限 " + std::to_string(kIngestMaxRows);
}

// Text without a non-blank line returns 0 rather than an error, so the caller has to test for it.
// Rows handed over before a later failure are not taken back.
base::Result<std::size_t> ingest_for_each_row(std::string_view text, std::string_view limit_text,
                                              const IngestRowFn& on_row) {
  std::uint64_t line_no = 0;
  std::size_t rows = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Jumping to the end of the text ends the loop, so "a\n" is one line and "a\n\n" is two, the
    // second blank.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (line.size() > kIngestMaxLineBytes)
      return base::Error{ingest_row_error("INGEST_ROW_INVALID", line_no, "-", "单行超过 1MB 上限")};
    if (ingest_blank(line)) continue;
    if (++rows > kIngestMaxRows) return base::Error{std::string(limit_text)};
    LINVO_TRY(on_row(line_no, line));
  }
  return rows;
}

}  // namespace linvo::app::agent::dataset_ingest
