/*
 * Turns a user-chosen path into its canonical form or a refusal. The factory from tm_host_guards
 * collects the protected roots from the application's configuration and the environment, then
 * binds them into a guard. That guard resolves the path on disk and tests two forms of it, first
 * against the roots and then against fixed tables of names. The first refusal ends the checks and
 * travels back as a Result error. Nothing mutable is kept between calls, so a changed environment
 * reaches only guards made afterwards.
 */
#include "desktop/src/tm/read_guard.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/setup.hpp"

namespace linvo::app {

using base::Error;
using base::Result;
namespace fs = std::filesystem;

namespace {

// Entries in these tables must be lower case, because path components are lowered before the
// comparison; an entry with a capital would never match.
constexpr std::string_view kSensitiveDirs[] = {".ssh",   ".gnupg", ".aws",         ".kube",
                                               ".docker", ".git",  ".vim",         "launchagents",
                                               "launchdaemons", "cron.d", "crontabs"};
// A child name too common to refuse alone: it counts only directly below one of its parents.
// "/home/u/.config/git/x" is refused, while "/home/u/git/x" passes this table.
struct SensitivePair {
  std::string_view child;
  std::vector<std::string_view> parents;
};
const SensitivePair kSensitivePairs[] = {
    {"autostart", {".config", "xdg"}}, {"systemd", {".config", "share"}},
    {"startup", {"programs"}},         {"bin", {".local"}},
    {"git", {".config"}},
};
constexpr std::string_view kSensitiveFiles[] = {
    ".zshrc",   ".zshenv",   ".zprofile", ".zlogin",  ".zlogout", ".bashrc",  ".bash_profile",
    ".bash_login", ".bash_logout", ".profile", ".kshrc", ".cshrc", ".tcshrc", ".login",
    ".logout",  ".vimrc",    ".netrc",    ".authinfo", ".git-credentials", "authorized_keys",
    ".gitconfig", ".npmrc",  ".pypirc"};

// Changes only A to Z, independent of locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Keeps an unset variable (nullopt) apart from one set to an empty string; callers treat the two
// differently.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Compares whole components, not characters: "/a/linvo" contains "/a/linvo/x" but not "/a/linvo2".
bool contains(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

Result<void> outside_roots(const std::vector<fs::path>& roots, const fs::path& path) {
  // An empty set would let every path through the loop below, so it is refused instead.
  if (roots.empty()) return Error{"HOST_PATH_ROOTS_UNRESOLVED: 灵沃自管面根集合为空,拒绝读写"};
  for (const fs::path& root : roots) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    // A root that does not exist yet has no canonical form, so the root as written is tested too.
    if ((!ec && contains(canonical, path)) || contains(root, path))
      return Error{"HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内(术语库/规则库/提示词库、账本、技能策略面只能经灵沃 "
                   "UI 审批写入,不走文件读写)"};
  }
  return {};
}

// Directory names are tested on every component, the last included, so a plain file called
// "crontabs" is refused as well.
Result<void> off_sensitive_surface(const fs::path& path) {
  std::optional<std::string> previous;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == "/" || text == "." || text == "..") {
      // A root or dot component breaks the adjacency that the pair table relies on.
      previous.reset();
      continue;
    }
    const std::string lower = ascii_lower(text);
    for (std::string_view d : kSensitiveDirs)
      if (lower == d)
        return Error{"HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「" + std::string(d) +
                     "」(密钥/凭据/开机自启/版本库内部)。灵沃的通用文件读写不进这类位置 —— "
                     "请改选你自己的文档目录(桌面、文档等)。"};
    if (previous) {
      for (const SensitivePair& pair : kSensitivePairs) {
        if (lower != pair.child) continue;
        for (std::string_view parent : pair.parents)
          if (*previous == parent)
            return Error{"HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「" + *previous + "/" +
                         std::string(pair.child) +
                         "」(开机自启 / PATH 上的可执行文件 / 工具配置)。灵沃的通用文件读写不进这类位置 "
                         "—— 请改选你自己的文档目录(桌面、文档等)。"};
      }
    }
    previous = lower;
  }
  // File names are matched on the last component only: "/home/u/.Profile" is refused,
  // "/home/u/.profile/notes.txt" is not.
  const fs::path name = path.filename();
  const std::string n = name.string();
  if (!n.empty() && n != "." && n != "..") {
    const std::string lower = ascii_lower(n);
    for (std::string_view f : kSensitiveFiles)
      if (lower == f)
        return Error{"HOST_PATH_SENSITIVE_SURFACE: 目标是系统敏感文件「" + std::string(f) +
                     "」(shell 启动脚本 / 凭据 / 工具配置,一经改写即等于代码执行或凭据外泄)。"
                     "灵沃的通用文件读写不碰它 —— 请改选你自己的文档目录(桌面、文档等)。"};
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>> tm_protected_roots(const Result<fs::path>& app_data_dir) {
  std::optional<std::string> home_root;
  const auto profile = env("USERPROFILE");
  const auto home = env("HOME");
  if (profile && !profile->empty()) home_root = *profile;
  else if (home && !home->empty()) home_root = *home;  // the home folder of this platform

  std::optional<std::string> runtime_dir;
  if (auto v = env("LINVO_KESTRUM_RUNTIME_STATE_DIR")) runtime_dir = *v;
  else if (home_root) runtime_dir = (fs::path(*home_root) / ".linvo" / "kestrum2-runtime").string();

  if (!app_data_dir) return Error{"HOST_PATH_ROOTS_UNRESOLVED: 灵沃配置目录不可解析(" + app_data_dir.error() + ")"};
  if (!runtime_dir)
    return Error{"HOST_PATH_ROOTS_UNRESOLVED: 运行时状态目录不可解析(KESTRUM_RUNTIME_STATE_HOME_MISSING)"};
  // Still reachable when the runtime directory came from its own variable, since that needs no
  // home folder.
  if (!home_root)
    return Error{"HOST_PATH_ROOTS_UNRESOLVED: 灵沃家目录根不可解析(家目录缺失(HOME / USERPROFILE 未设或为空))"};
  // HOME alone decides this root, so it may lie in another folder than the last one when
  // USERPROFILE is set too.
  const fs::path dev = (home ? fs::path(*home) : fs::path(".")) / ".linvo-dev";
  return std::vector<fs::path>{*app_data_dir, fs::path(*runtime_dir), dev, fs::path(*home_root) / ".linvo"};
}

Result<std::string> tm_guard_read_path(const std::vector<fs::path>& roots, const std::string& path) {
  const fs::path p(path);
  std::error_code ec;
  // Resolving needs an existing target, so a missing file ends here with the system's message.
  const fs::path canonical = fs::canonical(p, ec);
  if (ec) return Error{"读取失败: " + ec.message()};
  fs::path by_parent = canonical;  // the by-parent form
  if (p.has_parent_path() && p.has_filename()) {
    const fs::path parent = fs::canonical(p.parent_path(), ec);
    if (ec) return Error{"读取失败: 目录不可解析(" + ec.message() + ")"};
    // Resolves the folder but keeps the last name as given. For a link ".netrc" pointing to
    // "/data/x", the canonical form shows only "x"; this form still shows ".netrc".
    by_parent = parent / p.filename();
  }
  // The cast gives both list elements one pointer type, without which the list's type could not be
  // deduced.
  for (const fs::path* form : {static_cast<const fs::path*>(&by_parent), &canonical})
    if (auto r = outside_roots(roots, *form); !r) return std::move(r).take_error();
  for (const fs::path* form : {static_cast<const fs::path*>(&by_parent), &canonical})
    if (auto r = off_sensitive_surface(*form); !r) return std::move(r).take_error();
  return canonical.string();
}

TmHostGuards tm_host_guards(App& app) {
  // Holds the application by reference, so it must outlive this factory; the guard returned owns
  // its roots and does not refer to the application.
  return [&app]() -> Result<TmReadGuard> {
    auto roots = tm_protected_roots(app_data_dir(app.config()));
    if (!roots) return std::move(roots).take_error();
    return TmReadGuard([roots = std::move(roots).value()](const std::string& path) {
      return tm_guard_read_path(roots, path);
    });
  };
}

}  // namespace linvo::app
