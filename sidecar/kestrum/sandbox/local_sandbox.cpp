/*
 * Maps virtual container paths to host directories and runs file operations and shell commands on
 * the host through that mapping. On the way in, `resolve_path` turns a virtual path into a checked
 * host path, and the rewrite methods do the same for paths embedded in commands and written text.
 * On the way out, `reverse_resolve_path` and `mask_output` turn host paths back into virtual ones.
 * The resolved roots, search orders and compiled patterns are built once on first use and shared
 * by these methods. A mutex-guarded set remembers the files written through `write_file`, so that
 * `read_file` masks just those.
 */
#include "sidecar/kestrum/sandbox/local_sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>

#include "base/diagnostic.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/sandbox/command.hpp"
#include "sidecar/kestrum/sandbox/errors.hpp"
#include "sidecar/kestrum/sandbox/host_paths.hpp"
#include "platform/no_link_open.hpp"

namespace kestrum::sandbox {

namespace fs = std::filesystem;
using detail::is_within;
using detail::resolve_fully;
using linvo::base::Error;
using linvo::base::Regex;
using linvo::base::Result;

namespace {

// Whitespace and the nine shell delimiters end a path in a command.
constexpr std::string_view kCommandBoundary = R"((?=/|$|[\s"';&|<>()]))";
// In free text a mount path must not run on into a longer name: with a mount /mnt/data,
// "/mnt/data," matches but "/mnt/data-old" and "/mnt/data.bak" do not.
constexpr std::string_view kContentBoundary = R"((?=/|$|[^\w./\-]))";
// Takes in the rest of the path below the mount, so one match covers the whole path and can be
// resolved in one step.
constexpr std::string_view kTail = R"((?:/[^\s"';&|<>()]*)?)";
// A ':' ends a path in output: PATH-like lists join host paths with it, and each one is masked.
constexpr std::string_view kOutputTail = R"((?:[/\\][^\s"';&|<>():]*)?)";

// Makes "/mnt/data" and "/mnt/data/" compare equal. A path of nothing but slashes, or an empty
// one, becomes "/".
std::string container_key(const std::string& c) {
  std::string k = c;
  while (!k.empty() && k.back() == '/') k.pop_back();
  return k.empty() ? "/" : k;
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

Regex path_alternation(const std::vector<PathMapping>& mappings, std::string_view boundary) {
  std::vector<std::string> paths;
  for (const auto& m : mappings) paths.push_back(m.container_path);
  // Alternatives are tried from left to right, so longer mount paths come first. The match decides
  // only which text is replaced; `resolve_path` then picks the mount itself.
  std::stable_sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string pattern = "(?:";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) pattern += "|";
    pattern += Regex::escape(paths[i]) + std::string(boundary) + std::string(kTail);
  }
  return Regex::fixed(pattern + ")");
}

// Copies the text between matches and puts the replacement in place of each match. Positions refer
// to the original text, so replaced text is not scanned again in the same pass. The first
// replacement that fails ends the whole call with its error, and no partly rewritten text is
// returned.
template <class F>
Result<std::string> replace_each(const Regex& re, const std::string& text, F&& replacement,
                                 linvo::base::Utf8 check = linvo::base::Utf8::validate) {
  LINVO_ASSIGN_OR_RETURN(auto matches, re.try_find_all(text, check));
  if (matches.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& m : matches) {
    out.append(text, at, m.start() - at);
    LINVO_ASSIGN_OR_RETURN(std::string r, replacement(std::string(m.str(text))));
    out += r;
    at = m.end();
  }
  out.append(text, at, std::string::npos);
  return out;
}

// The file operations open the checked, resolved path without following any link: one planted
// between the check and the open (an unpacked archive, a command running beside the tool) would
// otherwise carry a read or a write out of the thread's folders. The path is used as checked,
// never resolved again: a second resolution would follow the planted link.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.string();
}

int read_all(const std::string& path, std::string& out) {
  return linvo::platform::read_file_without_links(absolute_text(path), out);
}

// Returns 0 or an errno value, which callers pass to `fs_error`. The open helper reports failure
// as a negated errno, hence the sign change.
int write_all(const std::string& path, std::string_view data, bool append) {
  int fd = linvo::platform::open_without_links(absolute_text(path), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                               0666);
  if (fd < 0) return -fd;
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked or be interrupted by a signal, so the loop continues
    // from `done` until all the data is out.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before closing, because `close` may overwrite errno.
      int e = errno;
      ::close(fd);
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) return errno;
  return 0;
}

int make_parents(const std::string& host_path) {
  fs::path parent = fs::path(absolute_text(host_path)).parent_path();
  if (parent.empty()) return 0;
  return linvo::platform::make_directories_without_links(parent.string());
}

// Turns "\r\n" and a lone "\r" into "\n": "a\r\nb\rc" becomes "a\nb\nc". The extra index step
// skips the "\n" of a pair so that it is not doubled.
std::string universal_newlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Matches a host root and whatever path follows it in output. With `separator_agnostic`, each
// backslash of the base matches either slash, so a base of C:\work also finds C:/work.
Regex build_output_mask_pattern(std::string_view base, bool separator_agnostic) {
  std::string pattern;
  if (separator_agnostic) {
    std::size_t start = 0;
    for (;;) {
      auto bs = base.find('\\', start);
      pattern += Regex::escape(base.substr(start, bs == std::string_view::npos ? std::string_view::npos : bs - start));
      if (bs == std::string_view::npos) break;
      pattern += R"([/\\])";
      start = bs + 1;
    }
  } else {
    pattern = Regex::escape(base);
  }
  return Regex::fixed(pattern + std::string(kContentBoundary) + std::string(kOutputTail));
}

// The two orders hold indexes into `mappings_` and `roots`, which run in parallel, so an entry
// stays valid only while the mapping list keeps its order.
struct LocalSandbox::Caches {
  std::vector<std::string> roots;         // resolved host root per mapping
  std::vector<std::size_t> by_container;  // most specific virtual mount first
  std::vector<std::size_t> by_local;      // most specific host directory first
  std::optional<Regex> command_matcher;
  std::optional<Regex> content_matcher;
  std::vector<std::pair<std::size_t, Regex>> output_matchers;  // in by_local order
};

LocalSandbox::LocalSandbox(std::string id, std::vector<PathMapping> mappings)
    : Sandbox(std::move(id)), mappings_(std::move(mappings)) {}

LocalSandbox::~LocalSandbox() = default;

// `call_once` lets concurrent first callers wait for one build. `caches_` is set as the last step,
// and a build that throws leaves the flag unset, so the next call tries again. Roots are resolved
// at this point and not again later.
const LocalSandbox::Caches& LocalSandbox::caches() const {
  std::call_once(caches_once_, [this] {
    auto c = std::make_unique<Caches>();
    for (const auto& m : mappings_) c->roots.push_back(resolve_fully(m.local_path));
    c->by_container.resize(mappings_.size());
    std::iota(c->by_container.begin(), c->by_container.end(), 0);
    c->by_local = c->by_container;
    // The resolver takes the first mount that fits, so nested mounts must come before the ones
    // that contain them: /mnt/data/skills before /mnt/data. Equal lengths keep their configured
    // order.
    std::stable_sort(c->by_container.begin(), c->by_container.end(), [&](std::size_t a, std::size_t b) {
      return container_key(mappings_[a].container_path).size() > container_key(mappings_[b].container_path).size();
    });
    std::stable_sort(c->by_local.begin(), c->by_local.end(), [&](std::size_t a, std::size_t b) {
      return mappings_[a].local_path.size() > mappings_[b].local_path.size();
    });
    // Without mappings the alternation would be empty and match at every position, so the matchers
    // stay unset and the rewrite methods return their input.
    if (!mappings_.empty()) {
      c->command_matcher = path_alternation(mappings_, kCommandBoundary);
      c->content_matcher = path_alternation(mappings_, kContentBoundary);
    }
    for (std::size_t i : c->by_local) c->output_matchers.emplace_back(i, build_output_mask_pattern(c->roots[i]));
    caches_ = std::move(c);
  });
  return *caches_;
}

// Finds the most specific mount for a virtual path and returns the host path with that mapping.
// With /mnt/data on /srv/d, "/mnt/data/a/b" gives /srv/d/a/b. A path under no mount comes back as
// given, without a mapping.
Result<ResolvedPath> LocalSandbox::resolve_path(const std::string& path) const {
  const Caches& c = caches();
  for (std::size_t i : c.by_container) {
    const std::string key = container_key(mappings_[i].container_path);
    std::string rel;
    // A mount at "/" takes absolute paths that no longer mount claimed; a relative path does not
    // belong to it.
    if (key == "/") {
      if (path.empty() || path.front() != '/') continue;
      rel = path.substr(path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    } else if (path == key) {
      // The byte after the key must be a slash, or "/mnt/database" would be taken for a path
      // inside /mnt/data.
      rel.clear();
    } else if (path.size() > key.size() && path.compare(0, key.size(), key) == 0 && path[key.size()] == '/') {
      rel = path.substr(key.size());
      // Extra slashes go as well, so "/mnt/data//x" leaves "x".
      rel.erase(0, rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));
    } else {
      continue;
    }
    const std::string& root = c.roots[i];
    std::string host = rel.empty() ? root : resolve_fully(root + "/" + rel);
    // The check runs on the resolved path, so ".." parts and links are already followed when it is
    // compared with the root. The error names the caller's path, not the host's.
    if (!is_within(host, root)) return fs_error(EACCES, "Access denied: path escapes mounted directory", path);
    return ResolvedPath{host, mappings_[i]};
  }
  return ResolvedPath{path, std::nullopt};
}

// The inverse of `resolve_path`: with /srv/d mounted at /mnt/data, "/srv/d/a" gives "/mnt/data/a"
// and the root itself gives "/mnt/data". A path outside the roots comes back in its resolved host
// form.
std::string LocalSandbox::reverse_resolve_path(const std::string& host_path) const {
  const Caches& c = caches();
  const std::string p = resolve_fully(slashes(host_path));
  for (std::size_t i : c.by_local) {
    const std::string& root = c.roots[i];
    if (!is_within(p, root)) continue;
    std::string rel = p.substr(std::min(root.size(), p.size()));
    rel.erase(0, rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));
    return rel.empty() ? mappings_[i].container_path : mappings_[i].container_path + "/" + rel;
  }
  return p;
}

bool LocalSandbox::is_read_only(const ResolvedPath& resolved) const {
  // A writable mapping does not settle the question: its host directory may contain another mount
  // that is read-only, so the search below still runs.
  if (resolved.mapping && resolved.mapping->read_only) return true;
  // A host path given directly is read-only when the most specific mount that holds it is.
  const Caches& c = caches();
  const std::string p = resolve_fully(resolved.path);
  std::optional<std::size_t> best;
  // The longest root wins, so a writable mount inside a read-only one stays writable, and the
  // other way round.
  for (std::size_t i = 0; i < mappings_.size(); ++i)
    if (is_within(p, c.roots[i]) && (!best || c.roots[i].size() > c.roots[*best].size())) best = i;
  return best && mappings_[*best].read_only;
}

// Replaces the virtual paths in a command with host paths before the shell sees them. If one of
// them escapes its mount, the error from `resolve_path` is returned and `execute_command` runs
// nothing.
Result<std::string> LocalSandbox::rewrite_command(const std::string& command) const {
  const Caches& c = caches();
  if (!c.command_matcher) return command;
  return replace_each(*c.command_matcher, command, [&](const std::string& m) -> Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(m));
    // Forward slashes, since a shell would read a backslash as an escape.
    return slashes(r.path);
  });
}

// The counterpart for file content, with the stricter boundary for prose and code. `read_file`
// reverses it for files recorded as written here.
Result<std::string> LocalSandbox::rewrite_content(const std::string& content) const {
  const Caches& c = caches();
  if (!c.content_matcher) return content;
  return replace_each(*c.content_matcher, content, [&](const std::string& m) -> Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(m));
    return slashes(r.path);
  });
}

std::string LocalSandbox::mask_output(const std::string& text) const {
  const Caches& c = caches();
  std::string current = text;
  // Output repeats its paths (build logs, listings); each distinct one touches the disk once.
  std::map<std::string, std::string> seen;
  // One ill-formed byte must not leave every host path in the text unmasked: the text is
  // repaired first (the model reads it as text anyway). Replacements are valid UTF-8 too, so this
  // one check serves every pass.
  if (!linvo::base::utf8_valid(current)) current = linvo::base::utf8_lossy(current);
  // Most specific host directory first, so a path in a nested mount gets that mount's virtual name
  // before the pass for the outer directory runs.
  for (const auto& [i, re] : c.output_matchers) {
    (void)i;
    auto next = replace_each(re, current, [&](const std::string& m) -> Result<std::string> {
      auto it = seen.find(m);
      if (it == seen.end()) it = seen.emplace(m, reverse_resolve_path(m)).first;
      return it->second;
    }, linvo::base::Utf8::trusted);
    if (next) current = std::move(*next);
  }
  return current;
}

// Looks up the resolved host path, the same form that `write_file` inserts, so different virtual
// spellings of one file share an entry.
bool LocalSandbox::agent_written(const std::string& host_path) const {
  std::lock_guard lock(written_mu_);
  return agent_written_.count(host_path) > 0;
}

bool LocalSandbox::TEST_is_agent_written(const std::string& host_path) const { return agent_written(host_path); }

// The extra variables are validated before anything else, and the command is rewritten before it
// reaches the shell as one `-c` argument. Masking comes last, on the assembled text, so it covers
// both output streams.
Result<std::string> LocalSandbox::execute_command(const std::string& command, const std::optional<EnvMap>& env,
                                                  std::optional<double> timeout) {
  LINVO_TRY(validate_extra_env(env));
  LINVO_ASSIGN_OR_RETURN(std::string rewritten, rewrite_command(command));
  LINVO_ASSIGN_OR_RETURN(std::string shell, choose_shell());
  const double seconds = timeout.value_or(DEFAULT_COMMAND_TIMEOUT_SECONDS);
  const EnvMap command_env = build_sandbox_env(env);
  LINVO_ASSIGN_OR_RETURN(CommandOutcome outcome, run_posix_command({shell, "-c", rewritten}, seconds, command_env));
  return mask_output(assemble_command_output(outcome, seconds));
}

// Returns text: the bytes must be valid UTF-8, and line ends are normalised.
Result<std::string> LocalSandbox::read_file(const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(path));
  std::string bytes;
  if (int e = read_all(r.path, bytes); e != 0) return fs_error(e, path);
  // The message gives the first bad byte and its offset from 0: a file starting with "a" and then
  // 0xff reports byte 0xff in position 1.
  if (auto bad = linvo::base::utf8_first_invalid(bytes); bad != std::string::npos) {
    char msg[128];
    std::snprintf(msg, sizeof msg, "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid utf-8",
                  static_cast<unsigned char>(bytes[bad]), bad);
    return Error(msg);
  }
  std::string text = universal_newlines(bytes);
  // Content is rewritten to host paths when `write_file` stores it, so it is turned back here.
  // Other files are returned with their paths as they are on disk.
  if (agent_written(r.path)) text = mask_output(text);
  return text;
}

Result<std::string> LocalSandbox::download_file(const std::string& path) {
  const std::string normalised = slashes(path);
  // For a path of slashes alone the search finds nothing; `min` then caps the offset at the
  // length, which gives an empty string that the prefix test refuses.
  const std::string rel = normalised.substr(std::min(normalised.find_first_not_of('/'), normalised.size()));
  constexpr std::string_view prefix = "/mnt/user-data";
  if (!(rel == "mnt/user-data" || rel.rfind("mnt/user-data/", 0) == 0)) {
    linvo::base::diagnostic("kestrum.sandbox", "error",
                            "Refused download outside allowed directory: path='" + path + "' prefix='" +
                                std::string(prefix) + "'");
    return fs_error(EACCES, "Access denied: path must be under '" + std::string(prefix) + "'", path);
  }
  LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(normalised));
  struct stat st {};
  if (::stat(r.path.c_str(), &st) != 0) return fs_error(errno, path);
  // Only a regular file's `st_size` is a meaningful content length. A file of exactly the limit is
  // accepted.
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > MAX_DOWNLOAD_BYTES)
    return fs_error(EFBIG, "File exceeds maximum download size of " + std::to_string(MAX_DOWNLOAD_BYTES) + " bytes",
                    path);
  std::string bytes;
  if (int e = read_all(r.path, bytes); e != 0) return fs_error(e, path);
  // The size was checked before reading; a file that grew meanwhile is refused all the same.
  if (bytes.size() > MAX_DOWNLOAD_BYTES)
    return fs_error(EFBIG, "File exceeds maximum download size of " + std::to_string(MAX_DOWNLOAD_BYTES) + " bytes",
                    path);
  // Raw bytes, with no UTF-8 check, newline change or masking as in `read_file`, so binary files
  // arrive unchanged.
  return bytes;
}

// Lists the host directory under virtual names and adds mounts that sit directly below `path`,
// which need not exist as entries in the host directory.
Result<std::vector<std::string>> LocalSandbox::list_dir(const std::string& path, int max_depth) {
  LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(path));
  std::vector<std::string> out;
  for (std::string entry : sandbox::list_dir(r.path, max_depth)) {
    const bool dir = !entry.empty() && (entry.back() == '/' || entry.back() == '\\');
    // The trailing slash marks a directory. It is taken off for the path lookup and put back
    // afterwards.
    if (dir) entry.pop_back();
    std::string v = reverse_resolve_path(entry);
    if (dir && (v.empty() || v.back() != '/')) v += "/";
    out.push_back(std::move(v));
  }
  // For "/" this leaves an empty string, so the prefix tested below is "/" and a mount at /mnt
  // still qualifies.
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  const Caches& c = caches();
  for (std::size_t i = 0; i < mappings_.size(); ++i) {
    const std::string& cp = mappings_[i].container_path;
    // At least one character must follow the slash, which excludes the listed directory itself.
    if (cp.size() <= p.size() + 1 || cp.compare(0, p.size() + 1, p + "/") != 0) continue;
    // Direct children only: listing /mnt adds /mnt/data but not /mnt/a/b.
    if (cp.find('/', p.size() + 1) != std::string::npos) continue;
    const std::string listed = cp + "/";
    // The host listing may already have shown this mount, and a second entry would be a duplicate.
    if (std::find(out.begin(), out.end(), listed) != out.end()) continue;
    std::error_code ec;
    if (fs::is_directory(c.roots[i], ec) && !ec) out.push_back(listed);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The read-only check comes before any change to the disk. The content is rewritten before the
// file is opened, because opening may truncate it: a failed rewrite leaves an existing file's
// contents alone.
Result<void> LocalSandbox::write_file(const std::string& path, const std::string& content, bool append) {
  LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(path));
  if (is_read_only(r)) return fs_error(EROFS, "Read-only file system", path);
  if (int e = make_parents(r.path); e != 0) return fs_error(e, path);
  auto rewritten = rewrite_content(content);
  if (!rewritten) {
    // An errno failure here names a path found inside the content. The caller asked about the file
    // being written, so the message is changed to name that one.
    if (fs_errno(rewritten.error())) return with_caller_path(Error(rewritten.error()), path);
    return std::move(rewritten).take_error();
  }
  if (int e = write_all(r.path, *rewritten, append); e != 0) return fs_error(e, path);
  // Recorded only after the write succeeded. The lock covers just the set, not the file I/O.
  std::lock_guard lock(written_mu_);
  agent_written_.insert(r.path);
  return {};
}

// Replaces the whole file with `content` exactly as given: virtual paths in it are not rewritten,
// and the set of written files stays as it was.
Result<void> LocalSandbox::update_file(const std::string& path, const std::string& content) {
  LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(path));
  if (is_read_only(r)) return fs_error(EROFS, "Read-only file system", path);
  if (int e = make_parents(r.path); e != 0) return fs_error(e, path);
  if (int e = write_all(r.path, content, false); e != 0) return fs_error(e, path);
  return {};
}

Result<GlobResult> LocalSandbox::glob(const std::string& path, const std::string& pattern, bool include_dirs,
                                      std::size_t max_results) {
  LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(path));
  LINVO_ASSIGN_OR_RETURN(GlobResult found, find_glob_matches(r.path, pattern, include_dirs, max_results));
  // The search ran on the host tree, so its results are host paths and are mapped back one by one.
  for (auto& p : found.paths) p = reverse_resolve_path(p);
  return found;
}

Result<GrepResult> LocalSandbox::grep(const std::string& path, const std::string& pattern,
                                      const std::optional<std::string>& glob, bool literal, bool case_sensitive,
                                      std::size_t max_results) {
  LINVO_ASSIGN_OR_RETURN(ResolvedPath r, resolve_path(path));
  GrepOptions o;
  o.glob_pattern = glob;
  o.literal = literal;
  o.case_sensitive = case_sensitive;
  o.max_results = max_results;
  LINVO_ASSIGN_OR_RETURN(GrepResult found, find_grep_matches(r.path, pattern, o));
  // Only the file name of a match is mapped back; the other fields stay as the search returned
  // them.
  for (auto& m : found.matches) m.path = reverse_resolve_path(m.path);
  return found;
}

}  // namespace kestrum::sandbox
