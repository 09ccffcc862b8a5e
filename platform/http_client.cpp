/*
 * Runs blocking HTTP exchanges on libcurl, one transfer per redirect hop. HttpClient::stream
 * checks the headers, then for each hop borrows a Conn from the idle pool, drives it through its
 * multi handle and gives it back. The curl callbacks fill the hop's Transfer and call the reader's
 * handlers; stream turns that state into a result, a failure or the next hop. send is a stream
 * whose handlers collect the body under a size cap. The URL functions use curl's parser and feed
 * the proxy and redirect decisions.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/unicode.hpp"
#include "platform/socket_interpose.hpp"

namespace linvo::platform {

// ---- abort signal ----------------------------------------------------------------------------

void AbortSignal::abort() {
  // The flag is set and the callbacks run under one mutex, so a concurrent watch() either
  // registers first and is woken here or sees the flag itself. A callback must not call watch() or
  // unwatch() on the same signal: the mutex is not recursive.
  std::lock_guard lk(mu_);
  if (aborted_.exchange(true, std::memory_order_seq_cst)) return;
  for (auto& [id, wake] : watchers_) wake();
}

std::uint64_t AbortSignal::watch(std::function<void()> wake) const {
  std::lock_guard lk(mu_);
  std::uint64_t id = next_id_++;
  // On an aborted signal the callback runs here, on the caller's thread. It is stored all the
  // same, but not called again, because abort() returns early once the flag is set.
  if (aborted()) wake();
  watchers_.emplace_back(id, std::move(wake));
  return id;
}

// Taking the mutex waits for an abort() that is still running callbacks, so the caller may destroy
// what its callback uses as soon as this returns. An unknown id removes nothing.
void AbortSignal::unwatch(std::uint64_t id) const {
  std::lock_guard lk(mu_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

namespace {

bool iequals(std::string_view a, std::string_view b) { return base::ascii_lower(a) == base::ascii_lower(b); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters.
bool valid_header_name(std::string_view name) {
  // all_of is true for an empty range, so an empty name has to be refused here.
  if (name.empty()) return false;
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [](char c) {
    // std::isalnum is undefined for negative values, which a plain char above 0x7F can have.
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || kExtra.find(c) != std::string_view::npos;
  });
}

// Visible characters, blanks and tabs; bytes above 0x7F pass as opaque data.
bool valid_header_value(std::string_view value) {
  // CR, LF and NUL lie below 0x20 and fail, so a value cannot end its own header line and start
  // another. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

// The order of the names is the precedence, and an empty variable counts as unset: with
// HTTPS_PROXY and https_proxy empty, ALL_PROXY decides.
const char* env_any(std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (const char* v = std::getenv(n); v && *v) return v;
  return nullptr;
}

std::string proxy_for(std::string_view scheme) {
  const char* p = scheme == "https" ? env_any({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                                    : env_any({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  return p ? p : "";
}

}  // namespace

// The text is compared as it stands, so the host must come in the form parse_http_url yields:
// lower case, IPv6 without brackets.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form: four decimal octets, the first 127.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    std::string_view octet = host.substr(i, end - i);
    // The length and digit tests come first, so std::stoi gets one to three digits and cannot
    // fail.
    if (octet.empty() || octet.size() > 3 ||
        !std::all_of(octet.begin(), octet.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(octet)) > 255)
      return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

namespace {

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The function-local static runs the initialisation once, even when several threads create clients
// together. create() calls this before it makes a handle.
void global_init_once() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

}  // namespace

namespace http_client_parts {
// One easy handle with its own multi handle, which owns the connection cache; kept idle between
// exchanges so that a client reuses its connections. Not in the anonymous namespace: the
// client's Impl, a class with linkage, holds them, which g++ warns of where this file is not
// the main one (-Wsubobject-linkage).
struct Conn {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Either handle may be null here, when take() could not build both.
  ~Conn() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};
}  // namespace http_client_parts

namespace {

using http_client_parts::Conn;

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // On failure curl_slist_append returns null and leaves the old list intact, so list is replaced
  // only on success and the destructor still frees what was added.
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// A socket whose connect goes past the process's socket check: marked when curl opens it, the
// mark used up by curl's connect or cleared when curl closes it.
curl_socket_t open_unchecked_socket(void*, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC keeps the socket from leaking into programs this process executes.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  socket_check_exempt_next_connect(fd);
  return fd;
}

int close_unchecked_socket(void*, curl_socket_t fd) {
  // The mark goes before the close: once closed, the number can be given to another thread's new
  // socket, which must not inherit the exemption.
  socket_check_exempt_clear(fd);
  return ::close(fd);
}

// State of one transfer (one hop of an exchange).
struct Transfer {
  const HttpStreamHandlers* handlers = nullptr;
  RedirectPolicy policy = RedirectPolicy::follow;
  CURL* easy = nullptr;
  std::vector<HttpHeader> headers;  // of the block being received
  bool head_done = false;           // the final head was delivered to on_head
  bool redirect = false;            // this hop answered with a redirect to follow
  int redirect_status = 0;
  std::string location;
  bool stopped = false;             // the reader asked to stop
  bool connected = false;           // a connection stood and the request was about to go
  HttpResponseHead head;
};

// curl calls this when the connection is ready and the request is about to be sent, also on a
// reused connection, whose connect time alone would not show that it stood.
int on_connected(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

// Gets one header line per call. A return value other than len makes curl end the transfer, which
// is how a stop takes effect.
std::size_t on_header_line(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (t->stopped) return 0;
  // Clearing the list keeps the fields of an interim response out of the final head.
  if (line.rfind("HTTP/", 0) == 0) {  // a new response block (interim, redirect or final)
    t->headers.clear();
    return len;
  }
  // Only at the blank line are all fields of the block known, so here it is sorted into interim,
  // redirect to follow, or final head.
  if (trim_ows(line).empty()) {  // end of a block
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    int status = static_cast<int>(code);
    if (status >= 100 && status < 200) return len;
    std::optional<std::string> location;
    std::optional<std::uint64_t> length;
    bool chunked = false;
    for (const auto& h : t->headers) {
      if (iequals(h.name, "location")) location = h.value;
      if (iequals(h.name, "transfer-encoding")) chunked = true;
      if (iequals(h.name, "content-length")) {
        char* end = nullptr;
        unsigned long long v = std::strtoull(h.value.c_str(), &end, 10);
        // Taken only when strtoull consumed the whole value: "120" gives 120, while "120x" leaves
        // the length unset.
        if (!h.value.empty() && end && *end == '\0') length = v;
      }
    }
    // A 3xx without a Location, or under RedirectPolicy::none, falls through and is delivered as
    // the answer.
    if (t->policy != RedirectPolicy::none && is_redirect_status(status) && location) {
      t->redirect = true;
      t->redirect_status = status;
      t->location = *location;
      return len;
    }
    t->head.status = status;
    t->head.headers = std::move(t->headers);
    // Under a transfer coding Content-Length does not tell where the body ends, so no length is
    // reported.
    t->head.content_length = chunked ? std::nullopt : length;
    char* url = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
    t->head.url = url ? url : "";
    t->head_done = true;
    if (t->handlers->on_head && !t->handlers->on_head(t->head)) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

std::size_t on_body_piece(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->redirect) return len;  // the body of a redirect is dropped
  if (t->stopped) return 0;
  if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

HttpFailure failure(HttpFailure::Stage stage, std::string description, bool aborted = false) {
  return HttpFailure{stage, aborted, std::move(description)};
}

}  // namespace

// ---- client ----------------------------------------------------------------------------------

struct HttpClient::Impl {
  std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;
  static constexpr std::size_t kMaxIdle = 4;

  // Takes the Conn returned last, or builds one outside the lock; null means that curl could not
  // make a handle. The caller owns the Conn alone until give_back, since curl handles must not be
  // used by two threads at once.
  std::unique_ptr<Conn> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    c->easy = curl_easy_init();
    c->multi = curl_multi_init();
    if (!c->easy || !c->multi) return nullptr;
    return c;
  }
  // The reset drops the options, and with them the pointers to the hop's Transfer, error buffer
  // and header list, while the multi handle keeps its open connections. The easy handle must
  // already be off the multi handle. Past kMaxIdle the Conn is destroyed: of six returned by
  // parallel exchanges, four stay.
  void give_back(std::unique_ptr<Conn> c) {
    curl_easy_reset(c->easy);
    std::lock_guard lk(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(options), impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

base::Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  global_init_once();
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<HttpClient> client(new HttpClient(options));
  // A trial take shows whether curl can make its handles; the pair then waits in the pool for the
  // first exchange.
  auto probe = client->impl_->take();
  if (!probe) return base::Error{"HTTP_CLIENT_INIT_FAILED"};
  client->impl_->give_back(std::move(probe));
  return client;
}

HttpResult<HttpResponseHead> HttpClient::stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                                const AbortSignal* abort) const {
  using Stage = HttpFailure::Stage;
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) return failure(Stage::request, "invalid header name");
    // The value is never quoted: it may be a key.
    if (!valid_header_value(h.value)) return failure(Stage::request, "invalid header value for " + h.name);
  }
  // Taken once before the first hop, so that all hops share one total time.
  const auto started = std::chrono::steady_clock::now();
  // Working copies, because a redirect can rewrite each of them for the next hop while the
  // caller's request stays as it was.
  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  std::vector<HttpHeader> headers = request.headers;
  // With a limit of 10 the tenth redirect is followed and the eleventh fails; with 0 the first one
  // fails.
  int redirects = 0;

  for (;;) {
    auto parts = parse_http_url(url);
    if (!parts) return failure(Stage::request, "builder error: " + parts.error());
    auto conn = impl_->take();
    if (!conn) return failure(Stage::request, "cannot set up a connection");
    CURL* e = conn->easy;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.handlers = &handlers;
    t.policy = options_.redirects;
    t.easy = e;

    HeaderList list;
    list.add("Expect:");  // no 100-continue round trip
    // curl takes "Name:" without a value as an order to leave that header out, so an empty value
    // is written as "Name;", which sends the header empty.
    for (const auto& h : headers) list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself: the loop below applies the origin rule, the limit and
    // the change of method.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for time-outs, which does not work in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_piece);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    if (options_.connect_past_socket_check) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_unchecked_socket);
      curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_unchecked_socket);
    }
    // A peer on this machine gets its bearer token directly: a proxy named by the environment
    // would otherwise see every loopback request, token included. An empty proxy text turns
    // curl's own reading of the environment off as well.
    std::string proxy = options_.use_environment_proxy && !is_loopback_host(parts->host) ? proxy_for(parts->scheme)
                                                                                          : std::string();
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    // curl compares the host with this list and connects directly on a match, even with a proxy
    // set above.
    if (options_.use_environment_proxy) {
      if (const char* np = env_any({"NO_PROXY", "no_proxy"})) curl_easy_setopt(e, CURLOPT_NOPROXY, np);
    }
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // CURLOPT_POSTFIELDS keeps only the pointer, so body must stay unchanged until the transfer
      // is over. The explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (!body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      }
    }
    if (options_.connect_timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (options_.stall_timeout.count() > 0) {
      // Less than one byte per second over the whole window: the peer has gone silent.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    }
    const std::chrono::milliseconds total = request.timeout ? *request.timeout : options_.total_timeout;
    if (total.count() > 0) {
      // Each hop gets what is left: with a total of 5000 ms and 1200 ms spent, this one gets 3800
      // ms. Zero must be caught here, because curl takes a time-out of 0 as no limit.
      auto left = total -
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      if (left.count() <= 0) {
        // The easy handle has not joined the multi handle yet, so the Conn can go straight back.
        impl_->give_back(std::move(conn));
        auto late = failure(Stage::request, "operation timed out");
        late.timed_out = true;
        return late;
      }
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    // Run the transfer on its multi handle, so that an abort can wake the wait at once.
    CURLM* m = conn->multi;
    curl_multi_add_handle(m, e);
    std::uint64_t watch_id = 0;
    // curl_multi_wakeup may be called from another thread. Sent before the poll starts, it makes
    // that poll return at once, so an abort between the check below and the poll is not lost.
    if (abort) watch_id = abort->watch([m] { curl_multi_wakeup(m); });
    bool done = false;
    bool aborted = false;
    CURLcode result = CURLE_OK;
    std::string multi_error;
    while (!done) {
      // Tested before curl does any work, so a signal aborted beforehand keeps the hop from
      // sending anything.
      if (abort && abort->aborted()) {
        aborted = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          // Copied at once, because msg does not outlive curl_multi_remove_handle.
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      // Waits for socket activity, a wakeup or 1000 ms, whichever comes first. The limit is what
      // lets keep_going be asked while the peer is silent.
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        multi_error = curl_multi_strerror(mc);
        break;
      }
      if (handlers.keep_going && !handlers.keep_going()) {
        // This stop can come before any head; the returned head then still has status 0.
        t.stopped = true;
        break;
      }
    }
    // Unwatching comes first because it waits out a running abort(). After give_back the multi
    // handle may serve another exchange or be gone, and a late wake would hit it.
    if (abort) abort->unwatch(watch_id);
    curl_multi_remove_handle(m, e);
    curl_off_t connect_us = 0;
    // Read before give_back, after which another thread may be using the handle.
    curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
    impl_->give_back(std::move(conn));

    const Stage stage = t.head_done ? Stage::body : Stage::request;
    // The connect time covers a connection that was made but broke before the request was due, for
    // instance in the TLS handshake.
    const bool connected = t.connected || connect_us > 0 || t.head_done;
    if (aborted) {
      auto ended = failure(stage, "request aborted", true);
      ended.connected = connected;
      return ended;
    }
    if (!multi_error.empty()) {
      auto broken = failure(stage, multi_error);
      broken.connected = connected;
      return broken;
    }
    // Must precede the check of result: a callback that returned 0 leaves an error code there,
    // although the reader ended the exchange on purpose.
    if (t.stopped) return std::move(t.head);
    if (result != CURLE_OK) {
      std::string d = curl_easy_strerror(result);
      if (errbuf[0]) d += std::string(": ") + errbuf;
      auto failed = failure(stage, std::move(d));
      failed.connected = connected;
      failed.unreachable = !connected && (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST ||
                                          result == CURLE_COULDNT_RESOLVE_PROXY);
      // curl reports the connect, total and low-speed limits with this same code.
      failed.timed_out = result == CURLE_OPERATION_TIMEDOUT;
      return failed;
    }
    if (!t.redirect) return std::move(t.head);

    // Follow the redirect by the client's policy.
    if (++redirects > options_.max_redirects) return failure(Stage::request, "too many redirects");
    // A relative Location is resolved against the address of this hop, not of the first one.
    auto next = resolve_url(url, t.location);
    if (!next) return failure(Stage::request, "redirect to an invalid address");
    // resolve_url accepts other schemes too, so the target needs its own check.
    if (!parse_http_url(*next)) return failure(Stage::request, "redirect to an address that is not http(s)");
    if (options_.redirects == RedirectPolicy::same_origin && !same_origin(url, *next)) {
      auto p = parse_http_url(*next);
      return failure(Stage::request, "redirect to another origin refused (" + p->scheme + "://" + p->host + ":" +
                                         std::to_string(p->port) + ")");
    }
    // 303 always, and 301/302 after a POST, go on as GET without the body (as browsers do).
    if (t.redirect_status == 303 ? method != "HEAD" : (t.redirect_status <= 302 && method == "POST")) {
      // A POST answered by 302 goes on as GET, as does a PUT answered by 303. A PUT answered by
      // 302 or a POST answered by 307 is sent again with its method and body.
      method = "GET";
      body.clear();
      // These fields described the body that was just dropped.
      std::erase_if(headers, [](const HttpHeader& h) {
        return iequals(h.name, "content-type") || iequals(h.name, "content-length");
      });
    }
    url = *next;
  }
}

HttpResult<HttpResponse> HttpClient::send(const HttpRequest& request, const AbortSignal* abort) const {
  HttpResponse out;
  const std::uint64_t cap = options_.max_body_bytes;
  bool too_large = false;
  HttpStreamHandlers h;
  h.on_head = [&](const HttpResponseHead& head) {
    // A declared length above the cap ends the exchange before any of the body is kept. Without a
    // declared length only the count in on_body applies.
    too_large = cap > 0 && head.content_length && *head.content_length > cap;
    return !too_large;
  };
  h.on_body = [&](std::string_view piece) {
    // Tested before appending, so out.body never grows past the cap: with a cap of 1000 and 900
    // bytes held, a piece of 100 fits and one of 101 stops the exchange.
    if (cap > 0 && out.body.size() + piece.size() > cap) {
      too_large = true;
      return false;
    }
    out.body.append(piece);
    return true;
  };
  auto r = stream(request, h, abort);
  // Checked before r, because stream reports an exchange stopped by a handler as a success.
  if (too_large) {
    return failure(HttpFailure::Stage::body, "response body larger than " + std::to_string(cap) + " bytes");
  }
  if (!r.ok()) return r.failure();
  out.head = std::move(r.value());
  return out;
}

// ---- URLs ------------------------------------------------------------------------------------

namespace {

struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  // Copies the part and frees curl's own string; nullopt means that the URL lacks the part or curl
  // could not produce it.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  }
};

}  // namespace

base::Result<UrlParts> parse_http_url(std::string_view url) {
  Url u;
  if (!u.h) return base::Error{"URL_INVALID:out of memory"};
  std::string text(url);
  // The flag lets the parser accept schemes curl does not support, so that those are refused by
  // the scheme test below with its own message.
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return base::Error{std::string("URL_INVALID:") + curl_url_strerror(rc)};
  UrlParts p;
  p.scheme = base::ascii_lower(u.get(CURLUPART_SCHEME).value_or(""));
  if (p.scheme != "http" && p.scheme != "https") return base::Error{"URL_INVALID:scheme is not http or https"};
  p.host = base::ascii_lower(u.get(CURLUPART_HOST).value_or(""));
  // curl returns an IPv6 host in brackets; "[::1]" becomes "::1", the form is_loopback_host
  // compares with.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  if (p.host.empty()) return base::Error{"URL_INVALID:no host"};
  // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so https without a port
  // gives 443.
  p.port = std::atoi(u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());
  p.path = u.get(CURLUPART_PATH).value_or("/");
  if (p.path.empty()) p.path = "/";
  return p;
}

base::Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  Url u;
  std::string b(base), r(reference);
  if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return base::Error{"URL_INVALID:base"};
  // Setting a URL on a handle that already holds one resolves it against that one: base path /a/b
  // with reference "c" gives /a/c, while an absolute reference replaces the base.
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return base::Error{std::string("URL_INVALID:") + curl_url_strerror(rc)};
  auto s = u.get(CURLUPART_URL);
  if (!s) return base::Error{"URL_INVALID:unresolved"};
  return *s;
}

bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_http_url(a);
  auto y = parse_http_url(b);
  // Default ports are filled in by then, so an http URL without a port matches the same host with
  // port 80. If either text does not parse, the answer is false.
  return x && y && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

// The views point to string literals, so they stay valid for the whole run. A status without an
// entry, such as 599, gives an empty view.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace linvo::platform
