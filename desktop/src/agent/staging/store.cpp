/*
 * Copies a host file, or bytes already in memory, into a directory beside the agent database and
 * tracks the copy in the staged_file table. stage_file vets and reads the source, then hands the
 * bytes to staged_file_write_and_seal, which inserts a CREATING row, writes the file, reads it
 * back, adds a view under the display name's extension and moves the row to SEALED. Later use goes
 * through staged_file_load_for_conversation, which checks owner and state, and then
 * staged_file_hash_check, which returns the bytes only while their hash still matches. Row and
 * file must agree, so the order of these steps matters.
 */
#include "desktop/src/agent/staging/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/record.hpp"
#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "base/unique_fd.hpp"

namespace linvo::app::agent::staging {

namespace {

std::string os_error(int e) { return std::strerror(e); }

// Reads a whole file into `out`; `limit` bounds what is kept (checked after each piece). The
// bytes stay in the caller's buffer: a staged file may be 128 MiB, and a copy would double that.
base::Result<void> read_all(int fd, std::string& out, std::optional<std::uint64_t> limit, bool& over) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is retried, not reported as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error{os_error(errno)};
    if (n == 0) return base::ok_result();
    out.append(buf, static_cast<std::size_t>(n));
    // The piece is appended before the test, so `out` can pass the limit by up to 65536 bytes.
    // Going over is a success result with `over` set, which lets stage_file put the count read so
    // far into its own limit message.
    if (limit && out.size() > *limit) {
      over = true;
      return base::ok_result();
    }
  }
}

// Reads the file back in pieces and compares each with `bytes`: false when the file differs in
// length or content. Piece by piece, so the check never holds a second copy of a 128 MiB file.
base::Result<bool> file_matches(const std::string& path, std::string_view bytes) {
  base::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Error{os_error(errno)};
  char buf[65536];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error{os_error(errno)};
    // A file shorter than `bytes` ends with `at` below the full length and counts as a mismatch.
    if (n == 0) return at == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    // `at` never exceeds bytes.size(), so the subtraction cannot wrap. The length test comes first
    // because it keeps memcmp from reading past the end of `bytes` when the file is longer.
    if (got > bytes.size() - at || std::memcmp(buf, bytes.data() + at, got) != 0) return false;
    at += got;
  }
}

// Creates the file for its owner alone, or truncates an existing one, and succeeds only after
// fsync, so a row is not marked SEALED before its contents were flushed. On an error the partial
// file stays where it is.
base::Result<void> write_path(const std::filesystem::path& path, std::string_view bytes) {
  base::UniqueFd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return base::Error{os_error(errno)};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error{os_error(errno)};
    // write may take fewer bytes than asked, so the next round starts at the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return base::Error{os_error(errno)};
  return base::ok_result();
}

// limit_type keeps its default, so the message is always about file_bytes. A 200 MiB source
// refused before reading gives processed 0 and total 209715200.
std::string limit_text(std::uint64_t processed, std::optional<std::uint64_t> total) {
  StagingLimit l;
  l.processed = processed;
  l.total = total;
  return "LIMIT_EXCEEDED: " + limit_to_json(l);
}

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators points
// here when one is added. The texts go out as limitType in the JSON, so changing one changes what
// its readers see.
std::string_view limit_type_text(StagingLimitType t) {
  switch (t) {
    case StagingLimitType::FileBytes: return "file_bytes";
    case StagingLimitType::ZipUncompressed: return "zip_uncompressed";
    case StagingLimitType::ZipEntries: return "zip_entries";
    case StagingLimitType::ZipRatio: return "zip_ratio";
    case StagingLimitType::Records: return "records";
    case StagingLimitType::Cells: return "cells";
    case StagingLimitType::Cols: return "cols";
    case StagingLimitType::CellBytes: return "cell_bytes";
    case StagingLimitType::XmlDepth: return "xml_depth";
    case StagingLimitType::ElementAttrs: return "element_attrs";
    case StagingLimitType::TaskIntermediateBytes: return "task_intermediate_bytes";
    case StagingLimitType::PasteBytes: return "paste_bytes";
    case StagingLimitType::FreeDisk: return "free_disk";
    case StagingLimitType::AppQuota: return "app_quota";
    case StagingLimitType::WorkerTimeout: return "worker_timeout";
    case StagingLimitType::WorkerOutput: return "worker_output";
    case StagingLimitType::WorkerRss: return "worker_rss";
    case StagingLimitType::WorkerCrashed: return "worker_crashed";
    case StagingLimitType::ParseError: return "parse_error";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "file_bytes";
}

namespace {

using base::Emit;
using base::RecordMembers;

// The JSON shape of StagingLimit: the same values, with the limit type already turned into its
// text.
struct StagingLimitReply {
  std::string limitType;
  std::uint64_t processed = 0;
  std::optional<std::string> lastPos;
  std::optional<std::uint64_t> total;
  std::optional<std::string> detail;
};
const RecordMembers<StagingLimitReply>& record_members(const StagingLimitReply*) {
  using R = StagingLimitReply;
  // Built on the first call and shared afterwards; a function-local static makes that first call
  // thread-safe. The pointer parameter is never read and only selects the overload for the type.
  static const auto members = RecordMembers<R>("StagingLimitReply")
                                  .required("limitType", &R::limitType)
                                  .required("processed", &R::processed)
                                  .optional("lastPos", &R::lastPos, Emit::always)
                                  .optional("total", &R::total, Emit::always)
                                  .optional("detail", &R::detail, Emit::always)
                                  .build();
  return members;
}

}  // namespace

const RecordMembers<StagedFile>& record_members(const StagedFile*) {
  using R = StagedFile;
  static const auto members = RecordMembers<R>("StagedFileHandle")
                                  .required("handle", &R::handle)
                                  .required("conversationId", &R::conversation_id)
                                  .optional("segmentId", &R::segment_id, Emit::always)
                                  .required("displayName", &R::display_name)
                                  .required("stagingPath", &R::staging_path)
                                  .required("size", &R::size)
                                  .optional("contentHash", &R::content_hash, Emit::always)
                                  .required("state", &R::state)
                                  .required("refcount", &R::refcount)
                                  .optional("sealedViewPath", &R::sealed_view_path, Emit::always)
                                  .build();
  return members;
}

// Both are written by nlohmann's strict writer, as they always were.
std::string limit_to_json(const StagingLimit& l) {
  // dump() throws on a string that is not valid UTF-8, so last_pos and detail must be valid before
  // they get here.
  return base::to_ordered_value(StagingLimitReply{std::string(limit_type_text(l.limit_type)), l.processed, l.last_pos,
                                                  l.total, l.detail})
      .dump();
}

std::string staged_file_handle_to_json(const StagedFile& f) { return base::to_ordered_value(f).dump(); }

base::Result<std::filesystem::path> agent_staging_dir(const std::filesystem::path& db_path) {
  const auto parent = db_path.parent_path();
  // A bare file name such as agent.db has an empty parent path and is refused, not resolved
  // against the working directory.
  if (parent.empty()) return base::Error{"agent db has no parent dir"};
  const auto dir = parent / "agent-staging";
  std::error_code ec;
  // With an error_code, a missing directory and a failed lookup both yield false; both go on to
  // the creation, whose error is the one reported.
  if (std::filesystem::is_directory(dir, ec)) return dir;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error{ec.message()};
  return dir;
}

// Derives the view's path from the staging path and the display name's last extension:
// "/d/ab12.bin" with "Report.PDF" gives "/d/ab12-view.pdf". Nothing is touched on disk, so sealing
// and loading reach the same path without storing it. A name without a usable extension simply has
// no view.
std::optional<std::string> staged_file_sealed_view_path(std::string_view staging_path, std::string_view display_name) {
  const auto dot = display_name.rfind('.');
  // A leading dot alone, as in ".bashrc", marks a hidden name and not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(display_name.substr(dot + 1));
  if (ext.empty() || ext.size() > 10) return std::nullopt;
  for (char& c : ext) {
    const auto u = static_cast<unsigned char>(c);
    // The extension becomes part of a path, so only ASCII letters and digits pass; a separator or
    // a space drops the view.
    if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) return std::nullopt;
    if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
  }
  constexpr std::string_view kBin = ".bin";
  if (staging_path.size() < kBin.size() || staging_path.substr(staging_path.size() - kBin.size()) != kBin)
    return std::nullopt;
  return std::string(staging_path.substr(0, staging_path.size() - kBin.size())) + "-view." + ext;
}

// Checks the source in three stages: the directory entry by lstat, the opened descriptor by fstat,
// and the byte count while reading. Nothing is written and no row exists until all of them pass.
base::Result<StagedFile> stage_file(const std::filesystem::path& db_path, std::string_view conversation_id,
                                            const std::optional<std::string>& segment_id,
                                            const std::filesystem::path& source, std::string_view display_name) {
  struct stat lst {};
  if (::lstat(source.c_str(), &lst) != 0) return base::Error{"SOURCE_UNREADABLE: " + os_error(errno)};
  if (S_ISLNK(lst.st_mode)) return base::Error{"SOURCE_REJECTED: 不接受符号链接"};
  if (S_ISDIR(lst.st_mode)) return base::Error{"SOURCE_REJECTED: 不是常规文件"};
  // No link is followed at the open either: a link swapped in after the look above is refused.
  base::UniqueFd f{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ELOOP) return base::Error{"SOURCE_REJECTED: 不接受符号链接"};
    return base::Error{"SOURCE_UNREADABLE: " + os_error(errno)};
  }
  // Type and size are taken from the open descriptor, so they describe the file that will be read
  // even if the path now names another.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Error{os_error(errno)};
  // Also catches FIFOs and devices, which lstat let through; O_NONBLOCK kept the open from waiting
  // on a FIFO without a writer.
  if (!S_ISREG(st.st_mode)) return base::Error{"SOURCE_REJECTED: 不是常规文件"};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Exactly 128 MiB is still accepted. Nothing has been read yet, hence processed 0 with the known
  // size as total.
  if (size > kStagingMaxBytes) return base::Error{limit_text(0, size)};
  std::string bytes;
  bytes.reserve(size);
  bool over = false;
  // The file may grow after fstat, so the limit is applied again to what is really read. In that
  // case the final size is unknown and total is left empty.
  LINVO_TRY(read_all(f.fd, bytes, kStagingMaxBytes, over));
  if (over) return base::Error{limit_text(bytes.size(), std::nullopt)};
  return staged_file_write_and_seal(db_path, conversation_id, segment_id, display_name, bytes);
}

// An error after the insert leaves the row in CREATING, which staged_file_load_for_conversation
// refuses, so a half-made copy is never handed out; staged_files_discard_creating is what clears
// such rows.
base::Result<StagedFile> staged_file_write_and_seal(const std::filesystem::path& db_path,
                                                    std::string_view conversation_id,
                                                    const std::optional<std::string>& segment_id,
                                                    std::string_view display_name, std::string_view bytes) {
  LINVO_ASSIGN_OR_RETURN(auto dir, agent_staging_dir(db_path));
  const std::string handle = base::random_hex(16);
  const auto path = dir / (handle + ".bin");
  const std::string path_text = base::utf8_lossy(path.string());
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  const std::int64_t now = agent_now_unix_ms();
  // The row goes in before the file exists, so a crash during the copy leaves a record of the path
  // to clean up. Size 0 and the missing hash are placeholders until the seal.
  LINVO_TRY(base::sql::exec(conn.sql(),
                            "INSERT INTO staged_file(handle,conversation_id,segment_id,display_name,staging_path,size,"
                            "state,created_at,expires_at,refcount) VALUES(?1,?2,?3,?4,?5,0,'CREATING',?6,?7,0)",
                            handle, conversation_id, segment_id, display_name, path_text, now,
                            now + kStagingExpiryMs));
  LINVO_TRY(write_path(path, bytes));
  LINVO_ASSIGN_OR_RETURN(const bool same, file_matches(path.string(), bytes));
  if (!same) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return base::Error{"STAGING_WRITE_MISMATCH"};
  }
  // The file holds exactly these bytes, so their hash is the file's.
  const std::string hash = base::sha256_hex(bytes);
  if (auto view = staged_file_sealed_view_path(path_text, display_name)) {
    std::error_code ec;
    // create_hard_link fails if the target exists, so a leftover view is removed first; a failed
    // removal shows up in the link step.
    std::filesystem::remove(*view, ec);
    // A hard link shares the data and costs no second copy. Where the file system refuses links,
    // the bytes are copied instead, and only a failure of that copy ends the sealing.
    std::filesystem::create_hard_link(path, *view, ec);
    if (ec) {
      std::error_code cec;
      std::filesystem::copy_file(path, *view, std::filesystem::copy_options::overwrite_existing, cec);
      if (cec) return base::Error{"SEALED_VIEW_FAILED: " + cec.message()};
    }
  }
  // The state test keeps a row that was discarded meanwhile from coming back as SEALED. The update
  // then changes nothing, and the load below returns HANDLE_UNAVAILABLE.
  LINVO_TRY(base::sql::exec(conn.sql(),
                            "UPDATE staged_file SET state='SEALED', size=?1, content_hash=?2, last_access=?3 WHERE "
                            "handle=?4 AND state='CREATING'",
                            static_cast<std::int64_t>(bytes.size()), hash, agent_now_unix_ms(), handle));
  return staged_file_load_for_conversation(db_path, conversation_id, handle);
}

base::Result<StagedFile> staged_file_load_for_conversation(const std::filesystem::path& db_path,
                                                           std::string_view conversation_id, std::string_view handle) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  StagedFile f;
  LINVO_ASSIGN_OR_RETURN(
      bool found, base::sql::first(conn.sql(),
                                   "SELECT handle,conversation_id,segment_id,display_name,staging_path,size,"
                                   "content_hash,state,refcount FROM staged_file WHERE handle=?1",
                                   [&](base::SqliteStatement& st) -> base::Result<void> {
                                     // Columns are read by position, so this order must follow the
                                     // SELECT list.
                                     LINVO_ASSIGN_OR_RETURN(f.handle, st.get_text(0));
                                     LINVO_ASSIGN_OR_RETURN(f.conversation_id, st.get_text(1));
                                     LINVO_ASSIGN_OR_RETURN(f.segment_id, st.get_optional_text(2));
                                     LINVO_ASSIGN_OR_RETURN(f.display_name, st.get_text(3));
                                     LINVO_ASSIGN_OR_RETURN(f.staging_path, st.get_text(4));
                                     LINVO_ASSIGN_OR_RETURN(f.size, st.get_int64(5));
                                     LINVO_ASSIGN_OR_RETURN(f.content_hash, st.get_optional_text(6));
                                     LINVO_ASSIGN_OR_RETURN(f.state, st.get_text(7));
                                     LINVO_ASSIGN_OR_RETURN(f.refcount, st.get_int64(8));
                                     return base::ok_result();
                                   },
                                   handle));
  // Both cases share one message, so a caller cannot learn that a handle exists in another
  // conversation.
  if (!found || f.conversation_id != conversation_id) return base::Error{"CAPABILITY_DENIED: 未知 file_handle"};
  if (f.state == "CREATING" || f.state == "DELETED") return base::Error{"HANDLE_UNAVAILABLE: state=" + f.state};
  f.sealed_view_path = staged_file_sealed_view_path(f.staging_path, f.display_name);
  // Runs only after the checks, so a refused request does not count as an access. If this update
  // fails, the load fails too.
  LINVO_TRY(base::sql::exec(conn.sql(), "UPDATE staged_file SET last_access=?1 WHERE handle=?2", agent_now_unix_ms(),
                            handle));
  return f;
}

// Reads the whole copy into memory, hashes it and returns those same bytes. Callers should use the
// returned bytes instead of reopening the path, since the file could change after the check.
base::Result<std::string> staged_file_hash_check(const StagedFile& f) {
  // Our own copy, but a link planted in its place is refused all the same.
  base::UniqueFd fd{::open(f.staging_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (fd.fd < 0) return base::Error{"STAGING_LOST: " + os_error(errno)};
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Error{"STAGING_LOST: 不是常规文件"};
  std::string bytes;
  bool over = false;
  // No limit is passed here, so `over` stays false.
  auto r = read_all(fd.fd, bytes, std::nullopt, over);
  if (!r) return base::Error{"STAGING_LOST: " + r.error()};
  // A row without a stored hash is refused in the same way as one whose hash differs.
  if (!f.content_hash || *f.content_hash != base::sha256_hex(bytes))
    return base::Error{"STAGING_HASH_MISMATCH: staging 文件被篡改"};
  return bytes;
}

}  // namespace linvo::app::agent::staging
