/*
 * Decides whether a host path may be read or written, by resolving it on disk and comparing its
 * components with fixed name lists and the workbench's own directories. resolve_read_path and
 * resolve_write_path turn the caller's path into canonical forms. guard_read_path and
 * guard_side_file_path then run the same three checks on those forms, and guard_write_target adds
 * the reserved suffixes. The checks do not collapse ".." themselves, so they need a path that is
 * already resolved. No state is shared: an answer describes the disk at the moment of the call.
 */
#include "desktop/src/files/path_guard.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/utf8.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "base/unicode.hpp"

namespace linvo::app::files {

namespace fs = std::filesystem;

namespace {

// ---- path parsing --------------------------------------------------------------------------
// Paths are parsed into components the way the guards reason about them: a root, ".", ".." or a
// normal name. Repeated separators and "." after the first element form no component, and a
// trailing separator is ignored, so "/a/b/" and "/a/b/." both end in the name "b".

enum class CompKind { root, cur_dir, parent_dir, normal };

// Equality compares kind and text byte for byte, so matching against a protected root is
// case-sensitive, unlike the sensitive-name checks, which lower-case first.
struct Comp {
  CompKind kind;
  std::string text;
  bool operator==(const Comp&) const = default;
};

// Purely textual: the disk is not consulted and ".." is kept rather than resolved. "/a//./b/../c"
// gives root, "a", "b", "..", "c".
std::vector<Comp> components(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<Comp> out;
  std::size_t i = 0;
  if (!s.empty() && s[0] == '/') {
    out.push_back({CompKind::root, "/"});
    while (i < s.size() && s[i] == '/') ++i;
  }
  // Tells "./a", which keeps its leading ".", from "a/./b", which drops it. In "/./a" the root
  // already in `out` makes the "." disappear too.
  bool first = true;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (part == ".") {
      // Only a leading "." of a relative path is kept.
      if (first && out.empty()) out.push_back({CompKind::cur_dir, "."});
    } else if (part == "..") {
      out.push_back({CompKind::parent_dir, ".."});
    } else if (!part.empty()) {
      out.push_back({CompKind::normal, std::move(part)});
    }
    first = false;
    i = j;
    while (i < s.size() && s[i] == '/') ++i;
  }
  return out;
}

// Joins the first n components back into a path; n must not exceed comps.size(). The root supplies
// its own separator, so root, "a", "b" with n = 2 gives "/a" and not "//a"; n = 0 gives an empty
// path.
fs::path from_components(const std::vector<Comp>& comps, std::size_t n) {
  std::string s;
  for (std::size_t k = 0; k < n; ++k) {
    const Comp& c = comps[k];
    if (c.kind == CompKind::root) {
      s = "/";
      continue;
    }
    if (!s.empty() && s.back() != '/') s += '/';
    s += c.text;
  }
  return fs::path(s);
}

// Empty for "", "/", "." and for a path ending in "..", because none of these names an entry that
// could be joined to a parent.
std::optional<std::string> file_name_of(const std::vector<Comp>& comps) {
  if (comps.empty() || comps.back().kind != CompKind::normal) return std::nullopt;
  return comps.back().text;
}

// The parent: everything but the last component; none for an empty path or a root.
std::optional<fs::path> parent_of(const std::vector<Comp>& comps) {
  // A bare "a.txt" does have a parent here, the empty path, which canonical_of then refuses;
  // "/a.txt" has the parent "/".
  if (comps.empty() || comps.back().kind == CompKind::root) return std::nullopt;
  return from_components(comps, comps.size() - 1);
}

// Valid text comes back unchanged. Otherwise the bytes are decoded one code point at a time, with
// utf8_decode moving i forward, so the result can be compared and put into messages.
std::string lossy(std::string_view s) {
  if (base::utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) base::utf8_append(out, base::utf8_decode(s, i));
  return out;
}

std::string err_text(const std::error_code& ec) { return ec.message(); }

// Every component must exist, as fs::canonical requires. An empty path is answered with the
// system's "no such file" text before the library is asked.
base::Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  if (p.empty()) return base::Error{err_text(std::make_error_code(std::errc::no_such_file_or_directory))};
  fs::path c = fs::canonical(p, ec);
  if (ec) return base::Error{err_text(ec)};
  return c;
}

// Compares whole components, so "/data/linvo2" is not inside "/data/linvo", while a root counts as
// inside itself. An empty root list would match every path.
bool starts_with_components(const std::vector<Comp>& path, const std::vector<Comp>& root) {
  if (root.size() > path.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (!(root[i] == path[i])) return false;
  return true;
}

base::Error fail(std::string text) { return base::Error{std::move(text)}; }

constexpr std::string_view kInTree =
    "HOST_PATH_IN_LINVO_TREE: 路径落在灵沃自己管的目录内(术语库/规则库/提示词库、账本、技能策略面只能经灵沃 UI "
    "审批写入,不走文件读写)";

// Entries must be lower case, because guard_sensitive_surface lower-cases a path's names before
// comparing them for equality.
const std::vector<std::string_view>& sensitive_dirs() {
  static const std::vector<std::string_view> k = {".ssh",         ".gnupg",         ".aws",    ".kube",
                                                  ".docker",      ".git",           ".vim",    "launchagents",
                                                  "launchdaemons", "cron.d",        "crontabs"};
  return k;
}

// A child name that is too common to refuse alone: it counts only directly below one of the listed
// parents. "bin" is refused in ".local/bin" but not in "/usr/bin".
struct SensitivePair {
  std::string_view child;
  std::vector<std::string_view> parents;
};
const std::vector<SensitivePair>& sensitive_pairs() {
  static const std::vector<SensitivePair> k = {
      {"autostart", {".config", "xdg"}}, {"systemd", {".config", "share"}}, {"startup", {"programs"}},
      {"bin", {".local"}},               {"git", {".config"}},
  };
  return k;
}

// Compared with the final name only, and also lower case. The names must match whole, so
// ".bashrc.txt" does not match ".bashrc".
const std::vector<std::string_view>& sensitive_files() {
  static const std::vector<std::string_view> k = {
      ".zshrc",  ".zshenv",  ".zprofile", ".zlogin",    ".zlogout",          ".bashrc",         ".bash_profile",
      ".bash_login", ".bash_logout", ".profile", ".kshrc", ".cshrc",         ".tcshrc",         ".login",
      ".logout", ".vimrc",   ".netrc",    ".authinfo",  ".git-credentials",  "authorized_keys", ".gitconfig",
      ".npmrc",  ".pypirc"};
  return k;
}

std::string sensitive_dir_message(std::string_view name) {
  return "HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「" + std::string(name) +
         "」(密钥/凭据/开机自启/版本库内部)。灵沃的通用文件读写不进这类位置 —— 请改选你自己的文档目录(桌面、文档等)。";
}
std::string sensitive_pair_message(std::string_view parent, std::string_view child) {
  return "HOST_PATH_SENSITIVE_SURFACE: 这条路径经过系统敏感目录「" + std::string(parent) + "/" + std::string(child) +
         "」(开机自启 / PATH 上的可执行文件 / 工具配置)。灵沃的通用文件读写不进这类位置 —— "
         "请改选你自己的文档目录(桌面、文档等)。";
}
std::string sensitive_file_message(std::string_view name) {
  return "HOST_PATH_SENSITIVE_SURFACE: 目标是系统敏感文件「" + std::string(name) +
         "」(shell 启动脚本 / 凭据 / 工具配置,一经改写即等于代码执行或凭据外泄)。灵沃的通用文件读写不碰它 —— "
         "请改选你自己的文档目录(桌面、文档等)。";
}

}  // namespace

// ---- roots ---------------------------------------------------------------------------------

base::Result<ProtectedRoots> protected_roots_from(const base::Result<fs::path>& app_data,
                                                  const base::Result<fs::path>& runtime_state,
                                                  const char* home) {
  fs::path dev_root = (home && base::utf8_valid(home)) ? fs::path(home) / ".linvo-dev" : fs::path(".") / ".linvo-dev";
  // An empty HOME is refused like an unset one, since the home root built from it would be the
  // relative path ".linvo" and would not cover the user's home.
  bool home_ok = home && *home;
  if (!app_data) return fail("HOST_PATH_ROOTS_UNRESOLVED: 灵沃配置目录不可解析(" + app_data.error() + ")");
  if (!runtime_state)
    return fail("HOST_PATH_ROOTS_UNRESOLVED: 运行时状态目录不可解析(" + runtime_state.error() + ")");
  if (!home_ok)
    return fail("HOST_PATH_ROOTS_UNRESOLVED: 灵沃家目录根不可解析(家目录缺失(HOME / USERPROFILE 未设或为空))");
  return ProtectedRoots{*app_data, *runtime_state, dev_root, fs::path(home) / ".linvo"};
}

base::Result<ProtectedRoots> host_path_protected_roots(const shell::AppConfig& config) {
  auto app_data = shell::app_data_dir(config);
  auto runtime_state = shell::kestrum_runtime_state_dir();
  return protected_roots_from(app_data, runtime_state, std::getenv("HOME"));
}

base::Result<ProtectedRoots> host_path_protected_roots(shell::App& app) { return host_path_protected_roots(app.config()); }

// ---- guards --------------------------------------------------------------------------------

base::Result<void> guard_outside_protected_roots(const ProtectedRoots& roots, const fs::path& path) {
  // Without this test an empty list would skip the loop and let every path through.
  if (roots.empty()) return fail("HOST_PATH_ROOTS_UNRESOLVED: 灵沃自管面根集合为空,拒绝读写");
  const auto pcomps = components(path);
  for (const auto& root : roots) {
    // Each root is tried in two spellings. The canonical one matches resolved paths when the root
    // is reached through a link; the literal one below still works when the root does not exist
    // yet and cannot be resolved.
    if (auto canon = canonical_of(root); canon && starts_with_components(pcomps, components(*canon)))
      return fail(std::string(kInTree));
    if (starts_with_components(pcomps, components(root))) return fail(std::string(kInTree));
  }
  return {};
}

// Walks the path from the top and refuses at the first hit. Lower-casing covers ASCII letters, so
// ".SSH" is caught like ".ssh".
base::Result<void> guard_sensitive_surface(const fs::path& path) {
  const auto comps = components(path);
  // The lower-cased name directly before the current one, for the pair test. In
  // "/home/u/.config/git/x" it is ".config" when "git" is reached, so the path is refused; in
  // "/home/u/git/x" it is "u" and the pair does not match.
  std::optional<std::string> prev;
  for (const auto& c : comps) {
    if (c.kind != CompKind::normal) {
      prev.reset();
      continue;
    }
    std::string name = base::ascii_lower(lossy(c.text));
    // This runs for the last component as well, so a plain file called ".git" is refused too.
    for (auto d : sensitive_dirs())
      if (name == d) return fail(sensitive_dir_message(d));
    for (const auto& pair : sensitive_pairs()) {
      if (name != pair.child || !prev) continue;
      for (auto parent : pair.parents)
        if (*prev == parent) return fail(sensitive_pair_message(*prev, pair.child));
    }
    // Must come after both tests: they need this component's name and the one before it, and the
    // move empties `name`.
    prev = std::move(name);
  }
  // Only the final name is held against the file list, so a folder called ".profile" further up
  // does not refuse the files below it.
  if (auto fname = file_name_of(comps)) {
    std::string name = base::ascii_lower(lossy(*fname));
    for (auto f : sensitive_files())
      if (name == f) return fail(sensitive_file_message(f));
  }
  return {};
}

// Yields two forms because they differ when the final name is a link: for "/docs/a.txt" linking to
// "/other/b.txt", by_parent is "/docs/a.txt" and canonical is "/other/b.txt". The target must
// exist.
base::Result<ResolvedRead> resolve_read_path(const fs::path& path) {
  auto canon = canonical_of(path);
  if (!canon) return fail("读取失败: " + canon.error());
  const auto comps = components(path);
  auto parent = parent_of(comps);
  auto name = file_name_of(comps);
  if (parent && name) {
    auto cparent = canonical_of(*parent);
    if (!cparent) return fail("读取失败: 目录不可解析(" + cparent.error() + ")");
    return ResolvedRead{*cparent / *name, *canon};
  }
  // "/" and paths ending in ".." have no final name to join, so the canonical form serves as both.
  return ResolvedRead{*canon, *canon};
}

// Only the parent is looked up on disk. A trailing separator does not matter: "/docs/new/"
// resolves like "/docs/new". A bare "new.txt" fails with HOST_PATH_PARENT_UNRESOLVED, as its
// parent is empty.
base::Result<fs::path> resolve_write_path(const fs::path& path) {
  const auto comps = components(path);
  auto parent = parent_of(comps);
  if (!parent) return fail("HOST_PATH_NO_PARENT: 写入目标没有父目录");
  auto name = file_name_of(comps);
  if (!name) return fail("HOST_PATH_NO_NAME: 写入目标不是一个文件名(`.`/`..`/以分隔符结尾)");
  auto cparent = canonical_of(*parent);
  if (!cparent) return fail("HOST_PATH_PARENT_UNRESOLVED: 目标目录不可解析(" + cparent.error() + ")");
  return *cparent / *name;
}

base::Result<void> guard_outside_pseudo_file_systems(const fs::path& canonical) {
  // The kernel's own trees hold no documents: their files report sizes they do not have, block
  // for ever (a terminal, a FIFO in /dev), never end (/dev/zero) or hand out secrets of this very
  // process (/proc/self/environ holds its environment).
  const auto comps = components(canonical);
  // "/dev/null" is refused at its first name, while "/home/u/dev/x" passes because the loop stops
  // after "home".
  for (const auto& c : comps) {
    if (c.kind != CompKind::normal) continue;
    const std::string first = lossy(c.text);
    for (std::string_view root : {"proc", "sys", "dev"})
      if (first == root)
        return fail("HOST_PATH_SENSITIVE_SURFACE: 这条路径在系统伪文件目录「/" + first +
                    "」里(进程信息/内核/设备),不是文档。灵沃的通用文件读写不进这类位置 —— "
                    "请改选你自己的文档目录(桌面、文档等)。");
    break;  // only the first component of a canonical path names such a tree
  }
  return {};
}

// Both forms must pass: by_parent catches a link lying in a refused directory, canonical catches a
// link pointing into one. Each check covers both forms before the next begins, so a pseudo file
// system is reported ahead of a protected root, and that ahead of a sensitive name.
base::Result<fs::path> guard_read_path(const ProtectedRoots& roots, const fs::path& path) {
  LINVO_ASSIGN_OR_RETURN(auto r, resolve_read_path(path));
  for (const auto* p : {&r.by_parent, &r.canonical})
    LINVO_TRY(guard_outside_pseudo_file_systems(*p));
  for (const auto* p : {&r.by_parent, &r.canonical})
    LINVO_TRY(guard_outside_protected_roots(roots, *p));
  for (const auto* p : {&r.by_parent, &r.canonical})
    LINVO_TRY(guard_sensitive_surface(*p));
  return r.canonical;
}

// Runs the checks in the same order as guard_read_path, but on the by-parent form alone, since the
// file may not exist yet. The reserved suffixes are not tested here, which lets the workbench's
// own side files through.
base::Result<fs::path> guard_side_file_path(const ProtectedRoots& roots, const fs::path& path) {
  auto r = resolve_write_path(path);
  if (!r) return r;
  LINVO_TRY(guard_outside_pseudo_file_systems(*r));
  LINVO_TRY(guard_outside_protected_roots(roots, *r));
  LINVO_TRY(guard_sensitive_surface(*r));
  return r;
}

// Lower case, as guard_write_target compares them with a lower-cased name. No entry ends with
// another, so at most one can match.
const std::vector<std::string_view>& reserved_side_file_suffixes() {
  static const std::vector<std::string_view> k = {
      ".assets.json", ".termsettings.json",     ".mechignore.json", ".sectionoverride.json", ".ruledrafts.json",
      ".queries.json", ".correctiongroups.json", ".draft.json",      ".orig.bak",             ".firstpass.bak"};
  return k;
}

base::Result<fs::path> guard_write_target(const ProtectedRoots& roots, const fs::path& path) {
  auto r = guard_side_file_path(roots, path);
  if (!r) return r;
  auto name = file_name_of(components(*r));
  std::string fname = name ? *name : std::string();
  // A name that cannot be read as text is refused rather than compared, because the suffix test
  // could not be relied on for it.
  if (!base::utf8_valid(fname))
    return fail("HOST_PATH_IN_LINVO_TREE: 目标文件名不可读,无法判定是否为灵沃随文数据,拒绝写入");
  std::string lower = base::ascii_lower(fname);
  for (auto suffix : reserved_side_file_suffixes()) {
    // The length test comes first because the subtraction would wrap around for a shorter name.
    // "Report.docx.Assets.JSON" has 23 characters and ".assets.json" 12, so the comparison starts
    // at 11 and matches.
    if (lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
      return fail("HOST_PATH_IN_LINVO_TREE: 目标是灵沃随文数据(`" + std::string(suffix) +
                  "`:术语/规则绑定、机械忽略集、范围改判、校验基线等),只能经灵沃自己的命令写,不走通用文件读写");
  }
  return r;
}

base::Result<void> ensure_regular_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  // Tested before ec, because the library may set an error code for a missing path too; in the
  // other order a new file could be refused.
  if (st.type() == fs::file_type::not_found) return {};
  if (ec) return fail("HOST_PATH_IN_LINVO_TREE: 目的地状态不可读(" + err_text(ec) + "),拒绝写入");
  if (st.type() == fs::file_type::symlink)
    return fail("HOST_PATH_IN_LINVO_TREE: 目的地是软链(可能指向灵沃自管面),直写会写穿,拒绝");
  // Directories, and on this platform also FIFOs, sockets and devices: writing one would block or
  // reach something other than a document.
  if (st.type() != fs::file_type::regular) return fail("HOST_PATH_IN_LINVO_TREE: 目的地不是常规文件,拒绝写入");
  return {};
}

base::Result<void> refuse_read_only_target(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // a new file
  // Both tests are needed. A process running as root may pass access() on a file of mode 0444,
  // which the mode bits still refuse; a file writable only by another user has a write bit but
  // fails access().
  if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) return fail(std::strerror(EACCES));
  return {};
}

// Only the "file" layer is resolved and guarded, and it returns the by-parent form. Unresolvable
// roots are reported before a path that is not UTF-8.
base::Result<fs::path> guard_asset_layer_path(const shell::AppConfig& config, std::string_view layer, const fs::path& path) {
  if (layer != "file") return path;
  LINVO_ASSIGN_OR_RETURN(auto roots, host_path_protected_roots(config));
  if (!path_is_utf8(path)) return fail(std::string(kPathNotUtf8));
  return guard_side_file_path(roots, path);
}

std::string path_text_lossy(const fs::path& path) { return lossy(path.native()); }
bool path_is_utf8(const fs::path& path) { return base::utf8_valid(path.native()); }

}  // namespace linvo::app::files
