// Module "artifacts": a file of a thread's user-data area served by its virtual path. Active web
// content (HTML, XHTML, SVG) always goes out as a download so that it never runs in the front
// end's origin; a path through a ".skill" archive serves one member of it, read in bounded
// chunks so that a compressed member cannot inflate past the preview limit in memory.
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/percent_encoding.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace kestrum::gateway::routers {

namespace fs = std::filesystem;
using services::RuntimeAccess;

namespace {

constexpr const char* kArtifactsLogger = "kestrum.gateway.routers.artifacts";
// Both size checks in read_member use ">", so a member of exactly 16,777,216 bytes (16 MiB) is
// still served and one byte more gives the 413.
constexpr std::uint64_t kMaxMember = 16u * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
// Only this many leading bytes are searched for a NUL in serve_file. A file whose first NUL comes
// later takes the text path and must then be valid UTF-8 as a whole.
constexpr std::size_t kSniff = 8192;

// A download, read from disk one chunk at a time.
boost::asio::awaitable<void> send_file(std::string file, http::StreamSink& sink) {
  // The path is a by-value parameter, so the coroutine frame keeps its own copy while write
  // suspends.
  std::ifstream in(file, std::ios::binary);
  std::string chunk(kChunk, '\0');
  while (in) {
    // A short read sets the stream's fail bit but still reports its bytes through gcount, so the
    // tail is sent before the loop condition ends the loop. A file of 150,000 bytes goes out as
    // 65,536, 65,536 and 18,928; one of exactly 65,536 needs a second read, which yields 0 and
    // breaks.
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    const std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
    if (!co_await sink.write(piece)) break;
  }
}

// Compares whole strings, so it must be given the bare type from guess_type, before ";
// charset=utf-8" is appended.
bool is_active(const std::string& type) {
  return type == "text/html" || type == "image/svg+xml" || type == "application/xhtml+xml";
}

// The type of a file name's extension (letter case ignored), or empty.
std::string guess_type(const std::string& name) {
  // Keys are lower case and include the dot, to match the lowered extension below. Built once, on
  // the first call.
  static const std::map<std::string, std::string> types = {
      {".txt", "text/plain"},        {".md", "text/markdown"},        {".markdown", "text/markdown"},
      {".csv", "text/csv"},          {".tsv", "text/tab-separated-values"},
      {".html", "text/html"},        {".htm", "text/html"},           {".xhtml", "application/xhtml+xml"},
      {".svg", "image/svg+xml"},     {".css", "text/css"},            {".js", "text/javascript"},
      {".xml", "text/xml"},          {".json", "application/json"},   {".py", "text/x-python"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},          {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},         {".pdf", "application/pdf"},
      {".zip", "application/zip"},   {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".mp3", "audio/mpeg"},        {".mp4", "video/mp4"},           {".wav", "audio/x-wav"},
  };
  // Only the last extension counts: "Report.HTML" gives ".html", "a.tar.gz" gives ".gz", which is
  // not in the table. A name such as ".md" has no extension for std::filesystem and so no type.
  std::string ext = linvo::base::ascii_lower(fs::path(name).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? std::string() : it->second;
}

// RFC 5987: "<type>; filename*=UTF-8''" and the name percent-encoded.
std::string disposition(const std::string& type, const std::string& name) {
  // Here `type` is the disposition, "attachment" or "inline", not a media type. Encoding keeps
  // spaces and non-ASCII letters out of the header: "a b.txt" ends as UTF-8''a%20b.txt.
  return type + "; filename*=UTF-8''" + linvo::base::percent_encode(name);
}

// Labels the bytes without checking them; text_answer adds the UTF-8 check. "text/csv" becomes
// "text/csv; charset=utf-8", while "image/png" stays as it is.
http::Response bytes_answer(std::string body, const std::string& type) {
  http::Response r;
  r.body = std::move(body);
  r.headers.set("Content-Type", type.rfind("text/", 0) == 0 ? type + "; charset=utf-8" : type);
  return r;
}

// Text of a file or member that claims to be text: invalid UTF-8 is the generic 500.
http::Response text_answer(std::string body, const std::string& type) {
  if (!linvo::base::utf8_valid(body)) fail_request("artifact is not valid UTF-8 text");
  return bytes_answer(std::move(body), type);
}

// Releases an archive that was opened for reading: zip_discard frees it without trying to write
// anything back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// The member's bytes; none when the archive has no such member (or is not an archive); the 413
// answer when it is larger than a preview may be.
std::variant<std::string, std::monostate, http::Response> read_member(const std::string& archive,
                                                                      const std::string& member) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!z) return std::monostate{};
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  zip_int64_t found = -1;
  // An exact entry name wins over a suffix match, hence two passes. With entries "pack/SKILL.md"
  // and "SKILL.md", asking for "SKILL.md" must give the second; a single mixed pass would stop at
  // the first.
  for (zip_int64_t i = 0; i < n && found < 0; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (name && member == name) found = i;
  }
  // The leading slash makes the match start at a path component: "a.md" finds "docs/a.md" but not
  // "data.md". This lets a member be named without the archive's top folder. The first such entry
  // is taken.
  const std::string suffix = "/" + member;
  for (zip_int64_t i = 0; i < n && found < 0; ++i) {
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    std::string_view s(name);
    if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) found = i;
  }
  if (found < 0) return std::monostate{};
  const auto index = static_cast<zip_uint64_t>(found);
  zip_stat_t st;
  zip_stat_init(&st);
  auto too_large = [] { return http::detail_response(413, "Skill archive member is too large to preview"); };
  // The declared size, when the archive gives one, refuses a large member before anything is
  // inflated. It is only a shortcut, as the declaration may be absent or wrong; the loop below
  // counts the real bytes.
  if (zip_stat_index(z.get(), index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > kMaxMember) return too_large();
  zip_file_t* f = zip_fopen_index(z.get(), index, 0);
  if (!f) return std::monostate{};
  std::string out;
  std::string chunk(kChunk, '\0');
  while (true) {
    const zip_int64_t got = zip_fread(f, chunk.data(), chunk.size());
    // A read error drops what was gathered so far, so a damaged member is answered as not found
    // rather than sent in part.
    if (got < 0) {
      zip_fclose(f);
      return std::monostate{};
    }
    if (got == 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(got));
    // Checked after each chunk, so `out` holds at most 16 MiB plus one chunk of 64 KiB, whatever
    // the member would inflate to.
    if (out.size() > kMaxMember) {
      zip_fclose(f);
      return too_large();
    }
  }
  zip_fclose(f);
  return out;
}

// Holds the whole file in memory, unlike send_file, and serves only the answers that are not
// downloads. An empty file gives an empty string; nullopt means that it could not be opened.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The host path of the virtual path under the owner's tree, or the 400/403 answer.
std::variant<std::string, http::Response> resolve_artifact(const std::string& thread_id, const std::string& virtual_path,
                                                  const std::optional<std::string>& user) {
  // Both serving functions come through here before they touch the disk, so keeping a request
  // inside the owner's tree rests on this call.
  auto resolved = config::get_paths()->resolve_virtual_path(thread_id, virtual_path, user);
  if (resolved) return *resolved;
  return http::detail_response(resolved.is("PATH_TRAVERSAL_ERROR") ? 403 : 400, resolved.detail());
}

http::Response serve_member(const std::string& thread_id, const std::string& path, bool download,
                            const std::optional<std::string>& user) {
  // Needs a path that contains ".skill/", which get_artifact has checked. "out/a.skill/docs/x.md"
  // has cut = 5, so the archive is the first 11 characters, "out/a.skill", and the member starts
  // at 12, "docs/x.md". The first occurrence decides; a later one stays in the member.
  const auto cut = path.find(".skill/");
  const std::string archive_path = path.substr(0, cut + 6);
  const std::string member = path.substr(cut + 7);
  // Only the archive's path is resolved on the host. The member is compared with entry names and
  // never opened as a path, so ".." in it can at most fail to match.
  auto host = resolve_artifact(thread_id, archive_path, user);
  if (auto* refused = std::get_if<http::Response>(&host)) return std::move(*refused);
  const std::string& file = std::get<std::string>(host);
  std::error_code ec;
  // With an error_code these calls do not throw; a path that cannot be examined counts as absent
  // and gives the 404.
  if (!fs::exists(file, ec)) return http::detail_response(404, "Skill file not found: " + archive_path);
  if (!fs::is_regular_file(file, ec)) return http::detail_response(400, "Path is not a file: " + archive_path);
  auto read = read_member(file, member);
  if (auto* refused = std::get_if<http::Response>(&read)) return std::move(*refused);
  if (std::holds_alternative<std::monostate>(read))
    return http::detail_response(404, "File '" + member + "' not found in skill archive");
  std::string bytes = std::move(std::get<std::string>(read));
  const std::string type = guess_type(member);
  http::Response r;
  if (download || is_active(type)) {
    std::string name = fs::path(member).filename().string();
    // A member that is empty or ends in a slash has no file name, so the archive's stem stands in:
    // "out/tools.skill/" gives "tools".
    if (name.empty()) name = fs::path(archive_path).stem().string();
    r = bytes_answer(std::move(bytes), type.empty() ? "application/octet-stream" : type);
    r.headers.set("Content-Disposition", disposition("attachment", name));
  } else if (type.rfind("text/", 0) == 0) {
    r = text_answer(std::move(bytes), type);
  } else if (linvo::base::utf8_valid(bytes)) {
    r = bytes_answer(std::move(bytes), "text/plain");
  } else {
    r = bytes_answer(std::move(bytes), type.empty() ? "application/octet-stream" : type);
  }
  // Reached only by successful answers; the refusals above return without it. "private" keeps
  // shared caches from storing a user's file, and the browser may reuse it for five minutes.
  r.headers.set("Cache-Control", "private, max-age=300");
  return r;
}

http::Response serve_file(const std::string& thread_id, const std::string& path, bool download,
                          const std::optional<std::string>& user) {
  auto host = resolve_artifact(thread_id, path, user);
  if (auto* refused = std::get_if<http::Response>(&host)) return std::move(*refused);
  const std::string& file = std::get<std::string>(host);
  http::log_line(kArtifactsLogger, http::LogLevel::info,
                 "Resolving artifact path: thread_id=" + services::sanitize_log_param(thread_id) +
                     ", requested_path=" + services::sanitize_log_param(path) + ", actual_path=" +
                     services::sanitize_log_param(file));
  std::error_code ec;
  if (!fs::exists(file, ec)) return http::detail_response(404, "Artifact not found: " + path);
  if (!fs::is_regular_file(file, ec)) return http::detail_response(400, "Path is not a file: " + path);
  const std::string name = fs::path(file).filename().string();
  const std::string type = guess_type(name);
  if (download || is_active(type)) {
    http::Response r;
    r.headers.set("Content-Type", type.empty() ? "application/octet-stream"
                                               : (type.rfind("text/", 0) == 0 ? type + "; charset=utf-8" : type));
    r.headers.set("Content-Disposition", disposition("attachment", name));
    // Downloads are sent from disk in chunks, never held whole.
    r.stream = [file](http::StreamSink& sink) { return send_file(file, sink); };
    // The stream callback runs after this function has returned, when `host` and the reference
    // `file` into it are gone, so the lambda captures its own copy of the path.
    return r;
  }
  auto bytes = read_file(file);
  // Relies on fail_request not returning, since the following lines dereference `bytes`.
  if (!bytes) fail_request("cannot read artifact");
  if (type.rfind("text/", 0) == 0) return text_answer(std::move(*bytes), type);
  const std::string_view head(bytes->data(), std::min(bytes->size(), kSniff));
  // Without a NUL in the head the file is taken for text and keeps its known type, for example
  // application/json; an extension outside the table becomes text/plain. The UTF-8 check then
  // covers the whole file, not just the head.
  if (head.find('\0') == std::string_view::npos) return text_answer(std::move(*bytes), type.empty() ? "text/plain" : type);
  http::Response r = bytes_answer(std::move(*bytes), type.empty() ? "application/octet-stream" : type);
  r.headers.set("Content-Disposition", disposition("inline", name));
  return r;
}

http::Response get_artifact(http::Request& req, const RuntimeAccess&) {
  linvo::base::ValidationIssues issues;
  http::QueryReader q(req, issues);
  const bool download = q.boolean("download").value_or(false);
  // Checked after the flag is read, because the reader records a bad value in `issues` while
  // reading it.
  if (!issues.empty()) return http::validation_response(issues);
  const std::string thread_id = req.path_params.at("thread_id");
  const std::string& path = req.path_params.at("path");
  // The owner an internal caller names, else the request's current user.
  std::optional<std::string> user = auth::get_trusted_internal_owner_user_id(req);
  if (!user) {
    if (const auth::User* u = auth::request_user(req)) user = u->id;
  }
  // The slash matters: "a.skill/x.md" reads inside the archive, while "a.skill" alone is served as
  // an ordinary file.
  if (path.find(".skill/") != std::string::npos) return serve_member(thread_id, path, download, user);
  return serve_file(thread_id, path, download, user);
}

}  // namespace

void mount_artifacts(http::App& app, const RuntimeAccess& rt) {
  install_thread_access_check(rt);
  // The path parameter has to span slashes, since get_artifact looks for ".skill/" inside it.
  app.add_route({"GET"}, "/api/threads/{thread_id}/artifacts/{path:path}",
                auth::require_permission("threads", "read", true, false, bind_route(rt, get_artifact)));
}

}  // namespace kestrum::gateway::routers
