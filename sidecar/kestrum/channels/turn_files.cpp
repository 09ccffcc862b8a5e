/*
 * Moves files between a chat channel and a thread's folders, in both directions. Inbound,
 * store_inbound_files picks a reader by channel name, fetches each file, gives it a free name in
 * the uploads folder and returns records in the form that uploaded_files_block renders as text.
 * Outbound, prepare_delivery turns the paths an agent presented into attachments, after checking
 * that they lie in the outputs folder, and names them in the reply. A file that fails is logged
 * and passed over, so one bad file does not stop the others. The table of readers is shared by all
 * callers and guarded by a mutex.
 */
#include "sidecar/kestrum/channels/turn_files.hpp"

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "platform/http_client.hpp"
#include "sidecar/kestrum/agents/middlewares/upload_manager.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/channels/turn_replies.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::channels {
namespace {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;
namespace uploads = agents::middlewares;

// 100 MiB, 104,857,600 bytes; it bounds both a file read from disk and the body of a download.
constexpr std::uint64_t kMaxInboundFileBytes = 100ull << 20;

// A missing key, a null and a value of another type all give an empty string, so callers need to
// test for emptiness only.
std::string text_field(const json& d, const char* key) {
  const auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }

// Readers have three outcomes: an error when fetching failed, an empty optional when there is
// nothing to fetch, and the bytes. This one gives an error or the bytes; an empty body still
// counts as data.
Result<std::optional<std::string>> http_get(const std::string& url, const linvo::platform::HttpClient& http) {
  linvo::platform::HttpRequest req;
  req.url = url;
  auto r = http.send(req);
  if (!r.ok()) return Error("HTTP_FAILED", r.failure().description);
  // Any status outside 200 to 299 is an error that carries the number in its code, 404 as
  // HTTP_404, so an error page is never stored as the file.
  if (r.value().head.status < 200 || r.value().head.status >= 300)
    return Error("HTTP_" + std::to_string(r.value().head.status), "the file download was refused");
  return std::optional<std::string>(std::move(r.value().body));
}

Result<std::optional<std::string>> read_http(const json& d, const linvo::platform::HttpClient& http) {
  const std::string url = text_field(d, "url");
  // No address is a success without data, not a failure; the caller logs the two differently.
  if (url.empty()) return std::optional<std::string>();
  return http_get(url, http);
}

// The WeCom AI-bot client's file decryption is not part of this build: an encrypted file has no
// readable data.
Result<std::optional<std::string>> read_wecom(const json& d, const linvo::platform::HttpClient& http) {
  LINVO_ASSIGN_OR_RETURN(auto data, read_http(d, http));
  // A file without an "aeskey" passes through as downloaded. With one, the bytes are still
  // encrypted and are withheld, so they are not stored as if they were readable.
  if (!data || text_field(d, "aeskey").empty()) return data;
  channel_log(40, "[Manager] wecom file decryption is not available in this build");
  return std::optional<std::string>();
}

// A file the WeChat channel stored itself, else its download address.
Result<std::optional<std::string>> read_wechat(const json& d, const linvo::platform::HttpClient& http) {
  const std::string path = text_field(d, "path");
  if (!blank(path)) {
    // A failed read ends as "no data" and does not go on to the download address, which is tried
    // only when "path" is blank.
    auto bytes = linvo::base::read_file(path, {.max_bytes = kMaxInboundFileBytes});
    if (!bytes) {
      channel_log(40, "[Manager] failed to read wechat inbound file: " + bytes.error());
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(*bytes));
  }
  const std::string full_url = text_field(d, "full_url");
  if (!blank(full_url)) return http_get(full_url, http);
  return std::optional<std::string>();
}

// `mu` guards `by_channel`, which registration can change at run time; `http` is the fallback and
// keeps its initial value.
struct Readers {
  std::mutex mu;
  std::map<std::string, InboundFileReader> by_channel{{"wecom", read_wecom}, {"wechat", read_wechat}};
  InboundFileReader http = read_http;
};
Readers& readers() {
  // Built on the first call, so a reader can be registered even while other static objects are
  // being initialised.
  static Readers r;
  return r;
}

// True only for a path strictly below `dir`. With dir "/a/out", "/a/out/x" passes, "/a/out2/x"
// fails because the character after the prefix is "2" and not a slash, and "/a/out" itself is too
// short. Normalising first folds "..", so "/a/out/../x" is compared as "/a/x". The comparison is
// on text alone and follows no symlinks.
bool inside(const fs::path& dir, const fs::path& file) {
  const auto d = dir.lexically_normal().generic_string();
  const auto f = file.lexically_normal().generic_string();
  return f.size() > d.size() && f.compare(0, d.size(), d) == 0 && (d.back() == '/' || f[d.size()] == '/');
}

}  // namespace

// A channel without an entry gets the plain download by "url". Looking up with find keeps an
// unknown name from adding an entry to the table.
const InboundFileReader& inbound_file_reader(const std::string& channel) {
  auto& r = readers();
  std::lock_guard<std::mutex> lock(r.mu);
  const auto it = r.by_channel.find(channel);
  return it == r.by_channel.end() ? r.http : it->second;
}

// Replaces an existing reader of that name, the built-in wecom and wechat ones included.
void register_inbound_file_reader(const std::string& channel, InboundFileReader reader) {
  auto& r = readers();
  std::lock_guard<std::mutex> lock(r.mu);
  r.by_channel[channel] = std::move(reader);
}

// Reports no error to the caller: a folder or client that cannot be prepared gives an empty list,
// and a file that fails is left out. The result can therefore be shorter than `m.files`, and its
// positions need not match.
std::vector<StoredFile> store_inbound_files(const InboundMessage& m, const std::string& thread_id,
                                            const std::optional<std::string>& storage_user,
                                            const config::Paths& paths) {
  std::vector<StoredFile> stored;
  if (m.files.empty()) return stored;
  auto dir = paths.sandbox_uploads_dir(thread_id, storage_user ? *storage_user : runtime::get_effective_user_id());
  std::error_code made;
  if (dir) fs::create_directories(*dir, made);
  if (!dir || made) {
    channel_log(40, "[Manager] cannot prepare the uploads folder: " + (dir ? made.message() : dir.error()));
    return stored;
  }
  // Names already taken in the folder, so that a new file does not replace an older one. Symlinks
  // are left out of the set; a clash with one is left to the no-symlink write further down.
  std::set<std::string> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*dir, ec))
    if (entry.is_regular_file(ec) && !entry.is_symlink(ec)) seen.insert(entry.path().filename().string());

  linvo::platform::HttpClientOptions options;
  options.total_timeout = std::chrono::seconds(20);
  options.connect_timeout = std::chrono::seconds(20);
  options.max_body_bytes = kMaxInboundFileBytes;
  auto http = linvo::platform::HttpClient::create(options);
  if (!http) {
    channel_log(40, "[Manager] no HTTP client for inbound files: " + http.error());
    return stored;
  }
  // Kept as a copy, and the registry's lock is released by now, so slow downloads do not hold up
  // other channels.
  const InboundFileReader reader = inbound_file_reader(m.channel_name);
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const json& d = m.files[i];
    // The entry is skipped but its index is still used up, so the generated names of later files
    // keep their position in the message.
    if (!d.is_object()) continue;
    const std::string type = d.contains("type") && d["type"].is_string() ? d["type"].get<std::string>() : "file";
    std::string name = text_field(d, "filename");
    std::string shown = text_field(d, "url");
    // For the log only: the address, else the file name, else the index.
    if (shown.empty()) shown = name.empty() ? std::to_string(i) : name;
    auto data = reader(d, **http);
    if (!data) {
      channel_log(40, "[Manager] failed to read inbound file: channel=" + m.channel_name + ", file=" + shown);
      continue;
    }
    if (!*data) {
      channel_log(30, "[Manager] inbound file has no data: channel=" + m.channel_name + ", file=" + shown);
      continue;
    }
    // Without a name, an image at index 2 of a message with no thread_ts becomes "msg_2.png"; the
    // index keeps nameless files of one message apart.
    if (name.empty()) name = m.thread_ts.value_or("msg") + "_" + std::to_string(i) + (type == "image" ? ".png" : ".bin");
    auto safe = uploads::normalize_filename(name);
    if (!safe) {
      channel_log(30, "[Manager] inbound file name refused: channel=" + m.channel_name + ": " + safe.error());
      continue;
    }
    // Claimed after normalising, because two different raw names can normalise to the same one.
    const std::string unique = uploads::claim_unique_filename(*safe, seen);
    auto written = uploads::write_upload_file_no_symlink(*dir, unique, **data);
    if (!written) {
      channel_log(40, "[Manager] failed to store inbound file " + unique + ": " + written.error());
      continue;
    }
    // The record holds the name actually used on disk, which can differ from the sender's. Whether
    // it is an image follows the declared type, not the extension.
    stored.push_back(StoredFile{unique, (*data)->size(), uploads::upload_virtual_path(unique), type == "image"});
  }
  return stored;
}

// One decimal, in KB below 1024 KB and in MB from there on: 0 gives "0.0 KB", 1536 gives "1.5 KB",
// 1048576 gives "1.0 MB". There is no larger unit.
std::string format_upload_size(std::uint64_t bytes) {
  char buf[32];
  const double kb = static_cast<double>(bytes) / 1024.0;
  if (kb < 1024.0) std::snprintf(buf, sizeof buf, "%.1f KB", kb);
  else std::snprintf(buf, sizeof buf, "%.1f MB", kb / 1024.0);
  return buf;
}

std::string uploaded_files_block(const std::vector<StoredFile>& files) {
  std::vector<std::string> lines{"<uploaded_files>", "The following files were uploaded in this message:", ""};
  if (files.empty()) lines.emplace_back("(empty)");
  for (const auto& f : files) {
    lines.push_back("- " + f.filename + " (" + format_upload_size(f.size) + ")");
    lines.push_back(f.is_image ? "  Type: image" : "  Type: file");
    lines.push_back("  Path: " + f.path);
    lines.emplace_back("");
  }
  lines.emplace_back("Use `read_file` for text-based files and documents.");
  lines.emplace_back("Use `view_image` for image files (jpg, jpeg, png, webp) so the model can inspect the image content.");
  lines.emplace_back("</uploaded_files>");
  std::string out;
  // The newline goes before every line but the first, so the block ends at its closing tag without
  // a trailing break.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Every presented path ends up named in the text, whether it could be attached or not; only those
// that pass all checks become attachments. With nothing presented, the text is passed on
// unchanged.
Delivery prepare_delivery(std::string text, const std::vector<std::string>& presented, const std::string& thread_id,
                          const std::optional<std::string>& storage_user, const config::Paths& paths) {
  Delivery out;
  if (presented.empty()) {
    out.text = std::move(text);
    return out;
  }
  std::vector<std::string> unresolved, resolved;
  const auto outputs = paths.sandbox_outputs_dir(thread_id, storage_user);
  std::error_code ec;
  // Resolves symlinks in the part of the path that exists and accepts a folder not yet created.
  // When there is no outputs folder the value stays empty, and the loop turns each path away
  // before using it.
  const auto outputs_real = outputs ? fs::weakly_canonical(*outputs, ec) : fs::path();
  for (const auto& virtual_path : presented) {
    const std::string name = fs::path(virtual_path).filename().string();
    // Looks only at the text of the path, which ".." segments can satisfy while leading elsewhere,
    // so the resolved location is tested again below.
    if (virtual_path.rfind(kOutputsPrefix, 0) != 0) {
      channel_log(30, "[Manager] rejected non-outputs artifact path: " + virtual_path);
      unresolved.push_back(virtual_path);
      continue;
    }
    auto actual = paths.resolve_virtual_path(thread_id, virtual_path, storage_user);
    if (!actual || !outputs) {
      channel_log(30, "[Manager] failed to resolve artifact path " + virtual_path + ": " +
                          (actual ? outputs.error() : actual.error()));
      unresolved.push_back(virtual_path);
      continue;
    }
    if (!inside(outputs_real, fs::path(*actual))) {
      channel_log(30, "[Manager] artifact path escapes outputs dir: " + virtual_path);
      unresolved.push_back(virtual_path);
      continue;
    }
    // Turns away folders as well as missing files; the error_code form makes a failed lookup count
    // as "not a file" instead of throwing.
    if (!fs::is_regular_file(*actual, ec)) {
      channel_log(30, "[Manager] artifact not found on disk: " + virtual_path);
      unresolved.push_back(virtual_path);
      continue;
    }
    ResolvedAttachment a;
    a.virtual_path = virtual_path;
    a.actual_path = *actual;
    a.filename = name;
    a.mime_type = guess_mime_type(name);
    a.size = fs::file_size(*actual, ec);
    // Decided by the type guessed from the extension, so an svg counts as an image.
    a.is_image = a.mime_type.rfind("image/", 0) == 0;
    out.attachments.push_back(std::move(a));
    resolved.push_back(virtual_path);
  }
  // Failed names come first, then the attached ones, each group on its own line. "Done" with b.pdf
  // attached becomes "Done", a blank line and "Created File: 📎 b.pdf"; an empty text gets no
  // leading blank line.
  for (const auto* names : {&unresolved, &resolved}) {
    if (names->empty()) continue;
    const std::string line = presented_files_line(*names);
    text = text.empty() ? line : text + "\n\n" + line;
  }
  out.text = std::move(text);
  return out;
}

// Judges by the name alone and never opens the file. What follows the last dot is lowercased and
// looked up: "report.PDF" gives application/pdf, while a name with no dot, a trailing dot or an
// unlisted extension gives application/octet-stream.
std::string guess_mime_type(std::string_view filename) {
  static const std::map<std::string, std::string> kTypes = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},      {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"},    {"pdf", "application/pdf"},  {"txt", "text/plain"},
      {"md", "text/markdown"},     {"csv", "text/csv"},         {"html", "text/html"},
      {"htm", "text/html"},        {"json", "application/json"}, {"xml", "application/xml"},
      {"zip", "application/zip"},  {"mp3", "audio/mpeg"},       {"wav", "audio/x-wav"},
      {"mp4", "video/mp4"},        {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = linvo::base::ascii_lower(filename.substr(dot + 1));
  const auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

}  // namespace kestrum::channels
