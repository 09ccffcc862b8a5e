/*
 * Searches and lists host directory trees by name, glob or regular expression, leaving out a fixed
 * set of ignored names. Glob and grep resolve the root first, then hand a visitor to one shared
 * recursive walk; a false return from the visitor travels back up the recursion and ends the whole
 * search. Patterns go from path level to segment level and then to a matcher over UTF-32 text. The
 * sorted listing has its own recursion, which counts depth and reports links by their targets.
 * Calls share no state but the ignore lists, which are built on first use and then just read.
 */
#include "sidecar/kestrum/sandbox/search.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/sandbox/errors.hpp"
#include "sidecar/kestrum/sandbox/host_paths.hpp"

namespace kestrum::sandbox {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;

namespace {

struct IgnoreTable {
  std::vector<std::string> exact;
  std::vector<std::string> globs;
};

// Splits the patterns by their characters, once, on the first call: ".git" holds no glob character
// and is compared as a plain string, while "*.log" goes through the glob matcher.
const IgnoreTable& ignore_table() {
  static const IgnoreTable t = [] {
    IgnoreTable out;
    for (const auto& p : ignore_patterns())
      (p.find_first_of("*?[") == std::string::npos ? out.exact : out.globs).push_back(p);
    return out;
  }();
  return t;
}

// Matches one "[...]" set at p[i] (just after "["). Returns the index after "]", or npos when the
// set is not closed (then "[" is a plain character).
std::size_t match_set(const std::u32string& p, std::size_t i, char32_t c, bool& matched) {
  bool negate = false;
  if (i < p.size() && p[i] == U'!') {
    negate = true;
    ++i;
  }
  bool any = false;
  std::size_t j = i;
  // A "]" in first place, also right after "!", is a member and not the end, so "[]a]" holds "]"
  // and "a".
  bool first = true;
  while (j < p.size() && (first || p[j] != U']')) {
    first = false;
    char32_t lo = p[j];
    // A range includes both ends. A "-" just before the closing "]" is a plain member, so "[a-]"
    // holds "a" and "-"; a range written backwards, such as "c-a", holds nothing.
    if (j + 2 < p.size() && p[j + 1] == U'-' && p[j + 2] != U']') {
      if (lo <= c && c <= p[j + 2]) any = true;
      j += 3;
    } else {
      if (c == lo) any = true;
      ++j;
    }
  }
  if (j >= p.size()) return std::u32string::npos;
  matched = negate ? !any : any;
  return j + 1;
}

// Matches the whole name without recursion, by going back to the latest star. At a mismatch that
// star takes one more character and the pattern after it is tried again. For "*.log" on
// "a.log.log" the star first settles on "a", the pattern is used up at index 5 with text left
// over, and the star grows until it holds "a.log" and the second ".log" ends both.
bool match_u32(const std::u32string& p, const std::u32string& s) {
  std::size_t pi = 0, si = 0;
  std::size_t star_p = std::u32string::npos, star_s = 0;
  while (si < s.size()) {
    bool step = false;
    if (pi < p.size()) {
      if (p[pi] == U'*') {
        // The star starts out holding nothing. It replaces the star remembered before: whatever a
        // longer run of the earlier one could reach, this one can reach as well, so one position
        // is enough.
        star_p = pi++;
        star_s = si;
        continue;
      }
      if (p[pi] == U'?') {
        ++pi;
        ++si;
        continue;
      }
      if (p[pi] == U'[') {
        bool matched = false;
        std::size_t next = match_set(p, pi + 1, s[si], matched);
        if (next != std::u32string::npos) {
          if (matched) {
            pi = next;
            ++si;
            continue;
          }
        } else if (s[si] == U'[') {
          step = true;
        }
      } else if (p[pi] == s[si]) {
        step = true;
      }
    }
    if (step) {
      ++pi;
      ++si;
      continue;
    }
    if (star_p == std::u32string::npos) return false;
    pi = star_p + 1;
    si = ++star_s;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Trailing stars match the empty rest. Anything else left over means that the name was too
  // short, as with "a?" on "a".
  return pi == p.size();
}

// Empty and "." segments are dropped, so "a//./b/" gives "a" and "b"; ".." is kept like a name.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    auto seg = path.substr(start, slash - start);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    start = slash + 1;
  }
  return out;
}

bool match_relative(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.front() == '/') return false;  // our paths are all relative
  const auto pat = segments(pattern);
  const auto segs = segments(path);
  if (pat.empty() || segs.size() < pat.size()) return false;
  const std::size_t off = segs.size() - pat.size();
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const std::string& ps = pat[i] == "**" ? std::string("*") : pat[i];
    if (!glob_name_match(ps, segs[off + i])) return false;
  }
  return true;
}

using detail::resolve_fully;
bool inside(const std::string& path, const std::string& root) { return detail::is_within(path, root); }

Result<std::string> resolve_walk_root(const std::string& root) {
  std::string r = resolve_fully(root);
  std::error_code ec;
  auto st = fs::status(r, ec);
  // A status that cannot be read for another reason is reported as ENOENT too.
  if (ec || !fs::exists(st)) return fs_error(ENOENT, r);
  if (!fs::is_directory(st)) return fs_error(ENOTDIR, r);
  return r;
}

// The walk of glob and grep: top-down, ignored directories pruned, links never descended.
// `on_dir` gets (relative dir, subdirectory names, file names) and returns false to stop.
using WalkVisit = std::function<bool(const std::string& rel_dir, const fs::path& dir,
                                     const std::vector<std::string>& subdirs, const std::vector<std::string>& files)>;

// Returns false when the visitor asked to stop, and each level passes that on. An unreadable
// directory returns true, so its siblings are still walked. A directory is visited before anything
// below it, and entries keep the order the file system gives, so results are not sorted.
bool walk(const fs::path& dir, const std::string& rel_dir, const WalkVisit& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return true;  // unreadable: skipped
  std::vector<std::string> subdirs, files, descend;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // The names read before the failure still go to the visitor.
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code e2;
    const bool is_dir = it->is_directory(e2);  // follows links, as the listing's own test does
    if (is_dir) {
      if (should_ignore_name(name)) continue;
      subdirs.push_back(name);
      std::error_code e3;
      // A linked directory is named to the visitor but not entered; otherwise a link to a parent
      // would make the walk go round in circles.
      if (!it->is_symlink(e3)) descend.push_back(name);
    } else {
      // Unlike directories, files with ignored names stay in this list, and the visitors must
      // filter them. A dangling link lands here as well, as it is no directory.
      files.push_back(name);
    }
  }
  if (!visit(rel_dir, dir, subdirs, files)) return false;
  for (const auto& d : descend)
    if (!walk(dir / d, rel_dir.empty() ? d : rel_dir + "/" + d, visit)) return false;
  return true;
}

// Depth 1 means the entries of root itself, so max_depth 0 lists nothing and 2 goes one directory
// further down. root must already be resolved, because resolved entry paths are compared with it.
void list_visit(const std::string& root, const fs::path& dir, int depth, int max_depth, std::vector<std::string>& out) {
  if (depth > max_depth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // a failure while reading ends this directory's listing
    const std::string name = it->path().filename().string();
    if (should_ignore_name(name)) continue;
    std::error_code e2;
    // A link appears under the path of its target and is not entered. It is left out when it
    // dangles or leads outside root.
    if (it->is_symlink(e2)) {
      std::error_code e3;
      fs::path target = fs::canonical(it->path(), e3);
      if (e3) continue;
      const std::string t = target.string();
      if (!inside(t, root)) continue;
      std::error_code e4;
      out.push_back(fs::is_directory(target, e4) ? t + "/" : t);
      continue;
    }
    const std::string p = resolve_fully(it->path().string());
    if (!inside(p, root)) continue;
    std::error_code e5;
    if (it->is_directory(e5)) {
      out.push_back(p + "/");
      if (depth < max_depth) list_visit(root, p, depth + 1, max_depth, out);
    } else {
      out.push_back(p);
    }
  }
}

// Splits at LF, CR LF or a lone CR; each line with the length of its end.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Numbers start at 1. "a\r\nb\n" gives (1, "a", 2) and (2, "b", 1): the last line end does not
  // open another, empty line. The loop ends early when f returns false.
  std::size_t start = 0;
  std::int64_t number = 0;
  while (start < text.size()) {
    std::size_t i = text.find_first_of("\r\n", start);
    std::size_t end_len = 0;
    std::size_t line_end = i;
    if (i == std::string_view::npos) {
      line_end = text.size();
    } else if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      end_len = 2;
    } else {
      end_len = 1;
    }
    ++number;
    if (!f(number, text.substr(start, line_end - start), end_len)) return;
    start = line_end + end_len;
  }
}

}  // namespace

// A new entry needs no further registration, as ignore_table sorts it by its characters. It hides
// files and directories of that name alike.
const std::vector<std::string>& ignore_patterns() {
  static const std::vector<std::string> p = {
      ".git", ".svn", ".hg", ".bzr", "node_modules", "__pycache__", ".venv", "venv", ".env", "env", ".tox", ".nox",
      ".eggs", "site-packages", "dist", "build", ".next", ".nuxt", ".output", ".turbo", "target", "out", ".idea",
      ".vscode", ".project", ".classpath", ".settings", ".DS_Store", "Thumbs.db", "desktop.ini", ".cache", "logs",
      ".coverage", "coverage", ".nyc_output", "htmlcov", ".pytest_cache", ".mypy_cache", ".ruff_cache",
      "*.egg-info", "*.swp", "*.swo", "*~", "*.lnk", "*.log", "*.tmp", "*.temp", ".upload-*.part", "*.bak", "*.cache"};
  return p;
}

// After the conversion "?" or a set takes one whole character, such as an "é" that fills two bytes
// in UTF-8.
bool glob_name_match(std::string_view pattern, std::string_view name) {
  return match_u32(linvo::base::utf8_to_u32(pattern), linvo::base::utf8_to_u32(name));
}

bool should_ignore_name(std::string_view name) {
  // Names compare as the host compares them; this host's file names are case-sensitive.
  const auto& t = ignore_table();
  if (std::find(t.exact.begin(), t.exact.end(), name) != t.exact.end()) return true;
  return std::any_of(t.globs.begin(), t.globs.end(), [&](const std::string& g) { return glob_name_match(g, name); });
}

bool should_ignore_path(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto sep = path.find_first_of("/\\", start);
    if (sep == std::string_view::npos) sep = path.size();
    auto seg = path.substr(start, sep - start);
    if (!seg.empty() && should_ignore_name(seg)) return true;
    start = sep + 1;
  }
  return false;
}

Result<bool> path_matches(std::string_view pattern, std::string_view relative_path) {
  if (pattern.empty()) return Error("INVALID_VALUE:empty pattern");
  if (match_relative(pattern, relative_path)) return true;
  if (pattern.substr(0, 3) == "**/") return path_matches(pattern.substr(3), relative_path);
  return false;
}

std::string truncate_line(std::string_view line, std::size_t max_chars) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (linvo::base::utf8_count(line) <= max_chars) return std::string(line);
  // The dots count towards the limit: with the default of 200, a longer line keeps 197 characters.
  const std::size_t keep = max_chars >= 3 ? max_chars - 3 : 0;
  return std::string(linvo::base::utf8_first_chars(line, keep)) + "...";
}

// A zero byte within the sample marks a file as binary. A file that cannot be opened or read
// counts as binary too, which makes grep pass over it.
bool is_binary_file(const std::string& path, std::size_t sample_size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  std::string buf(sample_size, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(sample_size));
  if (in.bad()) return true;
  // A short file leaves the end of buf at its zero fill. Without this cut, each file smaller than
  // the sample would look binary.
  buf.resize(static_cast<std::size_t>(in.gcount()));
  return buf.find('\0') != std::string::npos;
}

std::vector<std::string> list_dir(const std::string& dir, int max_depth) {
  std::vector<std::string> out;
  const std::string root = resolve_fully(dir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return out;
  list_visit(root, root, 1, max_depth, out);
  // The "/" after a directory takes part in the byte order, so "a.txt" comes before "a/".
  std::sort(out.begin(), out.end());
  return out;
}

Result<GlobResult> find_glob_matches(const std::string& root, std::string_view pattern, bool include_dirs,
                                     std::size_t max_results) {
  if (pattern.empty()) return Error("INVALID_VALUE:empty pattern");
  LINVO_ASSIGN_OR_RETURN(std::string r, resolve_walk_root(root));
  GlobResult out;
  const fs::path base(r);
  // Returns false to end the walk. The limit is tested as soon as a hit is added, so truncated
  // means that the limit was reached, not that more matches exist: with a limit of 2, a tree of
  // exactly two matches sets it.
  auto take = [&](const std::string& rel) {
    if (!path_matches(pattern, rel).value()) return true;
    out.paths.push_back((base / rel).string());
    if (out.paths.size() >= max_results) {
      out.truncated = true;
      return false;
    }
    return true;
  };
  walk(base, "", [&](const std::string& rel_dir, const fs::path&, const std::vector<std::string>& subdirs,
                     const std::vector<std::string>& files) {
    auto rel = [&](const std::string& n) { return rel_dir.empty() ? n : rel_dir + "/" + n; };
    if (include_dirs)
      for (const auto& d : subdirs)
        if (!take(rel(d))) return false;
    for (const auto& f : files)
      if (!should_ignore_name(f) && !take(rel(f))) return false;
    return true;
  });
  return out;
}

// The glob, the root and the expression are checked before any file is opened, so a bad one fails
// even on an empty tree. Name, glob, link and size tests come before the content is read, because
// a file that passes them is loaded whole.
Result<GrepResult> find_grep_matches(const std::string& root, std::string_view pattern, const GrepOptions& o) {
  if (o.glob_pattern && o.glob_pattern->empty()) return Error("INVALID_VALUE:empty pattern");
  LINVO_ASSIGN_OR_RETURN(std::string r, resolve_walk_root(root));
  linvo::base::RegexOptions ro;
  ro.caseless = !o.case_sensitive;
  // The agent's expression is outside input: it passes the syntax gate and runs under limits.
  LINVO_ASSIGN_OR_RETURN(linvo::base::Regex re, o.literal ? linvo::base::Regex::compile(linvo::base::Regex::escape(pattern), ro)
                                                          : linvo::base::Regex::compile_user(pattern, ro));
  GrepResult out;
  std::optional<Error> failure;
  // With the default summary length this is 2000 characters, line end included. The expression is
  // not run on a longer line, but the line is still counted, so later numbers stay right.
  const std::size_t max_line = o.line_summary_length * 10;
  walk(fs::path(r), "", [&](const std::string& rel_dir, const fs::path& dir, const std::vector<std::string>&,
                            const std::vector<std::string>& files) {
    for (const auto& f : files) {
      if (should_ignore_name(f)) continue;
      const std::string rel = rel_dir.empty() ? f : rel_dir + "/" + f;
      if (o.glob_pattern && !path_matches(*o.glob_pattern, rel).value()) continue;
      const fs::path p = dir / f;
      std::error_code ec;
      if (fs::is_symlink(p, ec)) continue;
      const std::string resolved = resolve_fully(p.string());
      if (!inside(resolved, r)) continue;
      auto size = fs::file_size(resolved, ec);
      if (ec || size > o.max_file_size) continue;
      if (is_binary_file(resolved)) continue;
      std::ifstream in(resolved, std::ios::binary);
      if (!in) continue;
      std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) continue;
      // Malformed bytes are replaced here, and the trusted mode below depends on that. Lines are
      // cut at CR and LF, which never occur inside a multi-byte character, so each slice stays
      // well-formed.
      const std::string text = linvo::base::utf8_lossy(raw);
      // A false return from the line callback ends just the current file; stop carries the
      // decision on to the walk.
      bool stop = false;
      for_each_line(text, [&](std::int64_t number, std::string_view line, std::size_t end_len) {
        if (linvo::base::utf8_count(line) + end_len > max_line) return true;
        auto hit = re.try_find(line, 0, linvo::base::Utf8::trusted);
        if (!hit) {
          // An expression that cannot be evaluated on a line answers nothing about the tree.
          failure = std::move(hit).take_error();
          stop = true;
          return false;
        }
        if (!*hit) return true;
        out.matches.push_back(GrepMatch{resolved, number, truncate_line(line, o.line_summary_length)});
        if (out.matches.size() >= o.max_results) {
          out.truncated = true;
          stop = true;
          return false;
        }
        return true;
      });
      if (stop) return false;
    }
    return true;
  });
  // A failed evaluation wins over hits already collected, which are dropped.
  if (failure) return std::move(*failure);
  return out;
}

}  // namespace kestrum::sandbox
