/*
 * Serves files the agent produced in its sandbox and keeps registered artifacts as files named by
 * their hash, with rows in the database. A sandbox path is first reduced to plain relative
 * components, then opened below the conversation's outputs folder; previewing and saving both take
 * that route. Saving also needs a grant: prepare stores one in a table shared under a mutex, and
 * the save spends it before it touches any file. Registration writes the content file first and
 * its rows afterwards in one transaction. Loading finds the row for a conversation, and a verified
 * read then proves the bytes against it.
 */
#include "desktop/src/agent/store/artifacts.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "base/canonical_json.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::agent::store {
namespace {

// An artifact file's write: its temporary file `temp`, created new (never an existing file) with
// the mode the artifact files have always had, flushed, then renamed over the target.
base::DurableWrite artifact_write(std::filesystem::path temp) {
  // The callback ignores its argument and returns the same name each time, so callers put random
  // hex into `temp` to keep concurrent writes apart. They also place it in the target's own
  // folder, because a rename cannot cross filesystems.
  base::DurableWrite how;
  how.temp_path = [temp = std::move(temp)](int) { return temp; };
  how.create_mode = 0644;
  return how;
}

constexpr std::string_view kInTree =
    "HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自身目录内(资产/账本/策略面只能经灵沃 UI 审批写入,不走文件读写)";
constexpr std::string_view kDenied = "ARTIFACT_SAVE_GRANT_DENIED: ";

// Changed only through the test hook. An ENOSYS from the kernel is not recorded here, so on such a
// kernel each open tries openat2 again before it walks.
std::atomic<bool> g_openat2_unavailable{false};

// Takes the error number as an argument because a close in between may overwrite errno; callers
// that clean up first save it and pass the saved value.
base::Error errno_error(int e) { return base::Error{std::strerror(e)}; }

#ifdef _WIN32
constexpr bool kFoldCase = true;
#else
constexpr bool kFoldCase = false;
#endif

// Opens `rel` (plain components) beneath the directory `dirfd` without following links.
int open_beneath(int dirfd, const std::string& rel) {
  // Returns a descriptor the caller owns, or -1 with errno set; `dirfd` stays open and remains the
  // caller's. `rel` must already consist of plain components, since the fallback walk tests each
  // step for links and does not judge the names.
  if (!g_openat2_unavailable.load()) {
    open_how how{};
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal. O_NOFOLLOW is not
    // needed here, because RESOLVE_NO_SYMLINKS covers the last component as well.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    // Only ENOSYS leads to the walk. Any other failure, such as ELOOP for a link, is the final
    // answer and must not be tried again by other means.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  }
  // A kernel without openat2: walk the components, refusing a link at each step.
  int cur = ::dup(dirfd);
  // The loop closes `cur` at every step, so it works on a duplicate and leaves the caller's
  // descriptor alone.
  if (cur < 0) return -1;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    // Folders on the way must open as directories, while the last component gets the same flags as
    // the openat2 call. For "a/b.txt", "a" is opened as a directory and becomes `cur`, then
    // "b.txt" is opened relative to it and returned.
    const int flags = last ? (O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)
                           : (O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    const int next = ::openat(cur, part.c_str(), flags);
    // Saved at once, since the fstatat and close below can change errno before the caller reads
    // it.
    int saved = errno;
    if (next < 0 && saved == ENOTDIR && !last) {
      // O_DIRECTORY meets the link before O_NOFOLLOW does; report it as the link it is.
      struct stat st {};
      if (::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) saved = ELOOP;
    }
    ::close(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    if (last) return next;
    cur = next;
    start = slash + 1;
  }
}

// Takes ownership of `fd`: it is closed on each refusal and otherwise handed to the returned
// OpenedFile. Type and size come from the descriptor, so they describe the file actually opened,
// even if its name now points elsewhere. The size is a snapshot, and the file may still grow or
// shrink afterwards.
base::Result<OpenedFile> regular_or_refuse(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return errno_error(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error{"不是常规文件"};
  }
  // Reads block again: the non-blocking open only kept a FIFO from hanging the caller.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return OpenedFile(fd, static_cast<std::int64_t>(st.st_size));
}

std::string fold(std::string s, bool fold_case) { return fold_case ? base::ascii_lower(s) : s; }

// Gives nothing for a bare name such as "db.sqlite" and for "/", whose parent is itself. The
// second case is what ends a loop that climbs towards the root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  return p.parent_path();
}

}  // namespace

OpenedFile& OpenedFile::operator=(OpenedFile&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number. The source
  // is left with -1, so its destructor closes nothing.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The flag is shared by the whole process, so a test that sets it must reset it or later opens
// will walk too.
void TEST_set_openat2_unavailable(bool unavailable) { g_openat2_unavailable = unavailable; }

// Works on the text alone and never touches the filesystem. "/mnt/user-data/outputs/a/b.csv" gives
// "a/b.csv".
base::Result<std::string> sandbox_output_path_map(std::string_view sandbox_path) {
  if (sandbox_path.size() < kSandboxOutputsPrefix.size() ||
      sandbox_path.substr(0, kSandboxOutputsPrefix.size()) != kSandboxOutputsPrefix)
    return base::Error{"ARTIFACT_PATH_OUT_OF_SCOPE"};
  const std::string_view rel = sandbox_path.substr(kSandboxOutputsPrefix.size());
  if (rel.empty()) return base::Error{"ARTIFACT_PATH_EMPTY"};
  // A NUL would end the path early once it is passed as a C string, so the name checked here and
  // the name opened would differ.
  if (rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos)
    return base::Error{"ARTIFACT_PATH_OUT_OF_SCOPE"};
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The empty-part test catches several shapes: "a//b", a trailing slash as in "a/", and a
    // second leading slash, where "/etc/x" after the prefix starts with an empty part.
    if (part.empty() || part == "." || part == "..") return base::Error{"ARTIFACT_PATH_OUT_OF_SCOPE"};
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(rel);
}

base::Result<std::filesystem::path> artifact_thread_outputs_dir(const std::filesystem::path& db_path,
                                                                std::string_view conversation_id) {
  // Goes from conversation to session to thread to folder, with a separate error for each missing
  // link. The folder is not checked for existence here; a missing one shows up as an error when it
  // is opened.
  LINVO_ASSIGN_OR_RETURN(auto ledger, runtime_store_open(db_path));
  LINVO_ASSIGN_OR_RETURN(auto session, ledger_session_of_conversation(ledger, conversation_id));
  if (!session) return base::Error{"ARTIFACT_NO_SESSION"};
  LINVO_ASSIGN_OR_RETURN(auto thread, ledger_session_thread_id(ledger, *session));
  if (!thread) return base::Error{"ARTIFACT_NO_THREAD"};
  // The id came from the sidecar; only a UUID is ever joined into a host path.
  if (!sidecar_thread_id_ok(*thread)) return base::Error{"ARTIFACT_THREAD_ID_INVALID:" + *thread};
  LINVO_ASSIGN_OR_RETURN(auto state_dir, shell::kestrum_runtime_state_dir());
  return sidecar_thread_user_data_dir(state_dir, *thread) / "outputs";
}

base::Result<OpenedFile> artifact_output_open(const std::filesystem::path& outputs_dir, std::string_view sandbox_path) {
  LINVO_ASSIGN_OR_RETURN(auto rel, sandbox_output_path_map(sandbox_path));
  // O_PATH is enough for a descriptor that serves only as the starting point of the lookup.
  // O_NOFOLLOW with O_DIRECTORY makes the open fail when the outputs folder itself is a link.
  const int dirfd = ::open(outputs_dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return errno_error(errno);
  const int fd = open_beneath(dirfd, rel);
  // Kept before the close of `dirfd`, which may overwrite the reason the open failed.
  const int e = errno;
  ::close(dirfd);
  if (fd < 0) return errno_error(e);
  return regular_or_refuse(fd);
}

base::Result<OpenedFile> open_beneath_no_links(const std::filesystem::path& dir, std::string_view rel) {
  const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A `dir` that is a link or no directory fails here with ELOOP or ENOTDIR, and both become the
  // "not a regular file" text. Below `dir` only ELOOP is translated, so a plain file in a folder's
  // place keeps the system's own text.
  if (dirfd < 0) return errno == ELOOP || errno == ENOTDIR ? base::Error{"不是常规文件"} : errno_error(errno);
  const int fd = open_beneath(dirfd, std::string(rel));
  const int e = errno;
  ::close(dirfd);
  // RESOLVE_NO_SYMLINKS and O_NOFOLLOW both answer ELOOP for a link on the way or at the end.
  if (fd < 0) return e == ELOOP ? base::Error{"不是常规文件"} : errno_error(e);
  return regular_or_refuse(fd);
}

base::Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO without a writer cannot hang the open; regular_or_refuse then
  // rejects it by type.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno_error(errno);
  return regular_or_refuse(fd);
}

// Owns the file by value, so it is closed on every return. A file that ends before `limit` yields
// a shorter string and no error, and a limit of zero or less yields an empty one.
base::Result<std::string> read_capped(OpenedFile file, std::int64_t limit) {
  std::string out;
  // Reserves at most 64 MiB up front, so a large limit does not claim its whole size in memory
  // before any byte is read; the string still grows past that when needed.
  out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(limit, 0), 64ll << 20)));
  char buf[65536];
  while (static_cast<std::int64_t>(out.size()) < limit) {
    // Keeps the last read from going past the limit. With a limit of 100000 and full reads, the
    // first asks for 65536 bytes and the second for 34464.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(file.fd(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<ArtifactPreview> artifact_preview(const std::filesystem::path& db_path, std::string_view conversation_id,
                                               std::string_view sandbox_path) {
  LINVO_ASSIGN_OR_RETURN(auto dir, artifact_thread_outputs_dir(db_path, conversation_id));
  LINVO_ASSIGN_OR_RETURN(auto file, artifact_output_open(dir, sandbox_path));
  // Read before the file is moved into read_capped, because it decides the truncation flag
  // afterwards. A file of exactly 262144 bytes is shown whole and not marked; one byte more is cut
  // and marked.
  const std::int64_t size = file.size();
  LINVO_ASSIGN_OR_RETURN(auto bytes, read_capped(std::move(file), std::min(size, kArtifactPreviewLimit)));
  return ArtifactPreview{std::string(sandbox_path), base::utf8_lossy(bytes), size > kArtifactPreviewLimit};
}

// Comparing components rather than characters keeps "/a/bc" outside "/a/b", although the text
// begins the same. A path equal to the root counts as within it.
bool host_path_within(const std::filesystem::path& path, const std::filesystem::path& root, bool fold_case) {
  const auto p = path.lexically_normal(), r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end()) return false;
    if (fold(pi->string(), fold_case) != fold(ri->string(), fold_case)) return false;
    ++pi;
  }
  return true;
}

// Purely a comparison of paths: `path` itself is not resolved here, so callers resolve links in it
// beforehand as far as they need.
base::Result<void> host_path_outside_app_tree(const std::filesystem::path& db_path, const std::filesystem::path& path) {
  std::vector<std::filesystem::path> roots;
  if (auto parent = parent_of(db_path)) roots.push_back(*parent);
  if (auto state = shell::kestrum_runtime_state_dir()) roots.push_back(*state);
  for (const auto& root : roots) {
    std::error_code ec;
    // The root is compared both as resolved and as given, so either spelling of a linked root is
    // caught. When it cannot be resolved, for instance because it does not exist yet, the given
    // form still applies.
    const auto canonical = std::filesystem::canonical(root, ec);
    if ((!ec && host_path_within(path, canonical, kFoldCase)) || host_path_within(path, root, kFoldCase))
      return base::Error{std::string(kInTree)};
  }
  return base::ok_result();
}

base::Result<void> host_source_path_resolve(const std::filesystem::path& db_path, const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    resolved = path;
    std::vector<std::filesystem::path> rest;
    auto cur = path;
    // Climbs until a parent resolves, then puts the collected names back in reverse order. If
    // "/data/link" points to "/srv" and "new" is missing, "/data/link/new/f.txt" collects "f.txt"
    // and "new" and becomes "/srv/new/f.txt". If no parent resolves, the path is judged as passed.
    while (auto parent = parent_of(cur)) {
      rest.push_back(cur.filename());
      cur = *parent;
      std::error_code e2;
      auto c = std::filesystem::canonical(cur, e2);
      if (!e2) {
        for (auto it = rest.rbegin(); it != rest.rend(); ++it) c /= *it;
        resolved = c;
        break;
      }
    }
  }
  return host_path_outside_app_tree(db_path, resolved.lexically_normal());
}

base::Result<HostWriteGrant> artifact_save_grant_prepare(const std::filesystem::path& db_path, HostWriteGrants& table,
                                                         std::string_view conversation_id,
                                                         std::string_view sandbox_path,
                                                         const std::filesystem::path& destination, std::int64_t now_ms) {
  // A bad sandbox path is refused before any grant exists. Whether the source file exists is not
  // looked at until the save.
  LINVO_TRY(sandbox_output_path_map(sandbox_path));
  const auto parent = parent_of(destination);
  if (!parent || parent->empty()) return base::Error{"ARTIFACT_DEST_NO_PARENT"};
  // "/tmp/out/" has a parent but no file name and stops here, while a bare "r.csv" has no parent
  // and has already been refused above.
  if (!destination.has_filename()) return base::Error{"ARTIFACT_DEST_NO_NAME"};
  std::error_code ec;
  const auto canonical_parent = std::filesystem::canonical(*parent, ec);
  if (ec) return base::Error{"ARTIFACT_DEST_PARENT_UNRESOLVED: " + ec.message()};
  HostWriteGrant grant;
  // Only the parent must exist and be resolved; the file itself may be new. If "/home/u/link"
  // points to "/data", then "/home/u/link/r.csv" is stored as "/data/r.csv", and that resolved
  // form is what the guard sees.
  grant.destination = canonical_parent / destination.filename();
  LINVO_TRY(host_path_outside_app_tree(db_path, grant.destination));
  grant.token = base::random_hex(16);
  grant.conversation_id = std::string(conversation_id);
  grant.sandbox_path = std::string(sandbox_path);
  grant.expires_at = now_ms + kHostWriteGrantTtlMs;
  std::lock_guard lock(table.mu);
  if (table.poisoned) return base::Error{"HOST_WRITE_GRANTS_POISONED"};
  // Grants that were never used would otherwise stay in the table, since a check removes only the
  // token it is given.
  std::erase_if(table.grants, [&](const auto& kv) { return kv.second.expires_at <= now_ms; });
  try {
    table.grants[grant.token] = grant;
  } catch (...) {
    // A throw during the insert leaves the table in doubt, so it is marked, and from then on
    // prepare and check both refuse.
    table.poisoned = true;
    return base::Error{"HOST_WRITE_GRANTS_POISONED"};
  }
  return grant;
}

base::Result<std::filesystem::path> artifact_save_grant_check(HostWriteGrants& table, std::string_view token,
                                                              std::string_view conversation_id,
                                                              std::string_view sandbox_path, std::int64_t now_ms) {
  std::lock_guard lock(table.mu);
  if (table.poisoned) return base::Error{"HOST_WRITE_GRANTS_POISONED"};
  auto it = table.grants.find(std::string(token));
  if (it == table.grants.end()) return base::Error{std::string(kDenied) + "凭证不存在或已被用掉,请重新选择保存位置"};
  // A token works once: the grant leaves the table whatever the outcome.
  auto grant = std::move(it->second);
  table.grants.erase(it);
  // The expiry moment itself is too late. A grant prepared at 1000000 expires at 1300000, so it
  // works at 1299999 and is refused at 1300000.
  if (now_ms >= grant.expires_at) return base::Error{std::string(kDenied) + "凭证已过期,请重新选择保存位置"};
  if (grant.conversation_id != conversation_id || grant.sandbox_path != sandbox_path)
    return base::Error{std::string(kDenied) + "凭证绑的是另一次下载(会话或产出对不上)"};
  return grant.destination;
}

base::Result<std::filesystem::path> artifact_save_to_host(const std::filesystem::path& db_path, HostWriteGrants& table,
                                                          std::string_view conversation_id,
                                                          std::string_view sandbox_path,
                                                          const std::optional<std::string>& token, std::int64_t now_ms) {
  if (!token)
    return base::Error{"ARTIFACT_SAVE_GRANT_REQUIRED: "
                       "落盘位置必须由灵沃自己打开的「另存为」对话框签发,不接受调用方给的路径"};
  // The token is spent here, ahead of the remaining checks, so a failure further down, such as a
  // file that is too large, needs a newly prepared grant.
  LINVO_ASSIGN_OR_RETURN(auto dest, artifact_save_grant_check(table, *token, conversation_id, sandbox_path, now_ms));
  // Repeated at the time of writing, because the program's own folders are resolved afresh and may
  // resolve differently than when the grant was made.
  LINVO_TRY(host_path_outside_app_tree(db_path, dest));
  LINVO_ASSIGN_OR_RETURN(auto dir, artifact_thread_outputs_dir(db_path, conversation_id));
  LINVO_ASSIGN_OR_RETURN(auto source, artifact_output_open(dir, sandbox_path));
  const std::int64_t size = source.size();
  if (size > kArtifactSaveLimit) return base::Error{"ARTIFACT_TOO_LARGE"};
  const auto parent = parent_of(dest);
  if (!parent) return base::Error{"ARTIFACT_DEST_NO_PARENT"};
  // The translator's copy is flushed to disk before it takes its name, as every file the program
  // replaces is: a crash never leaves an empty or half-written file under that name.
  auto copy = [&](int out) -> base::Result<void> {
    // The copy is bounded by the size taken at open, the same number the limit was tested against,
    // so a source that grows meanwhile cannot exceed it.
    std::int64_t left = size;
    char buf[65536];
    while (left > 0) {
      const ssize_t n = ::read(source.fd(), buf, static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buf)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error(errno);
      }
      if (n == 0) break;  // shorter than its size said
      LINVO_TRY(base::write_all(out, std::string_view(buf, static_cast<std::size_t>(n))));
      left -= n;
    }
    return base::ok_result();
  };
  LINVO_TRY(base::durable_write(dest, copy, artifact_write(*parent / (".linvo-artifact-" + base::random_hex(16) + ".tmp"))));
  return dest;
}

base::Result<std::filesystem::path> artifact_dir(const std::filesystem::path& db_path) {
  const auto parent = parent_of(db_path);
  if (!parent) return base::Error{"no parent"};
  auto dir = *parent / "agent-artifacts";
  std::error_code ec;
  // An existing folder is no error, so this can be called before each registration.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error{ec.message()};
  return dir;
}

// ---- registration and loading ----

base::Result<ArtifactRecord> artifact_load(const std::filesystem::path& db_path, std::string_view conversation_id,
                                           std::string_view artifact_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  ArtifactRecord r;
  // The getters below read by position, so their indexes must follow the column order of the
  // SELECT. Columns 2 and 10 may be NULL and are read as optional.
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         conn.sql(),
                                         "SELECT id, conversation_id, segment_id, kind, path, content_hash, size, "
                                         "complete, producer_version, params_hash, mapping_revision FROM artifact "
                                         "WHERE id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           LINVO_ASSIGN_OR_RETURN(r.id, st.get_text(0));
                                           LINVO_ASSIGN_OR_RETURN(r.conversation_id, st.get_text(1));
                                           LINVO_ASSIGN_OR_RETURN(r.segment_id, st.get_optional_text(2));
                                           LINVO_ASSIGN_OR_RETURN(r.kind, st.get_text(3));
                                           LINVO_ASSIGN_OR_RETURN(r.path, st.get_text(4));
                                           LINVO_ASSIGN_OR_RETURN(r.content_hash, st.get_text(5));
                                           LINVO_ASSIGN_OR_RETURN(r.size, st.get_int64(6));
                                           LINVO_ASSIGN_OR_RETURN(auto complete, st.get_int64(7));
                                           r.complete = complete != 0;
                                           LINVO_ASSIGN_OR_RETURN(r.producer_version, st.get_text(8));
                                           LINVO_ASSIGN_OR_RETURN(r.params_hash, st.get_text(9));
                                           LINVO_ASSIGN_OR_RETURN(r.mapping_revision, st.get_optional_text(10));
                                           return base::ok_result();
                                         },
                                         artifact_id));
  if (!found || r.conversation_id != conversation_id) return base::Error{"CAPABILITY_DENIED: 未知 artifact_id"};
  return r;
}

base::Result<std::string> artifact_read_verified(const ArtifactRecord& record) {
  auto file = open_regular_file(record.path);
  if (!file) return base::Error{"ARTIFACT_LOST: " + file.error()};
  // Comparing sizes first refuses a changed file without reading it. It also means the read below
  // is capped at the file's real size, and the hash then decides about content of equal length.
  if (file->size() != record.size) return base::Error{"ARTIFACT_HASH_MISMATCH"};
  auto bytes = read_capped(std::move(*file), record.size);
  if (!bytes) return base::Error{"ARTIFACT_LOST: " + bytes.error()};
  if (base::sha256_hex(*bytes) != record.content_hash) return base::Error{"ARTIFACT_HASH_MISMATCH"};
  return std::move(*bytes);
}

// Counts provenance rows that name this artifact as superseded; registration uses it to tell
// whether the artifact has already been replaced.
base::Result<std::int64_t> artifact_successor_count(base::SqliteConnection& conn, std::string_view artifact_id) {
  LINVO_ASSIGN_OR_RETURN(auto n, base::sql::integer(conn, "SELECT COUNT(*) FROM artifact_provenance WHERE "
                                                    "supersedes_artifact_id = ?1",
                                              artifact_id));
  return n.value_or(0);
}

namespace {

bool coverage_complete(const ArtifactCoverage& c) {
  // Duplicates do not count against completeness. With 10 expected, 10 processed and nothing
  // missing or unknown the result is complete, and with 9 processed it is not. Without an expected
  // count that comparison is skipped.
  return !c.limit_reason && !c.error_reason && c.missing_count == 0 && c.unknown_count == 0 &&
         (!c.expected_count || *c.expected_count == c.processed_count);
}

base::Result<void> place_content_file(const std::filesystem::path& final_path, const std::string& hash,
                                      const std::string& content) {
  // Equal content has the same name, so an intact file is reused without writing. One whose size
  // or hash does not match is replaced by the new bytes.
  if (auto existing = open_regular_file(final_path); existing && existing->size() == static_cast<std::int64_t>(content.size())) {
    auto bytes = read_capped(std::move(*existing), static_cast<std::int64_t>(content.size()));
    if (bytes && base::sha256_hex(*bytes) == hash) return base::ok_result();
  }
  // Flushed before it takes its name: a row that names the content never outlives its bytes.
  return base::durable_write(final_path, content,
                             artifact_write(final_path.parent_path() / (".tmp-" + hash.substr(0, 16) + "-" + base::random_hex(16))));
}

}  // namespace

base::Result<ArtifactRecord> artifact_register(const std::filesystem::path& db_path, const ArtifactRegistration& reg) {
  // Loading each input under the registering conversation refuses ids that are unknown or belong
  // to another conversation, before anything is written.
  for (const auto& input : reg.inputs) LINVO_TRY(artifact_load(db_path, reg.conversation_id, input));
  bool complete = coverage_complete(reg.coverage);
  if (complete) {
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
    for (const auto& input : reg.inputs) {
      LINVO_ASSIGN_OR_RETURN(auto c, base::sql::integer(conn.sql(), "SELECT complete FROM artifact WHERE id = ?1", input));
      if (!c) return base::Error{"LINEAGE_BROKEN: input artifact " + input + " 不存在"};
      // Incompleteness is inherited: one incomplete input makes the result incomplete, however
      // good its own coverage is. The loop can stop at the first one.
      if (*c == 0) {
        complete = false;
        break;
      }
    }
  }
  const std::string hash = base::sha256_hex(reg.content);
  LINVO_ASSIGN_OR_RETURN(auto dir, artifact_dir(db_path));
  const auto final_path = dir / (hash + ".bin");
  // Must come before the rows. A failure after this point leaves only a file that no new row
  // names, and a later registration of the same content can reuse it.
  LINVO_TRY(place_content_file(final_path, hash, reg.content));
  // Random rather than derived from the hash, so two registrations of equal content get different
  // ids while sharing one file.
  const std::string id = base::random_hex(16);
  {
    // All rows go through this transaction, and the commit is reached only after every statement
    // has succeeded. The inner block ends it before the record is loaded again over another
    // connection.
    LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
    auto& conn = tx.sql();
    if (reg.provenance && reg.provenance->supersedes_artifact_id) {
      // Keeps replacement a single chain: once B supersedes A, a further C may supersede B but not
      // A. The count runs on the same connection as the insert that would add the successor.
      LINVO_ASSIGN_OR_RETURN(auto successors, artifact_successor_count(conn, *reg.provenance->supersedes_artifact_id));
      if (successors > 0)
        return base::Error{"SUPERSEDES_NOT_LEAF: artifact " + *reg.provenance->supersedes_artifact_id +
                           " 已被替代(线性替代族仅当前叶子可再被替代)"};
    }
    LINVO_ASSIGN_OR_RETURN(auto producer, base::canonical_json_text(reg.producer_version_json));
    LINVO_TRY(base::sql::exec(conn,
                        "INSERT INTO artifact (id, conversation_id, segment_id, kind, path, content_hash, size, complete, "
                        "producer_version, params_hash, mapping_revision, created_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                        id, reg.conversation_id, reg.segment_id, reg.kind, final_path.string(), hash,
                        static_cast<std::int64_t>(reg.content.size()), complete ? 1 : 0, producer, reg.params_hash,
                        reg.mapping_revision, agent_now_unix_ms()));
    for (const auto& input : reg.inputs)
      LINVO_TRY(base::sql::exec(conn, "INSERT INTO artifact_input (artifact_id, input_artifact_id) VALUES (?1, ?2)", id, input));
    const auto& c = reg.coverage;
    LINVO_TRY(base::sql::exec(conn,
                        "INSERT INTO artifact_coverage (artifact_id, expected_count, processed_count, coverage_hash, "
                        "first_pos, last_pos, missing_count, duplicate_count, unknown_count, limit_reason, error_reason) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
                        id, c.expected_count, c.processed_count, c.coverage_hash, c.first_pos, c.last_pos, c.missing_count,
                        c.duplicate_count, c.unknown_count, c.limit_reason, c.error_reason));
    if (const auto& p = reg.provenance) {
      // The normalised hash is the hash of the registered content computed above, not a value from
      // the caller; the hashes of the source are passed in separately.
      LINVO_TRY(base::sql::exec(conn,
                          "INSERT INTO artifact_provenance (artifact_id, origin, source_label, source_content_hash, "
                          "normalized_content_hash, kind, rows, intake_id, supersedes_artifact_id, created_at, "
                          "verification_status, verification_summary_hash, verification_method, candidate_origins, "
                          "raw_source_hash, ingest_input_set_hash) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                          id, p->origin, p->source_label, p->source_content_hash, hash, p->kind, p->rows, p->intake_id,
                          p->supersedes_artifact_id, agent_now_unix_ms(), p->verification_status,
                          p->verification_summary_hash, p->verification_method, p->candidate_origins,
                          p->raw_source_hash, p->ingest_input_set_hash));
    }
    // Segment hashes are stored in lower case, so the same hash given in capitals ends up as the
    // same text.
    for (const auto& o : reg.origins)
      LINVO_TRY(base::sql::exec(conn,
                          "INSERT INTO correction_origin_map (artifact_id, line, source_file_handle, raw_byte_start, "
                          "raw_byte_end, segment_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          id, o.line, o.source_file_handle, o.raw_byte_start, o.raw_byte_end,
                          base::ascii_lower(o.segment_hash)));
    for (const auto& pin : reg.pins) {
      LINVO_TRY(base::sql::exec(conn,
                          "INSERT INTO artifact_staged_input (artifact_id, handle, raw_hash, created_at) "
                          "VALUES (?1, ?2, ?3, ?4)",
                          id, pin.handle, pin.raw_hash, agent_now_unix_ms()));
      // The count is taken afresh from the pin rows, including the one just inserted, rather than
      // increased by one, so it cannot drift from them: with two earlier pins it becomes 3. A file
      // in state DELETED or CREATING keeps that state, and any other becomes PINNED.
      LINVO_TRY(base::sql::exec(conn,
                          "UPDATE staged_file SET refcount = (SELECT COUNT(*) FROM artifact_staged_input i "
                          "WHERE i.handle = ?1), state = CASE WHEN state IN ('DELETED', 'CREATING') THEN state "
                          "ELSE 'PINNED' END WHERE handle = ?1",
                          pin.handle));
    }
    // A caller cannot know the new id in advance, so an empty `ref_id` stands for this artifact.
    // The conversation is the one named in the receipt itself.
    if (const auto& r = reg.receipt) {
      LINVO_TRY(base::sql::exec(conn,
                          "INSERT INTO receipt_event (conversation_id, kind, ref_id, anchor_seq, detail, occurred_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          r->conversation_id, r->kind, r->ref_id.empty() ? id : r->ref_id, r->anchor_seq, r->detail,
                          agent_now_unix_ms()));
    }
    LINVO_TRY(tx.commit());
  }
  // Returns the row as stored, with the canonical producer text and the final completeness. An
  // error here comes after the commit, so it does not mean that the artifact was not registered.
  return artifact_load(db_path, reg.conversation_id, id);
}

}  // namespace linvo::app::agent::store
