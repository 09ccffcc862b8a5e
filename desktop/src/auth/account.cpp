/*
 * Keeps a cloud account's session alive: login by SMS code, token renewal, logout and authorised
 * calls, over an HTTP client and an optional credential store held in an AccountContext. Requests
 * go through one sender, and failures are flattened into a coded text that callers parse again to
 * recognise a 401. Login, renewal and logout change the SessionState and the stored tokens while
 * holding the session lock, so they do not overlap. account_session_init has to run before code
 * that relies on the session's own refresher, because it installs it. Tokens live in memory first;
 * the store serves to find them again when memory has none.
 */
#include "desktop/src/auth/account.hpp"

#include <future>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "desktop/src/auth/credentials.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/auth/session.hpp"

namespace linvo::app::auth {

using nlohmann::json;

// ---- records ---------------------------------------------------------------------------------

const base::RecordMembers<AccountRecord>& record_members(const AccountRecord*) {
  // The pointer argument is not read; it only selects the overload by type. The table is built on
  // the first call and kept, so the returned reference stays valid.
  static const auto members = base::RecordMembers<AccountRecord>("AccountRecord")
                                  .defaulted("id", &AccountRecord::id, base::Emit::always)
                                  .defaulted("phone_masked", &AccountRecord::phone_masked, base::Emit::always)
                                  .build();
  return members;
}

const base::RecordMembers<AccountDims>& record_members(const AccountDims*) {
  static const auto members = base::RecordMembers<AccountDims>("AccountDims")
                                  .defaulted("session", &AccountDims::session, base::Emit::always)
                                  .defaulted("network", &AccountDims::network, base::Emit::always)
                                  .defaulted("credstore", &AccountDims::credstore, base::Emit::always)
                                  .defaulted("billing", &AccountDims::billing, base::Emit::always)
                                  .build();
  return members;
}

const base::RecordMembers<LoginResult>& record_members(const LoginResult*) {
  static const auto members = base::RecordMembers<LoginResult>("LoginResult")
                                  .defaulted("user", &LoginResult::user, base::Emit::always)
                                  .defaulted("dims", &LoginResult::dims, base::Emit::always)
                                  .build();
  return members;
}

const base::RecordMembers<SmsCodeResult>& record_members(const SmsCodeResult*) {
  static const auto members = base::RecordMembers<SmsCodeResult>("SmsCodeResult")
                                  .defaulted("challengeId", &SmsCodeResult::challengeId, base::Emit::always)
                                  .defaulted("resendAfter", &SmsCodeResult::resendAfter, base::Emit::always)
                                  .build();
  return members;
}

std::string serialize_account_record(const AccountRecord& r) { return base::to_compact(r); }
std::string serialize_account_dims(const AccountDims& r) { return base::to_compact(r); }
json account_dims_to_value(const AccountDims& r) { return base::to_value(r); }

// Joins the parts with colons, for example "CLOUD_ACCOUNT_ERROR:401:unauthorized", plus ":" and
// the message when there is one. account_error_parse and the tests for "401:" depend on the status
// coming straight after the prefix.
std::string AccountError::text() const {
  std::string out = "CLOUD_ACCOUNT_ERROR:" + std::to_string(status) + ":" + code;
  if (message) out += ":" + *message;
  return out;
}

// Reverses AccountError::text. The code ends at the next colon and the rest is the message, so a
// message may contain colons itself but a code may not. Text with another prefix or without a
// numeric status gives an empty result.
std::optional<AccountError> account_error_parse(std::string_view text) {
  constexpr std::string_view kPrefix = "CLOUD_ACCOUNT_ERROR:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const auto colon = text.find(':');
  // Both a missing colon and an empty status are refused, since the digit loop below would accept
  // an empty status as 0.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  AccountError e;
  for (char c : text.substr(0, colon)) {
    // The size test runs before the multiplication: at 99999 one more digit still fits and gives
    // at most 999999, and a digit after that is refused, so the int cannot overflow.
    if (c < '0' || c > '9' || e.status > 99999) return std::nullopt;
    e.status = e.status * 10 + (c - '0');
  }
  text.remove_prefix(colon + 1);
  const auto end = text.find(':');
  e.code = std::string(text.substr(0, end));
  // With no second colon the whole remainder became the code and the message stays unset, which
  // differs from an empty message after a trailing colon.
  if (end != std::string_view::npos) e.message = std::string(text.substr(end + 1));
  return e;
}

namespace {

// Packs the three parts into the text of a base::Error. Status 0 marks failures that have no HTTP
// status, such as a network or credential store error.
base::Error fail(int status, std::string code, std::optional<std::string> message = std::nullopt) {
  return base::Error{AccountError{status, std::move(code), std::move(message)}.text()};
}

// The error of a reply outside 2xx: the cloud's code and message when the body carries them.
base::Error reply_error(const CloudReply& r) {
  std::string code = "http_error";
  std::optional<std::string> message;
  auto v = base::parse_json(r.body);
  if (v.ok() && v->is_object()) {
    // Each member is taken only when it is a string; otherwise "http_error" or the unset message
    // stands. The message is cut to 512 characters because it travels inside the error text.
    if (auto it = v->find("code"); it != v->end() && it->is_string()) code = it->get<std::string>();
    if (auto it = v->find("message"); it != v->end() && it->is_string())
      message = std::string(base::utf8_first_chars(it->get_ref<const std::string&>(), 512));
  } else if (r.status == 401) {
    // Reached only when the body is not a JSON object. A 401 with an object body but no code keeps
    // "http_error", so callers test the status and not the code.
    code = "unauthorized";
  }
  return fail(r.status, std::move(code), std::move(message));
}

// An error here means that no reply came at all; a reply with any HTTP status, 401 included, is a
// success. Callers can therefore look at the status before ok_body turns it into an error.
base::Result<CloudReply> send(const AccountContext& ctx, std::string_view method, const std::string& path,
                              const std::optional<json>& body, const std::optional<std::string>& token) {
  std::optional<std::string> text;
  if (body) text = base::to_json_text(*body);
  auto r = cloud_request_send(*ctx.client, method, ctx.base_url + path, text, token);
  if (!r.ok()) return fail(0, "network_error", r.error());
  return std::move(r.value());
}

base::Result<json> ok_body(const CloudReply& r) {
  if (r.status < 200 || r.status > 299) return reply_error(r);
  // An empty 2xx body, as a 204 has, becomes JSON null instead of a parse error. text_member and
  // read_user accept null and find nothing in it.
  if (r.body.empty()) return json();
  auto v = base::parse_json(r.body);
  if (!v.ok()) return fail(r.status, "bad_response", v.error());
  return std::move(v.value());
}

// Absent, non-string and non-object cases all give an empty result, so callers handle a malformed
// reply the same way as an incomplete one.
std::optional<std::string> text_member(const json& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Overwrites only the fields the reply carries. On a renewal the session starts as a copy of the
// old one, so a reply without "user" keeps the known id and phone.
void read_user(const json& v, CloudSession& s) {
  if (!v.is_object()) return;
  auto it = v.find("user");
  if (it == v.end() || !it->is_object()) return;
  if (auto id = text_member(*it, "id")) s.user_id = *id;
  if (auto p = text_member(*it, "phone_masked")) s.phone_masked = *p;
}

// The stored form of a session. The four keys must match those read in stored_session_load, or
// sessions already saved would no longer load.
std::string session_text(const CloudSession& s) {
  json v = {{"access_token", s.access_token},
            {"refresh_token", s.refresh_token},
            {"user_id", s.user_id},
            {"phone_masked", s.phone_masked}};
  return base::to_json_text(v);
}

// Stores the session; false when the store refused it (the session still holds in memory).
bool store_session(platform::CredentialStore* store, const CloudSession& s) {
  return store && store->set(kCloudSessionEntry, session_text(s)).ok();
}

void forget_stored(platform::CredentialStore* store) {
  if (store) (void)store->remove(kCloudSessionEntry);
}

LoginResult login_result(const CloudSession& s, bool stored) {
  LoginResult r;
  // Both records are filled by position, so the order of their members matters here. Only the
  // third dimension varies: "ok" when `stored` is true, "unavailable" otherwise.
  r.user = {s.user_id, s.phone_masked};
  r.dims = {"ok", "ok", stored ? "ok" : "unavailable", "unchecked"};
  return r;
}

// Turns the callback-style lock into a blocking wait. The callback refers to the promise on this
// stack frame, which works because get() does not return before the permit has been handed over.
// The lock is held for as long as the caller keeps the returned permit.
shell::OwnedPermit hold_lock(SessionState& session) {
  std::promise<shell::OwnedPermit> granted;
  auto held = granted.get_future();
  shell::acquire_owned(session.lock(), [&granted](shell::OwnedPermit p) { granted.set_value(std::move(p)); });
  return held.get();
}

}  // namespace

// ---- context ---------------------------------------------------------------------------------

base::Result<AccountContext> account_context(shell::App& app) {
  AccountContext ctx;
  LINVO_ASSIGN_OR_RETURN(ctx.base_url, cloud_default_server_url());
  auto client = cloud_http_client();
  if (!client) return fail(0, "network_error", client.error());
  ctx.client = std::move(client.value());
  auto store = login_credential_store(app.config());
  // A store failure is tolerated, unlike a failure of the address or the client. Code using
  // ctx.store has to test it for null.
  if (store) ctx.store = std::move(store.value());  // without a store the session lives in memory only
  return ctx;
}

// Without a store the key is an ephemeral one. With a store, a failure to load or create the key
// is an error and does not fall back to the ephemeral key.
AccountResult<InstallKey> account_install_key(const AccountContext& ctx) {
  if (!ctx.store) return install_key_ephemeral();
  auto key = install_key_load_or_create(*ctx.store);
  if (!key) return fail(0, "credstore", key.error());
  return std::move(key.value());
}

// ---- proof of work ---------------------------------------------------------------------------

bool pow_check(const std::string& prefix, unsigned bits, std::uint64_t nonce) {
  // The nonce is hashed in decimal after a colon, for example "abc:17". account_sms_code sends the
  // nonce in the same decimal form.
  auto d = base::sha256(prefix + ":" + std::to_string(nonce));
  for (unsigned i = 0; i < bits; ++i) {
    // Tests bits from the most significant down. With bits = 10, i = 0 to 7 need d[0] to be zero,
    // and i = 8 and 9 test masks 0x80 and 0x40 of d[1]. Zero bits accept any nonce; `bits` must
    // not exceed the 256 bits of the digest.
    if (d[i / 8] & (0x80u >> (i % 8))) return false;
  }
  return true;
}

std::optional<std::uint64_t> pow_solve(const std::string& prefix, unsigned bits) {
  // Each further bit doubles the expected work: 28 bits take about 268 million hashes on average.
  // The limit keeps a server-chosen difficulty from occupying the thread without end, and keeps
  // pow_check inside the digest.
  if (bits > 28) return std::nullopt;
  for (std::uint64_t n = 0;; ++n) {
    if (pow_check(prefix, bits, n)) return n;
  }
}

// ---- session ---------------------------------------------------------------------------------

base::Result<std::optional<CloudSession>> stored_session_load(platform::CredentialStore& store) {
  // Only a failing store is an error. An absent entry, unreadable JSON and an entry without tokens
  // all count as "no session", so a damaged entry leads to a new login.
  LINVO_ASSIGN_OR_RETURN(auto text, store.get(kCloudSessionEntry));
  if (!text) return std::optional<CloudSession>();
  auto v = base::parse_json(*text);
  if (!v.ok() || !v->is_object()) return std::optional<CloudSession>();
  CloudSession s;
  s.access_token = text_member(*v, "access_token").value_or("");
  s.refresh_token = text_member(*v, "refresh_token").value_or("");
  s.user_id = text_member(*v, "user_id").value_or("");
  s.phone_masked = text_member(*v, "phone_masked").value_or("");
  // One token is enough to keep the entry. A session with only an access token can still make
  // calls, though auth_refresh_session cannot renew it.
  if (s.refresh_token.empty() && s.access_token.empty()) return std::optional<CloudSession>();
  return std::optional<CloudSession>(std::move(s));
}

// Runs `fn` with the lock held and waits for it on the calling thread. An exception does not
// escape: the state is marked poisoned and an error returned. The permit is declared outside the
// try block, so the lock is still held while poison() runs.
base::Result<void> with_session_lock(SessionState& session, const std::function<base::Result<void>()>& fn) {
  shell::OwnedPermit permit = hold_lock(session);
  try {
    return fn();
  } catch (...) {
    session.poison();
    return base::Error{"AUTH_SESSION_STATE_POISONED"};
  }
}

// Obtains new tokens and saves them, but leaves the SessionState alone: the caller sets or drops
// the session there and must hold the session lock around both steps.
AccountResult<CloudSession> auth_refresh_session(const AccountContext& ctx, const std::optional<CloudSession>& current) {
  std::optional<CloudSession> from = current;
  // A session in memory without a refresh token does not count; the stored one then replaces it
  // entirely, access token and user included.
  if ((!from || from->refresh_token.empty()) && ctx.store) {
    auto stored = stored_session_load(*ctx.store);
    if (!stored.ok()) return fail(0, "credstore", stored.error());
    from = std::move(stored.value());
  }
  // Made up locally without a request, yet with status 401, so callers treat it like a refusal by
  // the cloud and drop the session in memory.
  if (!from || from->refresh_token.empty()) return fail(401, "unauthorized");
  LINVO_ASSIGN_OR_RETURN(auto key, account_install_key(ctx));
  json body = {{"refresh_token", from->refresh_token}};
  // The proof is bound to the refresh token being sent and to the current time, and goes into the
  // body, so it must be added before the send.
  install_proof_add(key, "refresh", from->refresh_token, unix_now_seconds(), body);
  LINVO_ASSIGN_OR_RETURN(auto reply, send(ctx, "POST", "/v1/auth/refresh", body, std::nullopt));
  if (reply.status == 401) {
    // The cloud no longer knows this session: the stored tokens are of no further use.
    forget_stored(ctx.store.get());
  }
  LINVO_ASSIGN_OR_RETURN(auto v, ok_body(reply));
  CloudSession renewed = *from;
  auto access = text_member(v, "access_token");
  if (!access || access->empty()) return fail(reply.status, "bad_response", "no access_token");
  renewed.access_token = *access;
  // A reply without a new refresh token leaves the old one in force. A new one must replace it
  // both here and in the store, as the next renewal starts from it.
  if (auto rt = text_member(v, "refresh_token"); rt && !rt->empty()) renewed.refresh_token = *rt;
  read_user(v, renewed);
  // A store that refuses the renewal leaves it valid for this run only.
  (void)store_session(ctx.store.get(), renewed);
  return renewed;
}

void account_session_init(const AccountContext& ctx, SessionState& session) {
  // A refresher already in place means that setup was done, which makes repeated calls cheap;
  // access_refresh_run calls this each time.
  if (session.has_refresher()) return;
  if (ctx.store) {
    auto cur = session.session();
    // The stored session fills only an empty state, so a session already in memory is not replaced
    // by an older copy. A store error is passed over and leaves the session unset.
    if (cur.ok() && !cur.value()) {
      auto stored = stored_session_load(*ctx.store);
      if (stored.ok() && stored.value()) session.set_session(std::move(stored.value()));
    }
  }
  // The refresher outlives this call and callers may pass a local context, as access_refresh_run
  // does, so it keeps its own copy. The session is held by pointer and must stay at the same
  // address.
  AccountContext copy = ctx;
  SessionState* target = &session;
  session.set_refresher([copy, target](const std::optional<CloudSession>& current) -> base::Result<CloudSession> {
    auto renewed = auth_refresh_session(copy, current);
    // Matches texts such as "CLOUD_ACCOUNT_ERROR:401:unauthorized". Other failures, for example
    // status 0 when the network is down, keep the session for a later attempt.
    if (!renewed.ok() && renewed.is("CLOUD_ACCOUNT_ERROR") && renewed.detail().starts_with("401:")) {
      // Ended by the cloud: the caller holds the lock, so the session can be dropped here.
      target->set_session(std::nullopt);
    }
    return renewed;
  });
}

// ---- bodies ----------------------------------------------------------------------------------

AccountResult<SmsCodeResult> account_sms_code(const AccountContext& ctx, const std::string& phone) {
  // First of two requests: the challenge must be solved before the cloud is asked to send the
  // code. This runs without a session, so no token is sent and no lock is taken.
  LINVO_ASSIGN_OR_RETURN(auto ch_reply, send(ctx, "POST", "/v1/auth/sms/challenge", json{{"phone", phone}}, std::nullopt));
  LINVO_ASSIGN_OR_RETURN(auto ch, ok_body(ch_reply));
  auto challenge_id = text_member(ch, "challenge_id");
  auto prefix = text_member(ch, "pow_prefix");
  if (!challenge_id || !prefix || !ch.contains("pow_bits") || !ch["pow_bits"].is_number_unsigned())
    return fail(ch_reply.status, "bad_response", "challenge incomplete");
  // Runs on the calling thread and can take a while, so this function does not belong on a thread
  // that must stay responsive.
  auto nonce = pow_solve(*prefix, ch["pow_bits"].get<unsigned>());
  if (!nonce) return fail(ch_reply.status, "pow_unsolvable");
  LINVO_ASSIGN_OR_RETURN(auto send_reply,
                         send(ctx, "POST", "/v1/auth/sms/send",
                              json{{"phone", phone}, {"challenge_id", *challenge_id}, {"pow_nonce", std::to_string(*nonce)}},
                              std::nullopt));
  LINVO_ASSIGN_OR_RETURN(auto sent, ok_body(send_reply));
  SmsCodeResult out;
  // The id of the second reply wins and the one from the challenge is the fallback. The caller has
  // to pass the result back as challengeId when logging in.
  out.challengeId = text_member(sent, "challenge_id").value_or(*challenge_id);
  if (sent.is_object() && sent.contains("resend_after") && sent["resend_after"].is_number_unsigned())
    out.resendAfter = sent["resend_after"].get<std::uint64_t>();
  return out;
}

AccountResult<LoginResult> account_login(const AccountContext& ctx, SessionState& session, const json& args) {
  // `args` must be a JSON object. Missing members become empty strings and are left to the cloud
  // to judge, while a member of another type makes value() throw, here outside the catch of
  // with_session_lock.
  json body = {{"phone", args.value("phone", "")},
               {"code", args.value("code", "")},
               {"challenge_id", args.value("challengeId", "")},
               {"device_name", args.value("deviceName", "")},
               {"platform", args.value("platform", "")},
               {"agreement_version", args.value("agreementVersion", "")}};
  LINVO_ASSIGN_OR_RETURN(auto key, account_install_key(ctx));
  // The proof covers the phone, a line feed and the challenge id, read back from the body so that
  // the proven text equals the sent one.
  install_proof_add(key, "login",
                    body["phone"].get<std::string>() + "\n" + body["challenge_id"].get<std::string>(),
                    unix_now_seconds(), body);
  std::optional<LoginResult> result;
  // The lock spans the request as well as the assignment, so a renewal of the previous session
  // cannot finish in between and overwrite the new login.
  auto locked = with_session_lock(session, [&]() -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto reply, send(ctx, "POST", "/v1/auth/login", body, std::nullopt));
    LINVO_ASSIGN_OR_RETURN(auto v, ok_body(reply));
    CloudSession s;
    s.access_token = text_member(v, "access_token").value_or("");
    s.refresh_token = text_member(v, "refresh_token").value_or("");
    if (s.access_token.empty()) return fail(reply.status, "bad_response", "no access_token");
    read_user(v, s);
    const bool stored = store_session(ctx.store.get(), s);
    // Built before the session is moved away on the next line. A refused save does not fail the
    // login; it only shows in the credstore dimension.
    result = login_result(s, stored);
    session.set_session(std::move(s));
    return {};
  });
  if (!locked.ok()) return std::move(locked).take_error();
  // Safe to dereference after the check above, because the callback's only successful path sets
  // `result` first.
  return *result;
}

// Renews on every call, even when the access token is still good; access_refresh_blocking is the
// variant that skips needless renewals. A 401 also drops the session from memory, other failures
// keep it.
AccountResult<LoginResult> account_refresh(const AccountContext& ctx, SessionState& session) {
  std::optional<LoginResult> result;
  auto locked = with_session_lock(session, [&]() -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto current, session.session());
    auto renewed = auth_refresh_session(ctx, current);
    if (!renewed.ok()) {
      if (renewed.is("CLOUD_ACCOUNT_ERROR") && renewed.detail().starts_with("401:")) session.set_session(std::nullopt);
      return std::move(renewed).take_error();
    }
    result = login_result(renewed.value(), ctx.store != nullptr);
    session.set_session(std::move(renewed.value()));
    return {};
  });
  if (!locked.ok()) return std::move(locked).take_error();
  return *result;
}

void account_logout(const AccountContext& ctx, SessionState& session) {
  (void)with_session_lock(session, [&]() -> base::Result<void> {
    // The cloud is told first, while the token is still at hand, and its answer is ignored: the
    // local logout goes ahead offline too.
    if (auto token = session.access_token()) (void)send(ctx, "POST", "/v1/auth/logout", std::nullopt, token);
    // The stored copy must go together with the one in memory, since auth_refresh_session would
    // otherwise fall back to it and bring the session back.
    forget_stored(ctx.store.get());
    session.set_session(std::nullopt);
    return {};
  });
}

// Sends the request with the access token and renews at most once. Without a token the renewal
// comes first and a later 401 is final; with one, a 401 leads to a renewal and a single repeat, so
// `body` may be sent twice.
AccountResult<json> account_call(const AccountContext& ctx, SessionState& session, std::string_view method,
                                 const std::string& path, const std::optional<json>& body) {
  bool refreshed = false;
  std::optional<std::string> token = session.access_token();
  if (!token) {
    refreshed = true;
    auto renewed = session.refresh_blocking();
    if (!renewed.ok()) return fail(401, "unauthorized");
    token = std::move(renewed.value());
  }
  LINVO_ASSIGN_OR_RETURN(auto reply, send(ctx, method, path, body, token));
  if (reply.status == 401 && !refreshed) {
    auto renewed = session.refresh_blocking();
    // Reports the cloud's answer to the actual request, with its code and message, instead of the
    // reason why the renewal failed.
    if (!renewed.ok()) return reply_error(reply);
    LINVO_ASSIGN_OR_RETURN(reply, send(ctx, method, path, body, renewed.value()));
  }
  return ok_body(reply);
}

// `expired` is the generation of the token the caller found unusable. If it is 4 and the session
// already holds generation 5, that token is returned without a request, so several callers failing
// on the same token cause one renewal.
base::Result<std::pair<std::string, std::uint64_t>> access_refresh_blocking(const AccountContext& ctx,
                                                                            SessionState& session,
                                                                            std::uint64_t expired) {
  auto newer = [&]() -> std::optional<std::pair<std::string, std::uint64_t>> {
    auto held = session.access_with_generation();
    if (held && held->second > expired) return held;
    return std::nullopt;
  };
  if (auto held = newer()) return std::move(*held);
  std::optional<std::string> failure;
  auto locked = with_session_lock(session, [&]() -> base::Result<void> {
    // Another caller may have renewed the session while this one waited for the lock.
    if (newer()) return {};
    auto current = session.session();
    // An unreadable session state is passed on as no session, which makes auth_refresh_session try
    // the stored tokens.
    auto renewed = auth_refresh_session(ctx, current.ok() ? current.value() : std::nullopt);
    if (!renewed.ok()) {
      auto e = account_error_parse(renewed.error()).value_or(AccountError{0, "unknown", std::nullopt});
      if (e.status == 401) session.set_session(std::nullopt);
      // Only status and code are kept, not the message. The text leaves through `failure` while
      // the callback returns success, so an error from with_session_lock itself stays
      // distinguishable.
      failure = "KESTRUM_CLOUD_SESSION_REFRESH_FAILED:" + std::to_string(e.status) + ":" + e.code;
      return {};
    }
    session.set_session(std::move(renewed.value()));
    return {};
  });
  if (!locked.ok()) return std::move(locked).take_error();
  if (failure) return base::Error{*failure};
  // Read again because the lock has been released. The last error applies when no token of a later
  // generation is held by now.
  if (auto held = newer()) return std::move(*held);
  return base::Error{"KESTRUM_CLOUD_SESSION_REQUIRED"};
}

// Moves the blocking renewal off the caller's thread; `done` is called on the worker thread on
// both paths. The app is captured by reference and must outlive the task.
void access_refresh_run(shell::App& app, std::uint64_t expired,
                        std::function<void(base::Result<std::pair<std::string, std::uint64_t>>)> done) {
  app.runtime().spawn_blocking([&app, expired, done = std::move(done)]() {
    auto& session = app.state<SessionState>();
    auto ctx = account_context(app);
    if (!ctx) {
      done(std::move(ctx).take_error());
      return;
    }
    // Must come before the renewal, so that a session saved by an earlier run is loaded.
    account_session_init(*ctx, session);
    done(access_refresh_blocking(*ctx, session, expired));
  });
}

// Escapes everything except letters, digits and "-_.~", byte by byte: "a/b" becomes "a%2Fb" and
// "é" in UTF-8 becomes "%C3%A9". Since "/" is escaped, pass single components and not whole paths.
std::string url_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char from a byte above 0x7F would give a negative index
  // into kHex after the shift.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace linvo::app::auth
