/*
 * Carries out the translation-memory commands by opening a connection, handing it to the query or
 * maintenance functions and shaping their result for the page. The bodies that use the memory's
 * database run inside told, which rewords their failures; the two TMX readers stand outside it.
 * Clearing and rebuilding take two calls: the preview gathers numbers and issues a token, and the
 * confirm takes that token under the lock found through it before it writes. File paths chosen by
 * the user go through the host's guard before they are read.
 */
#include "desktop/src/tm/operations.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/fs.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "desktop/src/tm/lookup.hpp"
#include "desktop/src/tm/tokens.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;

namespace {

// A negative count becomes 0 instead of wrapping to a huge unsigned number: -1 gives 0, 7 gives 7.
std::uint64_t count_u64(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// The text is copied into a string at once, because strerror may reuse its buffer on a later call.
std::string os_error_text(int err) { return std::strerror(err); }

// Reads a whole file through base's reader (regular files only); a file above `max_bytes` is
// refused before it is read. The error is the system's message.
Result<std::string> read_bytes(const std::string& path, std::uint64_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error{os_error_text(errno)};
  // stat succeeds on a directory, so errno holds nothing to report here and the system's text for
  // EISDIR is asked for by name.
  if (S_ISDIR(st.st_mode)) return Error{os_error_text(EISDIR)};
  const std::string too_large = "file larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Error{too_large};
  auto bytes = base::read_file(path);
  if (!bytes) {
    // The callers put their own words before the error, so the reader's code and path are cut off:
    // "READ_FAILED:/a.tmx: Permission denied" leaves "Permission denied". An error without that
    // exact prefix is passed on whole.
    const std::string prefix = "READ_FAILED:" + path + ": ";
    const std::string& e = bytes.error();
    return Error{e.starts_with(prefix) ? e.substr(prefix.size()) : e};
  }
  // The file may have grown since the size was looked at.
  if (bytes->size() > max_bytes) return Error{too_large};
  // Moved out, so that a large file is not held twice in memory.
  return std::move(bytes).value();
}

// Every body below runs through here, so that whichever of its calls fails (the open, a read
// before the write, the count before the page), a failure of the memory's file is told in the
// translator's words.
template <class Body>
auto told(const TmState& tm, Body&& body) -> decltype(body()) {
  // The body runs once and a success is returned as it is. Each of its errors goes through
  // tm_file_error, also those that do not come from the database, such as a guard's or a token's.
  auto r = body();
  if (!r) return tm_file_error(tm.db_path, std::move(r).take_error());
  return r;
}

}  // namespace

Result<TmOverview> tm_overview(TmState& tm, std::string_view src, std::string_view tgt) {
  return told(tm, [&]() -> Result<TmOverview> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    LINVO_ASSIGN_OR_RETURN(auto s, tm_overview_stats(conn, src, tgt));
    TmOverview o;
    o.pair_count = count_u64(s.pair_count);
    o.registered_sources = count_u64(s.registered_sources);
    o.linked_sources = count_u64(s.linked_sources);
    o.missing_sources = count_u64(s.missing_sources);
    o.generation = s.generation;
    o.last_rebuilt_at = s.last_rebuilt_at;
    o.migration_error = std::move(s.migration_error);
    return o;
  });
}

Result<std::vector<TmDumpRow>> tm_dump_pairs(TmState& tm, std::string_view src,
                                             std::string_view tgt,
                                             const std::optional<std::string>& source_file) {
  return told(tm, [&]() -> Result<std::vector<TmDumpRow>> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    return tm_dump_pairs_query(conn, src, tgt, source_file);
  });
}

Result<TmPairListPage> tm_list_pairs(TmState& tm, std::string_view src, std::string_view tgt,
                                     const std::optional<std::string>& query,
                                     const std::optional<std::string>& source_file,
                                     std::uint64_t limit, std::uint64_t offset,
                                     std::string_view sort_by, std::string_view sort_dir) {
  return told(tm, [&]() -> Result<TmPairListPage> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    // A search reads each page of the language pair once: a small page cache recycles its pages
    // instead of allocating (and faulting in) the large one the connection is opened with.
    LINVO_TRY(conn.exec("PRAGMA cache_size=-512"));
    // The query clamps the limit to between 1 and kTmPageMax, so a limit of 0 still asks for one
    // row. The page's total counts all matches, not just the rows returned.
    return tm_list_pairs_query(conn, src, tgt, query, source_file, limit, offset, sort_by, sort_dir);
  });
}

Result<std::vector<TmSourceFileCount>> tm_source_files(TmState& tm, std::string_view src,
                                                       std::string_view tgt) {
  return told(tm, [&]() -> Result<std::vector<TmSourceFileCount>> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    return tm_source_files_query(conn, src, tgt);
  });
}

Result<TmStats> tm_stats(TmState& tm) {
  return told(tm, [&]() -> Result<TmStats> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    // Counts the pairs of all language pairs together, unlike tm_overview, which is asked for one.
    LINVO_ASSIGN_OR_RETURN(auto n, tm_count_pairs(conn));
    return TmStats{count_u64(n)};
  });
}

Result<std::vector<TmLanguagePair>> tm_language_pairs(TmState& tm) {
  return told(tm, [&]() -> Result<std::vector<TmLanguagePair>> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    // A language pair without pairs is still listed, with a count of 0, as long as a registered
    // source or a state row names it.
    return tm_language_pairs_query(conn);
  });
}

Result<void> tm_observe_source(TmState& tm, std::string_view src, std::string_view tgt,
                               std::string_view source_file, bool authorized) {
  return told(tm, [&]() -> Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    // The source file comes first here but last in this function's own parameters. All three are
    // string views, so the compiler would not notice a swap.
    return tm_register_source(conn, source_file, src, tgt, authorized);
  });
}

Result<std::uint64_t> tm_delete_pair(TmState& tm, std::string_view src, std::string_view tgt,
                                     std::int64_t id) {
  return told(tm, [&]() -> Result<std::uint64_t> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    return tm_delete_pair_by_id(conn, src, tgt, id);
  });
}

Result<std::uint64_t> tm_delete_by_source(TmState& tm, std::string_view src, std::string_view tgt,
                                          std::string_view source_file) {
  return told(tm, [&]() -> Result<std::uint64_t> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    LINVO_ASSIGN_OR_RETURN(auto gone, tm_delete_source_pairs(conn, src, tgt, source_file));
    // Links, not pairs: for a file linked to 5 pairs, 2 of them also given by another file, this
    // returns 5 while 3 pairs are deleted.
    return gone.links;
  });
}

Result<TmClearPreview> tm_clear_preview(TmState& tm, std::string_view src, std::string_view tgt) {
  return told(tm, [&]() -> Result<TmClearPreview> {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    // Read before the count: if the generation moves between the two reads, the token carries the
    // older number, not one newer than the count shown.
    LINVO_ASSIGN_OR_RETURN(auto generation, tm_language_generation(conn, src, tgt));
    LINVO_ASSIGN_OR_RETURN(auto stats, tm_overview_stats(conn, src, tgt));
    // Issued last, so a failed open or count leaves no token behind. The kind must match the one
    // tm_clear_confirm passes when it takes the token.
    LINVO_ASSIGN_OR_RETURN(auto token, tm_maintenance_issue_token(tm, src, tgt, generation,
                                                    TmMaintenanceKind::Clear));
    return TmClearPreview{std::move(token), count_u64(stats.pair_count), std::string(src),
                          std::string(tgt)};
  });
}

Result<std::uint64_t> tm_clear_confirm(TmState& tm, std::string_view token) {
  return told(tm, [&]() -> Result<std::uint64_t> {
    LINVO_ASSIGN_OR_RETURN(auto pair_lock, tm_maintenance_pair_lock(tm, token));
    // Held until the clearing is done. Locals are destroyed in reverse order, so the connection
    // closes first, then the mutex is released, and only then does pair_lock go.
    std::lock_guard<std::mutex> held(*pair_lock);
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    // Taken only once the database is open, so a failed open does not reach the token. The
    // languages to clear come from its record, since the caller passes none.
    LINVO_ASSIGN_OR_RETURN(auto rec, tm_maintenance_take_token(tm, token, TmMaintenanceKind::Clear, conn));
    return tm_clear_language_pair(conn, rec.source_lang, rec.target_lang);
  });
}

Result<TmRebuildPreview> tm_rebuild_preview(const TmHostGuards& app, TmState& tm,
                                            std::string_view src, std::string_view tgt) {
  return told(tm, [&]() -> Result<TmRebuildPreview> {
    LINVO_ASSIGN_OR_RETURN(auto guard, app());
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    LINVO_ASSIGN_OR_RETURN(auto paths, tm_rebuild_sources(conn, src, tgt));
    TmRebuildPreview out;
    std::set<std::pair<std::string, std::string>> keys;
    for (const std::string& path : paths) {
      // An unreadable source does not fail the preview: it is listed with its reason and the loop
      // goes on.
      auto read = tm_rebuild_read_source(guard, path);
      if (!read) {
        out.missing.push_back(TmSourceIssue{path, read.error()});
        continue;
      }
      ++out.readable_files;
      out.filtered_segs += read->filtered;
      for (const auto& [s, t] : read->pairs) {
        ++out.candidate_pairs;
        // The set's size estimates what is left after duplicates merge. The pairs ("A ", "x") and
        // ("A", " x") count as two candidates but trim to one key. Sources are also normalized,
        // targets only trimmed, so one source with two different targets keeps two keys.
        keys.emplace(tm_normalize_source(base::unicode_trim(s)), std::string(base::unicode_trim(t)));
      }
    }
    LINVO_ASSIGN_OR_RETURN(auto generation, tm_language_generation(conn, src, tgt));
    LINVO_ASSIGN_OR_RETURN(auto token, tm_maintenance_issue_token(tm, src, tgt, generation,
                                                    TmMaintenanceKind::Rebuild));
    out.token = std::move(token);
    out.estimated_after_dedup = keys.size();
    return out;
  });
}

Result<TmRebuildResult> tm_rebuild_confirm(const TmHostGuards& app, TmState& tm,
                                           std::string_view token) {
  return told(tm, [&]() -> Result<TmRebuildResult> {
    LINVO_ASSIGN_OR_RETURN(auto pair_lock, tm_maintenance_pair_lock(tm, token));
    std::lock_guard<std::mutex> held(*pair_lock);
    LINVO_ASSIGN_OR_RETURN(auto guard, app());
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(tm.db_path));
    LINVO_ASSIGN_OR_RETURN(auto rec, tm_maintenance_take_token(tm, token, TmMaintenanceKind::Rebuild, conn));
    // The sources are listed and read again instead of being carried over from the preview, so the
    // skipped files and counts can differ from those shown there.
    LINVO_ASSIGN_OR_RETURN(auto paths, tm_rebuild_sources(conn, rec.source_lang, rec.target_lang));
    TmRebuildResult out;
    std::vector<TmRebuildDocument> docs;
    for (const std::string& path : paths) {
      auto read = tm_rebuild_read_source(guard, path);
      if (!read) {
        // The rebuild goes on without this file: its path and reason are reported, and docs gets
        // no entry for it.
        out.skipped_files.push_back(TmSourceIssue{path, read.error()});
        continue;
      }
      out.filtered_segs += read->filtered;
      docs.push_back(TmRebuildDocument{path, std::move(read->pairs)});
    }
    // Called once with all documents, after the last file has been read, so no file is read while
    // the language pair is being written.
    LINVO_ASSIGN_OR_RETURN(auto written, tm_rebuild_language_pair(conn, rec.source_lang, rec.target_lang, docs));
    out.written = written;
    return out;
  });
}

Result<std::uint64_t> tmx_file_size(const TmHostGuards& app, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(auto guard, app());
  LINVO_ASSIGN_OR_RETURN(auto resolved, guard(path));
  struct stat st {};
  // The size is taken from the path the guard returned, not from the one passed in, so it belongs
  // to the file the guard resolved.
  if (::stat(resolved.c_str(), &st) != 0) return Error{"读取文件信息失败: " + os_error_text(errno)};
  // A FIFO or device reports no size worth showing, and reading it later would block or not end.
  if (!S_ISREG(st.st_mode)) return Error{"读取文件信息失败: 不是常规文件"};
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::vector<TmxPair>> read_tmx_pairs(const TmHostGuards& app, const std::string& path,
                                            std::string_view src_lang, std::string_view tgt_lang) {
  LINVO_ASSIGN_OR_RETURN(auto guard, app());
  LINVO_ASSIGN_OR_RETURN(auto resolved, guard(path));
  // The limit is inclusive: a file of exactly 536,870,912 bytes is read, one byte more is refused.
  auto bytes = read_bytes(resolved, kTmxMaxBytes);
  if (!bytes) return Error{"读取 TMX 失败: " + bytes.error()};
  // A parsing error is returned without the prefix above, which marks failures to read the file.
  return tmx_read_pairs(*bytes, src_lang, tgt_lang);
}

}  // namespace linvo::app::tm
