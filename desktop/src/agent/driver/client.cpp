/*
 * Builds a driver bound to an HTTP origin on IPv4 loopback, sends requests to it and keeps the
 * per-run state that threads share. create validates the settings before a driver exists,
 * build_request attaches the token, and send_request checks the identity headers before it accepts
 * body bytes. Bindings, flags and delta states have a mutex each. Sinks are swapped as shared
 * pointers, so the shell sink can be called with no lock held.
 */
#include "desktop/src/agent/driver/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <thread>

#include "base/diagnostic.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::agent::driver {

namespace {

// Owns the curl URL handle. get copies the part because curl's string has to go back through
// curl_free, and an absent part becomes nullopt.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, 0) != CURLUE_OK || v == nullptr) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }
};

// False for empty text and for text made only of Unicode white space; utf8_decode moves i forward.
bool has_visible_char(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = base::utf8_decode(s, i);
    if (!base::is_unicode_white_space(c)) return true;
  }
  return false;
}

// 71 is the 7 characters of "sha256:" plus 64 hex digits. Upper case is refused; check_identity
// later compares the digest byte for byte.
bool digest_ok(std::string_view d) {
  if (d.size() != 71 || d.substr(0, 7) != "sha256:") return false;
  for (char c : d.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The normalised origin, or the first rule it breaks.
base::Result<std::string> loopback_origin(std::string_view url) {
  CurlUrl u;
  const std::string text(url);
  // The flag lets schemes curl does not support parse, so they reach the checks below instead of
  // failing as a malformed URL.
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Error("DRIVER_BASE_URL_INVALID", curl_url_strerror(rc));
  const std::string host = u.get(CURLUPART_HOST).value_or("");
  in_addr v4{};
  // Only an IPv4 literal passes, so no name lookup decides where requests go: "localhost" and
  // "[::1]" both stop here.
  if (host.empty() || host.front() == '[' || inet_pton(AF_INET, host.c_str(), &v4) != 1)
    return base::Error("DRIVER_BASE_URL_MUST_USE_IP_LOOPBACK");
  const base::Error refused("DRIVER_BASE_URL_MUST_BE_LOOPBACK_HTTP_ORIGIN");
  const std::string scheme = base::ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (scheme != "http") return refused;
  if ((ntohl(v4.s_addr) >> 24) != 127) return refused;
  const auto port = u.get(CURLUPART_PORT);
  if (!port || *port == "80") return refused;  // the default port is normalised away
  if (u.get(CURLUPART_PATH).value_or("/") != "/") return refused;
  // curl drops an empty query or fragment, so the raw text decides about a lone "?" or "#".
  if (u.get(CURLUPART_QUERY) || u.get(CURLUPART_FRAGMENT) || url.find_first_of("?#") != std::string_view::npos)
    return refused;
  if (!u.get(CURLUPART_USER).value_or("").empty() || u.get(CURLUPART_PASSWORD)) return refused;
  return "http://" + host + ":" + *port + "/";
}

// The first of several equal names wins. The pointer refers into headers and is valid only as long
// as that vector is unchanged.
const platform::HttpHeader* first_header(const std::vector<platform::HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (base::ascii_iequal(h.name, name)) return &h;
  return nullptr;
}

}  // namespace

void warn(std::string_view text) { base::diagnostic(kLogTarget, "warn", text); }

KestrumDriver::KestrumDriver(DriverSettings s, std::string base_url, std::shared_ptr<platform::HttpClient> http)
    : s_(std::move(s)), base_url_(std::move(base_url)), http_(std::move(http)) {}

void KestrumDriver::pause(std::chrono::milliseconds d) const {
  if (pause_) {
    pause_(d);
    return;
  }
  std::this_thread::sleep_for(d);
}

// pause reads the hook without a lock, so set it before another thread can be pausing.
void KestrumDriver::TEST_set_pause(std::function<void(std::chrono::milliseconds)> pause) { pause_ = std::move(pause); }

base::Result<DriverPtr> create(const DriverSettings& settings) {
  LINVO_ASSIGN_OR_RETURN(std::string origin, loopback_origin(settings.base_url));
  if (settings.internal_token.empty()) return base::Error("DRIVER_INTERNAL_TOKEN_EMPTY");
  if (!has_visible_char(settings.boot_nonce)) return base::Error("DRIVER_BOOT_NONCE_EMPTY");
  if (!has_visible_char(settings.driver_version)) return base::Error("DRIVER_VERSION_EMPTY");
  if (!digest_ok(settings.harness_digest)) return base::Error("DRIVER_DIGEST_INVALID");
  platform::HttpClientOptions opts;
  // A followed redirect or an environment proxy could carry the request, with its token header,
  // away from the loopback origin checked above.
  opts.redirects = platform::RedirectPolicy::none;
  opts.connect_timeout = std::chrono::seconds(5);
  opts.max_body_bytes = kReplyBodyCap;
  opts.use_environment_proxy = false;
  auto http = platform::HttpClient::create(opts);
  if (!http) return base::Error("DRIVER_HTTP_CLIENT_FAILED", http.error());
  return DriverPtr(new KestrumDriver(settings, std::move(origin), std::move(*http)));
}

platform::HttpRequest build_request(const KestrumDriver& d, std::string_view method, std::string_view path) {
  std::string url = d.base_url();
  while (!url.empty() && url.back() == '/') url.pop_back();
  url.append(path);
  platform::HttpRequest r;
  r.method = std::string(method);
  r.url = std::move(url);
  r.headers.push_back({"X-Kestrum-Internal-Token", d.internal_token()});
  return r;
}

base::Result<void> check_identity(const KestrumDriver& d, const platform::HttpResponseHead& head) {
  const std::pair<std::string_view, const std::string*> expected[] = {
      {"x-linvo-boot-nonce", &d.boot_nonce()},
      {"x-linvo-driver-version", &d.driver_version()},
      {"x-linvo-kestrum-digest", &d.harness_digest()},
  };
  // The first header that is missing or differs ends the check, and its name and the HTTP status
  // go into the error.
  for (const auto& [name, want] : expected) {
    const auto* h = first_header(head.headers, name);
    bool ok = h != nullptr && h->value == *want;
    // The value already equals the setting here, so this also means that a setting with characters
    // outside tab and printable ASCII cannot match.
    if (ok)
      for (unsigned char c : h->value)
        if (!(c == 0x09 || (c >= 0x20 && c <= 0x7e))) ok = false;
    if (!ok)
      return base::Error("DRIVER_SIDECAR_IDENTITY_MISMATCH:" + std::string(name) + ":" + std::to_string(head.status));
  }
  return {};
}

// Decoding comes before the cut, so the limit counts 512 characters, not bytes, and does not split
// one. Code "X", status 503 and body "busy" give "X:503:busy".
std::string error_body_detail(std::string_view body, std::string_view code, int status) {
  const std::string text = base::utf8_lossy(body);
  std::string out(code);
  out.append(":").append(std::to_string(status)).append(":").append(base::utf8_first_chars(text, 512));
  return out;
}

DriverIdentity identity(const KestrumDriver& d) { return {"kestrum2", d.driver_version(), d.harness_digest()}; }

// A version 5 UUID depends only on its input, so a session maps to the same thread after a
// restart. Changing the prefix would give existing sessions other threads.
std::string thread_id_for_session(std::string_view session_id) {
  return base::uuid_v5(base::kUuidNamespaceUrl, "urn:linvo:kestrum-thread:" + std::string(session_id));
}

// Both ids enter the name, so the same interrupt in another run attempt gets another batch id.
std::string permission_batch_id(std::string_view run_attempt_id, std::string_view interrupt_id) {
  return base::uuid_v5(base::kUuidNamespaceUrl,
                       "urn:linvo:permission-batch:" + std::string(run_attempt_id) + ":" + std::string(interrupt_id));
}

base::Result<DriverReply> send_request(const KestrumDriver& d, const platform::HttpRequest& request,
                                          std::string_view transport_code, bool* identity_failed) {
  // Cleared on entry, so a flag reused from an earlier call does not keep its old value.
  if (identity_failed) *identity_failed = false;
  std::optional<platform::HttpResponseHead> head;
  std::string body;
  bool identity_ok = false;
  bool too_large = false;
  platform::HttpStreamHandlers h;
  h.on_head = [&](const platform::HttpResponseHead& got) {
    head = got;
    identity_ok = check_identity(d, got).ok();
    // A reply of another process is not read at all.
    return identity_ok;
  };
  h.on_body = [&](std::string_view piece) {
    // Tested before appending, so body stays within the cap; a reply of exactly kReplyBodyCap
    // bytes is accepted.
    if (body.size() + piece.size() > kReplyBodyCap) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto r = d.http().stream(request, h);
  // The handlers stop the stream themselves, so their reasons are looked at before r, which would
  // hide them behind a transport error. Without a head, as when the connection fails, r decides.
  if (head && !identity_ok) {
    if (identity_failed) *identity_failed = true;
    return check_identity(d, *head).take_error();
  }
  if (too_large)
    return base::Error(transport_code, "response body larger than " + std::to_string(kReplyBodyCap) + " bytes");
  if (!r.ok()) return base::Error(transport_code, r.failure().description);
  DriverReply out;
  // The status is passed on unjudged; the caller has to look at it.
  out.status = r.value().status;
  out.headers = std::move(r.value().headers);
  out.body = std::move(body);
  return out;
}

// ---- maps ----

void run_binding_put(KestrumDriver& d, std::string_view execution_id, std::string_view turn_text) {
  std::lock_guard lk(d.bindings_mu);
  // A second put for the same execution replaces the text.
  d.run_bindings.insert_or_assign(std::string(execution_id), std::string(turn_text));
}

std::optional<std::string> run_binding_get(KestrumDriver& d, std::string_view execution_id) {
  std::lock_guard lk(d.bindings_mu);
  auto it = d.run_bindings.find(execution_id);
  if (it == d.run_bindings.end()) return std::nullopt;
  // The copy is made under the lock, so it outlives a concurrent remove.
  return it->second;
}

void run_binding_remove(KestrumDriver& d, std::string_view execution_id) {
  std::lock_guard lk(d.bindings_mu);
  // Found first and erased by iterator, because erasing by a string_view key needs C++23. An
  // unknown id is no error.
  if (auto it = d.run_bindings.find(execution_id); it != d.run_bindings.end()) d.run_bindings.erase(it);
}

void run_flag_put(KestrumDriver& d, std::string_view execution_id, bool thinking) {
  std::lock_guard lk(d.flags_mu);
  d.thinking_flags.insert_or_assign(std::string(execution_id), thinking);
}

// nullopt means no flag is recorded, which differs from a recorded false.
std::optional<bool> run_flag_get(KestrumDriver& d, std::string_view execution_id) {
  std::lock_guard lk(d.flags_mu);
  auto it = d.thinking_flags.find(execution_id);
  if (it == d.thinking_flags.end()) return std::nullopt;
  return it->second;
}

void run_flag_remove(KestrumDriver& d, std::string_view execution_id) {
  std::lock_guard lk(d.flags_mu);
  if (auto it = d.thinking_flags.find(execution_id); it != d.thinking_flags.end()) d.thinking_flags.erase(it);
}

void delta_state_remove(KestrumDriver& d, std::string_view run_attempt_id) {
  std::lock_guard lk(d.delta_mu);
  if (auto it = d.delta_states.find(run_attempt_id); it != d.delta_states.end()) d.delta_states.erase(it);
}

// A snapshot: the count may change as soon as the lock is released.
std::size_t delta_state_count(KestrumDriver& d) {
  std::lock_guard lk(d.delta_mu);
  return d.delta_states.size();
}

// ---- sinks ----

void set_stream_delta_sink(KestrumDriver& d, StreamDeltaSink sink) {
  auto next = std::make_shared<const StreamDeltaSink>(std::move(sink));
  // Declared outside the locked block so that the previous sink, if this was its last owner, is
  // destroyed after the unlock. Its captures may run code that takes the same mutex.
  std::shared_ptr<const StreamDeltaSink> old;
  {
    std::unique_lock lk(d.sink_mu_delta);
    old = std::exchange(d.delta_sink, std::move(next));
  }
}

void set_shell_state_sink(KestrumDriver& d, ShellStateSink sink) {
  auto next = std::make_shared<const ShellStateSink>(std::move(sink));
  std::shared_ptr<const ShellStateSink> old;
  {
    std::unique_lock lk(d.sink_mu_shell);
    old = std::exchange(d.shell_sink, std::move(next));
  }
}

// The pointer is copied under the shared lock and called after it, so a sink may replace itself
// without deadlock. A sink just replaced can therefore still receive a call already under way.
void emit_shell_state(KestrumDriver& d, ShellState state) {
  std::shared_ptr<const ShellStateSink> sink;
  {
    std::shared_lock lk(d.sink_mu_shell);
    sink = d.shell_sink;
  }
  // Covers both no sink set and a sink set to an empty function.
  if (sink && *sink) (*sink)(std::move(state));
}

}  // namespace linvo::app::agent::driver
