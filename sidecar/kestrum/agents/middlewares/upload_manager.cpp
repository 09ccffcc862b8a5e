/*
 * Turns user-supplied names into files in a thread's uploads folder, and later lists, links and
 * deletes them. A write passes through name normalization, a check of the destination by path, and
 * an open that repeats the check on the descriptor, because the folder can change between the two.
 * Opening creates the file but not its folder, so ensure_uploads_dir has to come first. No state
 * is kept between calls: the file system holds it, and the caller owns the set of names used for
 * batch uniqueness. Listings come out with host paths and gain their virtual path and URL through
 * enrich_file_listing.
 */
#include "sidecar/kestrum/agents/middlewares/upload_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs.hpp"
#include "base/host_path.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/agents/middlewares/thread_data.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::agents::middlewares {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;
using Json = nlohmann::json;

namespace {

Error unsafe(const std::string& text) { return Error("UnsafeUploadPathError", text); }

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

Result<void> validate_thread_id(const std::string& thread_id) {
  // The cast matters because std::isalnum is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  const bool ok = !thread_id.empty() && std::all_of(thread_id.begin(), thread_id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  if (!ok) return Error("ValueError", "Invalid thread_id: " + quoted(thread_id));
  return {};
}

Result<std::string> get_uploads_dir(const std::string& thread_id, const std::optional<std::string>& user_id) {
  // The id becomes part of a path, so a refused one returns here before any path is built.
  LINVO_TRY(validate_thread_id(thread_id));
  return config::Paths().sandbox_uploads_dir(thread_id, user_id ? *user_id : runtime::get_effective_user_id());
}

Result<std::string> ensure_uploads_dir(const std::string& thread_id, const std::optional<std::string>& user_id) {
  LINVO_ASSIGN_OR_RETURN(std::string dir, get_uploads_dir(thread_id, user_id));
  std::error_code ec;
  // A folder that already exists is not an error, so repeated calls for the same thread succeed.
  fs::create_directories(dir, ec);
  if (ec) return Error("OSError", "cannot create " + dir + ": " + ec.message());
  return dir;
}

Result<std::string> normalize_filename(const std::string& filename) {
  if (filename.empty()) return Error("ValueError", "Filename is empty");
  // Only the part after the last slash is kept: "a/b/report.pdf" becomes "report.pdf", while
  // "docs/" leaves an empty name and is refused below.
  const auto slash = filename.rfind('/');
  const std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Error("ValueError", "Filename is unsafe: " + quoted(filename));
  if (name.find('\\') != std::string::npos) return Error("ValueError", "Filename contains backslash: " + quoted(filename));
  // The limit counts bytes, not characters: a name of 100 three-byte characters is 300 bytes long
  // and is refused.
  if (name.size() > 255)
    return Error("ValueError", "Filename too long: " + std::to_string(linvo::base::utf8_count(name)) + " chars");
  return name;
}

std::string claim_unique_filename(const std::string& name, std::set<std::string>& seen) {
  if (seen.insert(name).second) return name;
  const auto dot = name.rfind('.');
  // A leading or trailing dot does not start a suffix. If already in the set, "a.pdf" becomes
  // "a_1.pdf", "x.tar.gz" becomes "x.tar_1.gz" and ".env" becomes ".env_1".
  const bool has_suffix = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
  const std::string stem = has_suffix ? name.substr(0, dot) : name;
  const std::string suffix = has_suffix ? name.substr(dot) : "";
  for (std::size_t n = 1;; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + suffix;
    if (seen.insert(candidate).second) return candidate;
  }
}

Result<std::string> validate_path_traversal(const std::string& path, const std::string& base) {
  // Both sides are resolved before they are compared, so a base reached through a link is still
  // matched in the same form as the path. The caller gets the resolved path back, not the one it
  // passed in.
  const std::string p = linvo::base::resolve_fully(path);
  if (!linvo::base::is_within(p, linvo::base::resolve_fully(base)))
    return Error("PathTraversalError", "Path traversal detected");
  return p;
}

Result<std::string> validate_upload_destination(const std::string& base_dir, const std::string& filename) {
  LINVO_ASSIGN_OR_RETURN(std::string name, normalize_filename(filename));
  const std::string dest = (fs::path(base_dir) / name).string();
  struct stat st {};
  // lstat looks at the entry itself, so a link is refused as not regular even when its target is a
  // plain file. A name that does not exist yet passes. A second hard link is refused because
  // writing here would also change the file under its other name.
  if (::lstat(dest.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return unsafe("Upload destination is not a regular file: " + name);
    if (st.st_nlink > 1) return unsafe("Upload destination has multiple links: " + name);
  }
  LINVO_TRY(validate_path_traversal(dest, base_dir));
  // The unresolved path is returned on purpose: the later open must meet a link at the last
  // component in order to reject it.
  return dest;
}

Result<OpenedUpload> open_upload_file_no_symlink(const std::string& base_dir, const std::string& filename) {
  LINVO_ASSIGN_OR_RETURN(std::string name, normalize_filename(filename));
  LINVO_ASSIGN_OR_RETURN(std::string dest, validate_upload_destination(base_dir, name));
  // O_NOFOLLOW covers a link put in place after the lstat check, and O_NONBLOCK keeps the open
  // from hanging on a FIFO without a reader, which fails with ENXIO instead. O_TRUNC is left out
  // so that nothing is erased before the descriptor has been checked.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == EISDIR || err == ENOTDIR || err == ENXIO || err == EAGAIN)
      return unsafe("Unsafe upload destination: " + name);
    return Error("OSError", "cannot open " + dest + ": " + linvo::base::errno_text(err));
  }
  auto owned = std::make_shared<linvo::base::UniqueFd>(fd);
  struct stat st {};
  // This checks the file actually opened, whatever the path names by now. Requiring exactly one
  // link also rejects a file unlinked since the open, whose count is 0.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
    return unsafe("Upload destination is not an exclusive regular file: " + name);
  if (::ftruncate(fd, 0) != 0) return Error("OSError", "cannot truncate " + dest + ": " + linvo::base::errno_text(errno));
  // Writes block as usual from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedUpload{dest, std::move(owned)};
}

Result<std::string> write_upload_file_no_symlink(const std::string& base_dir, const std::string& filename,
                                                 std::string_view bytes) {
  LINVO_ASSIGN_OR_RETURN(OpenedUpload up, open_upload_file_no_symlink(base_dir, filename));
  if (auto w = linvo::base::write_all(up.fd->fd, bytes); !w) return Error("OSError", w.error());
  // Closing explicitly lets an error reported only at close reach the caller instead of being lost
  // in a destructor.
  if (up.fd->close() != 0) return Error("OSError", "cannot close " + up.path + ": " + linvo::base::errno_text(errno));
  return up.path;
}

std::size_t cleanup_stale_upload_staging_files(const std::optional<std::string>& base_dir) {
  const fs::path base = base_dir ? fs::path(*base_dir) : fs::path(config::Paths().base_dir());
  // Both layouts: threads/*/user-data/uploads and users/*/threads/*/user-data/uploads.
  std::vector<fs::path> candidates;
  std::error_code ec;
  // A folder that is missing or unreadable yields no children or only those read so far, so an
  // absent layout is simply skipped.
  const auto children = [&](const fs::path& dir) {
    std::vector<fs::path> out;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    ec.clear();
    return out;
  };
  for (const auto& t : children(base / "threads")) candidates.push_back(t / "user-data" / "uploads");
  for (const auto& u : children(base / "users"))
    for (const auto& t : children(u / "threads")) candidates.push_back(t / "user-data" / "uploads");
  std::size_t removed = 0;
  for (const auto& dir : candidates) {
    // symlink_status does not follow links, so an uploads entry that is itself a link is passed
    // over and its target is not scanned.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Errors on a single entry go to their own code, since the loop condition tests ec and would
      // otherwise end the scan at the first failure.
      std::error_code e2;
      if (!is_upload_staging_file(name) || !fs::is_regular_file(it->symlink_status(e2))) continue;
      // remove returns false without an error when the file is already gone, so such a file is
      // neither counted nor logged.
      if (fs::remove(it->path(), e2)) ++removed;
      else if (e2 && e2 != std::errc::no_such_file_or_directory)
        mw_log(LogLevel::warning, "Failed to remove stale upload staging file: " + it->path().string());
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
      mw_log(LogLevel::warning, "Failed to scan uploads directory for stale staging files: " + dir.string());
    ec.clear();
  }
  return removed;
}

Json list_files_in_dir(const std::string& dir) {
  Json files = Json::array();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Json{{"files", files}, {"count", 0}};
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) names.push_back(it->path().filename().string());
  // Directory iteration has no defined order, so sorting by byte value keeps the listing stable
  // between calls.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (is_upload_staging_file(name)) continue;
    const fs::path p = fs::path(dir) / name;
    struct stat st {};
    // A file that vanished since the names were collected fails lstat and is dropped, as are links
    // and folders.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    files.push_back({{"filename", name},
                     {"size", static_cast<std::uint64_t>(st.st_size)},
                     {"path", p.string()},
                     {"extension", p.extension().string()},
                     {"modified", modified}});
  }
  // The count is taken first because files is moved from while the result is being built.
  const auto count = files.size();
  return Json{{"files", std::move(files)}, {"count", count}};
}

Result<Json> delete_file_safe(const std::string& base_dir, const std::string& filename,
                              const std::optional<std::set<std::string>>& convertible) {
  // The name is not normalized here, so one with subfolders is accepted while it resolves inside
  // base_dir. An absolute name replaces base_dir in the join, which leaves the containment check
  // to refuse it.
  LINVO_ASSIGN_OR_RETURN(std::string resolved, validate_path_traversal((fs::path(base_dir) / filename).string(), base_dir));
  std::error_code ec;
  if (!fs::is_regular_file(resolved, ec)) return Error("FileNotFoundError", "File not found: " + filename);
  if (!fs::remove(resolved, ec) || ec) return Error("OSError", "cannot delete " + filename + ": " + ec.message());
  if (convertible) {
    std::string ext = linvo::base::ascii_lower(fs::path(resolved).extension().string());
    // The extension is lowercased with its dot, so entries in the set must look like ".pdf".
    // Deleting "Report.PDF" then also removes "Report.md"; the outcome of that second removal is
    // ignored, so a missing twin still counts as success.
    if (convertible->count(ext)) {
      const fs::path twin = fs::path(resolved).replace_extension(".md");
      fs::remove(twin, ec);
    }
  }
  return Json{{"success", true}, {"message", "Deleted " + filename}};
}

std::string upload_virtual_path(const std::string& filename) {
  return std::string(config::VIRTUAL_PATH_PREFIX) + "/uploads/" + filename;
}

std::string upload_artifact_url(const std::string& thread_id, const std::string& filename) {
  static const char* hex = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : filename) {
    // Encoding works byte by byte, and the 0x80 bound keeps a locale from letting non-ASCII bytes
    // through. A space (0x20) becomes "%20", and a two-byte UTF-8 character becomes two escapes,
    // such as "%C3%A9".
    if (std::isalnum(c) && c < 0x80) encoded += static_cast<char>(c);
    else if (c == '_' || c == '.' || c == '-' || c == '~') encoded += static_cast<char>(c);
    else {
      encoded += '%';
      encoded += hex[c >> 4];
      encoded += hex[c & 15];
    }
  }
  return "/api/threads/" + thread_id + "/artifacts" + config::VIRTUAL_PATH_PREFIX + "/uploads/" + encoded;
}

Json& enrich_file_listing(Json& listing, const std::string& thread_id) {
  // The listing is changed in place and the same reference is returned. One of another shape comes
  // back untouched, and entries without a string filename are skipped. The virtual path keeps the
  // raw name; only the URL is encoded.
  if (!listing.is_object() || !listing.contains("files") || !listing["files"].is_array()) return listing;
  for (auto& f : listing["files"]) {
    if (!f.is_object() || !f.contains("filename") || !f["filename"].is_string()) continue;
    const std::string name = f["filename"].get<std::string>();
    f["virtual_path"] = upload_virtual_path(name);
    f["artifact_url"] = upload_artifact_url(thread_id, name);
  }
  return listing;
}

}  // namespace kestrum::agents::middlewares
