#include "desktop/src/agent/staging/handle_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/hash.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"

namespace linvo::app::agent::staging {
namespace {

constexpr std::string_view kPrefix = "INGEST_STAGED_HANDLE_INVALID: ";

// The staged copy's bytes; the copy is ours, but a link put in its place is refused all the same.
base::Result<std::string> read_staged(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Error{std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error{"不是常规文件"};
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return base::Error{std::strerror(e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<StagedHandleHash> ingest_staged_handle_check(const std::filesystem::path& db_path,
                                                          std::string_view conversation_id, std::string_view handle) {
  const base::Error unknown{std::string(kPrefix) + "未知或不属于本会话的 file_handle"};
  auto db = agent_db_connect(db_path);
  if (!db) return unknown;
  auto& conn = db->sql();
  std::string state, path;
  std::optional<std::string> stored_hash;
  auto found = base::sql::first(
      conn, "SELECT state, staging_path, content_hash FROM staged_file WHERE handle = ?1 AND conversation_id = ?2",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(state, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(path, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(stored_hash, st.get_optional_text(2));
        return {};
      },
      handle, conversation_id);
  if (!found || !*found) return unknown;
  (void)base::sql::exec(conn, "UPDATE staged_file SET last_access = ?1 WHERE handle = ?2", agent_now_unix_ms(), handle);
  if (state != "SEALED" && state != "PINNED")
    return base::Error{std::string(kPrefix) + "handle 状态 " + state + " 不可绑定(需 SEALED/PINNED)"};
  auto bytes = read_staged(path);
  if (!bytes) return base::Error{std::string(kPrefix) + "staged 文件不可读: " + bytes.error()};
  const std::string raw = base::sha256_hex(*bytes);
  if (!stored_hash || *stored_hash != raw)
    return base::Error{std::string(kPrefix) + "staged 文件内容与登记哈希不符"};
  return StagedHandleHash{std::string(handle), raw};
}

}  // namespace linvo::app::agent::staging
