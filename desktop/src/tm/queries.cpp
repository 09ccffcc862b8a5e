#include "desktop/src/tm/queries.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "base/unicode.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* sort_column(std::string_view key) {
  if (key == "len") return "len";
  if (key == "useCount" || key == "use_count") return "use_count";
  if (key == "createdSeq" || key == "created_seq") return "created_seq";
  return "last_seen_seq";
}

constexpr const char* kLinkedToPath =
    " AND EXISTS(SELECT 1 FROM tm_pair_source ps JOIN tm_source s ON s.id=ps.source_id "
    "WHERE ps.pair_id=p.id AND s.canonical_path=";

}  // namespace

Result<std::vector<TmDumpRow>> tm_dump_pairs_query(TmConnection& conn, std::string_view src_lang,
                                                   std::string_view tgt_lang,
                                                   const std::optional<std::string>& source_file) {
  LINVO_TRY(tm_prepare_read(conn));
  std::string sql = "SELECT p.src_raw, p.tgt, p.use_count FROM tm_pair p WHERE p.src_lang=?1 AND "
                    "p.tgt_lang=?2";
  if (source_file) sql += std::string(kLinkedToPath) + "?3)";
  sql += " ORDER BY p.id";
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(st.bind(1, src_lang));
  LINVO_TRY(st.bind(2, tgt_lang));
  if (source_file) LINVO_TRY(st.bind(3, *source_file));
  std::vector<TmDumpRow> rows;
  std::set<std::tuple<std::string, std::string, std::uint64_t>> seen;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) break;
    LINVO_ASSIGN_OR_RETURN(auto raw, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(auto uses, st.get_int64(2));
    TmDumpRow r{std::move(raw), std::move(tgt), non_negative(uses)};
    // With a source file the rows are the distinct triples, in order of first occurrence.
    if (source_file && !seen.emplace(r.src_raw, r.tgt, r.use_count).second) continue;
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<TmPairListPage> tm_list_pairs_query(TmConnection& conn, std::string_view src_lang,
                                           std::string_view tgt_lang,
                                           const std::optional<std::string>& search,
                                           const std::optional<std::string>& source_file,
                                           std::uint64_t limit, std::uint64_t offset,
                                           std::string_view sort_key, std::string_view direction) {
  LINVO_TRY(tm_prepare_read(conn));
  std::string filter = " WHERE p.src_lang=?1 AND p.tgt_lang=?2";
  int next = 3;
  std::optional<std::string> pattern;
  int pattern_idx = 0, path_idx = 0;
  if (search) {
    std::string_view trimmed = base::unicode_trim(*search);
    if (!trimmed.empty()) {
      pattern = "%" + std::string(trimmed) + "%";
      pattern_idx = next++;
      filter += " AND (p.src_raw LIKE ?" + std::to_string(pattern_idx) + " OR p.tgt LIKE ?" +
                std::to_string(pattern_idx) + ")";
    }
  }
  if (source_file) {
    path_idx = next++;
    filter += std::string(kLinkedToPath) + "?" + std::to_string(path_idx) + ")";
  }
  auto bind_filter = [&](base::SqliteStatement& st) -> Result<void> {
    LINVO_TRY(st.bind(1, src_lang));
    LINVO_TRY(st.bind(2, tgt_lang));
    if (pattern) LINVO_TRY(st.bind(pattern_idx, *pattern));
    if (source_file) LINVO_TRY(st.bind(path_idx, *source_file));
    return {};
  };

  TmPairListPage page;
  {
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT COUNT(*) FROM tm_pair p" + filter));
    LINVO_TRY(bind_filter(st));
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) return Error{"count returned no row"};
    LINVO_ASSIGN_OR_RETURN(auto total, st.get_int64(0));
    page.total = non_negative(total);
  }

  const std::uint64_t eff_limit = std::clamp<std::uint64_t>(limit, 1, kTmPageMax);
  const auto eff_offset = static_cast<std::int64_t>(
      std::min<std::uint64_t>(offset, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  const bool asc = ascii_iequals(direction, "asc");
  std::string sql =
      "SELECT p.id, p.src_raw, p.tgt, (SELECT MIN(s.canonical_path) FROM tm_pair_source ps JOIN "
      "tm_source s ON s.id=ps.source_id WHERE ps.pair_id=p.id), p.len, p.use_count, "
      "p.created_seq, p.last_seen_seq FROM tm_pair p" +
      filter + " ORDER BY p." + sort_column(sort_key) + (asc ? " ASC" : " DESC") + " LIMIT ?" +
      std::to_string(next) + " OFFSET ?" + std::to_string(next + 1);
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(sql));
  LINVO_TRY(bind_filter(st));
  LINVO_TRY(st.bind(next, static_cast<std::int64_t>(eff_limit)));
  LINVO_TRY(st.bind(next + 1, eff_offset));
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(auto more, st.step());
    if (!more) break;
    TmPairRecord r;
    LINVO_ASSIGN_OR_RETURN(auto id, st.get_int64(0));
    LINVO_ASSIGN_OR_RETURN(auto raw, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(2));
    LINVO_ASSIGN_OR_RETURN(auto file, st.get_optional_text(3));
    LINVO_ASSIGN_OR_RETURN(auto len, st.get_int64(4));
    LINVO_ASSIGN_OR_RETURN(auto uses, st.get_int64(5));
    LINVO_ASSIGN_OR_RETURN(auto created, st.get_int64(6));
    LINVO_ASSIGN_OR_RETURN(auto seen, st.get_int64(7));
    r.id = id;
    r.src_raw = std::move(raw);
    r.tgt = std::move(tgt);
    r.source_file = std::move(file);
    r.len = len;
    r.use_count = uses;
    r.created_seq = created;
    r.last_seen_seq = seen;
    page.items.push_back(std::move(r));
  }
  return page;
}

Result<std::vector<TmSourceFileCount>> tm_source_files_query(TmConnection& conn,
                                                             std::string_view src_lang,
                                                             std::string_view tgt_lang) {
  LINVO_TRY(tm_prepare_read(conn));
  std::vector<TmSourceFileCount> out;
  LINVO_TRY(base::sql::each(
      conn,
      "SELECT s.canonical_path, COUNT(*) AS c FROM tm_source s "
      "JOIN tm_pair_source ps ON ps.source_id=s.id JOIN tm_pair p ON "
      "p.id=ps.pair_id WHERE p.src_lang=?1 AND p.tgt_lang=?2 GROUP BY s.id "
      "ORDER BY c DESC, s.canonical_path ASC",
      [&](base::SqliteStatement& st) -> Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto path, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto count, st.get_int64(1));
        out.push_back(TmSourceFileCount{std::move(path), non_negative(count)});
        return {};
      },
      src_lang, tgt_lang));
  return out;
}

Result<std::vector<TmLanguagePair>> tm_language_pairs_query(TmConnection& conn) {
  LINVO_TRY(tm_prepare_read(conn));
  std::vector<TmLanguagePair> out;
  LINVO_TRY(base::sql::each(conn,
                        "WITH combos AS (SELECT src_lang, tgt_lang FROM tm_pair UNION "
                        "SELECT src_lang, tgt_lang FROM tm_source_language UNION "
                        "SELECT src_lang, tgt_lang FROM tm_language_state) "
                        "SELECT c.src_lang, c.tgt_lang, "
                        "(SELECT COUNT(*) FROM tm_pair p WHERE p.src_lang=c.src_lang AND "
                        "p.tgt_lang=c.tgt_lang), "
                        "(SELECT COUNT(*) FROM tm_source_language l WHERE l.src_lang=c.src_lang "
                        "AND l.tgt_lang=c.tgt_lang) "
                        "FROM combos c ORDER BY c.src_lang, c.tgt_lang",
                        [&](base::SqliteStatement& st) -> Result<void> {
                          LINVO_ASSIGN_OR_RETURN(auto src, st.get_text(0));
                          LINVO_ASSIGN_OR_RETURN(auto tgt, st.get_text(1));
                          LINVO_ASSIGN_OR_RETURN(auto pairs, st.get_int64(2));
                          LINVO_ASSIGN_OR_RETURN(auto regs, st.get_int64(3));
                          out.push_back(TmLanguagePair{std::move(src), std::move(tgt), non_negative(pairs),
                                                       non_negative(regs)});
                          return {};
                        }));
  return out;
}

Result<std::int64_t> tm_count_pairs(TmConnection& conn) {
  LINVO_TRY(tm_prepare_read(conn));
  return base::sqlite_query_int64(conn, "SELECT COUNT(*) FROM tm_pair");
}

Result<TmMigrationError> tm_migration_error_query(TmConnection& conn) {
  TmMigrationError out;
  LINVO_ASSIGN_OR_RETURN(
      bool found, base::sql::first(conn, "SELECT migration_error FROM tm_schema_state WHERE id=1",
                                   [&](base::SqliteStatement& st) -> Result<void> {
                                     LINVO_ASSIGN_OR_RETURN(auto text, st.get_optional_text(0));
                                     if (text) {
                                       out.state = TmMigrationError::State::text;
                                       out.text = std::move(*text);
                                     }
                                     return {};
                                   }));
  if (!found) out.state = TmMigrationError::State::missing_row;
  return out;
}

}  // namespace linvo::app::tm
