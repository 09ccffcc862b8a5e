/*
 * Looks through a skill package, as a ZIP archive or as an unpacked directory, and turns what it
 * sees into findings. Both scans reduce every path to a relative "/" name, run the same name and
 * leading-byte tests on it, and hand a finding list and an error list to make_scan_result. Content
 * that cannot be read goes into the error list and the scan carries on with the next file. The
 * directory scan also passes text files to scan_text_file. enforce_static_scan builds on the
 * directory scan alone and splits its findings into a blocking outcome or logged warnings.
 */
#include "sidecar/kestrum/skillscan/scan.hpp"

#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/skills/skill.hpp"
#include "sidecar/kestrum/skillscan/analyzers.hpp"

namespace kestrum::skillscan {

using linvo::base::Error;
using linvo::base::Result;
namespace fs = std::filesystem;

namespace {

constexpr int kLogWarning = 30;

// Empty components are dropped, so "/a//b/" gives "a", "b" and an empty path gives an empty list.
// Callers rely on this when they count the components to measure depth.
std::vector<std::string> split_components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto j = path.find('/', i);
    const auto part = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!part.empty()) out.emplace_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// ZIP names may carry backslashes, so they are unified before any test that splits on "/".
std::string slashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}


// Lexical normalisation: "." dropped, ".." takes back one component, a leading "./" removed.
std::string normalise_member(std::string_view raw) {
  // A ".." with nothing left to take back is kept, so the result can still point above the
  // package: "a/../../b" drops "a", keeps the second ".." and ends as "../b".
  std::vector<std::string> parts;
  for (auto& c : split_components(slashes(raw))) {
    if (c == ".") continue;
    if (c == ".." && !parts.empty() && parts.back() != "..") parts.pop_back();
    else parts.push_back(c);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// A drive letter counts only with a separator after it: "C:\x" and "C:/x" match, "C:x" does not.
// Network paths match by their two leading separators, and the raw name is tested because
// normalising drops leading slashes.
bool is_windows_absolute(std::string_view raw) {
  if (raw.size() >= 3 && std::isalpha(static_cast<unsigned char>(raw[0])) && raw[1] == ':' &&
      (raw[2] == '\\' || raw[2] == '/'))
    return true;
  return raw.starts_with("\\\\") || raw.starts_with("//");
}

// Compares whole components, case-sensitively: "a/.git/b" holds ".git", while "a/.github/b" does
// not.
bool has_component(std::string_view path, std::string_view want) {
  for (const auto& c : split_components(path))
    if (c == want) return true;
  return false;
}

bool has_git_component(std::string_view path) { return has_component(path, ".git"); }

// The upper 16 bits of the attributes carry the Unix mode. For example, 0xA1FF0000 shifted down
// gives 0xA1FF, octal 120777, whose file type is a symbolic link.
bool is_symlink_mode(std::uint32_t external_attributes) {
  return S_ISLNK(static_cast<mode_t>(external_attributes >> 16));
}


// The archives are opened read-only, so there is nothing to write back and discarding the handle
// is enough to free it.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Takes over `src` in both outcomes. On success the archive owns it; on failure libzip leaves it
// with the caller, so it is freed here and callers must not touch it again.
Result<ZipPtr> open_zip_source(zip_source_t* src) {
  zip_error_t err;
  zip_error_init(&err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) {
    // The text belongs to `err`, so it is copied before zip_error_fini releases it.
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    zip_source_free(src);
    return Error(text);
  }
  zip_error_fini(&err);
  return ZipPtr(z);
}

Result<ZipPtr> open_zip_file(const fs::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    // zip_open reports only a number, which has to be wrapped in a zip_error_t before libzip can
    // give its text.
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return Error(text);
  }
  return ZipPtr(z);
}

// Reads at most `limit` bytes of member `index`, in chunks, never more than the bound.
Result<std::string> read_member(zip_t* z, zip_uint64_t index, std::size_t limit) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return Error(zip_strerror(z));
  std::string out;
  char buf[1 << 16];
  while (out.size() < limit) {
    // The bound applies to unpacked bytes, whatever size the headers declare. With a limit of 8
    // the first request is for 8 bytes, not for the full buffer.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const zip_int64_t n = zip_fread(f, buf, want);
    if (n < 0) {
      std::string text = zip_file_strerror(f);
      zip_fclose(f);
      return Error(text);
    }
    // End of data before the limit is not an error: a 3-byte member read with a limit of 8 returns
    // 3 bytes.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// Opens the bytes as an archive in memory and reads the first 8 bytes of its members until one
// matches an executable signature. It goes one level deep: an archive inside this one is not
// opened in turn.
bool zip_holds_executable(std::string data) {
  zip_error_t err;
  zip_error_init(&err);
  // libzip reads straight from this buffer and, with the 0 passed below, does not free it.
  // `holder` must stay declared before `z`, so that the archive is closed before its bytes go
  // away.
  auto holder = std::make_shared<std::string>(std::move(data));
  zip_source_t* src = zip_source_buffer_create(holder->data(), holder->size(), 0, &err);
  zip_error_fini(&err);
  if (!src) return false;
  auto z = open_zip_source(src);
  if (!z) return false;  // a damaged nested archive holds nothing we can see
  const zip_int64_t n = zip_get_num_entries(z->get(), 0);
  // The bound of 256 entries limits the work per nested archive, and a negative count skips the
  // loop altogether.
  for (zip_int64_t i = 0; i < n && static_cast<std::uint64_t>(i) < kMaxNestedMembers; ++i) {
    const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || std::string_view(name).ends_with("/")) continue;
    // A member whose prefix cannot be read is passed over, and the search goes on with the next
    // one.
    auto prefix = read_member(z->get(), static_cast<zip_uint64_t>(i), 8);
    if (prefix && executable_magic(*prefix)) return true;
  }
  return false;
}

// The nested-archive finding; `data` fetches the whole data when needed (none: no data).
template <class GetData>
SecurityFinding nested_archive_finding(const std::string& rel, std::string_view prefix, GetData&& data) {
  const std::string name(last_component(rel));
  // Only data with this ZIP signature is opened. Other formats, and files that merely have an
  // archive name, get the plain finding without `data` being called.
  if (prefix.starts_with(std::string_view("PK\x03\x04", 4))) {
    // An executable inside raises the severity to CRITICAL, which makes the finding a blocking
    // one. If `data` returns none, the plain finding below is used.
    if (std::optional<std::string> bytes = data(); bytes && zip_holds_executable(std::move(*bytes)))
      return make_finding("package-nested-archive", rel, std::nullopt, name + ": contains an executable binary member",
                          "CRITICAL");
  }
  return make_finding("package-nested-archive", rel, std::nullopt, name);
}

}  // namespace

// A configuration passed in wins over the active one. When no active configuration can be had,
// scanning stays on.
bool skill_scan_enabled(const config::AppConfig* cfg) {
  if (cfg) return cfg->skill_scan.enabled;
  auto active = config::get_app_config();
  if (!active || !*active) return true;
  return (*active)->skill_scan.enabled;
}

bool is_hidden_sensitive_file(std::string_view rel) {
  if (rel.empty()) return false;
  const auto parts = split_components(rel);
  if (parts.empty()) return false;
  const std::string& last = parts.back();
  // These names count in any directory and must match exactly, including case.
  if (last == ".env" || last == ".netrc" || last == ".npmrc" || last == ".pypirc" || last == "credentials") return true;
  // "config" is too common a name to report alone, so it needs a ".git" component: ".git/config"
  // matches, "app/config" does not.
  if (last == "config" && has_component(rel, ".git")) return true;
  return last == "credentials" && has_component(rel, ".aws");
}

bool is_archive_name(std::string_view rel) {
  // Lowercased first, so "Data.ZIP" matches too. Compound endings need their own entries, as
  // "x.tar.gz" does not end in ".tar".
  const std::string l = linvo::base::ascii_lower(rel);
  for (std::string_view s : {".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz", ".7z", ".rar", ".whl"})
    if (l.ends_with(s)) return true;
  return false;
}

// Finds archives whose name hides what they are. Data shorter than a signature does not match it.
bool has_archive_magic(std::string_view p) {
  return p.starts_with(std::string_view("PK\x03\x04", 4)) || p.starts_with("\x1f\x8b") ||
         p.starts_with(std::string_view("7z\xbc\xaf\x27\x1c", 6));
}

std::optional<std::string> executable_magic(std::string_view p) {
  // The literal is split because "E" is a hex digit and would otherwise be read as part of the
  // \x7f escape.
  if (p.starts_with("\x7f" "ELF")) return "ELF";
  if (p.starts_with("MZ")) return "PE";
  if (p.starts_with("\xfe\xed\xfa") || p.starts_with("\xcf\xfa\xed\xfe") || p.starts_with("\xca\xfe\xba\xbe"))
    return "Mach-O";
  return std::nullopt;
}

// Works from the archive's directory entries and reads content only for the 8-byte prefix and for
// nested ZIPs. An archive that cannot be opened or listed yields an Error, not a result with
// findings.
Result<ScanResult> scan_archive_preflight(const fs::path& archive) {
  auto z = open_zip_file(archive);
  if (!z) return Error(kStaticScannerError, "failed to read skill archive: " + z.error());
  zip_t* zip = z->get();
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  if (count < 0) return Error(kStaticScannerError, "failed to read skill archive: " + std::string(zip_strerror(zip)));
  // Stops before looking at any member: 4096 entries are still scanned, while 4097 return this
  // single finding.
  if (static_cast<std::uint64_t>(count) > kMaxArchiveMembers)
    return make_scan_result({make_finding("package-too-many-members", std::nullopt, std::nullopt,
                                          std::to_string(count) + " members")},
                            {});
  std::vector<SecurityFinding> findings;
  std::vector<std::string> errors;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return Error(kStaticScannerError, "failed to read skill archive: " + std::string(zip_strerror(zip)));
    const std::string raw = st.name;
    const std::string raw_slash = slashes(raw);
    // Findings are filed under the normalised name, while the raw one serves as evidence and for
    // the path tests, since normalising can remove the very parts they look for.
    const std::string name = normalise_member(raw);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes);
    const bool link = is_symlink_mode(attributes);
    // One finding per member at most from this pair, with the absolute path taking precedence.
    // ".." is sought in the raw form: "a/../b" is reported although it normalises to "b".
    if (raw_slash.starts_with("/") || is_windows_absolute(raw))
      findings.push_back(make_finding("package-absolute-path", name, std::nullopt, raw));
    else if (has_component(raw_slash, ".."))
      findings.push_back(make_finding("package-path-traversal", name, std::nullopt, raw));
    if (link) findings.push_back(make_finding("package-symlink", name, std::nullopt, raw));
    // One directory level is allowed here, as an archive may wrap the skill in a folder:
    // "demo/SKILL.md" has 2 components and passes, "demo/sub/SKILL.md" has 3 and is reported.
    if (last_component(name) == "SKILL.md" && split_components(name).size() > 2 &&
        !skills::is_eval_fixture_skill_md(name))
      findings.push_back(make_finding("package-nested-skill-md", name, std::nullopt, name));
    // Tested on the raw form, because the normalised name has lost its trailing slash. The path,
    // link and SKILL.md checks above still cover directories.
    if (raw_slash.ends_with("/")) continue;  // a directory member
    // An entry without a recorded size counts as 0 towards the total.
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    total += size;
    if (size > MAX_FILE_BYTES)
      findings.push_back(make_finding("package-oversized-file", name, std::nullopt, std::to_string(size) + " bytes"));
    if (is_hidden_sensitive_file(name))
      findings.push_back(make_finding("package-hidden-sensitive-file", name, std::nullopt, std::string(last_component(name))));
    if (has_git_component(name)) findings.push_back(make_finding("package-git-directory", name, std::nullopt, ".git"));
    // The data of a link member is its target path, so content checks would say nothing about a
    // file.
    if (link) continue;
    // Eight bytes cover the longest signature tested, which has six.
    auto prefix = read_member(zip, index, 8);
    if (!prefix) {
      errors.push_back(name + ": failed to read archive member prefix: " + prefix.error());
      continue;
    }
    if (auto kind = executable_magic(*prefix))
      findings.push_back(make_finding("package-executable-binary", name, std::nullopt, *kind));
    if (is_archive_name(name) || has_archive_magic(*prefix)) {
      findings.push_back(nested_archive_finding(name, *prefix, [&]() -> std::optional<std::string> {
        // A member declared over the limit is not unpacked and keeps the plain nested-archive
        // finding, next to its oversized-file finding.
        if (size > MAX_FILE_BYTES) return std::nullopt;
        auto data = read_member(zip, index, MAX_FILE_BYTES + 1);
        if (!data) {
          errors.push_back(name + ": failed to read nested archive for inspection: " + data.error());
          return std::nullopt;
        }
        return std::move(*data);
      }));
    }
  }
  // Catches archives that are large only in sum: nine members of 67108864 bytes each pass the file
  // limit but add up to 603979776. Eight of them make exactly 536870912, which is still accepted.
  if (total > MAX_TOTAL_ARCHIVE_BYTES)
    findings.push_back(make_finding("package-oversized-total", std::nullopt, std::nullopt, std::to_string(total) + " bytes"));
  return make_scan_result(std::move(findings), std::move(errors));
}

Result<ScanResult> scan_skill_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error(kStaticScannerError, "skill_dir is not a directory: " + dir.string());
  // Files are resolved through links below, so the root must be resolved as well, or their
  // relative paths would not line up.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return Error(kStaticScannerError, "skill_dir is not a directory: " + dir.string());
  std::vector<fs::path> files;
  // Linked directories are not entered; a linked regular file counts.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) files.push_back(it->path());
  }
  // Directory iteration has no fixed order; sorting makes the findings come out the same on each
  // run.
  std::sort(files.begin(), files.end());
  std::vector<SecurityFinding> findings;
  std::vector<std::string> errors;
  for (const auto& file : files) {
    std::error_code e2;
    // A linked file is scanned under its target's path. If the target is in the package too, it is
    // scanned twice under one name, and the deduplication in make_scan_result drops the repeats.
    const fs::path resolved = fs::canonical(file, e2);
    if (e2) {
      errors.push_back(file.lexically_relative(root).generic_string() + ": failed to read file: " + e2.message());
      continue;
    }
    const std::string rel = resolved.lexically_relative(root).generic_string();
    // A link that leads out of the package ends the whole scan with an error instead of adding a
    // finding. The slash in the test matters: a file named "..notes" is inside and passes.
    if (rel.empty() || rel == "." || rel.starts_with("../") || rel == "..")
      return Error("INVALID_ARGUMENT", "skill file resolves outside the skill directory: " + file.string());
    auto bytes = linvo::base::read_file(resolved);
    if (!bytes) {
      errors.push_back(rel + ": failed to read file: " + bytes.error());
      continue;
    }
    const std::string& data = *bytes;
    const std::string_view prefix = std::string_view(data).substr(0, 8);
    // Paths are relative to the skill itself, with no wrapping folder, so only a top-level
    // "SKILL.md" with 1 component passes. The archive check allows one more.
    if (last_component(rel) == "SKILL.md" && split_components(rel).size() > 1 && !skills::is_eval_fixture_skill_md(rel))
      findings.push_back(make_finding("package-nested-skill-md", rel, std::nullopt, rel));
    if (data.size() > MAX_FILE_BYTES)
      findings.push_back(make_finding("package-oversized-file", rel, std::nullopt, std::to_string(data.size()) + " bytes"));
    if (is_hidden_sensitive_file(rel))
      findings.push_back(make_finding("package-hidden-sensitive-file", rel, std::nullopt, std::string(last_component(rel))));
    if (has_git_component(rel)) findings.push_back(make_finding("package-git-directory", rel, std::nullopt, ".git"));
    // The lambda hands out a copy, because the nested check consumes the bytes while `data` is
    // still needed below.
    if (is_archive_name(rel) || has_archive_magic(prefix))
      findings.push_back(nested_archive_finding(rel, prefix, [&]() -> std::optional<std::string> { return data; }));
    if (auto kind = executable_magic(prefix))
      findings.push_back(make_finding("package-executable-binary", rel, std::nullopt, *kind));
    // A NUL in the first 4096 bytes or invalid UTF-8 anywhere marks the file as binary. It skips
    // the text analysers but keeps the findings made above.
    if (std::string_view(data).substr(0, kTextSniffBytes).find('\0') != std::string_view::npos ||
        !linvo::base::utf8_valid(data))
      continue;
    try {
      auto more = scan_text_file(rel, data);
      findings.insert(findings.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    } catch (const std::exception& e) {
      // An exception costs only this file's text findings; it is recorded and the remaining files
      // are still scanned.
      errors.push_back(rel + ": analyzer failed: " + e.what());
      config::config_log(kLogWarning, "SkillScan analyzer failed for " + rel + ": " + e.what());
    }
  }
  return make_scan_result(std::move(findings), std::move(errors));
}

Result<EnforceOutcome> enforce_static_scan(const fs::path& dir, const std::optional<std::string>& skill_name,
                                           const config::AppConfig* cfg) {
  EnforceOutcome out;
  // The empty outcome looks the same as that of a scan without findings, so callers cannot tell
  // the two apart.
  if (!skill_scan_enabled(cfg)) return out;
  auto scanned = scan_skill_dir(dir);
  // A scan that could not run reaches the caller as an error, distinct from a blocked outcome.
  if (!scanned) return std::move(scanned).take_error();
  // When something blocks, only these findings are returned; out.findings stays empty, and neither
  // lesser findings nor scanner errors are logged.
  std::vector<SecurityFinding> critical;
  for (const auto& f : scanned->findings)
    if (is_blocking(f)) critical.push_back(f);
  if (!critical.empty()) {
    StaticScanBlocked b;
    // The message has to be built before `critical` is moved into the result below.
    b.message = (skill_name ? "Static security scan blocked skill '" + *skill_name + "': "
                            : std::string("Static security scan blocked skill content: ")) +
                format_static_findings(critical);
    b.findings = std::move(critical);
    b.skill_name = skill_name;
    out.blocked = std::move(b);
    return out;
  }
  const std::string subject = skill_name ? *skill_name : dir.string();
  // Scanner errors do not block here: they are logged, and the outcome itself does not carry them.
  if (!scanned->scanner_errors.empty()) {
    std::string joined;
    for (const auto& e : scanned->scanner_errors) joined += (joined.empty() ? "" : "; ") + e;
    config::config_log(kLogWarning, "SkillScan analyzer errors for " + subject + ": " + joined);
  }
  if (!scanned->findings.empty())
    config::config_log(kLogWarning, "SkillScan warning findings for " + subject + ": " +
                                        format_static_findings(scanned->findings));
  // Moved only after the log line above has formatted them.
  out.findings = std::move(scanned->findings);
  return out;
}

}  // namespace kestrum::skillscan
