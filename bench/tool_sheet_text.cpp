// sheet-text FILE [SHEET]: prints the text that read_sheet_text gives for a workbook (the first
// sheet, the named one, or every sheet with "*ALL*"); any other file is read as plain text.
// The row count goes to standard error. On failure prints the error text and exits with 1.
#include <cstdio>
#include <optional>
#include <string>

#include "desktop/src/sheets/sheet_text.hpp"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: sheet-text FILE [SHEET|*ALL*]\n");
    return 2;
  }
  std::optional<std::string> sheet;
  if (argc == 3) sheet = argv[2];
  auto r = linvo::app::sheets::workbook_text(argv[1], sheet);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::fwrite(r->text.data(), 1, r->text.size(), stdout);
  std::fprintf(stderr, "rows: %llu\n", static_cast<unsigned long long>(r->rows));
  return 0;
}
