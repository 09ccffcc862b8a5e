#include "sidecar/kestrum/runtime/workspace_changes.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "engine/src/difflib.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"

namespace kestrum::runtime {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kSampleBytes = 4096;

const std::set<std::string>& excluded_dirs() {
  static const std::set<std::string> s = {".git", ".hg",  ".svn",        ".next",       ".venv",
                                          ".cache", "dist", "build", "__pycache__", "node_modules"};
  return s;
}

const std::set<std::string>& binary_extensions() {
  static const std::set<std::string> s = {".o",   ".7z",   ".db",   ".gz",   ".so",   ".bmp",  ".dll", ".dmg",
                                          ".doc", ".exe",  ".gif",  ".ico",  ".jar",  ".jpg",  ".mov", ".mp3",
                                          ".mp4", ".pdf",  ".png",  ".pyc",  ".tar",  ".xls",  ".zip", ".avif",
                                          ".docx", ".jpeg", ".webp", ".xlsx", ".class"};
  return s;
}

constexpr const char* kSensitivePatterns[] = {".env",     ".env.*",        "*api_key*",     "*apikey*",
                                              "*.key",    "*.pem",         "*credential*",  "*password*",
                                              "*private_key*", "*secret*", "*token*"};

bool any_pattern(const std::string& text) {
  for (const char* p : kSensitivePatterns)
    if (::fnmatch(p, text.c_str(), 0) == 0) return true;
  return false;
}

enum class Utf16Order { none, le, be };

Utf16Order utf16_bom(std::string_view s) {
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFF && static_cast<unsigned char>(s[1]) == 0xFE)
    return Utf16Order::le;
  if (s.size() >= 2 && static_cast<unsigned char>(s[0]) == 0xFE && static_cast<unsigned char>(s[1]) == 0xFF)
    return Utf16Order::be;
  return Utf16Order::none;
}

// UTF-16 after its byte-order mark to UTF-8; nullopt when ill-formed. With `partial`, a cut unit
// or a lone high surrogate at the very end is allowed (a sample's end).
std::optional<std::string> decode_utf16(std::string_view s, Utf16Order order, bool partial) {
  std::string out;
  std::size_t i = 2;
  auto unit = [&](std::size_t at) -> std::uint32_t {
    const auto b0 = static_cast<unsigned char>(s[at]), b1 = static_cast<unsigned char>(s[at + 1]);
    return order == Utf16Order::le ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
  };
  while (i + 1 < s.size()) {
    std::uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= s.size()) return partial ? std::optional<std::string>(out) : std::nullopt;
      const std::uint32_t lo = unit(i);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      i += 2;
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
    linvo::base::utf8_append(out, static_cast<char32_t>(u));
  }
  if (i < s.size() && !partial) return std::nullopt;
  return out;
}

bool looks_binary(std::string_view sample) {
  if (const auto order = utf16_bom(sample); order != Utf16Order::none && decode_utf16(sample, order, true))
    return false;
  if (sample.find('\0') != std::string_view::npos) return true;
  const std::size_t bad = linvo::base::utf8_first_invalid(sample);
  if (bad >= sample.size()) return false;
  // Only an incomplete sequence at the very end is allowed.
  const auto lead = static_cast<unsigned char>(sample[bad]);
  const std::size_t need = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
  if (need == 0 || bad + need <= sample.size()) return true;
  for (std::size_t k = bad + 1; k < sample.size(); ++k)
    if ((static_cast<unsigned char>(sample[k]) & 0xC0) != 0x80) return true;
  return false;
}

std::optional<std::string> decode_text(const std::string& bytes) {
  std::string_view v(bytes);
  if (v.size() >= 3 && v.substr(0, 3) == "\xEF\xBB\xBF" && linvo::base::utf8_valid(v.substr(3)))
    return std::string(v.substr(3));
  if (linvo::base::utf8_valid(v)) return bytes;
  if (const auto order = utf16_bom(v); order != Utf16Order::none) return decode_utf16(v, order, false);
  return std::nullopt;
}

// Python's str.splitlines: every line boundary it knows, terminators dropped.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c == '\r') len = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) len = 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) len = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
      len = 3;
    if (len == 0) {
      ++i;
      continue;
    }
    out.push_back(s.substr(start, i - start));
    i += len;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

std::string format_range(std::size_t start, std::size_t stop) {
  std::size_t beginning = start + 1;
  const std::size_t length = stop - start;
  if (length == 1) return std::to_string(beginning);
  if (length == 0) --beginning;
  return std::to_string(beginning) + "," + std::to_string(length);
}

// Puts one text in the run's cache folder. The folder is the run's own, fresh and private, and
// goes when the run ends; nothing reads it after a crash, so the text is written plainly, with no
// flush to disk and no rename into place (those cost a run of a workspace of a hundred files some
// 40 ms before it could start, every run). The file must be new: anything already at its name is
// left alone. A file the write leaves short is removed and the caller keeps the text in memory.
bool write_cached_text(const fs::path& cached, std::string_view text) {
  linvo::base::UniqueFd fd{::open(cached.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return false;
  const bool written = linvo::base::write_all(fd.fd, text).ok();
  if (fd.close() == 0 && written) return true;
  ::unlink(cached.c_str());
  return false;
}

// The text of a file read whole (`bytes`), decoded: in the cache folder when there is one and the
// write succeeds, else in memory. Bytes that do not decode make the file binary.
void keep_text(FileSnapshot& snap, const std::string& bytes, const std::string* cache_dir) {
  auto text = decode_text(bytes);
  if (!text) {
    snap.binary = true;
    snap.content_unavailable_reason = "binary";
  } else if (cache_dir) {
    const fs::path cached = fs::path(*cache_dir) / linvo::base::sha256_hex(snap.path);
    if (write_cached_text(cached, *text)) snap.text_path = cached.string();
    else snap.text = std::move(*text);
  } else {
    snap.text = std::move(*text);
  }
}

std::optional<FileSnapshot> snapshot_file(const WorkspaceRoot& root, const fs::path& file, const std::string& rel,
                                          const WorkspaceChangeLimits& limits, bool capture_text,
                                          const std::optional<std::set<std::string>>& wanted,
                                          const std::optional<std::string>& cache_dir, std::optional<Error>& fatal) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  FileSnapshot snap;
  snap.path = root.virtual_prefix + "/" + rel;
  snap.root = root.name;
  snap.size = static_cast<std::uint64_t>(st.st_size);
  snap.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  if (is_sensitive_workspace_path(snap.path)) {
    snap.sensitive = true;
    snap.content_unavailable_reason = "sensitive";
    return snap;
  }
  std::string sample;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    sample.resize(kSampleBytes);
    in.read(sample.data(), static_cast<std::streamsize>(kSampleBytes));
    if (in.bad()) return std::nullopt;
    sample.resize(static_cast<std::size_t>(in.gcount()));
  }
  snap.binary = binary_extensions().count(linvo::base::ascii_lower(file.extension().string())) > 0 || looks_binary(sample);
  std::optional<std::string> whole;
  if (snap.size <= limits.max_file_bytes_for_diff) {
    linvo::base::ReadOptions o;
    o.max_bytes = static_cast<std::size_t>(limits.max_file_bytes_for_diff);
    auto bytes = linvo::base::read_file(file, o);
    if (!bytes) {
      fatal = Error("OSError", bytes.error());  // hashing failures end the scan
      return std::nullopt;
    }
    snap.sha256 = linvo::base::sha256_hex(*bytes);
    whole = std::move(*bytes);
  }
  const bool text_wanted = capture_text && (!wanted || wanted->count(snap.path));
  if (snap.binary) {
    snap.content_unavailable_reason = "binary";
  } else if (snap.size > limits.max_file_bytes_for_diff) {
    snap.content_unavailable_reason = "large";
  } else if (text_wanted) {
    keep_text(snap, *whole, cache_dir ? &*cache_dir : nullptr);
  }
  return snap;
}

bool same_file(const FileSnapshot& a, const FileSnapshot& b) {
  if (a.sha256 && b.sha256) return *a.sha256 == *b.sha256;
  return a.size == b.size && a.mtime_ns == b.mtime_ns;
}

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

// A file's timestamps come from the file system's clock, in its steps: a coarse tick, two seconds
// on FAT, the server's clock on a network share, which may run behind ours. So a write in the same
// step as an earlier read can leave them as that read saw them, and only a time taken from the
// same file system tells which stamps were given before the read began (git compares a file's
// with the index file's own). That time is the stamp of a file made without a name in the
// root's folder, which leaves nothing behind: a program watching the folder still sees a file
// opened and closed there, under no name it can find.
void stamp_file_system_time(const std::string& dir, std::map<std::uint64_t, std::int64_t>& started) {
  linvo::base::UniqueFd fd{::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
  struct stat st {};
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return;
  // The first stamp of a device is the earliest: roots are stamped before any file is read.
  started.try_emplace(static_cast<std::uint64_t>(st.st_dev), std::min(ns_of(st.st_mtim), ns_of(st.st_ctim)));
}

void take_identity(FileSnapshot& snap, const struct stat& st) {
  snap.size = static_cast<std::uint64_t>(st.st_size);
  snap.mtime_ns = ns_of(st.st_mtim);
  snap.ctime_ns = ns_of(st.st_ctim);
  snap.device = static_cast<std::uint64_t>(st.st_dev);
  snap.inode = static_cast<std::uint64_t>(st.st_ino);
  snap.identity_known = true;
}

// Whether the file `st` describes can only hold what `prior` read in the look `prior_look`. The
// change time cannot be set by a program, so a rewrite that puts the old modification time back
// (cp -p, tar, touch -d) still moves it.
bool unmoved_since(const FileSnapshot& prior, const WorkspaceSnapshot& prior_look, const struct stat& st) {
  if (!prior.identity_known) return false;
  const auto started = prior_look.read_started_on_device.find(static_cast<std::uint64_t>(st.st_dev));
  if (started == prior_look.read_started_on_device.end()) return false;
  const std::int64_t mtime = ns_of(st.st_mtim), ctime = ns_of(st.st_ctim);
  return prior.device == static_cast<std::uint64_t>(st.st_dev) && prior.inode == static_cast<std::uint64_t>(st.st_ino) &&
         prior.size == static_cast<std::uint64_t>(st.st_size) && prior.mtime_ns == mtime && prior.ctime_ns == ctime &&
         mtime < started->second && ctime < started->second;
}

// How a look treats each file: whether it keeps texts, where they go, and the snapshot it is
// compared with (the after-run look: texts only for files that differ from it, and a file that
// cannot have changed since it takes its facts unread).
struct LookOptions {
  bool capture_text = true;
  const std::optional<std::string>* cache_dir = nullptr;
  const WorkspaceSnapshot* prior = nullptr;
};

// One file's facts with the file opened and read once: the sample that tells binary from text is
// the head of the same read that is hashed. `seen` is the walk's lstat of a regular file.
std::optional<FileSnapshot> look_at_file(const WorkspaceRoot& root, const fs::path& file, const std::string& rel,
                                         const struct stat& seen, const WorkspaceChangeLimits& limits,
                                         const LookOptions& o, std::optional<Error>& fatal) {
  FileSnapshot snap;
  snap.path = root.virtual_prefix + "/" + rel;
  snap.root = root.name;
  const FileSnapshot* prior = nullptr;
  if (o.prior) {
    const auto it = o.prior->files.find(snap.path);
    if (it != o.prior->files.end()) prior = &it->second;
  }
  if (is_sensitive_workspace_path(snap.path)) {  // never opened
    take_identity(snap, seen);
    snap.sensitive = true;
    snap.content_unavailable_reason = "sensitive";
    return snap;
  }
  if (prior && unmoved_since(*prior, *o.prior, seen)) {
    take_identity(snap, seen);
    snap.sha256 = prior->sha256;
    snap.binary = prior->binary;
    snap.content_unavailable_reason = prior->content_unavailable_reason;
    return snap;
  }
  linvo::base::UniqueFd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW)};
  if (fd.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  take_identity(snap, st);
  const bool whole = snap.size <= limits.max_file_bytes_for_diff;
  // A file too large for a diff is only sampled; one that grows past the limit while it is read
  // fails as base's whole-file read fails.
  linvo::base::ReadOptions read;
  read.max_bytes = whole ? static_cast<std::size_t>(limits.max_file_bytes_for_diff) : kSampleBytes;
  read.head_only = !whole;
  std::string bytes;
  if (auto r = linvo::base::read_fd_into(fd.fd, file, bytes, read, whole ? static_cast<std::size_t>(snap.size) : kSampleBytes);
      !r) {
    if (!whole) return std::nullopt;  // the sample's read failed: the file is left out
    fatal = Error("OSError", r.error());  // hashing failures end the look
    return std::nullopt;
  }
  const std::string_view sample = std::string_view(bytes).substr(0, kSampleBytes);
  snap.binary = binary_extensions().count(linvo::base::ascii_lower(file.extension().string())) > 0 || looks_binary(sample);
  if (whole) snap.sha256 = linvo::base::sha256_hex(bytes);
  const bool text_wanted = o.capture_text && (!o.prior || !prior || !same_file(*prior, snap));
  if (snap.binary) {
    snap.content_unavailable_reason = "binary";
  } else if (!whole) {
    snap.content_unavailable_reason = "large";
  } else if (text_wanted) {
    keep_text(snap, bytes, o.cache_dir && *o.cache_dir ? &**o.cache_dir : nullptr);
  }
  return snap;
}

// Every regular file under the roots, top-down, links never followed, excluded names never
// entered, names in ascending order, until `limits.max_scanned_files` are kept. `visit` makes a
// file's entry (nullopt leaves it out) or sets `fatal`, which ends the walk with that error.
template <class Visit>
std::optional<Error> walk_workspace(const std::vector<WorkspaceRoot>& roots, const WorkspaceChangeLimits& limits,
                                    WorkspaceSnapshot& out, Visit&& visit) {
  std::error_code ec;
  std::optional<Error> fatal;
  for (const auto& root : roots) {
    if (!fs::exists(root.host_path, ec)) continue;
    std::vector<fs::path> stack{fs::path(root.host_path)};
    while (!stack.empty()) {
      const fs::path dir = stack.back();
      stack.pop_back();
      std::vector<std::string> files, dirs;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) {
          ec.clear();
          continue;
        }
        const std::string name = it->path().filename().string();
        if (fs::is_directory(status)) {
          if (!excluded_dirs().count(name)) dirs.push_back(name);
        } else {
          files.push_back(name);
        }
      }
      ec.clear();
      std::sort(files.begin(), files.end());
      std::sort(dirs.begin(), dirs.end());
      for (const auto& name : files) {
        if (out.files.size() >= limits.max_scanned_files) {
          out.truncated = true;
          return std::nullopt;
        }
        const fs::path file = dir / name;
        struct stat seen {};
        if (::lstat(file.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
        const std::string rel = file.lexically_relative(root.host_path).generic_string();
        auto snap = visit(root, file, rel, seen, fatal);
        if (fatal) return fatal;
        if (snap) out.files.emplace(snap->path, std::move(*snap));
      }
      // Reverse push so the sorted first directory is walked first.
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) stack.push_back(dir / *it);
    }
  }
  return std::nullopt;
}

// The look of the roots by the one walk; see LookOptions.
Result<WorkspaceSnapshot> look_at_roots(const std::vector<WorkspaceRoot>& roots, const WorkspaceChangeLimits& limits,
                                        const LookOptions& o) {
  WorkspaceSnapshot out;
  if (o.cache_dir) out.text_cache_dir = *o.cache_dir;
  // Only a look that another goes on from needs its start: the look after a run is compared with
  // the one before and dropped.
  if (!o.prior)
    for (const auto& root : roots) stamp_file_system_time(root.host_path, out.read_started_on_device);
  auto error = walk_workspace(roots, limits, out,
                              [&](const WorkspaceRoot& root, const fs::path& file, const std::string& rel,
                                  const struct stat& seen, std::optional<Error>& fatal) {
                                return look_at_file(root, file, rel, seen, limits, o, fatal);
                              });
  if (error) return *error;
  return out;
}

std::optional<std::string> text_of(const FileSnapshot& s) {
  if (s.text) return s.text;
  if (s.text_path) {
    auto t = linvo::base::read_file(*s.text_path);
    if (t) return *t;
  }
  return std::nullopt;
}

struct DiffOutcome {
  std::string diff;
  std::size_t additions = 0, deletions = 0;
  bool truncated = false;
  std::optional<std::string> reason;
};

DiffOutcome diff_of(const std::string& path, const FileSnapshot* before, const FileSnapshot* after,
                    std::size_t budget) {
  DiffOutcome out;
  for (const char* r : {"sensitive", "binary", "large"})
    if ((before && before->content_unavailable_reason == r) || (after && after->content_unavailable_reason == r)) {
      out.reason = r;
      return out;
    }
  std::string a, b;
  if (before) {
    auto t = text_of(*before);
    if (!t) return out;
    a = std::move(*t);
  }
  if (after) {
    auto t = text_of(*after);
    if (!t) return out;
    b = std::move(*t);
  }
  out.diff = unified_diff(a, b, "a" + path, "b" + path);
  for (auto line : split_lines(out.diff)) {
    if (line.rfind("+++ ", 0) == 0 || line.rfind("--- ", 0) == 0) continue;
    if (!line.empty() && line[0] == '+') ++out.additions;
    else if (!line.empty() && line[0] == '-') ++out.deletions;
  }
  if (out.diff.size() > budget) {
    out.diff.clear();
    out.truncated = true;
    out.reason = "truncated";
  }
  return out;
}

OJson opt(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(); }
OJson opt(const std::optional<std::uint64_t>& v) { return v ? OJson(*v) : OJson(); }

OJson empty_summary() {
  return OJson{{"created", 0}, {"modified", 0}, {"deleted", 0}, {"additions", 0}, {"deletions", 0}, {"truncated", false}};
}

}  // namespace

nlohmann::json WorkspaceChangeLimits::to_json() const {
  return {{"max_files", max_files},
          {"max_scanned_files", max_scanned_files},
          {"max_file_bytes_for_diff", max_file_bytes_for_diff},
          {"max_total_diff_bytes", max_total_diff_bytes}};
}

bool WorkspaceChangeResult::has_changes() const {
  return summary.created || summary.modified || summary.deleted || summary.additions || summary.deletions;
}

OJson WorkspaceChangeResult::to_payload() const {
  OJson files_json = OJson::array();
  for (const auto& f : files)
    files_json.push_back(OJson{{"path", f.path},
                               {"root", f.root},
                               {"status", f.status},
                               {"binary", f.binary},
                               {"sensitive", f.sensitive},
                               {"size_before", opt(f.size_before)},
                               {"size_after", opt(f.size_after)},
                               {"sha256_before", opt(f.sha256_before)},
                               {"sha256_after", opt(f.sha256_after)},
                               {"diff", f.diff},
                               {"diff_truncated", f.diff_truncated},
                               {"diff_unavailable_reason", opt(f.diff_unavailable_reason)},
                               {"additions", f.additions},
                               {"deletions", f.deletions}});
  OJson limits_json = OJson{{"max_files", limits.max_files},
                            {"max_scanned_files", limits.max_scanned_files},
                            {"max_file_bytes_for_diff", limits.max_file_bytes_for_diff},
                            {"max_total_diff_bytes", limits.max_total_diff_bytes}};
  return OJson{{"version", version},
               {"summary",
                {{"created", summary.created},
                 {"modified", summary.modified},
                 {"deleted", summary.deleted},
                 {"additions", summary.additions},
                 {"deletions", summary.deletions},
                 {"truncated", summary.truncated}}},
               {"files", files_json},
               {"limits", limits_json}};
}

bool is_sensitive_workspace_path(const std::string& path) {
  const std::string p = linvo::base::ascii_lower(path);
  std::vector<std::string> parts;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  if (!parts.empty() && any_pattern(parts.back())) return true;
  if (any_pattern(p)) return true;
  return std::any_of(parts.begin(), parts.end(), any_pattern);
}

std::string unified_diff(const std::string& a_text, const std::string& b_text, const std::string& from_label,
                         const std::string& to_label) {
  const auto a = split_lines(a_text);
  const auto b = split_lines(b_text);
  const linvo::engine::DiffMatcher<std::string_view> m{std::span<const std::string_view>(a), std::span<const std::string_view>(b)};
  using linvo::engine::DiffOp;
  using linvo::engine::DiffTag;
  std::vector<DiffOp> codes = m.opcodes();
  if (codes.empty()) codes.push_back({DiffTag::equal, 0, 1, 0, 1});
  constexpr std::size_t n = 3;
  if (codes.front().tag == DiffTag::equal) {
    auto& c = codes.front();
    c.aStart = std::max(c.aStart, c.aEnd > n ? c.aEnd - n : 0);
    c.bStart = std::max(c.bStart, c.bEnd > n ? c.bEnd - n : 0);
  }
  if (codes.back().tag == DiffTag::equal) {
    auto& c = codes.back();
    c.aEnd = std::min(c.aEnd, c.aStart + n);
    c.bEnd = std::min(c.bEnd, c.bStart + n);
  }
  std::vector<std::vector<DiffOp>> groups;
  std::vector<DiffOp> group;
  for (DiffOp c : codes) {
    if (c.tag == DiffTag::equal && c.aEnd - c.aStart > 2 * n) {
      group.push_back({c.tag, c.aStart, std::min(c.aEnd, c.aStart + n), c.bStart, std::min(c.bEnd, c.bStart + n)});
      groups.push_back(std::move(group));
      group.clear();
      c.aStart = std::max(c.aStart, c.aEnd - n);
      c.bStart = std::max(c.bStart, c.bEnd - n);
    }
    group.push_back(c);
  }
  if (!group.empty() && !(group.size() == 1 && group[0].tag == DiffTag::equal)) groups.push_back(std::move(group));
  std::vector<std::string> lines;
  for (const auto& g : groups) {
    if (lines.empty()) {
      lines.push_back("--- " + from_label);
      lines.push_back("+++ " + to_label);
    }
    lines.push_back("@@ -" + format_range(g.front().aStart, g.back().aEnd) + " +" +
                    format_range(g.front().bStart, g.back().bEnd) + " @@");
    for (const auto& op : g) {
      if (op.tag == DiffTag::equal) {
        for (std::size_t i = op.aStart; i < op.aEnd; ++i) lines.push_back(" " + std::string(a[i]));
        continue;
      }
      if (op.tag == DiffTag::replace || op.tag == DiffTag::delete_)
        for (std::size_t i = op.aStart; i < op.aEnd; ++i) lines.push_back("-" + std::string(a[i]));
      if (op.tag == DiffTag::replace || op.tag == DiffTag::insert)
        for (std::size_t j = op.bStart; j < op.bEnd; ++j) lines.push_back("+" + std::string(b[j]));
    }
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

Result<WorkspaceSnapshot> scan_workspace_roots(const std::vector<WorkspaceRoot>& roots,
                                               const WorkspaceChangeLimits& limits, bool capture_text,
                                               const std::optional<std::set<std::string>>& wanted,
                                               const std::optional<std::string>& cache_dir) {
  WorkspaceSnapshot out;
  out.text_cache_dir = cache_dir;
  std::error_code ec;
  if (cache_dir) fs::create_directories(*cache_dir, ec);
  auto error = walk_workspace(roots, limits, out,
                              [&](const WorkspaceRoot& root, const fs::path& file, const std::string& rel,
                                  const struct stat&, std::optional<Error>& fatal) {
                                return snapshot_file(root, file, rel, limits, capture_text, wanted, cache_dir, fatal);
                              });
  if (error) return *error;
  return out;
}

std::set<std::string> get_changed_paths(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after) {
  std::set<std::string> out;
  for (const auto& [p, s] : before.files) {
    auto it = after.files.find(p);
    if (it == after.files.end() || !same_file(s, it->second)) out.insert(p);
  }
  for (const auto& [p, _] : after.files)
    if (!before.files.count(p)) out.insert(p);
  return out;
}

WorkspaceChangeResult compare_snapshots(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after,
                                        const WorkspaceChangeLimits& limits) {
  WorkspaceChangeResult r;
  r.limits = limits;
  r.summary.truncated = before.truncated || after.truncated;
  std::set<std::string> paths;
  for (const auto& [p, _] : before.files) paths.insert(p);
  for (const auto& [p, _] : after.files) paths.insert(p);
  std::size_t used = 0;
  for (const auto& path : paths) {
    const auto bi = before.files.find(path);
    const auto ai = after.files.find(path);
    const FileSnapshot* b = bi == before.files.end() ? nullptr : &bi->second;
    const FileSnapshot* a = ai == after.files.end() ? nullptr : &ai->second;
    if (a && b && same_file(*b, *a)) continue;
    const std::string status = !b ? "created" : !a ? "deleted" : "modified";
    if (status == "created") ++r.summary.created;
    else if (status == "deleted") ++r.summary.deleted;
    else ++r.summary.modified;
    const std::size_t budget = limits.max_total_diff_bytes > used ? limits.max_total_diff_bytes - used : 0;
    DiffOutcome d = diff_of(path, b, a, budget);
    used += d.diff.size();
    if (d.truncated || d.reason == "large" || d.reason == "truncated") r.summary.truncated = true;
    r.summary.additions += d.additions;
    r.summary.deletions += d.deletions;
    if (r.files.size() >= limits.max_files) {
      r.summary.truncated = true;
      continue;
    }
    const FileSnapshot& shown = a ? *a : *b;
    WorkspaceFileChange c;
    c.path = path;
    c.root = shown.root;
    c.status = status;
    c.binary = shown.binary;
    c.sensitive = shown.sensitive;
    if (b) c.size_before = b->size, c.sha256_before = b->sha256;
    if (a) c.size_after = a->size, c.sha256_after = a->sha256;
    c.diff = std::move(d.diff);
    c.diff_truncated = d.truncated;
    c.diff_unavailable_reason = d.reason;
    c.additions = d.additions;
    c.deletions = d.deletions;
    r.files.push_back(std::move(c));
  }
  return r;
}

namespace {

// Text caches whose removal is under way on the file pool; the runtime's stop waits for them, and
// from then on a cache is removed where its last copy dies, since the pool's queue is dropped at exit.
struct CacheRemovals {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t pending = 0;
  bool inline_from_now = false;
};

CacheRemovals& cache_removals() {
  static CacheRemovals r;
  return r;
}

void remove_text_cache(const std::string& dir) {
  auto& r = cache_removals();
  {
    std::lock_guard lock(r.mutex);
    if (!r.inline_from_now) {
      ++r.pending;
      boost::asio::post(file_io_pool().get_executor(), [dir] {
        std::error_code ec;
        fs::remove_all(dir, ec);
        auto& r = cache_removals();
        std::lock_guard lock(r.mutex);
        if (--r.pending == 0) r.idle.notify_all();
      });
      return;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

void wait_for_workspace_cache_removals() {
  auto& r = cache_removals();
  std::unique_lock lock(r.mutex);
  r.inline_from_now = true;
  r.idle.wait(lock, [&r] { return r.pending == 0; });
}

void TEST_remove_workspace_caches_on_pool() {
  auto& r = cache_removals();
  std::lock_guard lock(r.mutex);
  r.inline_from_now = false;
}

Result<WorkspaceSnapshot> capture_workspace_snapshot(const std::vector<WorkspaceRoot>& roots,
                                                     const WorkspaceChangeLimits& limits, bool capture_text) {
  std::optional<std::string> cache;
  if (capture_text) {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / ("kestrum-workspace-changes-" + linvo::base::random_hex(12));
    if (ec || linvo::base::create_private_directories(dir)) return Error("OSError", "cannot create " + dir.string());
    cache = dir.string();
  }
  // Owned before the scan writes into it: a failed scan drops it at once. The last copy may die on
  // the event loop (a cancelled or dropped run), and removing up to the limit's count of texts is
  // disk work, so the removal is handed to the file pool.
  std::shared_ptr<const void> owner;
  if (cache) owner = std::shared_ptr<const void>(nullptr, [dir = *cache](const void*) { remove_text_cache(dir); });
  LookOptions o;
  o.capture_text = capture_text;
  o.cache_dir = &cache;
  auto snap = look_at_roots(roots, limits, o);
  if (snap) snap->text_cache_owner = std::move(owner);
  return snap;
}

namespace {

Result<std::optional<nlohmann::json>> store_changes(RunEventStore& store, const std::string& thread_id,
                                                    const std::string& run_id, const WorkspaceSnapshot& before,
                                                    const WorkspaceSnapshot& after,
                                                    const std::optional<std::string>& user_id,
                                                    const WorkspaceChangeLimits& limits) {
  const WorkspaceChangeResult result = compare_snapshots(before, after, limits);
  if (!result.has_changes()) return std::optional<nlohmann::json>{};
  const std::size_t n = result.summary.created + result.summary.modified + result.summary.deleted;
  const std::string content = std::to_string(n) + (n == 1 ? " file" : " files") + " changed +" +
                              std::to_string(result.summary.additions) + " -" + std::to_string(result.summary.deletions);
  nlohmann::json event = {{"thread_id", thread_id},
                          {"run_id", run_id},
                          {"event_type", WORKSPACE_CHANGES_EVENT_TYPE},
                          {"category", "workspace"},
                          {"content", content},
                          {"metadata", {{WORKSPACE_CHANGES_METADATA_KEY, nlohmann::json::parse(result.to_payload().dump())}}}};
  // The event belongs to the run's owner: the scan runs on a thread that has no bound user.
  if (user_id) event["user_id"] = *user_id;
  LINVO_ASSIGN_OR_RETURN(nlohmann::json stored, store.put(event));
  return std::optional<nlohmann::json>(std::move(stored));
}

}  // namespace

Result<std::optional<nlohmann::json>> record_workspace_changes(RunEventStore& store, const std::string& thread_id,
                                                               const std::string& run_id,
                                                               const std::vector<WorkspaceRoot>& roots,
                                                               const WorkspaceSnapshot& before,
                                                               const std::optional<std::string>& user_id,
                                                               const WorkspaceChangeLimits& limits) {
  LookOptions o;
  o.prior = &before;
  LINVO_ASSIGN_OR_RETURN(WorkspaceSnapshot after, look_at_roots(roots, limits, o));
  return store_changes(store, thread_id, run_id, before, after, user_id, limits);
}

Result<std::optional<nlohmann::json>> TEST_record_workspace_changes_by_full_scans(
    RunEventStore& store, const std::string& thread_id, const std::string& run_id,
    const std::vector<WorkspaceRoot>& roots, const WorkspaceSnapshot& before,
    const std::optional<std::string>& user_id, const WorkspaceChangeLimits& limits) {
  LINVO_ASSIGN_OR_RETURN(WorkspaceSnapshot meta_only, scan_workspace_roots(roots, limits, false));
  const auto changed = get_changed_paths(before, meta_only);
  LINVO_ASSIGN_OR_RETURN(WorkspaceSnapshot after, scan_workspace_roots(roots, limits, true, changed));
  return store_changes(store, thread_id, run_id, before, after, user_id, limits);
}

Result<nlohmann::json> get_workspace_changes_response(RunEventStore& store, const std::string& thread_id,
                                                      const std::string& run_id, bool include_files, bool include_diff) {
  const nlohmann::json empty = {{"available", false},
                                {"version", 1},
                                {"summary", nlohmann::json::parse(empty_summary().dump())},
                                {"files", nlohmann::json::array()},
                                {"limits", nlohmann::json::object()}};
  LINVO_ASSIGN_OR_RETURN(auto events, store.list_events(thread_id, run_id, {WORKSPACE_CHANGES_EVENT_TYPE}, std::nullopt, 10));
  if (events.empty()) return empty;
  const nlohmann::json& e = events.back();
  nlohmann::json payload;
  const nlohmann::json md = e.value("metadata", nlohmann::json());
  if (md.is_object() && md.contains(WORKSPACE_CHANGES_METADATA_KEY)) payload = md[WORKSPACE_CHANGES_METADATA_KEY];
  else if (e.contains("content") && e["content"].is_object()) payload = e["content"];
  if (!payload.is_object()) return empty;
  nlohmann::json out = payload;
  out["available"] = true;
  if (!out.contains("summary")) out["summary"] = empty["summary"];
  if (!out.contains("files")) out["files"] = nlohmann::json::array();
  if (!include_diff && out["files"].is_array())
    for (auto& f : out["files"])
      if (f.is_object()) f["diff"] = "";
  if (!include_files) out["files"] = nlohmann::json::array();
  return out;
}

}  // namespace kestrum::runtime
