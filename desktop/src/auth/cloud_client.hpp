#pragma once
// What the model jobs need of the cloud account: the cloud service's base URL and the one cloud
// job request of a batch, sent with the session's access token and renewed once on a 401.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/llm/cloud_engine.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::shell {
class AsyncRuntime;
}  // namespace linvo::app::shell

namespace linvo::app::auth {

// Checks a cloud base URL; the bearer token travels to it. After trimming white space it needs
// "://" ("base_url 缺少 scheme") and a host ("base_url 缺少 host"; "base_url IPv6 host 非法" for
// an unclosed "["). https is taken only for the built-in cloud hosts ("host <h> 不在 HTTPS
// allowlist"), http only for "localhost", "127.0.0.1" and "::1" ("http 仅允许 localhost(host=<h>
// 被拒)"), any other scheme fails with "不支持的 scheme <s>(仅 https / http-localhost)". The
// accepted URL loses its trailing "/".
base::Result<std::string> cloud_validate_base_url(std::string_view url);
// The hosts that https URLs may name: the host of the built-in default address.
std::vector<std::string> cloud_https_allowlist();

// The cloud service's base URL: the setting LINVO_SERVER_URL when set and not empty, else the
// built-in default, through cloud_validate_base_url (its error text unchanged).
base::Result<std::string> cloud_default_server_url();
// The same for a given setting value (null: unset).
base::Result<std::string> cloud_server_url_from(const char* setting);

// One reply of the cloud: the status and the whole body.
struct CloudReply {
  int status = 0;
  std::string body;
};

// The default cloud request client: sends `method` to `url` with "X-Linvo-Client-Version" and,
// with a token, "Authorization: Bearer <token>"; a body is sent as JSON. Failures:
// "网络请求失败: " + reason (no response), "读响应体失败: " + reason (the body broke off).
base::Result<CloudReply> cloud_request_send(const platform::HttpClient& client, std::string_view method,
                                            const std::string& url, const std::optional<std::string>& json_body,
                                            const std::optional<std::string>& token);

// The client of the cloud job calls: no overall time-out (a batch takes as long as it takes),
// and redirects only within the service's origin, so the token never travels elsewhere.
base::Result<std::shared_ptr<platform::HttpClient>> cloud_http_client();

// One cloud job request (blocks its thread; run it on the blocking pool). POSTs the body of
// cloud_job_request_body to <base_url>/v1/linvo/<path> with the session's access token:
// - 2xx: the reply of cloud_response_parse;
// - other status: cloud_error_body_deserialize plus the body's "message" cut to 512 characters;
// - no reply (or aborted): status 0, network_error;
// - no access token even after one refresh: status 401, unauthorized.
// A 401 with code unauthorized renews the session once and resends once; at most one renewal
// per call, counting the one made when no token was there at the start.
llm::CloudCallOutcome cloud_job_call(const platform::HttpClient& client, SessionState& session, const std::string& base_url,
                                const llm::CloudJobContext& ctx, std::string system, std::string user,
                                const platform::AbortSignal* abort = nullptr);

// The same on the runtime's blocking pool; `done` is called there with the outcome.
void cloud_job_call_async(shell::AsyncRuntime& runtime, std::shared_ptr<platform::HttpClient> client,
                          std::shared_ptr<SessionState> session, std::string base_url, llm::CloudJobContext ctx,
                          std::string system, std::string user, std::shared_ptr<const platform::AbortSignal> abort,
                          std::function<void(llm::CloudCallOutcome)> done);

}  // namespace linvo::app::auth
