// Module "uploads": files a user puts into a thread's uploads folder, where the agent finds them
// under /mnt/user-data/uploads/. Each file is written to a staging file first and renamed into
// place only when complete and within the limits, so a refused request leaves nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/error_message.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/unique_fd.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/agents/middlewares/file_conversion.hpp"
#include "sidecar/kestrum/agents/middlewares/upload_manager.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"

namespace kestrum::gateway::routers {

namespace upload_routes {

namespace fs = std::filesystem;
namespace mw = agents::middlewares;
using linvo::base::Error;
using linvo::base::Result;
using linvo::base::error_message;
using Json = nlohmann::json;

constexpr const char* kLogger = "kestrum.gateway.routers.uploads";
// Upload bytes are counted and written in steps of this many bytes, so a limit is noticed before
// the chunk that would pass it reaches the disk.
constexpr std::size_t kChunk = 8192;

void log(http::LogLevel level, const std::string& message) { http::log_line(kLogger, level, message); }

// The set is built on the first call and shared afterwards. Entries are lower case with a leading
// dot, so callers must pass an extension in that form, as lower_extension returns it.
const std::set<std::string>& convertible_extensions() {
  static const std::set<std::string> exts{".doc", ".ppt", ".xls", ".docx", ".pptx", ".xlsx", ".pdf"};
  return exts;
}

// Only the last extension counts: "Report.PDF" gives ".pdf" and "a.tar.gz" gives ".gz". A name
// that is just ".pdf" has no extension by the rules of std::filesystem, so it gives an empty text.
std::string lower_extension(const std::string& name) {
  std::string ext = linvo::base::ascii_lower(fs::path(name).extension().string());
  return ext;
}

// ---- limits ----

std::int64_t limit_setting(const Json& uploads, const char* key, const char* legacy, std::int64_t fallback) {
  // The current key wins over the legacy one even when its value is unusable: {"max_files": 0,
  // "max_file_count": 5} picks max_files, logs a warning and yields the fallback 10, not 5.
  // Testing with contains first also matters because operator[] on a const object must not be
  // given an absent key.
  const char* chosen = uploads.contains(key) ? key : (legacy && uploads.contains(legacy) ? legacy : nullptr);
  if (!chosen) return fallback;
  const Json& v = uploads[chosen];
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  log(http::LogLevel::warning,
      std::string("Invalid uploads.") + chosen + " value; falling back to " + std::to_string(fallback));
  return fallback;
}

// The defaults hold when a setting is absent or invalid. Both sizes are in bytes: 52428800 is 50 *
// 1024 * 1024 for one file, and 104857600 is twice that for a whole request.
struct UploadLimits {
  std::int64_t max_files = 10;
  std::int64_t max_file_size = 52428800;
  std::int64_t max_total_size = 104857600;
  Json to_json() const {
    return Json{{"max_files", max_files}, {"max_file_size", max_file_size}, {"max_total_size", max_total_size}};
  }
};

// Gives an object in every case, empty when there is no configuration or "uploads" is not a
// mapping, so the readers below can call contains without checking the type again.
Json uploads_section(const config::AppConfig* cfg) {
  if (!cfg) return Json::object();
  Json extra = Json::parse(cfg->extra.get().dump());
  if (!extra.is_object() || !extra.contains("uploads") || !extra["uploads"].is_object()) return Json::object();
  return extra["uploads"];
}

UploadLimits read_limits(const Json& uploads) {
  UploadLimits l;
  l.max_files = limit_setting(uploads, "max_files", "max_file_count", l.max_files);
  l.max_file_size = limit_setting(uploads, "max_file_size", "max_single_file_size", l.max_file_size);
  l.max_total_size = limit_setting(uploads, "max_total_size", nullptr, l.max_total_size);
  return l;
}

// Reads the switch loosely: " Yes " is trimmed and lowered to "yes" and turns it on, while any
// text outside the four accepted words turns it off. Non-zero numbers and non-empty lists or
// mappings count as on; null falls through to false.
bool auto_convert(const Json& uploads) {
  if (!uploads.contains("auto_convert_documents")) return false;
  const Json& v = uploads["auto_convert_documents"];
  if (v.is_string()) {
    std::string s = linvo::base::ascii_lower(linvo::base::unicode_trim(v.get<std::string>()));
    return s == "1" || s == "on" || s == "yes" || s == "true";
  }
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// ---- multipart form ----

struct FormFile {
  std::string field;
  std::optional<std::string> filename;
  // A view into the request body, not a copy, so it is valid only while the request's body stays
  // alive and unchanged.
  std::string_view bytes;
};

// Finds name=value in a header and returns the value without its quotes, or nothing when the
// parameter is absent. The name is matched with case, and an empty value still counts as present.
std::optional<std::string> header_param(std::string_view header, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = header.find(name, pos)) != std::string_view::npos) {
    // The preceding character must be a separator, or a search for "name" would stop inside
    // "filename=". There the character before the match is "e", so the search moves on past it.
    const bool at_start = pos == 0 || header[pos - 1] == ';' || header[pos - 1] == ' ';
    std::size_t eq = pos + name.size();
    if (at_start && eq < header.size() && header[eq] == '=') {
      std::size_t v = eq + 1;
      if (v < header.size() && header[v] == '"') {
        std::string out;
        for (++v; v < header.size() && header[v] != '"'; ++v) {
          // A backslash makes the next character literal, so an escaped quote becomes part of the
          // value instead of ending it.
          if (header[v] == '\\' && v + 1 < header.size()) ++v;
          out += header[v];
        }
        return out;
      }
      // An unquoted value runs to the next semicolon, or to the end of the header when there is
      // none.
      const auto end = header.find(';', v);
      return std::string(linvo::base::unicode_trim(header.substr(v, end == std::string_view::npos ? end : end - v)));
    }
    pos = eq;
  }
  return std::nullopt;
}

// The parts of a multipart/form-data body; a body that is not one fails.
Result<std::vector<FormFile>> parse_multipart(const http::Request& req) {
  const auto type = req.headers.get("content-type").value_or("");
  auto boundary = header_param(type, "boundary");
  if (type.find("multipart/form-data") == std::string::npos || !boundary || boundary->empty())
    return Error("VALUE_ERROR", "Expected a multipart form");
  const std::string delim = "--" + *boundary;
  std::string_view body = req.body;
  std::vector<FormFile> parts;
  // Anything before the first delimiter is ignored. With boundary "b" and the body "--b\r\nH:
  // x\r\n\r\nhi\r\n--b--", pos starts at 0, the head spans 5 to 9, next is 15, and the part's
  // bytes are the 2 starting at 13, "hi".
  std::size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return Error("VALUE_ERROR", "Malformed multipart form");
  while (true) {
    pos += delim.size();
    // Two dashes right after the delimiter close the form. A body cut off here gives a shorter
    // view that matches neither this nor the line break below, so it fails as malformed.
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) != "\r\n") return Error("VALUE_ERROR", "Malformed multipart form");
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return Error("VALUE_ERROR", "Malformed multipart form");
    const std::string_view head = body.substr(pos, head_end - pos);
    // The line break before a delimiter belongs to the delimiter, so it is part of the search text
    // and does not end up in the file's bytes.
    const auto next = body.find("\r\n" + delim, head_end + 4);
    if (next == std::string_view::npos) return Error("VALUE_ERROR", "Malformed multipart form");
    FormFile part;
    part.bytes = body.substr(head_end + 4, next - head_end - 4);
    std::size_t line_start = 0;
    while (line_start <= head.size()) {
      auto line_end = head.find("\r\n", line_start);
      const std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? line_end : line_end - line_start);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = linvo::base::ascii_lower(line.substr(0, colon));
        if (name == "content-disposition") {
          const std::string_view value = line.substr(colon + 1);
          part.field = header_param(value, "name").value_or("");
          part.filename = header_param(value, "filename");
        }
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    parts.push_back(part);
    // Skips just the line break, leaving pos on the next delimiter, which the top of the loop
    // expects to step over.
    pos = next + 2;
  }
  return parts;
}

// ---- writing ----

struct Refusal {
  int status;
  std::string detail;
};

// Removes what this request created, newest first.
void remove_created(std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    std::error_code ec;
    // A path that is already gone is no failure. Other errors are logged and the loop goes on, so
    // one stubborn file does not keep the rest from being removed.
    if (!fs::remove(*it, ec) && ec && ec != std::errc::no_such_file_or_directory)
      log(http::LogLevel::warning, "Failed to clean up upload path after rejected request: " + *it);
  }
  // Emptying the list makes a second call harmless.
  created.clear();
}

// Writes one file through a staging file in the folder, within the limits; an unsafe
// destination fails with "UnsafeUploadPathError" (or "PathTraversalError").
std::variant<std::string, Refusal, Error> write_with_limits(const std::string& dir, const std::string& name,
                                                            std::string_view bytes, const UploadLimits& limits,
                                                            std::int64_t& request_total) {
  // The destination is checked before anything is created or counted, so a rejected one leaves no
  // staging file and adds nothing to the request total.
  auto dest = mw::validate_upload_destination(dir, name);
  if (!dest) return std::move(dest).take_error();
  std::string staging;
  int raw = -1;
  // O_EXCL makes open fail if the name exists, so a random name that is taken is never
  // overwritten; each retry draws a new one. After eight failures, whatever their cause, the
  // function gives up.
  for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
    staging = (fs::path(dir) / (".upload-" + linvo::base::random_hex(8) + ".part")).string();
    raw = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  linvo::base::UniqueFd fd(raw);
  if (fd.fd < 0) return Error("OSError", "cannot create a staging file in " + dir);
  // Every failure after the open must go through this before returning, or the staging file would
  // stay in the folder.
  auto discard = [&] {
    fd.close();
    std::error_code ec;
    fs::remove(staging, ec);
  };
  std::int64_t file_total = 0;
  // An empty file skips the loop entirely and is still renamed into place with zero bytes.
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    const std::string_view chunk = bytes.substr(off, kChunk);
    file_total += static_cast<std::int64_t>(chunk.size());
    request_total += static_cast<std::int64_t>(chunk.size());
    // Checked before the write, and a size equal to the limit passes. At the default limit a file
    // of 52428801 bytes gets 6400 full chunks written and is refused at the next one, which holds
    // a single byte.
    if (file_total > limits.max_file_size) {
      discard();
      return Refusal{413, "File too large: " + name};
    }
    // The caller passes the same counter for each file, so this total spans all files written so
    // far in the request.
    if (request_total > limits.max_total_size) {
      discard();
      return Refusal{413, "Total upload size too large"};
    }
    if (auto w = linvo::base::write_all(fd.fd, chunk); !w) {
      discard();
      return Error("OSError", w.error());
    }
  }
  // The system may report a delayed write error only at close, so the result is checked before the
  // file gets its final name.
  if (fd.close() != 0) {
    discard();
    return Error("OSError", "cannot close " + staging);
  }
  // Renaming replaces an existing entry of that name in one step, so a reader finds either the old
  // content or the complete new one.
  if (::rename(staging.c_str(), dest->c_str()) != 0) {
    // The reason is fetched before the cleanup, whose own system calls can change errno.
    const std::string why = std::strerror(errno);
    discard();
    return Error("OSError", "cannot rename into " + *dest + ": " + why);
  }
  return *dest;
}

// Read for group and others, never through a link.
void make_readable(const std::string& path, mode_t add) {
  // Uses lstat so that a link is seen as a link rather than as its target. A path that cannot be
  // examined is left as it is.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    log(http::LogLevel::warning, "Skipping sandbox chmod for symlinked upload path: " + path);
    return;
  }
  ::fchmodat(AT_FDCWD, path.c_str(), (st.st_mode & 07777) | add, 0);
}

// The keys without a value yet are set to null so that each entry has the same shape; upload_files
// fills the markdown ones when a conversion succeeds.
Json file_info(const std::string& thread_id, const std::string& name, const std::string& path, std::uint64_t size) {
  return Json{{"filename", name},
              {"size", size},
              {"path", path},
              {"virtual_path", mw::upload_virtual_path(name)},
              {"artifact_url", mw::upload_artifact_url(thread_id, name)},
              {"extension", nullptr},
              {"modified", nullptr},
              {"markdown_file", nullptr},
              {"markdown_path", nullptr},
              {"markdown_virtual_path", nullptr},
              {"markdown_artifact_url", nullptr}};
}

// Checks the form, file count, folder and sandbox first, then writes the files one after another,
// and finally adjusts modes and copies into the sandbox if needed. Each path goes into created as
// soon as it exists, since that list drives both the rollback and the final steps.
http::Response upload_files(http::Request& req) {
  const std::string thread_id = req.path_params["thread_id"];
  auto form = parse_multipart(req);
  std::vector<FormFile> files;
  if (form)
    for (auto& p : *form)
      if (p.field == "files") files.push_back(p);
  // A form that failed to parse leaves the list empty too, so it gets the same answer as a form
  // without a "files" part.
  if (files.empty()) return http::detail_response(400, "No files provided");
  auto cfg = config::get_app_config();
  const Json uploads = uploads_section(cfg ? cfg->get() : nullptr);
  const UploadLimits limits = read_limits(uploads);
  // Counts every "files" part, including those without a filename that the loop later passes over.
  if (static_cast<std::int64_t>(files.size()) > limits.max_files)
    return http::detail_response(413, "Too many files: maximum is " + std::to_string(limits.max_files));

  const std::string user = effective_user_id(req);
  auto dir = mw::ensure_uploads_dir(thread_id, user);
  if (!dir) {
    if (dir.is("VALUE_ERROR")) return http::detail_response(400, error_message(dir));
    return http::detail_response(500, "Failed to upload files: " + error_message(dir));
  }

  // Stays null when the provider mounts the thread's folders, and that null is what later skips
  // the copy into the sandbox.
  std::shared_ptr<sandbox::Sandbox> box;
  auto provider = sandbox::get_sandbox_provider();
  if (!provider) return http::detail_response(500, "Failed to acquire sandbox");
  if (!(*provider)->uses_thread_data_mounts()) {
    auto id = (*provider)->acquire(thread_id, user);
    if (id) box = (*provider)->get(*id);
    if (!box) return http::detail_response(500, "Failed to acquire sandbox");
  }

  const bool convert = auto_convert(uploads);
  std::set<std::string> seen;
  std::vector<std::string> created;
  Json infos = Json::array();
  Json skipped = Json::array();
  std::int64_t total = 0;
  for (const FormFile& f : files) {
    // Parts passed over here or for an unusable name are not listed in skipped_files; only unsafe
    // destinations are.
    if (!f.filename || f.filename->empty()) continue;
    auto safe = mw::normalize_filename(*f.filename);
    if (!safe) {
      log(http::LogLevel::warning, "Skipping file with unsafe filename: " + *f.filename);
      continue;
    }
    const std::string name = mw::claim_unique_filename(*safe, seen);
    auto written = write_with_limits(*dir, name, f.bytes, limits, total);
    if (auto* refusal = std::get_if<Refusal>(&written)) {
      remove_created(created);
      return http::detail_response(refusal->status, refusal->detail);
    }
    if (auto* e = std::get_if<Error>(&written)) {
      // An unsafe destination costs only that file, and the request goes on. Any other error
      // undoes everything saved so far and answers 500.
      if (e->is("UNSAFE_UPLOAD_PATH_ERROR") || e->is("PATH_TRAVERSAL_ERROR")) {
        log(http::LogLevel::warning, "Skipping unsafe upload destination " + name + ": " + e->text());
        skipped.push_back(name);
        continue;
      }
      log(http::LogLevel::error, "Failed to upload " + name + ": " + e->text());
      remove_created(created);
      return http::detail_response(500, "Failed to upload " + *f.filename + ": " + error_message(*e));
    }
    const std::string path = std::get<std::string>(written);
    created.push_back(path);
    Json info = file_info(thread_id, name, path, f.bytes.size());
    // Tells the client which name it sent, after normalisation, when the file was stored under a
    // different one.
    if (name != *safe) info["original_filename"] = *safe;
    log(http::LogLevel::info, "Saved file: " + name + " (" + std::to_string(f.bytes.size()) + " bytes) to " + path);
    if (convert && convertible_extensions().count(lower_extension(name))) {
      // A failed conversion does not fail the upload; the markdown fields just stay null. On
      // success the new file joins created, so it is rolled back, made readable and copied like
      // its source.
      if (auto md = mw::convert_file_to_markdown(path, cfg ? cfg->get() : nullptr)) {
        created.push_back(*md);
        const std::string md_name = fs::path(*md).filename().string();
        info["markdown_file"] = md_name;
        info["markdown_path"] = *md;
        info["markdown_virtual_path"] = mw::upload_virtual_path(md_name);
        info["markdown_artifact_url"] = mw::upload_artifact_url(thread_id, md_name);
      }
    }
    infos.push_back(std::move(info));
  }
  // Staging files are created with mode 0600, so a saved file becomes 0644 here. Without this step
  // other users, such as one inside a container, could not read it.
  for (const auto& p : created) make_readable(p, S_IRGRP | S_IROTH);
  if (box) {
    for (const auto& p : created) {
      // Adds write access for everyone as well, giving 0666, but only on the path where files are
      // copied into a sandbox.
      make_readable(p, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
      std::string bytes;
      if (auto r = linvo::base::read_file(p); r) bytes = *r;
      auto w = box->write_file(mw::upload_virtual_path(fs::path(p).filename().string()), bytes);
      if (!w) {
        log(http::LogLevel::error, "Failed to upload " + p + ": " + w.error());
        remove_created(created);
        return http::detail_response(500, "Failed to upload " + fs::path(p).filename().string() + ": " + w.error());
      }
    }
  }
  std::string message = "Successfully uploaded " + std::to_string(infos.size()) + " file(s)";
  // Skipped files turn success to false while the status stays 200. One saved and one skipped file
  // give "Successfully uploaded 1 file(s); skipped 1 unsafe file(s)".
  if (!skipped.empty()) message += "; skipped " + std::to_string(skipped.size()) + " unsafe file(s)";
  return json_answer(200, Json{{"success", skipped.empty()}, {"files", infos}, {"message", message}, {"skipped_files", skipped}});
}

http::Response list_uploads(http::Request& req) {
  const std::string thread_id = req.path_params["thread_id"];
  auto dir = mw::get_uploads_dir(thread_id, effective_user_id(req));
  if (!dir) return http::detail_response(dir.is("VALUE_ERROR") ? 400 : 500, error_message(dir));
  Json listing = mw::list_files_in_dir(*dir);
  mw::enrich_file_listing(listing, thread_id);
  return json_answer(200, listing);
}

http::Response delete_upload(http::Request& req) {
  const std::string thread_id = req.path_params["thread_id"];
  const std::string filename = req.path_params["filename"];
  auto dir = mw::get_uploads_dir(thread_id, effective_user_id(req));
  if (!dir) return http::detail_response(dir.is("VALUE_ERROR") ? 400 : 500, error_message(dir));
  // Known failures of the helper are mapped to 400 or 404 below, and whatever remains becomes a
  // 500.
  auto done = mw::delete_file_safe(*dir, filename, convertible_extensions());
  if (done) return json_answer(200, *done);
  if (done.is("PATH_TRAVERSAL_ERROR")) return http::detail_response(400, "Invalid path");
  if (done.is("FILE_NOT_FOUND_ERROR")) return http::detail_response(404, "File not found: " + filename);
  if (done.is("VALUE_ERROR")) return http::detail_response(400, error_message(done));
  return http::detail_response(500, "Failed to delete " + filename + ": " + error_message(done));
}

// Reads the limits through the same functions as upload_files, so clients are told the values that
// uploads are held to. Without a readable configuration these are the defaults.
http::Response limits_route(http::Request&) {
  auto cfg = config::get_app_config();
  return json_answer(200, read_limits(uploads_section(cfg ? cfg->get() : nullptr)).to_json());
}

}  // namespace upload_routes

// Each handler is wrapped in a permission check on "threads": write to upload, read for the limits
// and the list, delete to remove a file.
void mount_uploads(http::App& app, const services::RuntimeAccess&) {
  using namespace upload_routes;
  using auth::require_permission;
  const std::string base = "/api/threads/{thread_id}/uploads";
  app.add_route({"POST"}, base, require_permission("threads", "write", true, false, upload_files));
  app.add_route({"GET"}, base + "/limits", require_permission("threads", "read", true, false, limits_route));
  app.add_route({"GET"}, base + "/list", require_permission("threads", "read", true, false, list_uploads));
  app.add_route({"DELETE"}, base + "/{filename}", require_permission("threads", "delete", true, true, delete_upload));
}

}  // namespace kestrum::gateway::routers
