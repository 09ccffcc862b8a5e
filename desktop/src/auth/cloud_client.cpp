/*
 * Settles which cloud address is used and sends requests to it. The environment's address and the
 * built-in default go through the same validation, which yields the base that routes are appended
 * to. A job call takes its token from the shared SessionState, posts, and on a refused token
 * renews through the session and posts again; its failures come back inside a CloudCallOutcome.
 * cloud_request_send is the plainer path: it hands back whatever status arrived and leaves renewal
 * to its caller.
 */
#include "desktop/src/auth/cloud_client.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/llm/call_limits.hpp"

#ifndef LINVO_DEFAULT_SERVER_URL
// A build may define its own address. The https allowlist is derived from this same text, so
// changing it also changes which https host is accepted.
#define LINVO_DEFAULT_SERVER_URL "https://cloud.linvo.invalid"
#endif

namespace linvo::app::auth {

namespace {

constexpr std::size_t kMessageChars = 512;

llm::CloudJobError no_reply() {
  llm::CloudJobError e;
  e.status = 0;
  e.code = records::CloudErrorCode::network_error;
  return e;
}

llm::CloudJobError unauthorized() {
  llm::CloudJobError e;
  e.status = 401;
  e.code = records::CloudErrorCode::unauthorized;
  return e;
}

llm::CloudCallOutcome failed(llm::CloudJobError e) {
  llm::CloudCallOutcome out;
  out.error = std::move(e);
  return out;
}

// Gives none when the body is not a JSON object or has no text under "message"; the error then
// still carries its status and code.
std::optional<std::string> message_of(std::string_view body) {
  auto v = base::parse_json(body);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto it = v->find("message");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  // Trimmed first, so that padding never takes the place of the text the user is shown.
  return std::string(base::utf8_first_chars(base::unicode_trim(it->get_ref<const std::string&>()), kMessageChars));
}

// One POST without any retry; cloud_job_call decides whether a second one follows.
llm::CloudCallOutcome send_once(const platform::HttpClient& client, const std::string& url, const std::string& token,
                           const std::string& body, const platform::AbortSignal* abort) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", "Bearer " + token},
                 {"Content-Type", "application/json"},
                 {"X-Linvo-Client-Version", shell::client_version_text()}};
  req.body = body;
  auto sent = client.send(req, abort);
  if (!sent.ok()) return failed(no_reply());
  const int status = sent.value().head.status;
  // Made well-formed UTF-8 first, because both the reply parsers and the message shown to the user
  // work on this text.
  std::string text = base::utf8_lossy(sent.value().body);
  if (status >= 200 && status <= 299) return llm::cloud_response_parse(static_cast<std::uint16_t>(status), text);
  llm::CloudJobError e = llm::cloud_error_body_deserialize(static_cast<std::uint16_t>(status), text);
  e.message = message_of(text);
  // A service (or a proxy before it) that quotes the token back must not carry it any further.
  if (e.message) e.message = llm::redact_secret(*e.message, token);
  return failed(std::move(e));
}

}  // namespace

namespace {

struct UrlHost {
  std::string scheme;
  std::string host;  // without brackets for IPv6
};

base::Result<UrlHost> split_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::Error{"base_url 缺少 scheme"};
  UrlHost out;
  out.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return base::Error{"base_url 缺少 host"};
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Error{"base_url IPv6 host 非法"};
    out.host = std::string(authority.substr(1, close - 1));
  } else {
    out.host = std::string(authority.substr(0, authority.find(':')));
  }
  // Catches an authority that is not empty but names no host, such as ":8080" or "[]".
  if (out.host.empty()) return base::Error{"base_url 缺少 host"};
  return out;
}

}  // namespace

std::vector<std::string> cloud_https_allowlist() {
  auto parts = split_host(LINVO_DEFAULT_SERVER_URL);
  // If the built-in address cannot be split, the list is empty and every https URL is refused.
  if (!parts) return {};
  return {parts->host};
}

base::Result<std::string> cloud_validate_base_url(std::string_view url) {
  std::string text(base::unicode_trim(url));
  LINVO_ASSIGN_OR_RETURN(auto parts, split_host(text));
  if (parts.scheme == "https") {
    auto allowed = cloud_https_allowlist();
    if (std::find(allowed.begin(), allowed.end(), parts.host) == allowed.end())
      return base::Error{"host " + parts.host + " 不在 HTTPS allowlist"};
  } else if (parts.scheme == "http") {
    // The IPv6 loopback is compared without brackets, since split_host has already removed them.
    if (parts.host != "localhost" && parts.host != "127.0.0.1" && parts.host != "::1")
      return base::Error{"http 仅允许 localhost(host=" + parts.host + " 被拒)"};
  } else {
    return base::Error{"不支持的 scheme " + parts.scheme + "(仅 https / http-localhost)"};
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

base::Result<std::string> cloud_server_url_from(const char* setting) {
  // The null test must come before the dereference, as getenv gives null for an unset variable.
  // The built-in default is validated like a setting.
  std::string url = setting && *setting ? std::string(setting) : std::string(LINVO_DEFAULT_SERVER_URL);
  return cloud_validate_base_url(url);
}

// An HTTP error status is not a failure here: a 401 comes back as a CloudReply with its body. Only
// a request without a complete reply gives an Error.
base::Result<CloudReply> cloud_request_send(const platform::HttpClient& client, std::string_view method,
                                            const std::string& url, const std::optional<std::string>& json_body,
                                            const std::optional<std::string>& token) {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers.push_back({"X-Linvo-Client-Version", shell::client_version_text()});
  if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
  if (json_body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *json_body;
  }
  auto sent = client.send(req);
  if (!sent.ok()) {
    const auto& f = sent.failure();
    if (f.stage == platform::HttpFailure::Stage::body) return base::Error{"读响应体失败: " + f.description};
    return base::Error{"网络请求失败: " + f.description};
  }
  return CloudReply{sent.value().head.status, std::move(sent.value().body)};
}

base::Result<std::string> cloud_default_server_url() { return cloud_server_url_from(std::getenv("LINVO_SERVER_URL")); }

base::Result<std::shared_ptr<platform::HttpClient>> cloud_http_client() {
  platform::HttpClientOptions o;
  o.redirects = platform::RedirectPolicy::same_origin;
  o.connect_timeout = std::chrono::seconds(10);
  // No overall limit, but a service that goes silent, or answers without end, lets the job go.
  o.stall_timeout = llm::engine_stall_timeout();
  o.max_body_bytes = llm::engine_max_reply_bytes();
  return platform::HttpClient::create(o);
}

llm::CloudCallOutcome cloud_job_call(const platform::HttpClient& client, SessionState& session, const std::string& base_url,
                                const llm::CloudJobContext& ctx, std::string system, std::string user,
                                const platform::AbortSignal* abort) {
  // Set once this call's single renewal is used up. A token renewed at the start and still refused
  // is therefore final, and the 401 goes back to the caller.
  bool refreshed = false;
  std::optional<std::string> token = session.access_token();
  if (!token) {
    refreshed = true;
    auto renewed = session.refresh_blocking();
    if (!renewed.ok()) return failed(unauthorized());
    token = std::move(renewed.value());
  }
  const std::string url = base_url + "/v1/linvo/" + ctx.path;
  // Built once, since system and user are moved away here; a resend posts the identical text.
  const std::string body = base::to_json_text(llm::cloud_job_request_body(ctx, std::move(system), std::move(user)));
  llm::CloudCallOutcome out = send_once(client, url, *token, body, abort);
  // ok() has to be tested first, because error is empty on success. A 401 with any other code is
  // returned as it came, without a renewal.
  if (out.ok() || refreshed || out.error->status != 401 || out.error->code != records::CloudErrorCode::unauthorized) return out;
  auto renewed = session.refresh_blocking();
  // When the renewal fails, the cloud's first answer is returned, so its own message is kept.
  if (!renewed.ok()) return out;
  return send_once(client, url, renewed.value(), body, abort);
}

void cloud_job_call_async(shell::AsyncRuntime& runtime, std::shared_ptr<platform::HttpClient> client,
                          std::shared_ptr<SessionState> session, std::string base_url, llm::CloudJobContext ctx,
                          std::string system, std::string user, std::shared_ptr<const platform::AbortSignal> abort,
                          std::function<void(llm::CloudCallOutcome)> done) {
  // Capturing by value keeps the client, session and abort signal alive until the task has run,
  // even if the caller drops its own pointers. mutable allows the captured texts to be moved on.
  // An empty abort pointer becomes null, which means no signal.
  runtime.spawn_blocking([=]() mutable {
    done(cloud_job_call(*client, *session, base_url, ctx, std::move(system), std::move(user), abort.get()));
  });
}

}  // namespace linvo::app::auth
