/*
 * Builds the paths of the state directory for users, agents and threads, and creates, removes,
 * migrates and resolves some of them on disk. User and thread ids are checked before they are
 * joined, and a refusal travels up as a Result through the methods built on user_dir, thread_dir
 * and host_thread_dir. The sandbox_ methods give paths as this process sees them, while the host_
 * methods start from host_base_dir and join in that base's own style. Without a fixed base, the
 * environment is consulted again on each call.
 */
#include "sidecar/kestrum/config/paths.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/runtime_paths.hpp"

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace kestrum::config {

namespace {

// Explicit ASCII ranges keep the result independent of the locale. Dots and separators are
// excluded, so an accepted id cannot be ".." or span two components.
bool id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Works byte by byte, so a two-byte UTF-8 letter becomes two hyphens. Different inputs can meet:
// "a.b" and "a@b" both give "a-b", which is why callers append a digest.
std::string sanitize(std::string_view identity) {
  std::string out;
  out.reserve(identity.size());
  for (unsigned char c : identity) out.push_back(id_char(c) ? static_cast<char>(c) : '-');
  return out;
}

Result<void> check_user(const std::string& id) {
  if (is_valid_path_id(id)) return {};
  return Error{"Invalid user_id '" + id + "': only alphanumeric characters, hyphens, and underscores are allowed."};
}

Result<void> check_thread(const std::string& id) {
  if (is_valid_path_id(id)) return {};
  return Error{"Invalid thread_id '" + id + "': only alphanumeric characters, hyphens, and underscores are allowed."};
}

using runtime_paths::absolute_of;

// weakly_canonical resolves links in the part that exists and normalizes the rest, so a file not
// yet created can be resolved as well. On an error the absolute form is returned.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(absolute_of(p), ec);
  return ec ? absolute_of(p) : r;
}

// Compares whole components, so "/a/b" does not contain "/a/bc" as a text prefix test would claim.
// The base contains itself. Both paths must be resolved beforehand, because ".." is compared like
// any other name.
bool within(const fs::path& base, const fs::path& candidate) {
  auto b = base.begin(), be = base.end();
  auto c = candidate.begin(), ce = candidate.end();
  for (; b != be; ++b, ++c) {
    if (b->empty() && std::next(b) == be) return true;  // trailing separator of the base
    if (c == ce || *b != *c) return false;
  }
  return true;
}

// Judged from the text alone, not from the platform this process runs on. "D:/state" counts
// through its drive; "C:" by itself does not.
bool is_windows_base(const std::string& base) {
  if (base.size() >= 3 && std::isalpha(static_cast<unsigned char>(base[0])) && base[1] == ':' &&
      (base[2] == '\\' || base[2] == '/')) {
    return true;
  }
  if (base.rfind("\\\\", 0) == 0) return true;
  return base.find('\\') != std::string::npos;
}

}  // namespace

bool is_valid_path_id(std::string_view id) {
  // An empty component would make the path name the parent directory itself.
  if (id.empty()) return false;
  for (unsigned char c : id) {
    if (!id_char(c)) return false;
  }
  return true;
}

Result<std::string> make_safe_user_id(std::string_view identity) {
  if (identity.empty()) return Error{"user_id must be a non-empty string."};
  if (is_valid_path_id(identity)) return std::string(identity);
  // The digest covers the raw identity, so identities that sanitize alike still get different
  // names: "a.b" becomes "a-b-" plus 16 hex digits. The result is itself a valid path id.
  return sanitize(identity) + "-" + linvo::base::sha256_hex(identity).substr(0, 16);
}

// Appends the digest even to a valid identity; prepare_user_dir_for_raw_id asks for it only when
// the identity had to be rewritten.
std::string legacy_safe_user_id(std::string_view identity) {
  auto d = linvo::base::sha1(identity);
  std::string hex = linvo::base::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  return sanitize(identity) + "-" + hex.substr(0, 16);
}

std::string join_host_path(const std::string& base, const std::vector<std::string>& parts) {
  if (parts.empty()) return base;
  if (is_windows_base(base)) {
    std::string out = base;
    for (const auto& part : parts) {
      if (part.empty()) continue;
      // An absolute component (drive or leading separator) restarts the path, as Windows joins do.
      if ((part.size() >= 2 && part[1] == ':') || part[0] == '\\' || part[0] == '/') {
        out = part;
        continue;
      }
      // Adds a separator only where none is present: "C:\state" with "threads" and "t1" gives
      // "C:\state\threads\t1".
      if (!out.empty() && out.back() != '\\' && out.back() != '/' && out.back() != ':') out.push_back('\\');
      out += part;
    }
    return out;
  }
  fs::path p(base);
  for (const auto& part : parts) p /= part;
  return p.string();
}

Paths::Paths(std::optional<std::string> base_dir) {
  // Resolved once here, so later changes of the working directory or of links do not move a fixed
  // base.
  if (base_dir) base_ = resolved(*base_dir).string();
}

std::string Paths::base_dir() const {
  if (base_) return *base_;
  if (auto home = current_environment().get_non_empty("KESTRUM_HOME")) return absolute_of(*home).string();
  if (auto home = runtime_paths::runtime_home()) return *home;
  return absolute_of(".kestrum").string();
}

std::string Paths::host_base_dir() const {
  // Kept as written because join_host_path reads the style from this text, and a POSIX process
  // would take a drive path for a relative one.
  if (auto h = current_environment().get_non_empty("KESTRUM_HOST_BASE_DIR")) return *h;
  return base_dir();
}

std::string Paths::memory_file() const { return (fs::path(base_dir()) / "memory.json").string(); }
std::string Paths::user_md_file() const { return (fs::path(base_dir()) / "USER.md").string(); }
std::string Paths::agents_dir() const { return (fs::path(base_dir()) / "agents").string(); }
// Lower case makes "Writer" and "writer" share one directory.
std::string Paths::agent_dir(const std::string& agent) const {
  return (fs::path(agents_dir()) / linvo::base::ascii_lower(agent)).string();
}
std::string Paths::agent_memory_file(const std::string& agent) const {
  return (fs::path(agent_dir(agent)) / "memory.json").string();
}

Result<std::string> Paths::user_dir(const std::string& user_id) const {
  LINVO_TRY(check_user(user_id));
  return (fs::path(base_dir()) / "users" / user_id).string();
}

// Returns the user id to use, not a path, and does not create the directory. Its side effect is to
// move a bucket named by the older digest to the new name.
Result<std::string> Paths::prepare_user_dir_for_raw_id(const std::string& raw_identity) const {
  LINVO_ASSIGN_OR_RETURN(std::string safe, make_safe_user_id(raw_identity));
  // A valid identity is its own directory name, so there is no digest bucket to move.
  if (safe == raw_identity) return safe;
  fs::path users = fs::path(base_dir()) / "users";
  fs::path target = users / safe;
  fs::path legacy = users / legacy_safe_user_id(raw_identity);
  std::error_code ec;
  // symlink_status does not follow links: even a dangling link at the target blocks the move, and
  // a legacy entry that is a link is left alone.
  if (fs::exists(fs::symlink_status(target, ec)) || !fs::is_directory(fs::symlink_status(legacy, ec))) return safe;
  fs::rename(legacy, target, ec);
  // A failed move leaves the old bucket where it was; the new id is used all the same.
  return safe;
}

Result<std::string> Paths::user_memory_file(const std::string& user_id) const {
  LINVO_ASSIGN_OR_RETURN(std::string d, user_dir(user_id));
  return (fs::path(d) / "memory.json").string();
}
Result<std::string> Paths::user_agents_dir(const std::string& user_id) const {
  LINVO_ASSIGN_OR_RETURN(std::string d, user_dir(user_id));
  return (fs::path(d) / "agents").string();
}
Result<std::string> Paths::user_agent_dir(const std::string& user_id, const std::string& agent) const {
  LINVO_ASSIGN_OR_RETURN(std::string d, user_agents_dir(user_id));
  return (fs::path(d) / linvo::base::ascii_lower(agent)).string();
}
Result<std::string> Paths::user_agent_memory_file(const std::string& user_id, const std::string& agent) const {
  LINVO_ASSIGN_OR_RETURN(std::string d, user_agent_dir(user_id, agent));
  return (fs::path(d) / "memory.json").string();
}
Result<std::string> Paths::user_skills_dir(const std::string& user_id) const {
  LINVO_ASSIGN_OR_RETURN(std::string d, user_dir(user_id));
  return (fs::path(d) / "skills").string();
}
Result<std::string> Paths::user_custom_skills_dir(const std::string& user_id) const {
  LINVO_ASSIGN_OR_RETURN(std::string d, user_skills_dir(user_id));
  return (fs::path(d) / "custom").string();
}

Result<std::string> Paths::thread_dir(const std::string& thread_id, const UserId& user) const {
  LINVO_TRY(check_thread(thread_id));
  // A given user selects "users/<user>/threads/<thread>", no user the top-level
  // "threads/<thread>". An engaged but empty user is an error, not the same as none.
  if (user) {
    LINVO_ASSIGN_OR_RETURN(std::string d, user_dir(*user));
    return (fs::path(d) / "threads" / thread_id).string();
  }
  return (fs::path(base_dir()) / "threads" / thread_id).string();
}

// Each generated method goes through thread_dir first, so it inherits the id checks and the choice
// of tree.
#define KESTRUM_THREAD_SUBDIR(method, ...)                                              \
  Result<std::string> Paths::method(const std::string& thread_id, const UserId& user) const { \
    LINVO_ASSIGN_OR_RETURN(std::string d, thread_dir(thread_id, user));               \
    fs::path p(d);                                                                    \
    for (const char* part : {__VA_ARGS__}) p /= part;                                 \
    return p.string();                                                                \
  }
// "user-data" is the root that resolve_virtual_path serves. The ACP workspace lies beside it,
// outside the virtual tree.
KESTRUM_THREAD_SUBDIR(sandbox_user_data_dir, "user-data")
KESTRUM_THREAD_SUBDIR(sandbox_work_dir, "user-data", "workspace")
KESTRUM_THREAD_SUBDIR(sandbox_uploads_dir, "user-data", "uploads")
KESTRUM_THREAD_SUBDIR(sandbox_outputs_dir, "user-data", "outputs")
KESTRUM_THREAD_SUBDIR(acp_workspace_dir, "acp-workspace")
#undef KESTRUM_THREAD_SUBDIR

Result<std::string> Paths::host_thread_dir(const std::string& thread_id, const UserId& user) const {
  // The ids are checked here directly, since this path is joined without thread_dir or user_dir.
  LINVO_TRY(check_thread(thread_id));
  if (user) {
    LINVO_TRY(check_user(*user));
    return join_host_path(host_base_dir(), {"users", *user, "threads", thread_id});
  }
  return join_host_path(host_base_dir(), {"threads", thread_id});
}

// These tails repeat those of the sandbox methods and must change together with them, or the two
// views would name different directories.
#define KESTRUM_HOST_SUBDIR(method, ...)                                                \
  Result<std::string> Paths::method(const std::string& thread_id, const UserId& user) const { \
    LINVO_ASSIGN_OR_RETURN(std::string d, host_thread_dir(thread_id, user));          \
    return join_host_path(d, {__VA_ARGS__});                                          \
  }
KESTRUM_HOST_SUBDIR(host_sandbox_user_data_dir, "user-data")
KESTRUM_HOST_SUBDIR(host_sandbox_work_dir, "user-data", "workspace")
KESTRUM_HOST_SUBDIR(host_sandbox_uploads_dir, "user-data", "uploads")
KESTRUM_HOST_SUBDIR(host_sandbox_outputs_dir, "user-data", "outputs")
KESTRUM_HOST_SUBDIR(host_acp_workspace_dir, "acp-workspace")
#undef KESTRUM_HOST_SUBDIR

Result<void> Paths::ensure_thread_dirs(const std::string& thread_id, const UserId& user) const {
  // All four paths are worked out before anything is created, so an invalid id leaves the disk
  // untouched. A later failure keeps the directories already made.
  LINVO_ASSIGN_OR_RETURN(std::string work, sandbox_work_dir(thread_id, user));
  LINVO_ASSIGN_OR_RETURN(std::string uploads, sandbox_uploads_dir(thread_id, user));
  LINVO_ASSIGN_OR_RETURN(std::string outputs, sandbox_outputs_dir(thread_id, user));
  LINVO_ASSIGN_OR_RETURN(std::string acp, acp_workspace_dir(thread_id, user));
  for (const auto& d : {work, uploads, outputs, acp}) {
    std::error_code ec;
    // An existing directory is no error, so a repeated call simply sets the modes again.
    fs::create_directories(d, ec);
    if (ec) return Error{"cannot create " + d + ": " + ec.message()};
    // Explicitly, whatever the umask: the thread's files are this user's alone.
    if (::chmod(d.c_str(), 0700) != 0) return Error{"cannot set the mode of " + d};
  }
  return {};
}

Result<void> Paths::delete_thread_dir(const std::string& thread_id, const UserId& user) const {
  LINVO_ASSIGN_OR_RETURN(std::string d, thread_dir(thread_id, user));
  std::error_code ec;
  // Removes links themselves, not what they point to.
  fs::remove_all(d, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error{"cannot delete " + d + ": " + ec.message()};
  return {};
}

Result<std::string> Paths::resolve_virtual_path(const std::string& thread_id, const std::string& virtual_path,
                                                const UserId& user) const {
  std::string_view v = virtual_path;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  // VIRTUAL_PATH_PREFIX without its leading slash; the two must stay in step. Leading slashes were
  // stripped above, so "mnt/user-data/x" is accepted too.
  constexpr std::string_view prefix = "mnt/user-data";
  // The prefix must end at a component boundary, so "/mnt/user-database" is refused.
  if (v.substr(0, prefix.size()) != prefix || (v.size() > prefix.size() && v[prefix.size()] != '/')) {
    return Error{"Path must start with /mnt/user-data"};
  }
  // Slashes left at the front would make the rest absolute, and joining it would then discard the
  // base.
  std::string_view rel = v.substr(prefix.size());
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  LINVO_ASSIGN_OR_RETURN(std::string data, sandbox_user_data_dir(thread_id, user));
  fs::path base = resolved(data);
  fs::path candidate = rel.empty() ? base : resolved(base / std::string(rel));
  // Both sides are resolved, so the comparison sees real locations. "/mnt/user-data/a/../../x"
  // ends up beside the user-data directory and is refused; the bare prefix yields the directory
  // itself.
  if (!within(base, candidate)) return Error::with_code("PATH_TRAVERSAL_ERROR", "Access denied: path traversal detected");
  return candidate.string();
}

std::string Paths::resolve_path(const std::string& path) const {
  fs::path p(path);
  // An absolute path is taken without base_dir.
  if (!p.is_absolute()) p = fs::path(base_dir()) / p;
  return resolved(p).string();
}

std::shared_ptr<const Paths> get_paths() {
  static std::atomic<std::shared_ptr<const Paths>> instance;
  auto p = instance.load();
  if (p) return p;
  auto fresh = std::make_shared<const Paths>();
  std::shared_ptr<const Paths> expected;
  // When two threads race here, one exchange succeeds; the loser finds the winner's instance in
  // `expected` and returns that, so both share one object.
  if (instance.compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

}  // namespace kestrum::config
