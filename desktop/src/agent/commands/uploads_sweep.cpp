/*
 * Deletes copies of staged files from thread uploads folders by comparing content hashes, not
 * names. The sweep and the purge both load the hashes of all staged files, look up the threads of
 * the conversations concerned, and hand each thread's folder to one shared remover with a set of
 * hashes to spare. The sweep spares what the conversation still holds; the purge spares nothing. A
 * file that cannot be opened, read or hashed stays where it is, and when no staged hash exists
 * neither one looks into a folder.
 */
#include "desktop/src/agent/commands/uploads_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/diagnostic.hpp"
#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/runtime_service/resume.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "base/unique_fd.hpp"

namespace linvo::app::agent::commands {

namespace {

// Opens `root`/`rel` as a folder, `rel` component by component, refusing a link at every step.
int open_dir_no_links(const std::filesystem::path& root, const std::filesystem::path& rel) {
  // Joining an absolute path would leave `root` behind, so it is refused before anything is
  // opened.
  if (rel.is_absolute()) return -1;
  int cur = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : rel) {
    // Catches both a root that failed to open and a failed openat from the previous round. A
    // failure on the last component skips this test and leaves as the -1 in `cur`.
    if (cur < 0) return -1;
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // A parent step could climb above `root`, and O_NOFOLLOW does not stop it because ".." is no
    // link.
    if (name == "..") {
      ::close(cur);
      return -1;
    }
    // O_NOFOLLOW guards only the final component of a path, which is why the walk opens one
    // component per call instead of the whole of `rel`.
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  return cur;
}

// Reads from the descriptor's current offset in 64 KiB pieces, so memory use does not grow with
// the file. A read error gives nullopt, which the remover takes as a reason to keep the file.
std::optional<std::string> hash_open_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
  return base::to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Takes hashes from rows in every state, deleted ones included: a copy whose staged file is
// already DELETED must still be recognised as one of ours to be removed.
base::Result<std::set<std::string>> staged_hash_set(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto v, base::sql::texts(conn, "SELECT DISTINCT content_hash FROM staged_file WHERE content_hash IS NOT NULL"));
  return std::set<std::string>(v.begin(), v.end());
}

// DELETED and CREATING rows do not protect a copy. If the same content is staged twice in the
// conversation and one row is still live, its hash stays in the set and the copy survives.
base::Result<std::set<std::string>> keep_set(base::SqliteConnection& conn, const std::string& conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto v, base::sql::texts(conn,
                                                  "SELECT DISTINCT content_hash FROM staged_file WHERE conversation_id = ?1 "
                                                  "AND content_hash IS NOT NULL AND state NOT IN ('DELETED', 'CREATING')",
                                                  conversation_id));
  return std::set<std::string>(v.begin(), v.end());
}

}  // namespace

std::filesystem::path thread_uploads_rel(std::string_view thread_id) {
  // The empty base leaves the state directory out of the result; callers pass that separately as
  // `root`, so each component below it goes through the link check.
  return store::sidecar_thread_user_data_dir(std::filesystem::path(), thread_id) / "uploads";
}

std::uint64_t uploads_dir_remove_unreferenced(const std::filesystem::path& root, const std::filesystem::path& rel,
                                              const std::set<std::string>& staged, const std::set<std::string>& keep) {
  int dfd = open_dir_no_links(root, rel);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  // Once fdopendir succeeds the stream owns `dfd`; only on failure must it be closed here.
  if (!d) {
    ::close(dfd);
    return 0;
  }
  // Names are gathered before anything is unlinked, so removals cannot disturb the directory
  // listing.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A cheap first filter only. File systems may report DT_UNKNOWN, and the fstat below decides
    // for those.
    if (e->d_type == DT_DIR || e->d_type == DT_LNK) continue;
    names.push_back(std::move(name));
  }
  std::uint64_t removed = 0;
  for (const auto& name : names) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type check follows
    // on the descriptor itself, so it describes the very file that gets hashed.
    base::UniqueFd f(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.fd < 0) continue;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A file of exactly 134217728 bytes is still hashed; one byte more and it stays.
    if (static_cast<std::uint64_t>(st.st_size) > kUploadHashCap) continue;
    auto hash = hash_open_file(f.fd);
    if (!hash) continue;
    // With staged {A, B} and keep {B}, a file hashing to A goes, B stays because it is held, and C
    // stays because it was never staged.
    if (!staged.count(*hash) || keep.count(*hash)) continue;
    // Removed relative to the open folder: the name cannot resolve through a swapped-in link.
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(d);  // closes dfd
  return removed;
}

base::Result<std::uint64_t> sidecar_uploads_sweep(const AgentStore& store, const std::filesystem::path& state_dir) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(store.db_path));
  LINVO_ASSIGN_OR_RETURN(auto staged, staged_hash_set(conn.sql()));
  if (staged.empty()) return std::uint64_t{0};
  LINVO_ASSIGN_OR_RETURN(auto mappings, runtime_service::kestrum_thread_mappings(conn.sql(), std::nullopt));
  // Several threads can belong to one conversation, so its keep set is queried once and reused.
  std::map<std::string, std::set<std::string>> keeps;
  std::uint64_t total = 0;
  for (const auto& [conversation_id, thread_id] : mappings) {
    auto it = keeps.find(conversation_id);
    if (it == keeps.end()) {
      LINVO_ASSIGN_OR_RETURN(auto keep, keep_set(conn.sql(), conversation_id));
      it = keeps.emplace(conversation_id, std::move(keep)).first;
    }
    total += uploads_dir_remove_unreferenced(state_dir, thread_uploads_rel(thread_id), staged, it->second);
  }
  return total;
}

void conversation_uploads_purge_in(const std::filesystem::path& db_path, std::string_view conversation_id,
                                   std::string_view label, const base::Result<std::filesystem::path>& state_dir) {
  std::string lbl(label);
  if (!state_dir) {
    base::diagnostic_line("[kestrum] " + lbl + ": 运行时状态目录未解析,线程 uploads 客户原文副本未清理: " +
                          state_dir.error());
    return;
  }
  // Returns nothing, which lets each step below log and leave in a single statement. The caller
  // gets no error either way.
  auto fail = [&](const std::string& e) {
    base::diagnostic_line("[kestrum] " + lbl + ": 线程 uploads 客户原文副本清理失败(副本仍在磁盘): " + e);
  };
  auto conn = agent_db_connect(db_path);
  if (!conn) return fail(conn.error());
  auto staged = staged_hash_set(conn->sql());
  if (!staged) return fail(staged.error());
  if (staged->empty()) return;
  auto mappings = runtime_service::kestrum_thread_mappings(conn->sql(), std::string(conversation_id));
  if (!mappings) return fail(mappings.error());
  const std::set<std::string> keep_nothing;
  for (const auto& m : *mappings) {
    (void)uploads_dir_remove_unreferenced(*state_dir, thread_uploads_rel(m.second), *staged, keep_nothing);
  }
}

void conversation_uploads_purge(const std::filesystem::path& db_path, std::string_view conversation_id,
                                std::string_view label) {
  conversation_uploads_purge_in(db_path, conversation_id, label, shell::kestrum_runtime_state_dir());
}

}  // namespace linvo::app::agent::commands
