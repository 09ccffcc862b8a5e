/*
 * Installs a skill from a .skill ZIP archive into a directory of custom skills, or returns a typed
 * refusal. The archive gets a static scan if scanning is enabled, is unpacked under path and size
 * rules into a temporary directory, has its frontmatter validated and is scanned again as files.
 * SKILL.md, code files and prompt files then go one by one to a moderation model. After that the
 * tree is copied to a staging directory beside the target and moved into a newly made target
 * directory, so a refusal during the checks leaves no target behind. Helpers hand back errors, and
 * the install coroutine turns them into an InstallOutcome.
 */
#include "sidecar/kestrum/skillinstall/installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <functional>
#include <memory>

#include "base/error_message.hpp"
#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/skills/skill.hpp"
#include "sidecar/kestrum/skills/storage.hpp"
#include "sidecar/kestrum/skillscan/scan.hpp"

namespace kestrum::skillinstall {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;
using skillscan::SecurityFinding;

namespace {

constexpr int kInstallInfo = 20;
constexpr int kInstallWarning = 30;
constexpr std::size_t kCopyChunk = 65536;

// Takes the name before the findings, while InstallError holds them the other way round: many
// refusals have a name and few have findings.
InstallError refusal(std::string_view kind, std::string message, std::optional<std::string> name = std::nullopt,
                     std::vector<SecurityFinding> findings = {}) {
  return InstallError{std::string(kind), std::move(message), std::move(findings), std::move(name)};
}

}  // namespace

namespace installer_parts {
// A temporary directory, removed with what it holds when it goes. Not in the anonymous namespace:
// the install's coroutine frame holds them, which g++ warns of where this file is not the main one
// (-Wsubobject-linkage).
struct ScratchDir {
  // Empty when the directory could not be made, so callers must test it before use. The object
  // owns the directory and should not be copied, as each copy would remove it on destruction.
  fs::path path;
  explicit ScratchDir(const fs::path& parent, const std::string& prefix) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
    // temporary's c_str(). It creates the directory with mode 0700.
    std::string tmpl = (parent / (prefix + "XXXXXX")).string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
    if (ec) config::config_log(kInstallWarning, "Failed to clean up skill install temp dir " + path.string());
  }
};
}  // namespace installer_parts

namespace {

using installer_parts::ScratchDir;

// Empty parts are dropped, so "a//b/" gives "a" and "b", but "." and ".." are kept for the callers
// to judge.
std::vector<std::string> components(std::string_view p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Code is anything below a top-level scripts directory, then anything with a listed suffix, then a
// file without a suffix that starts with "#!". So "scripts/notes.txt" is code, while
// "docs/scripts/notes.txt" is not.
bool is_code_file(const std::string& rel, const fs::path& file) {
  const auto parts = components(rel);
  if (!parts.empty() && parts.size() > 1 && parts[0] == "scripts") return true;
  const std::string suffix = linvo::base::ascii_lower(file.extension().string());
  static const std::array<std::string_view, 12> code = {".js", ".pl", ".py", ".rb", ".sh", ".ts",
                                                        ".cjs", ".mjs", ".php", ".ps1", ".zsh", ".bash"};
  if (std::find(code.begin(), code.end(), suffix) != code.end()) return true;
  if (suffix.empty()) {
    // The cast gives the largest size_t, which lifts the reader's size limit so that a long script
    // is not missed for its length.
    auto head = linvo::base::read_file(file, {.max_bytes = static_cast<std::size_t>(-1)});
    return head && head->starts_with("#!");
  }
  return false;
}

// Covers text files below a top-level references or templates directory. The suffix is compared in
// lower case, so "references/Guide.MD" counts, but "docs/guide.md" does not.
bool is_prompt_input(const std::string& rel, const fs::path& file) {
  const auto parts = components(rel);
  if (parts.size() < 2 || (parts[0] != "references" && parts[0] != "templates")) return false;
  const std::string suffix = linvo::base::ascii_lower(file.extension().string());
  for (std::string_view s : {".md", ".rst", ".txt", ".yml", ".yaml", ".json", ".markdown"})
    if (suffix == s) return true;
  return false;
}

std::vector<SecurityFinding> findings_for(const std::vector<SecurityFinding>& all, const std::string& rel) {
  std::vector<SecurityFinding> out;
  // A finding without a file concerns the archive as a whole, so it goes along with each file that
  // is screened.
  for (const auto& f : all)
    if (!f.file || *f.file == rel) out.push_back(f);
  return out;
}

// An empty result means the file passed. The reference parameters must stay alive until the
// coroutine ends, so await the call in the same expression that creates its temporaries, as the
// installer does.
boost::asio::awaitable<std::optional<InstallError>> screen_file(const std::string& name, const fs::path& file,
                                                                const std::string& rel, bool executable, bool root_md,
                                                                std::vector<SecurityFinding> findings, ModerationCall model) {
  const std::string location = name + "/" + rel;
  auto text = linvo::base::read_file(file);
  // Checked before the model is called, so the scanner gets valid UTF-8. A file that cannot be
  // read ends in the same refusal.
  if (!text || !linvo::base::utf8_valid(*text))
    co_return refusal(kSkillSecurityScanError, "Security scan failed for skill '" + name + "': " + location + " must be valid UTF-8", name);
  const ContentScanResult r = co_await scan_skill_content(*text, executable, location, std::move(findings), std::move(model));
  const std::string reason = r.reason.empty() ? "No reason provided." : r.reason;
  if (r.decision == "block")
    co_return refusal(kSkillSecurityScanError,
                      root_md ? "Security scan blocked skill '" + name + "': " + reason
                              : "Security scan blocked " + location + ": " + reason, name);
  // Code needs a plain "allow": a "warn" refuses "scripts/run.sh" but lets "references/a.md"
  // through.
  if (executable && r.decision != "allow")
    co_return refusal(kSkillSecurityScanError, "Security scan rejected executable " + location + ": " + reason, name);
  // An unknown decision counts as a refusal, so a garbled answer from the scanner cannot let a
  // file pass.
  if (r.decision != "warn" && r.decision != "allow")
    co_return refusal(kSkillSecurityScanError,
                      "Security scan failed for " + location + ": invalid scanner decision " + quote_member_name(r.decision), name);
  co_return std::nullopt;
}

Result<void> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // copy_symlinks copies a link as a link; without it the contents of the link's target would be
  // copied instead.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return Error("OSError:" + ec.message());
  return {};
}

}  // namespace

// Quotes a name in the style of Python's repr, which keeps control characters out of messages. A
// name with a single quote and no double quote is wrapped in double quotes: it's becomes "it's".
// If both occur, single quotes are used and the inner ones are escaped.
std::string quote_member_name(std::string_view name) {
  const bool has_single = name.find('\'') != std::string_view::npos;
  const char q = has_single && name.find('"') == std::string_view::npos ? '"' : '\'';
  std::string out(1, q);
  // Unsigned, because bytes of 0x80 and above would be negative in a signed char, pass the test
  // for control characters and index the hex table out of range. As it is, UTF-8 bytes are copied
  // unchanged.
  for (unsigned char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) out += std::string("\\") + q;
    else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c == '\r') out += "\\r";
      else out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + q;
}

// Refuses absolute paths, drive paths such as "C:\x" or "C:/x", and any component that is exactly
// "..". Backslashes count as separators, so "a\..\b" is caught, while "a..b" is an ordinary name.
// An empty name passes here, and the extraction then skips it because it resolves to the root
// itself.
bool is_unsafe_zip_member(std::string_view raw) {
  if (raw.empty()) return false;
  std::string s(raw);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.starts_with("/")) return true;
  if (raw.size() >= 3 && std::isalpha(static_cast<unsigned char>(raw[0])) && raw[1] == ':' && (raw[2] == '\\' || raw[2] == '/'))
    return true;
  if (raw.starts_with("\\\\")) return true;
  for (const auto& c : components(s))
    if (c == "..") return true;
  return false;
}

// The upper 16 bits of the external attributes hold the Unix mode. For 0xA1FF0000 the shift gives
// 0xA1FF, octal 120777, whose type bits mark a symbolic link.
bool is_symlink_member(std::uint32_t attrs) { return S_ISLNK(static_cast<mode_t>(attrs >> 16)); }

bool is_executable_binary_prefix(std::string_view p) {
  // The first literal is split because a hex escape takes in every hex digit that follows, and the
  // E of "ELF" is one. Explicit lengths make each entry independent of how the literal ends.
  static const std::array<std::string_view, 11> magic = {
      std::string_view("\x7f" "ELF", 4), std::string_view("MZ", 2),
      std::string_view("\xfe\xed\xfa\xce", 4), std::string_view("\xfe\xed\xfa\xcf", 4),
      std::string_view("\xce\xfa\xed\xfe", 4), std::string_view("\xcf\xfa\xed\xfe", 4),
      std::string_view("\xca\xfe\xba\xbe", 4), std::string_view("\xbe\xba\xfe\xca", 4),
      std::string_view("\xca\xfe\xba\xbf", 4), std::string_view("\xbf\xba\xfe\xca", 4),
      std::string_view("\xca\xfe\xba\xbe", 4)};
  for (auto m : magic)
    if (p.starts_with(m)) return true;
  return false;
}

bool should_ignore_archive_entry(std::string_view name) { return name.starts_with(".") || name == "__MACOSX"; }

// An archive may wrap the skill in one folder or hold its files at the top. "my-skill/" beside
// "__MACOSX/" gives my-skill, while "SKILL.md" beside "scripts/" gives the temporary directory
// itself. Nothing is returned when no entry counts.
std::optional<fs::path> resolve_skill_dir_from_archive(const fs::path& temp_dir) {
  std::vector<fs::path> kept;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp_dir, ec))
    if (!should_ignore_archive_entry(e.path().filename().string())) kept.push_back(e.path());
  if (kept.empty()) return std::nullopt;
  // symlink_status does not follow links, so a link that points to a directory is not taken for
  // the skill folder.
  if (kept.size() == 1 && fs::is_directory(fs::symlink_status(kept[0], ec))) return kept[0];
  return temp_dir;
}

// Unpacks member by member and stops at the first refusal. Files written before that stay in
// place, so the caller must give it a directory that is thrown away on failure. Errors begin with
// "ValueError:" for bad content and "OSError:" for failed writes, a difference the installer
// passes on.
Result<void> safe_extract_skill_archive(const fs::path& archive, const fs::path& destination, std::uint64_t max_total,
                                        std::uint64_t max_entries) {
  int code = 0;
  zip_t* raw = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (!raw) return Error("ValueError:File is not a valid ZIP archive");
  // Discarding closes the archive without writing anything back. It is declared before the member
  // handles, so those are closed first.
  std::unique_ptr<zip_t, void (*)(zip_t*)> z(raw, [](zip_t* p) { zip_discard(p); });
  const zip_int64_t n = zip_get_num_entries(raw, 0);
  if (n < 0 || static_cast<std::uint64_t>(n) > max_entries)
    return Error("ValueError:Skill archive contains too many entries (" + std::to_string(n) + " > " + std::to_string(max_entries) + ").");
  std::error_code ec;
  // Made canonical once, because the check for names that leave the destination compares paths as
  // text alone.
  const fs::path root = fs::weakly_canonical(destination, ec);
  // Adds up the bytes really unpacked, over all members together, and does not rely on the sizes
  // the archive states.
  std::uint64_t total = 0;
  std::vector<char> buf(kCopyChunk);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // Asks for the name as its stored bytes, so the path rules judge what the archive holds and
    // not a converted form.
    const char* cname = zip_get_name(raw, index, ZIP_FL_ENC_RAW);
    const std::string name = cname ? cname : "";
    if (is_unsafe_zip_member(name)) return Error("ValueError:Archive contains unsafe member path: " + quote_member_name(name));
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(raw, index, 0, &opsys, &attrs);
    // A link is skipped with a warning and the other members are still unpacked.
    if (is_symlink_member(attrs)) {
      config::config_log(kInstallWarning, "Skipping symlink entry in skill archive: " + name);
      continue;
    }
    // Backslashes become slashes before the path is built, so "scripts\run.py" lands in a scripts
    // directory and is classed as code later on.
    std::string slashed = name;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    fs::path dest = root;
    for (const auto& c : components(slashed))
      if (c != ".") dest /= c;
    dest = dest.lexically_normal();
    const fs::path rel = dest.lexically_relative(root);
    if (rel.empty() || rel == ".") continue;  // the root itself
    // A first component of "..", not a name that merely begins with two dots ("..notes.md").
    if (*rel.begin() == "..") return Error("ValueError:Zip entry escapes destination: " + quote_member_name(name));
    if (slashed.ends_with("/")) {
      fs::create_directories(dest, ec);
      continue;
    }
    // An archive need not have entries for its directories, so the parents are made from the
    // file's own path.
    fs::create_directories(dest.parent_path(), ec);
    zip_file_t* f = zip_fopen_index(raw, index, 0);
    if (!f) return Error("ValueError:File is not a valid ZIP archive");
    std::unique_ptr<zip_file_t, void (*)(zip_file_t*)> fh(f, [](zip_file_t* p) { zip_fclose(p); });
    // Never follow or reuse what is already there: a fresh file or nothing.
    linvo::base::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    // A name the archive holds twice is refused for what it is, not as an escape.
    if (out.fd < 0 && errno == EEXIST)
      return Error("ValueError:Archive contains duplicate member path: " + quote_member_name(name));
    if (out.fd < 0) return Error("ValueError:Zip entry escapes destination: " + quote_member_name(name));
    // Set until the first chunk has been checked. A program is recognised by its opening bytes,
    // and the check comes before the write, so a refused binary leaves an empty file at most.
    bool first = true;
    for (;;) {
      const zip_int64_t got = zip_fread(f, buf.data(), buf.size());
      if (got < 0) return Error("ValueError:File is not a valid ZIP archive");
      if (got == 0) break;
      const std::string_view chunk(buf.data(), static_cast<std::size_t>(got));
      if (first && is_executable_binary_prefix(chunk))
        return Error("ValueError:Archive contains executable binary member: " + quote_member_name(name));
      first = false;
      // Counted before writing, so the chunk that crosses the limit is not stored. With a limit of
      // 100000, a first full chunk of 65536 bytes is written and a second one brings the total to
      // 131072, which is refused.
      total += static_cast<std::uint64_t>(got);
      if (total > max_total) return Error("ValueError:Skill archive is too large or appears highly compressed.");
      auto w = linvo::base::write_all(out.fd, chunk);
      if (!w) return Error("OSError:" + w.error());
    }
  }
  return {};
}

// Joins findings with "; ", each as "rule (severity) at file: message". A finding without a file
// is shown at "<archive>".
std::string format_static_archive_findings(const std::vector<SecurityFinding>& findings) {
  std::string out;
  for (const auto& f : findings) {
    if (!out.empty()) out += "; ";
    out += f.rule_id + " (" + f.severity + ") at " + f.file.value_or("<archive>") + ": " + f.message;
  }
  return out;
}

// Takes the request by value, so the coroutine frame owns it across each suspension. The order
// matters: checks of the unpacked tree come before the target directory is made, and both scratch
// directories are removed on every return path.
boost::asio::awaitable<InstallOutcome> ainstall_skill_from_archive(InstallRequest rq) {
  InstallOutcome out;
  // A std::function, not a lambda: a lambda's type has no linkage, which g++ warns of in this
  // coroutine's frame (-Wsubobject-linkage).
  std::function<InstallOutcome(InstallError)> fail = [&](InstallError e) {
    out.error = std::move(e);
    return out;
  };
  const std::string user_suffix = rq.user_id ? " for user " + *rq.user_id : std::string();
  config::config_log(kInstallInfo, "Installing skill from " + rq.archive.string() + user_suffix);
  std::error_code ec;
  if (!fs::exists(rq.archive, ec)) co_return fail(refusal(kFileNotFoundError, "Skill file not found: " + rq.archive.string()));
  if (!fs::is_regular_file(rq.archive, ec)) co_return fail(refusal(kValueError, "Path is not a file: " + rq.archive.string()));
  // The comparison is exact, so a name that ends in ".SKILL" is refused.
  if (rq.archive.extension() != ".skill") co_return fail(refusal(kValueError, "File must have .skill extension"));
  // A failure is not reported here; it shows later, when the staging directory cannot be created
  // inside custom_dir.
  fs::create_directories(rq.custom_dir, ec);
  ScratchDir temp(fs::temp_directory_path(), "skill-install-");
  if (temp.path.empty()) co_return fail(refusal(kOsError, "cannot create a temporary directory"));
  {
    int code = 0;
    // Opened once just to tell a missing file from a broken archive, before any scan starts.
    zip_t* z = zip_open(rq.archive.c_str(), ZIP_RDONLY, &code);
    if (!z) co_return fail(refusal(code == ZIP_ER_NOENT ? kFileNotFoundError : kValueError,
                                   code == ZIP_ER_NOENT ? "Skill file not found: " + rq.archive.string() : "File is not a valid ZIP archive"));
    zip_discard(z);
  }
  // Runs on the archive before anything is unpacked. If it blocks, the refusal lists the blocking
  // findings and leaves out the lesser ones.
  if (skillscan::skill_scan_enabled(rq.config.get())) {
    auto pre = skillscan::scan_archive_preflight(rq.archive);
    if (!pre) co_return fail(refusal(kValueError, "File is not a valid ZIP archive"));
    if (pre->blocked) {
      std::vector<SecurityFinding> critical;
      for (const auto& f : pre->findings)
        if (skillscan::is_blocking(f)) critical.push_back(f);
      co_return fail(refusal(kSkillSecurityScanError,
                             "Static security scan blocked unsafe skill archive: " + format_static_archive_findings(critical),
                             std::nullopt, critical));
    }
  }
  // The extraction refuses a member (ValueError) or fails to write it (OSError).
  if (auto x = safe_extract_skill_archive(rq.archive, temp.path); !x)
    co_return fail(refusal(x.is("VALUE_ERROR") ? kValueError : kOsError, linvo::base::error_message(x)));
  auto skill_dir = resolve_skill_dir_from_archive(temp.path);
  if (!skill_dir) co_return fail(refusal(kValueError, "Skill archive is empty"));
  auto check = skills::validate_skill_frontmatter(skill_dir->string());
  if (!check) co_return fail(refusal(kValueError, "Invalid skill: " + std::string(check.error())));
  if (!check->valid) co_return fail(refusal(kValueError, "Invalid skill: " + check->message));
  const std::string name = check->name.value_or("");
  // The name becomes one path component below custom_dir, so separators are refused. The test for
  // ".." looks at any part of the text, so "v1..2" is refused as well.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    co_return fail(refusal(kValueError, "Invalid skill name: " + name));
  const fs::path target = rq.custom_dir / name;
  // symlink_status also reports a dangling link at the target, which exists() on the path itself
  // would miss. This is an early answer that saves the scans; the mkdir below is what settles it.
  if (fs::exists(fs::symlink_status(target, ec))) co_return fail(refusal(kSkillAlreadyExistsError, "Skill '" + name + "' already exists", name));

  // The scanner, then the model, file by file.
  auto enforced = skillscan::enforce_static_scan(*skill_dir, name, rq.config.get());
  if (!enforced) co_return fail(refusal(kSkillSecurityScanError, "Static security scan failed for skill '" + name + "': " + enforced.error(), name));
  if (enforced->blocked) co_return fail(refusal(kSkillSecurityScanError, enforced->blocked->message, name, enforced->blocked->findings));
  const auto& static_findings = enforced->findings;
  // A call given with the request takes the place of the one built from the configuration.
  ModerationCall model = rq.moderation ? rq.moderation : default_moderation_call(rq.config);
  // Screened first and as prompt text, not as code, so a "warn" is accepted. The true argument
  // selects the message that speaks of the whole skill.
  if (auto e = co_await screen_file(name, *skill_dir / "SKILL.md", "SKILL.md", false, true, findings_for(static_findings, "SKILL.md"), model))
    co_return fail(std::move(*e));
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(*skill_dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
  // Directory order is not specified, so sorting makes the model calls, and the first refusal,
  // come in the same order each time.
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const std::string rel = file.lexically_relative(*skill_dir).generic_string();
    if (rel == "SKILL.md") continue;
    if (file.filename() == "SKILL.md")
      co_return fail(refusal(kSkillSecurityScanError,
                             "Security scan failed for skill '" + name + "': nested SKILL.md is not allowed at " + name + "/" + rel, name));
    // Code is decided first and wins: "references/tool.py" and "scripts/readme.md" are both held
    // to the stricter rule. A file of neither kind gets no model call.
    const bool code = is_code_file(rel, file);
    if (!code && !is_prompt_input(rel, file)) continue;
    if (auto e = co_await screen_file(name, file, rel, code, false, findings_for(static_findings, rel), model))
      co_return fail(std::move(*e));
  }

  // Commit through a hidden staging copy and an exclusively reserved target.
  ScratchDir staging(rq.custom_dir, ".installing-" + name + "-");
  // Staging lies inside custom_dir, so the later renames stay on one filesystem. The system's
  // temporary directory may be on another one, where a rename fails.
  if (staging.path.empty()) co_return fail(refusal(kOsError, "cannot create the staging directory"));
  if (auto c = copy_tree(*skill_dir, staging.path / name); !c) co_return fail(refusal(kOsError, c.error()));
  // mkdir either creates the directory or fails, in one step. Of two installs of the same name,
  // the second gets EEXIST even if both passed the earlier check. Mode 0700 keeps other users out
  // while the directory is being filled.
  if (::mkdir(target.c_str(), 0700) != 0) {
    if (errno == EEXIST) co_return fail(refusal(kSkillAlreadyExistsError, "Skill '" + name + "' already exists", name));
    co_return fail(refusal(kOsError, linvo::base::errno_text(errno)));
  }
  bool moved = true;
  for (const auto& child : fs::directory_iterator(staging.path / name, ec)) {
    std::error_code e2;
    // Children are moved one at a time into the directory just reserved. After a failure the loop
    // goes on, and the whole target is dropped below.
    fs::rename(child.path(), target / child.path().filename(), e2);
    if (e2) moved = false;
  }
  if (!moved || ec) {
    // Removing the whole target is right here because this call created it; a skill that was there
    // before would have ended in the refusal above.
    fs::remove_all(target, ec);
    co_return fail(refusal(kOsError, "failed to move the skill into place"));
  }
  // Runs after the move, once the files are in place. The target was made with mode 0700, which
  // would keep other accounts from reading the skill.
  skills::make_skill_tree_sandbox_readable(target.string());
  (void)skills::make_skill_written_path_sandbox_readable(rq.custom_dir.string(), target.string());
  config::config_log(kInstallInfo, "Skill '" + name + "' installed to " + target.string() + user_suffix);
  out.result = nlohmann::json{{"success", true}, {"skill_name", name},
                              {"message", "Skill '" + name + "' installed successfully" +
                                              (rq.user_id ? " for user '" + *rq.user_id + "'" : std::string())}};
  co_return out;
}

}  // namespace kestrum::skillinstall
