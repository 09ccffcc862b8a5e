#pragma once
// The cloud account: SMS login, the session's tokens, their renewal, logout, and the account's
// read-only views (profile, devices, wallet, usage, pricing) and feedback.
//
// The wire protocol with the cloud (JSON bodies, snake_case keys, every request with
// "X-Linvo-Client-Version"; requests on behalf of a session carry "Authorization: Bearer"):
//
//   SMS code, in two steps, because the cloud makes every code request pay a small proof of work:
//     POST /v1/auth/sms/challenge  {"phone"}
//       -> 200 {"challenge_id": text, "pow_prefix": text, "pow_bits": 0..28}
//     The client finds the smallest decimal nonce n >= 0 for which
//     SHA-256(pow_prefix + ":" + n) begins with pow_bits zero bits (most significant bit of the
//     first byte first), then
//     POST /v1/auth/sms/send  {"phone", "challenge_id", "pow_nonce": text}
//       -> 200 {"challenge_id": text, "resend_after": seconds (optional, 60 when absent)}
//   Login:   POST /v1/auth/login {"phone", "code", "challenge_id", "device_name", "platform",
//            "agreement_version", + the install-key proof "login"} -> 200 {"access_token",
//            "refresh_token", "user": {"id", "phone_masked"}}
//   Renewal: POST /v1/auth/refresh {"refresh_token", + the install-key proof "refresh"} -> 200
//            {"access_token", "refresh_token" (optional: the old one stays), "user" (optional)};
//            401 ends the session.
//   (The install-key proof and its members: see install_key.hpp.)
//   Logout:  POST /v1/auth/logout (bearer); its outcome does not matter, the local session ends.
//   Views:   GET /v1/me, /v1/me/devices, /v1/me/wallet, /v1/me/usage[?cursor=],
//            /v1/pricing[?price_version=]; DELETE /v1/me/devices/<id>;
//            POST /v1/feedback {"category", "body", "logs" (optional), "screenshots": [{"name",
//            "content_base64"}]};
//            POST /v1/feedback/admin-ticket.
// Error replies carry {"code", "message"}; a request on behalf of the session that gets 401 is
// renewed once and sent once more.
//
// The session (both tokens and the account's id and masked phone) is kept in the credential
// store under the entry "cloud_session", so that a restart keeps the login; it is never written
// to a file of ours.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/auth/install_key.hpp"
#include "desktop/src/auth/session.hpp"
#include "platform/credential_store.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::shell {
class App;
}  // namespace linvo::app::shell

namespace linvo::app::auth {

inline constexpr std::string_view kCloudSessionEntry = "cloud_session";

// A failure of an account exchange: the HTTP status (0 when no reply came) and a code such as
// "network_error", "bad_response", "session_revoked", "unauthorized", "credstore",
// "pow_unsolvable", or the cloud's own code. Its text: "CLOUD_ACCOUNT_ERROR:<status>:<code>",
// followed by ":" and the cloud's message when it gave one.
struct AccountError {
  int status = 0;
  std::string code;
  std::optional<std::string> message;
  std::string text() const;
};
// The status and code back out of an error text of that form; none for any other text.
std::optional<AccountError> account_error_parse(std::string_view text);

template <class T>
using AccountResult = base::Result<T>;  // errors carry AccountError::text()

struct AccountRecord {
  std::string id;
  std::string phone_masked;
};
struct AccountDims {
  std::string session;
  std::string network;
  std::string credstore;
  std::string billing;
};
struct LoginResult {
  AccountRecord user;
  AccountDims dims;
};
struct SmsCodeResult {
  std::string challengeId;
  std::uint64_t resendAfter = 60;
};
const base::RecordMembers<AccountRecord>& record_members(const AccountRecord*);
const base::RecordMembers<AccountDims>& record_members(const AccountDims*);
const base::RecordMembers<LoginResult>& record_members(const LoginResult*);
const base::RecordMembers<SmsCodeResult>& record_members(const SmsCodeResult*);
std::string serialize_account_record(const AccountRecord& r);
std::string serialize_account_dims(const AccountDims& r);
nlohmann::json account_dims_to_value(const AccountDims& r);

// What every account exchange needs: the cloud's base URL, the HTTP client and the store.
struct AccountContext {
  std::string base_url;
  std::shared_ptr<platform::HttpClient> client;
  std::shared_ptr<platform::CredentialStore> store;
};
// The installation's key for a login or renewal, loaded (or made) only then, so that a start
// without a login writes nothing: the store's key, or one of this run only without a store. A
// store that cannot give it fails the exchange with status 0 and the code "credstore".
AccountResult<InstallKey> account_install_key(const AccountContext& ctx);
// The context of the running program (LINVO_SERVER_URL or the default, the login store).
base::Result<AccountContext> account_context(shell::App& app);

// The smallest nonce for the challenge; none when `bits` is above 28.
std::optional<std::uint64_t> pow_solve(const std::string& prefix, unsigned bits);
bool pow_check(const std::string& prefix, unsigned bits, std::uint64_t nonce);

// The stored session, none when there is none or it cannot be read as one.
base::Result<std::optional<CloudSession>> stored_session_load(platform::CredentialStore& store);

// Loads the stored session into `session` (when it holds none yet) and installs the renewal
// that the cloud calls of the jobs use. Called by the setup hook; safe to call again.
void account_session_init(const AccountContext& ctx, SessionState& session);

// The bodies. Each blocks its thread (run them on the blocking pool); each that changes the
// session holds the session lock while it does.
AccountResult<SmsCodeResult> account_sms_code(const AccountContext& ctx, const std::string& phone);
AccountResult<LoginResult> account_login(const AccountContext& ctx, SessionState& session, const nlohmann::json& args);
// Renews the session with its refresh token (from memory, else from the store). Without any
// session: "CLOUD_ACCOUNT_ERROR:401:unauthorized". A 401 from the cloud ends the session.
AccountResult<LoginResult> account_refresh(const AccountContext& ctx, SessionState& session);
// The renewal itself, for a caller that already holds the session lock.
AccountResult<CloudSession> auth_refresh_session(const AccountContext& ctx, const std::optional<CloudSession>& current);
void account_logout(const AccountContext& ctx, SessionState& session);
// A request on behalf of the session; the reply body parsed as JSON (null for an empty body).
AccountResult<nlohmann::json> account_call(const AccountContext& ctx, SessionState& session, std::string_view method,
                                           const std::string& path, const std::optional<nlohmann::json>& body);

// The token and generation for a connector whose token of generation `expired` was refused:
// a session already renewed past `expired` is answered at once; else the session is renewed
// under the session lock (unless a renewal got there first), and the newer token answered.
// Failures: "KESTRUM_CLOUD_SESSION_REFRESH_FAILED:<status>:<code>" when the renewal fails,
// "KESTRUM_CLOUD_SESSION_REQUIRED" when no newer token is there after it. Blocks its thread.
base::Result<std::pair<std::string, std::uint64_t>> access_refresh_blocking(const AccountContext& ctx,
                                                                            SessionState& session,
                                                                            std::uint64_t expired);
// The same for the running program, on its blocking pool; `done` gets the outcome there. A
// cloud address that does not validate fails with its validation text.
void access_refresh_run(shell::App& app, std::uint64_t expired,
                        std::function<void(base::Result<std::pair<std::string, std::uint64_t>>)> done);

// Runs `fn` while holding the session lock. A task that throws there poisons the session (and
// the lock is released on the way out); the error is then "AUTH_SESSION_STATE_POISONED".
base::Result<void> with_session_lock(SessionState& session, const std::function<base::Result<void>()>& fn);

// Percent-encodes one path segment or query value.
std::string url_component(std::string_view text);

}  // namespace linvo::app::auth
