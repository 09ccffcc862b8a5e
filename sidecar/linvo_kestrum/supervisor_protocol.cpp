/*
 * Carries the JSON conversation with the supervisor: secrets come in, a listening socket is
 * obtained, and ready, shutdown and failure lines go out. On nt the secrets and the later socket
 * grant are lines read through a LineReader; on posix the secrets come from a pipe and the socket
 * is an inherited descriptor. The boot nonce ties the line messages to this one start. The
 * hand-off has to be consumed before the environment is validated, because it can supply the
 * internal token that the validation requires.
 */
#include "sidecar/linvo_kestrum/supervisor_protocol.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/linvo_kestrum/errors.hpp"
#include "sidecar/linvo_kestrum/line_json.hpp"

namespace linvo_kestrum {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;

namespace {

constexpr std::string_view kHandoffEvent = "linvo_sidecar_secret_handoff";
constexpr std::string_view kGrantEvent = "linvo_sidecar_socket_grant";
// A name outside this list refuses the hand-off, so the message cannot set other environment
// variables.
constexpr std::string_view kAllowedSecrets[] = {"KESTRUM_INTERNAL_AUTH_TOKEN", "LINVO_MCP_TOKEN",
                                               "LINVO_MODEL_CONNECTOR_TOKEN"};

std::string sys_text(int e) { return std::string(std::strerror(e)); }

// Reads in chunks of up to 4096 bytes and hands them out line by line. Bytes past the returned
// line stay in buf_ for the next call, so a descriptor should keep one reader for as long as it is
// read. The reader does not close the descriptor.
class FdLineReader final : public LineReader {
 public:
  explicit FdLineReader(int fd) : fd_(fd) {}
  Result<std::string> read_line(std::size_t max_bytes) override {
    for (;;) {
      auto nl = buf_.find('\n');
      // The newline is returned and counts towards the limit. With max_bytes 10, a newline at
      // index 9 gives the whole line, while one at index 10 gives the first ten bytes without it.
      if (nl != std::string::npos && nl + 1 <= max_bytes) return take(nl + 1);
      if (buf_.size() >= max_bytes) return take(max_bytes);
      // At the end of input the rest comes back as a last line without a newline, and later calls
      // return an empty string, which parse_line_object refuses.
      if (eof_) return take(buf_.size());
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error{sys_text(errno)};
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  std::string take(std::size_t n) {
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

bool blank(const std::optional<std::string>& v) { return !v || linvo::base::unicode_trim(*v).empty(); }

// One JSON object line under `prefix`: the shared checks of the hand-off and the grant.
Result<json> parse_line_object(std::string_view line, std::size_t limit, const std::string& prefix) {
  if (line.empty() || line.size() > limit) return invalid_value(prefix + "line length is outside the protocol limit");
  if (!linvo::base::utf8_valid(line)) return invalid_value(prefix + "line is not valid UTF-8");
  auto parsed = linvo::base::parse_json(line);
  if (!parsed) return invalid_value(prefix + parsed.error());
  if (!parsed->is_object()) return invalid_value(prefix + "payload is not an object");
  return std::move(*parsed);
}

// Accepts only the JSON integer 1; the string "1" and the fraction 1.0 do not count.
bool is_version_one(const json& obj) {
  auto it = obj.find("protocol_version");
  return it != obj.end() && it->is_number_integer() && it->get<long long>() == 1;
}

bool string_member_equals(const json& obj, const char* key, std::string_view expected) {
  auto it = obj.find(key);
  // The type test has to come before get_ref, which throws when the value is not a string.
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

Result<json> read_stdio_handoff(kestrum::config::Environment& env, LineReader& input) {
  // One byte more than the limit is asked for, so that an overlong line shows up as too long
  // instead of being cut to a length that passes.
  auto line = input.read_line(kHandoffLineLimit + 1);
  if (!line) return invalid_value("secret handoff line is unreadable: " + line.error());
  const std::string prefix = "invalid supervisor secret handoff: ";
  LINVO_ASSIGN_OR_RETURN(json obj, parse_line_object(*line, kHandoffLineLimit, prefix));
  if (!string_member_equals(obj, "event", kHandoffEvent)) return invalid_value(prefix + "event is not a secret handoff");
  if (!is_version_one(obj)) return invalid_value(prefix + "protocol version is unsupported");
  const std::string nonce = env.get_trimmed("LINVO_BOOT_NONCE").value_or("");
  // An empty nonce on this side is refused first; otherwise a message with an empty boot_nonce
  // would match an unset variable.
  if (nonce.empty() || !string_member_equals(obj, "boot_nonce", nonce))
    return invalid_value(prefix + "boot nonce does not match");
  auto it = obj.find("secrets");
  // Missing secrets become a JSON null, which consume_secret_handoff then refuses as not being an
  // object.
  return it == obj.end() ? json() : *it;
}

constexpr std::size_t kFdHandoffByteLimit = 64 * 1024;

// Takes over the descriptor and closes it on success and on each failure, so the caller must not
// use or close it afterwards.
Result<json> read_fd_handoff(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before the close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return errno_error(e, sys_text(e));
  }
  if (!S_ISFIFO(st.st_mode)) {
    ::close(fd);
    return invalid_value("secret handoff must arrive on an anonymous pipe");
  }
  std::string data;
  char chunk[4096];
  for (;;) {
    // The end of the data is the end of the pipe, not a newline, so the supervisor has to close
    // its writing end before the start can go on.
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errno_error(e, sys_text(e));
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    // The hand-off is one small object; a peer that keeps writing must not grow us without end.
    if (data.size() > kFdHandoffByteLimit) {
      ::close(fd);
      return invalid_value("secret handoff is larger than " + std::to_string(kFdHandoffByteLimit) + " bytes");
    }
  }
  ::close(fd);
  if (!linvo::base::utf8_valid(data)) return invalid_value("secret handoff is not valid UTF-8");
  auto parsed = linvo::base::parse_json(data);
  if (!parsed) return invalid_value(parsed.error());
  return std::move(*parsed);
}

}  // namespace

// One shared reader for the whole process: a read that fetches the hand-off line may already have
// buffered part of the socket grant, and a second reader would miss those bytes.
LineReader& standard_input() {
  static FdLineReader reader(0);
  return reader;
}

std::unique_ptr<LineReader> fd_line_reader(int fd) { return std::make_unique<FdLineReader>(fd); }

// Moves the announced secrets into the environment and returns their names, not their values. A
// hand-off that is not announced is no error: the list is empty and the input stays unread. A
// variable belonging to the other platform's channel is refused rather than ignored.
Result<std::vector<std::string>> consume_secret_handoff(kestrum::config::Environment& env, PlatformFamily platform,
                                                        LineReader& input) {
  json secrets;
  if (platform == PlatformFamily::nt) {
    if (!blank(env.get("LINVO_SECRET_HANDOFF_FD")))
      return invalid_value("LINVO_SECRET_HANDOFF_FD must be unset for stdio handoff");
    auto announce = env.get("LINVO_SECRET_HANDOFF_STDIO");
    if (blank(announce)) return std::vector<std::string>{};
    if (linvo::base::unicode_trim(*announce) != "1") {
      env.unset("LINVO_SECRET_HANDOFF_STDIO");
      return invalid_value("LINVO_SECRET_HANDOFF_STDIO must be exactly 1");
    }
    auto read = read_stdio_handoff(env, input);
    // Removed whether or not the read succeeded, so the announcement counts for one attempt.
    env.unset("LINVO_SECRET_HANDOFF_STDIO");
    if (!read) return std::move(read).take_error();
    secrets = std::move(*read);
  } else {
    if (!blank(env.get("LINVO_SECRET_HANDOFF_STDIO")))
      return invalid_value("LINVO_SECRET_HANDOFF_STDIO must be unset for fd handoff");
    auto fd_text = env.get("LINVO_SECRET_HANDOFF_FD");
    if (blank(fd_text)) return std::vector<std::string>{};
    std::string t(linvo::base::unicode_trim(*fd_text));
    char* end = nullptr;
    // strtol reports overflow through errno, so it is cleared first. The end pointer catches text
    // without digits and trailing characters: "12x" stops at the x and is refused.
    errno = 0;
    long fd = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || end == t.c_str() || *end != '\0' || fd < 0 || fd > INT32_MAX) {
      env.unset("LINVO_SECRET_HANDOFF_FD");
      return invalid_value("LINVO_SECRET_HANDOFF_FD must be an inherited file descriptor");
    }
    auto read = read_fd_handoff(static_cast<int>(fd));
    if (!read) {
      // The descriptor is already closed by now, and its number may be given to another file, so
      // the variable must not stay behind.
      env.unset("LINVO_SECRET_HANDOFF_FD");
      return std::move(read).take_error();
    }
    secrets = std::move(*read);
  }

  if (!secrets.is_object()) {
    env.unset("LINVO_SECRET_HANDOFF_FD");
    return invalid_value("secret handoff payload must be a JSON object");
  }
  std::vector<std::string> accepted;
  for (auto it = secrets.begin(); it != secrets.end(); ++it) {  // keys in sorted order
    const std::string& name = it.key();
    bool allowed = false;
    for (auto a : kAllowedSecrets) allowed |= (a == name);
    if (!allowed) {
      env.unset("LINVO_SECRET_HANDOFF_FD");
      return invalid_value("secret handoff carries unexpected variable '" + name + "'");
    }
    // Trimming serves only the emptiness test; the value is stored exactly as received.
    if (!it->is_string() || linvo::base::unicode_trim(it->get_ref<const std::string&>()).empty()) {
      env.unset("LINVO_SECRET_HANDOFF_FD");
      return invalid_value("secret handoff value for " + name + " must be a non-empty string");
    }
    env.set(name, it->get<std::string>());
    accepted.push_back(name);
  }
  env.unset("LINVO_SECRET_HANDOFF_FD");
  return accepted;
}

namespace {

std::string line_end(PlatformFamily p) { return p == PlatformFamily::nt ? "\r\n" : "\n"; }

// The ready and shutdown lines differ only in their event. The json type sorts its keys, so the
// order written here does not affect the output.
std::string identity_line(const EmbeddedRuntimeSettings& s, pid_t pid, PlatformFamily p, std::string_view event) {
  json line = {{"boot_nonce", s.boot_nonce},         {"driver_version", s.driver_version},
               {"event", std::string(event)},        {"kestrum_digest", s.kestrum_digest},
               {"pid", static_cast<long long>(pid)}};
  return line_json(line, true) + line_end(p);
}

}  // namespace

std::string build_ready_line(const EmbeddedRuntimeSettings& s, pid_t pid, PlatformFamily platform) {
  return identity_line(s, pid, platform, "linvo_sidecar_ready");
}

std::string build_shutdown_ack_line(const EmbeddedRuntimeSettings& s, pid_t pid, PlatformFamily platform) {
  return identity_line(s, pid, platform, "linvo_sidecar_shutdown_ack");
}

std::string build_failure_line(std::string_view error_text, PlatformFamily platform) {
  // System messages may hold arbitrary bytes, while a JSON string needs valid UTF-8, so bad bytes
  // are replaced before the line is built.
  std::string text = linvo::base::utf8_lossy(error_text);
  json line = {{"error", text}, {"event", "linvo_sidecar_failed"}};
  return line_json(line, true) + line_end(platform);
}

Result<std::string> build_supervisor_socket_request(const EmbeddedRuntimeSettings& s, pid_t pid,
                                                    PlatformFamily platform) {
  if (s.supervisor_channel != "stdio") return state_error("socket request requires stdio supervisor handoff");
  json line = {{"boot_nonce", s.boot_nonce},
               {"event", "linvo_sidecar_socket_request"},
               {"pid", static_cast<long long>(pid)},
               {"protocol_version", 1}};
  return line_json(line, true) + line_end(platform);
}

// Checks the event, version and nonce before decoding anything. The result is raw bytes held in a
// string, so it may contain zero bytes and is not text.
Result<std::string> parse_supervisor_socket_grant(std::string_view line, const EmbeddedRuntimeSettings& s) {
  const std::string prefix = "invalid supervisor socket grant: ";
  LINVO_ASSIGN_OR_RETURN(json obj, parse_line_object(line, kGrantLineLimit, prefix));
  if (!string_member_equals(obj, "event", kGrantEvent)) return invalid_value(prefix + "event is not a socket grant");
  if (!is_version_one(obj)) return invalid_value(prefix + "protocol version is unsupported");
  if (!string_member_equals(obj, "boot_nonce", s.boot_nonce)) return invalid_value(prefix + "boot nonce does not match");
  auto it = obj.find("shared_socket_b64");
  if (it == obj.end() || !it->is_string()) return invalid_value(prefix + "shared socket is missing");
  auto decoded = linvo::base::base64_decode(it->get_ref<const std::string&>());
  if (!decoded) return invalid_value(prefix + decoded.error());
  if (decoded->empty()) return invalid_value(prefix + "shared socket is empty");
  return std::move(*decoded);
}

namespace {

void write_fd_line(int fd, std::string_view line) {
  // Shared by both descriptors, so a line for standard error also waits for one going to standard
  // output.
  static std::mutex mu;  // one line at a time on each stream, never interleaved
  std::lock_guard lock(mu);
  (void)linvo::base::write_all(fd, line);
}

}  // namespace

void write_stdout_line(std::string_view line) { write_fd_line(1, line); }
void write_stderr_line(std::string_view line) { write_fd_line(2, line); }

// On failure the descriptor is closed here; on success it still belongs to the caller.
Result<void> validate_supervisor_socket(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int type = 0;
  socklen_t tlen = sizeof type;
  // The address family is settled first, because only an AF_INET address may be read as a
  // sockaddr_in below.
  bool ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) == 0 && type == SOCK_STREAM;
  if (ok) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ok = ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  if (!ok) {
    ::close(fd);
    return invalid_value("supervisor socket must be a listening IPv4 127.0.0.1 socket");
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // never inherited by what the agent runs
  return {};
}

Result<SupervisorSocket> acquire_supervisor_socket(const EmbeddedRuntimeSettings& s, PlatformFamily platform,
                                                   LineReader& input, LineWriter write_request) {
  if (s.supervisor_channel == "fd") {
    if (!s.listen_fd || !s.supervisor_lifeline_fd) return state_error("fd supervisor channel is incomplete");
    // The copy gets number 3 or higher, clear of the standard streams, and is close-on-exec from
    // the moment it exists. If validation fails, only this copy is closed and the inherited
    // descriptor stays open.
    int fd = ::fcntl(*s.listen_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return errno_error(errno, sys_text(errno));
    LINVO_TRY(validate_supervisor_socket(fd));
    return SupervisorSocket{fd, *s.supervisor_lifeline_fd};
  }
  LINVO_ASSIGN_OR_RETURN(std::string request, build_supervisor_socket_request(s, ::getpid(), platform));
  // The request has to go out before the read, since the grant is the supervisor's answer to it;
  // the other way round both sides would wait.
  write_request(request);
  auto line = input.read_line(kGrantLineLimit + 1);
  if (!line) return invalid_value("invalid supervisor socket grant: " + line.error());
  LINVO_ASSIGN_OR_RETURN(std::string record, parse_supervisor_socket_grant(*line, s));
  (void)record;
  // A socket duplicated for another process is a Windows facility; this runtime cannot rebuild it.
  return state_error("rebuilding a shared socket from its duplicated record is required for the stdio supervisor handoff");
}

}  // namespace linvo_kestrum
