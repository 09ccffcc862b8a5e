#include "desktop/src/agent/model_connector/upstream.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <mutex>

#include "desktop/src/agent/model_connector/protocol.hpp"

namespace linvo::app::agent::model_connector {

namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const UpstreamHandlers* handlers = nullptr;
  UpstreamHead head;
  bool head_done = false;
  bool stopped = false;
};

std::string_view trim_line(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line = trim_line(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply) starts the head afresh.
    t->head = UpstreamHead{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) t->head.status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (line.empty()) {
    if (t->head.status >= 200 && !t->head_done) {
      t->head_done = true;
      if (t->handlers->on_head && !t->handlers->on_head(t->head)) {
        t->stopped = true;
        return 0;
      }
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->head.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return len;
}

size_t on_body_piece(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len == 0) return 0;
  if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, len))) {
    t->stopped = true;
    return 0;
  }
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->handlers->keep_going && !t->handlers->keep_going()) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

std::optional<std::string> UpstreamHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  return std::nullopt;
}

base::Result<std::shared_ptr<UpstreamClient>> UpstreamClient::create(std::chrono::milliseconds connect_timeout,
                                                                     std::chrono::milliseconds total_timeout) {
  global_init_once();
  CURL* probe = curl_easy_init();
  if (!probe) return base::Error{"curl could not be initialised"};
  curl_easy_cleanup(probe);
  return std::shared_ptr<UpstreamClient>(new UpstreamClient(connect_timeout, total_timeout));
}

std::optional<UpstreamFailure> UpstreamClient::exchange(const platform::HttpRequest& request,
                                                        const UpstreamHandlers& handlers) const {
  using Kind = UpstreamFailure::Kind;
  CURL* e = curl_easy_init();
  if (!e) return UpstreamFailure{Kind::connect, false, "cannot set up a connection"};
  Transfer t;
  t.handlers = &handlers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList list;
  list.add("Expect:");
  for (const auto& h : request.headers) list.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_piece);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // The cloud's token never travels through a proxy to a loopback cloud (the tests' fake one).
  std::string no_proxy = "127.0.0.1,localhost,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"})
    if (const char* v = std::getenv(name); v && *v) {
      no_proxy.append(",").append(v);
      break;
    }
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  if (connect_timeout_.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  if (total_timeout_.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout_.count()));

  const CURLcode rc = curl_easy_perform(e);
  curl_off_t connect_us = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
  curl_easy_cleanup(e);
  if (t.stopped) return std::nullopt;
  if (rc == CURLE_OK) {
    if (!t.head_done) return UpstreamFailure{Kind::transport, false, "the reply had no head"};
    return std::nullopt;
  }
  std::string d = curl_easy_strerror(rc);
  if (errbuf[0]) d += std::string(": ") + errbuf;
  const bool connected = connect_us > 0 || t.head_done;
  Kind kind = Kind::transport;
  if (!connected && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                     rc == CURLE_COULDNT_RESOLVE_PROXY))
    kind = Kind::connect;
  else if (!connected && rc == CURLE_OPERATION_TIMEDOUT)
    kind = Kind::connect_timeout;
  else if (rc == CURLE_OPERATION_TIMEDOUT)
    kind = Kind::timeout;
  return UpstreamFailure{kind, t.head_done, std::move(d)};
}

base::Result<std::pair<std::string, std::shared_ptr<platform::HttpClient>>> connector_upstream_client(
    std::string_view base_url) {
  LINVO_ASSIGN_OR_RETURN(auto checked, connector_server_url_check(base_url));
  platform::HttpClientOptions o;
  o.redirects = platform::RedirectPolicy::none;
  o.connect_timeout = std::chrono::seconds(10);
  o.total_timeout = std::chrono::seconds(30);
  auto client = platform::HttpClient::create(o);
  if (!client) return base::Error{"REQUEST_AUTHORITY_CLIENT_BUILD_FAILED:" + client.error()};
  while (!checked.empty() && checked.back() == '/') checked.pop_back();
  return std::make_pair(std::move(checked), std::move(client.value()));
}

}  // namespace linvo::app::agent::model_connector
