// A 100k-row sheet to text (65k rows for xls, the format's limit): rows per second in this
// process, and the peak resident memory of one conversion measured apart, in a child process
// running the sheet-text program built beside this benchmark.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/sheets/sheet_text.hpp"
#include "desktop/tests/sheets_build.hpp"

namespace {

namespace fs = std::filesystem;
using namespace linvo::app::testing;

// The folder is made on the first call and kept in a static, so the builders below share it; the
// process id in its name keeps benchmarks running at the same time apart.
const fs::path& bench_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("linvo-bench-sheets-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// Four columns per row: a term, its translation (shared strings), a number, a note.
std::string xlsx_book(int rows) {
  const fs::path p = bench_dir() / ("rows" + std::to_string(rows) + ".xlsx");
  // The row count is in the file name, so a book is built once and found again when the benchmark
  // function is entered anew with the same argument.
  if (fs::exists(p)) return p.string();
  std::string data, shared;
  for (int r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    // Cells A and B hold indexes into the shared strings, not text: row r uses 2r and 2r+1, so r =
    // 3 writes A4 and B4 with 6 and 7. This holds only while each pass appends its two strings
    // below in that same order.
    data += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(2 * r) + "</v></c><c r=\"B" + n +
            "\" t=\"s\"><v>" + std::to_string(2 * r + 1) + "</v></c><c r=\"C" + n + "\"><v>" + std::to_string(r * 0.25) +
            "</v></c><c r=\"D" + n + "\" t=\"inlineStr\"><is><t>备注 " + n + "</t></is></c></row>";
    shared += "<si><t>半导体衬底 " + n + "</t></si><si><t>semiconductor substrate " + n + "</t></si>";
  }
  write_zip(p, xlsx_parts({{"Terms", data, ""}}, shared));
  return p.string();
}

std::string ods_book(int rows) {
  const fs::path p = bench_dir() / ("rows" + std::to_string(rows) + ".ods");
  if (fs::exists(p)) return p.string();
  std::string t;
  for (int r = 0; r < rows; ++r) {
    const std::string n = std::to_string(r + 1);
    // The last cell stands for 1020 empty ones, which with the four filled cells makes a row of
    // 1024 columns.
    t += "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>半导体衬底 " + n +
         "</text:p></table:table-cell><table:table-cell office:value-type=\"string\"><text:p>semiconductor substrate " +
         n + "</text:p></table:table-cell><table:table-cell office:value-type=\"float\" office:value=\"" +
         std::to_string(r * 0.25) + "\"/><table:table-cell office:value-type=\"string\"><text:p>备注 " + n +
         "</text:p></table:table-cell><table:table-cell table:number-columns-repeated=\"1020\"/></table:table-row>";
  }
  // One repeated empty row fills the rest of the sheet: 100000 + 948576 = 1048576 rows. The repeat
  // count is fixed, so another row count gives a different total.
  t += "<table:table-row table:number-rows-repeated=\"948576\"><table:table-cell table:number-columns-repeated=\"1024\"/>"
       "</table:table-row>";
  write_zip(p, ods_parts({{"Terms", t}}));
  return p.string();
}

std::string xls_book(int rows) {
  const fs::path p = bench_dir() / ("rows" + std::to_string(rows) + ".xls");
  if (fs::exists(p)) return p.string();
  // An SST record holds at most 8224 bytes; the table goes on in CONTINUE records, split here
  // between whole strings.
  std::string sst, chunk = le32(2 * rows) + le32(2 * rows);
  bool first = true;
  for (int i = 0; i < 2 * rows; ++i) {
    const std::string s = (i % 2 == 0 ? "term " : "translation ") + std::to_string(i / 2 + 1);
    const std::string enc = biff8_string(s, s.size(), false);
    // The test comes before the string is added, so a full chunk is flushed first and no string
    // straddles two records. The first chunk's size includes the two 4-byte counts it opens with.
    if (chunk.size() + enc.size() > 8224) {
      sst += record(first ? 0x00FC : 0x003C, chunk);
      first = false;
      chunk.clear();
    }
    chunk += enc;
  }
  // Writes what is left after the loop; if nothing was flushed before, this is the SST record
  // itself.
  sst += record(first ? 0x00FC : 0x003C, chunk);
  std::string cells;
  for (int r = 0; r < rows; ++r) {
    // BIFF8 row numbers have 16 bits, so a count above 65536 would wrap round to the first rows.
    const auto row = static_cast<std::uint16_t>(r);
    cells += record(0x00FD, cell_head(row, 0) + le32(2 * r)) + record(0x00FD, cell_head(row, 1) + le32(2 * r + 1)) +
             record(0x0203, cell_head(row, 2) + le64(r * 0.25));
  }
  // The temporary stream is destroyed at the end of this statement, which closes the file before
  // its path is handed on.
  std::ofstream(p, std::ios::binary) << compound_file({{"Workbook", biff_workbook({{"Terms", cells}}, sst)}}).bytes;
  return p.string();
}

// Peak resident memory (MiB) of `sheet-text path`, or -1 when it cannot be run.
double child_peak_mib(const std::string& path) {
  // Found from the running executable's own path, so the working directory does not matter.
  const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "sheet-text";
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(tool.c_str(), tool.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  // A failed exec ends the child with 127, so a missing tool gives -1 here, as does a failed
  // conversion.
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void report(benchmark::State& state, const std::string& path, std::uint64_t rows) {
  // The rows are summed over all iterations and the library divides them by the measured time:
  // three passes of 100000 rows count as 300000.
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = child_peak_mib(path);
}

template <std::string (*Make)(int)>
void BM_SheetText(benchmark::State& state) {
  // The book is built before the loop and the child runs after it, so neither is timed.
  const std::string path = Make(static_cast<int>(state.range(0)));
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto r = linvo::app::sheets::workbook_text(path, std::nullopt);
    if (!r) {
      // Returning here also skips the report, so a failed conversion leaves no counters.
      state.SkipWithError(r.error().c_str());
      return;
    }
    rows += r->rows;
    benchmark::DoNotOptimize(r->text.data());
  }
  report(state, path, rows);
}

BENCHMARK_TEMPLATE(BM_SheetText, xlsx_book)->Name("xlsx_to_text")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SheetText, ods_book)->Name("ods_to_text")->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SheetText, xls_book)->Name("xls_to_text")->Arg(65000)->Unit(benchmark::kMillisecond);

}  // namespace
