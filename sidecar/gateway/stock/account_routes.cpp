// The local account routes of the "auth" router; the single-sign-on routes are sso_routes.cpp.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/validation.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/auth/auth_config.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/auth/password.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/stock/auth_routes.hpp"
#include "sidecar/gateway/stock/middlewares.hpp"
#include "sidecar/gateway/stock/web.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::gateway::stock {

namespace asio = boost::asio;

namespace {

using auth::AuthErrorCode;
using auth::accounts::User;
using linvo::base::ObjectReader;
using linvo::base::ValidationIssues;
using nlohmann::json;

// The fifth failure sets the lock; the first four are only counted.
constexpr int kMaxFailures = 5;
constexpr double kLockSeconds = 300;
// Both per-address tables, login failures and setup answers, are trimmed when they reach this
// size.
constexpr std::size_t kMaxTracked = 10'000;
constexpr double kSetupCacheSeconds = 60;

// Wall-clock seconds since the epoch, the one time base for locked_until and computed_at.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

http::Response auth_error(int status, AuthErrorCode code, std::string message) {
  return http::json_response(status, auth::auth_error_body({code, std::move(message)}).dump());
}

http::Response server_error() { return http::detail_response(500, "Internal Server Error"); }

// ---- login failures per address ----
struct Failures {
  int count = 0;
  // Stays 0 until the limit is reached, which also puts addresses that are not locked first in
  // line when record_failure has to drop entries.
  double locked_until = 0;
};

// Guards g_failures. Logins run on a pool of threads, so several may count failures at once.
std::mutex g_failures_mu;
// Keyed by the text client_address returns, so peers without a known host share the entry
// "unknown".
std::map<std::string, Failures> g_failures;

// True while the address is locked; a lock that has run out forgets the address.
bool is_locked(const std::string& address) {
  std::lock_guard lock(g_failures_mu);
  auto it = g_failures.find(address);
  // The count is tested first because locked_until means nothing below the limit.
  if (it == g_failures.end() || it->second.count < kMaxFailures) return false;
  if (now_seconds() < it->second.locked_until) return true;
  g_failures.erase(it);
  return false;
}

// Counts one failed login and sets the lock when the limit is reached. Failures one to four leave
// locked_until at 0; a fifth at time 1000 sets it to 1300.
void record_failure(const std::string& address) {
  std::lock_guard lock(g_failures_mu);
  const double now = now_seconds();
  // Trimming runs only on a full table. The first pass drops locks that have run out; addresses
  // still below the limit survive it.
  if (g_failures.size() >= kMaxTracked) {
    for (auto it = g_failures.begin(); it != g_failures.end();)
      it = it->second.count >= kMaxFailures && it->second.locked_until <= now ? g_failures.erase(it) : std::next(it);
    if (g_failures.size() >= kMaxTracked) {
      // Still full, so half the table goes, lowest locked_until first: of 10,000 entries 5,000 are
      // dropped, those without a lock before those whose lock ends soonest. The keys are copied,
      // so erasing from the map does not disturb the list.
      std::vector<std::pair<double, std::string>> by_lock;
      for (const auto& [a, f] : g_failures) by_lock.emplace_back(f.locked_until, a);
      std::sort(by_lock.begin(), by_lock.end());
      for (std::size_t i = 0; i < by_lock.size() / 2; ++i) g_failures.erase(by_lock[i].second);
    }
  }
  // A new address starts at one failure and is done. For a known one try_emplace changes nothing,
  // and the lines below raise its count.
  auto [it, fresh] = g_failures.try_emplace(address, Failures{1, 0});
  if (fresh) return;
  it->second.count += 1;
  it->second.locked_until = it->second.count >= kMaxFailures ? now + kLockSeconds : 0;
}

// Called after a successful login, so earlier mistakes do not add up with later ones towards a
// lock.
void clear_failures(const std::string& address) {
  std::lock_guard lock(g_failures_mu);
  g_failures.erase(address);
}

// ---- setup status per address ----
struct SetupEntry {
  double computed_at = 0;
  // In practice false: setup_status stores an entry only when an administrator exists.
  bool needs_setup = false;
};

// Guards both setup maps. It is released while the database is counted, so one slow count does not
// hold up other addresses.
std::mutex g_setup_mu;
std::map<std::string, SetupEntry> g_setup_cache;
// Holds an entry while some caller is counting for that address; later callers wait on the same
// future instead of counting again.
std::map<std::string, std::shared_future<linvo::base::Result<bool>>> g_setup_inflight;

// Makes room in the setup cache; the caller must hold g_setup_mu. Answers past their lifetime go
// first, and if that is not enough, the older half goes too.
void bound_setup_cache(double now) {
  if (g_setup_cache.size() < kMaxTracked) return;
  for (auto it = g_setup_cache.begin(); it != g_setup_cache.end();)
    it = now - it->second.computed_at >= kSetupCacheSeconds ? g_setup_cache.erase(it) : std::next(it);
  if (g_setup_cache.size() < kMaxTracked) return;
  std::vector<std::pair<double, std::string>> by_age;
  for (const auto& [a, e] : g_setup_cache) by_age.emplace_back(e.computed_at, a);
  std::sort(by_age.begin(), by_age.end());
  for (std::size_t i = 0; i < by_age.size() / 2; ++i) g_setup_cache.erase(by_age[i].second);
}

// ---- request bodies ----
const std::array<std::string_view, 36> kCommonPasswords = {
    "password",  "password1", "password123", "passw0rd",   "p@ssw0rd",  "12345678",  "123456789",  "1234567890",
    "87654321",  "11111111",  "00000000",    "12341234",   "qwertyui",  "qwerty123", "qwertyuiop", "asdfghjk",
    "asdfghjkl", "zxcvbnm1",  "1q2w3e4r",    "1qaz2wsx",   "iloveyou",  "sunshine",  "princess",   "football",
    "baseball",  "superman",  "starwars",    "trustno1",   "welcome1",  "letmein1",  "admin123",   "abc12345",
    "whatever",  "michelle",  "jennifer",    "computer"};

void read_email(ObjectReader& r, std::string_view key, std::optional<std::string>& out, bool required) {
  if (required) {
    // The required form reads into a plain string first and fills out only if the field really was
    // a string. Otherwise a missing field would also be reported as an invalid address.
    std::string v;
    r.string(key, v, true);
    if (r.has(key) && r.get(key)->is_string()) out = v;
  } else {
    r.string(key, out);
  }
  if (out && !is_valid_email(*out)) {
    r.issues().add(r.at(key), "value is not a valid email address: The email address is not valid.", "value_error");
    // An invalid address is dropped as well as reported, so out never holds one on return.
    out.reset();
  }
}

void read_new_password(ObjectReader& r, std::string_view key, std::string& out) {
  r.string(key, out, true);
  // A missing or non-string value is left to the reader's own report; without this return the
  // empty text would also be called too short.
  if (!r.has(key) || !r.get(key)->is_string()) return;
  // Length is counted in characters, not bytes, and tested before the common list. "computer" has
  // exactly 8, passes this test and is then refused as common.
  if (linvo::base::utf8_count(out) < 8)
    r.issues().add(r.at(key), "String should have at least 8 characters", "string_too_short");
  else if (is_common_password(out))
    r.issues().add(r.at(key), "Value error, Password is too common. Choose a less predictable password.",
                   "value_error");
}

struct Credentials {
  std::string email, password;
};

// {"email", "password"} of registration and first-administrator requests, or the 422 answer.
std::variant<Credentials, http::Response> read_credentials(const http::Request& request) {
  // Both fields report into the same list, so one 422 answer can name problems with the email and
  // the password together.
  ValidationIssues issues;
  const auto body = http::read_json_body(request, issues);
  if (!body) return http::validation_response(issues);
  Credentials c;
  std::optional<std::string> email;
  ObjectReader r(issues, *body, {"body"});
  read_email(r, "email", email, true);
  read_new_password(r, "password", c.password);
  if (!issues.empty()) return http::validation_response(issues);
  // The dereference relies on read_email leaving an issue whenever it leaves no value.
  c.email = *email;
  return c;
}

std::string auth_source(const http::Request& request) {
  auto it = request.state.find(auth::kStateAuthSource);
  if (it == request.state.end()) return "";
  // The pointer form of any_cast gives null for a value of another type, so such a state entry
  // reads as an empty source instead of throwing.
  const auto* s = std::any_cast<std::string>(&it->second);
  return s ? *s : "";
}

// 201 with the user and a session.
http::Response created_with_session(const http::Request& request, const User& user) {
  http::Response response = http::json_response(201, auth::accounts::user_response(user).dump());
  if (!set_session_cookie(response, request, user)) return server_error();
  return response;
}

// Bodies and answers of the sign-in routes, built outside the coroutines (g++ 12 miscompiles
// braced JSON literals inside one).
json login_credentials(const std::map<std::string, std::string>& form) {
  // The form calls the address "username" while the provider is given "email". at() throws on a
  // missing key, so login_local checks both fields before it calls this.
  return json{{"email", form.at("username")}, {"password", form.at("password")}};
}
http::Response login_answer(bool needs_setup) {
  return http::json_response(200, json{{"expires_in", token_lifetime_seconds()}, {"needs_setup", needs_setup}}.dump());
}
http::Response password_changed_answer() {
  return http::json_response(200, json{{"message", "Password changed successfully"}}.dump());
}

// ---- handlers ----
asio::awaitable<http::Response> login_local(http::Request& request, AuthServices& services) {
  // The body is form-encoded, which has the same syntax as a query string, so the query parser
  // reads it.
  const auto form = http::parse_query(request.body);
  ValidationIssues issues;
  for (const char* field : {"username", "password"})
    if (!form.count(field)) issues.add({"body", std::string(field)}, "Field required", "missing");
  if (!issues.empty()) co_return http::validation_response(issues);
  const std::string address = client_address(request);
  // The lock is tested before any password work, so even the right password gets 429 until the
  // lock runs out.
  if (is_locked(address)) co_return http::detail_response(429, "Too many login attempts. Try again later.");
  auto provider = services.local_provider();
  if (!provider) co_return server_error();
  const json credentials = login_credentials(form);
  auto authenticating = services.run((*provider)->authenticate(credentials));
  auto user = co_await std::move(authenticating);
  // Two layers: a failed result is a server fault and is not counted against the address, while a
  // successful but empty one means the credentials were refused.
  if (!user) co_return server_error();
  if (!*user) {
    // Only refused credentials count towards the lock. The message does not tell whether the
    // address or the password was wrong.
    record_failure(address);
    co_return auth_error(401, AuthErrorCode::invalid_credentials, "Incorrect email or password");
  }
  clear_failures(address);
  http::Response response = login_answer((*user)->needs_setup);
  if (!set_session_cookie(response, request, **user)) co_return server_error();
  co_return response;
}

// Creates an ordinary account with the role "user" and signs it in at once. The body is validated
// before the provider is asked for.
asio::awaitable<http::Response> register_user(http::Request& request, AuthServices& services) {
  auto read = read_credentials(request);
  if (auto* refused = std::get_if<http::Response>(&read)) co_return std::move(*refused);
  auto& c = std::get<Credentials>(read);
  auto provider = services.local_provider();
  if (!provider) co_return server_error();
  auto creating = services.run((*provider)->create_user(c.email, c.password, "user", false));
  auto user = co_await std::move(creating);
  if (!user) {
    // A VALUE_ERROR from create_user is answered as an address already taken; other errors become
    // a plain 500.
    if (user.is("VALUE_ERROR")) co_return auth_error(400, AuthErrorCode::email_already_exists, "Email already registered");
    co_return server_error();
  }
  co_return created_with_session(request, *user);
}

// Looks up no user, so it answers 200 even to a caller whose session is no longer valid.
http::Response logout(http::Request& request) {
  http::Response response = http::json_response(200, json{{"message", "Successfully logged out"}}.dump());
  // Browsers match a cookie by name, domain and path, so the name and "/" must stay the same as in
  // set_session_cookie or the old cookie would remain.
  delete_cookie(response, Cookie{kSessionCookie, "", "/", true, is_secure_request(request), "lax", std::nullopt});
  return response;
}

// Checks the old password, then stores the new one and, if given, a new email. The changes are
// gathered in a local copy of the user and written by one update_user call, so an early return
// before it leaves the stored account as it was.
asio::awaitable<http::Response> change_password(http::Request& request, AuthServices& services) {
  auto resolved = get_current_user_from_request(request, services);
  if (auto* failure = std::get_if<AuthFailure>(&resolved)) co_return failure->response();
  User user = std::get<User>(resolved);
  const std::string source = auth_source(request);
  // These two sources are refused before the body is read, so such callers get this answer
  // whatever they send.
  if (source == kSourceAuthDisabled)
    co_return auth_error(400, AuthErrorCode::invalid_credentials,
                      "Password changes are not available when KESTRUM_AUTH_DISABLED=1.");
  if (source == kSourceInternal)
    co_return auth_error(400, AuthErrorCode::invalid_credentials, "Password changes are not available to the internal caller");

  ValidationIssues issues;
  const auto body = http::read_json_body(request, issues);
  if (!body) co_return http::validation_response(issues);
  std::string current, fresh;
  std::optional<std::string> new_email;
  ObjectReader r(issues, *body, {"body"});
  r.string("current_password", current, true);
  read_new_password(r, "new_password", fresh);
  // The email is optional here: without it the address stays as it is, but an invalid one fails
  // the whole request.
  read_email(r, "new_email", new_email, false);
  if (!issues.empty()) co_return http::validation_response(issues);

  // Without a stored hash there is no current password to compare with, so the account is turned
  // away before any hashing.
  if (!user.password_hash) co_return auth_error(400, AuthErrorCode::invalid_credentials, "OAuth users cannot change password");
  auto provider = services.local_provider();
  if (!provider) co_return server_error();
  auto worker = services.worker();
  auto verifying = services.run(auth::verify_password_async(current, *user.password_hash, worker));
  const bool ok = co_await std::move(verifying);
  if (!ok) co_return auth_error(400, AuthErrorCode::invalid_credentials, "Current password is incorrect");
  if (new_email) {
    auto other = (*provider)->get_user_by_email(*new_email);
    if (!other) co_return server_error();
    // Finding the caller's own account is fine, so sending the present address again is accepted.
    if (*other && (*other)->id != user.id)
      co_return auth_error(400, AuthErrorCode::email_already_exists, "Email already in use");
    user.email = *new_email;
  }
  auto hashing = services.run(auth::hash_password_async(fresh, worker));
  auto hashed = co_await std::move(hashing);
  if (!hashed) co_return server_error();
  user.password_hash = std::move(hashed).value();
  // Tokens carry this number, so raising it, say from 3 to 4, sets those issued earlier apart from
  // the one made below.
  user.token_version += 1;
  // Setup counts as finished only when an email came along; a new password alone leaves the flag
  // set.
  if (user.needs_setup && new_email) user.needs_setup = false;
  auto saved = (*provider)->update_user(user);
  if (!saved) co_return server_error();
  http::Response response = password_changed_answer();
  // The cookie is made from the user that update_user returned, so its token carries the raised
  // version.
  if (!set_session_cookie(response, request, *saved)) co_return server_error();
  co_return response;
}

http::Response me(http::Request& request, AuthServices& services) {
  auto resolved = get_current_user_from_request(request, services);
  if (auto* failure = std::get_if<AuthFailure>(&resolved)) return failure->response();
  return http::json_response(200, auth::accounts::user_response(std::get<User>(resolved)).dump());
}

// Tells whether an administrator still has to be created. A request takes one of three ways: a
// fresh cached answer, a wait for a count already under way for its address, or a count of its own
// that it shares with those who wait.
http::Response setup_status(http::Request& request, AuthServices& services) {
  const std::string address = client_address(request);
  std::shared_future<linvo::base::Result<bool>> pending;
  // Holds a value only in the caller that does the count; the others have just the future.
  std::optional<std::promise<linvo::base::Result<bool>>> mine;
  {
    std::lock_guard lock(g_setup_mu);
    const double now = now_seconds();
    // An answer 59 seconds old is still used; at 60 it is counted anew, the same limit at which
    // bound_setup_cache drops it.
    if (auto it = g_setup_cache.find(address); it != g_setup_cache.end() && now - it->second.computed_at < kSetupCacheSeconds)
      return http::json_response(200, json{{"needs_setup", it->second.needs_setup}}.dump());
    if (auto it = g_setup_inflight.find(address); it != g_setup_inflight.end()) {
      pending = it->second;
    } else {
      bound_setup_cache(now);
      // The promise is registered under the same lock as the lookup above, so two callers cannot
      // both find the address free and both count.
      mine.emplace();
      pending = mine->get_future().share();
      g_setup_inflight[address] = pending;
    }
  }
  if (mine) {
    // One count of the database serves every caller from this address meanwhile.
    auto provider = services.local_provider();
    // Starts as an error so that a missing provider still yields a result to hand to the waiting
    // callers, who would otherwise block.
    linvo::base::Result<bool> result = linvo::base::Error("RuntimeError", "no provider");
    if (provider) {
      auto admins = (*provider)->count_admin_users();
      result = admins ? linvo::base::Result<bool>(*admins == 0) : linvo::base::Result<bool>(std::move(admins).take_error());
    }
    // The result is published before the entry is removed: a caller arriving in between finds a
    // finished future and returns at once. It is copied because the lines below still read it.
    mine->set_value(result);
    std::lock_guard lock(g_setup_mu);
    // Only this caller registered the entry, so it is still this computation's.
    g_setup_inflight.erase(address);
    // Errors are not cached, so the next request counts again.
    if (result) {
      // A true answer is not kept either: it ends as soon as the first administrator is created,
      // and a cached one would go on asking for setup.
      if (*result) g_setup_cache.erase(address);
      else g_setup_cache[address] = SetupEntry{now_seconds(), false};
    }
  }
  // Blocks callers that joined another's count; for the one that counted, the value is already
  // there.
  const auto& result = pending.get();
  if (!result) return server_error();
  return http::json_response(200, json{{"needs_setup", *result}}.dump());
}

// Creates the first administrator and signs it in; once one exists the answer is 409.
asio::awaitable<http::Response> initialize_admin(http::Request& request, AuthServices& services) {
  auto read = read_credentials(request);
  if (auto* refused = std::get_if<http::Response>(&read)) co_return std::move(*refused);
  auto& c = std::get<Credentials>(read);
  auto provider = services.local_provider();
  if (!provider) co_return server_error();
  auto admins = (*provider)->count_admin_users();
  if (!admins) co_return server_error();
  if (*admins > 0) co_return auth_error(409, AuthErrorCode::system_already_initialized, "System already initialized");
  auto creating = services.run((*provider)->create_user(c.email, c.password, "admin", false));
  auto user = co_await std::move(creating);
  if (!user) {
    if (!user.is("VALUE_ERROR")) co_return server_error();
    // Another request may have created an administrator since the first count, and that too can
    // surface as a VALUE_ERROR. Counting again tells the cases apart: 409 if one exists now, 400
    // if only the address was taken.
    auto again = (*provider)->count_admin_users();
    if (!again) co_return server_error();
    if (*again > 0) co_return auth_error(409, AuthErrorCode::system_already_initialized, "System already initialized");
    co_return auth_error(400, AuthErrorCode::email_already_exists, "Email already registered");
  }
  co_return created_with_session(request, *user);
}

// ---- addresses ----
struct Parsed {
  int family = 0;
  // In network byte order. For IPv4 only the first four bytes count; after a mapped address is
  // converted the others still hold its old bytes, so comparisons must stop at 32 bits.
  std::array<unsigned char, 16> bytes{};
};

std::optional<Parsed> parse_address(std::string_view text) {
  Parsed p;
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string s(text);
  if (inet_pton(AF_INET, s.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET;
    return p;
  }
  if (inet_pton(AF_INET6, s.c_str(), p.bytes.data()) == 1) {
    p.family = AF_INET6;
    // An IPv4-mapped peer counts as its IPv4 address.
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(p.bytes.data(), mapped, 12) == 0) {
      std::memmove(p.bytes.data(), p.bytes.data() + 12, 4);
      p.family = AF_INET;
    }
    return p;
  }
  return std::nullopt;
}

}  // namespace

std::optional<bool> address_in_network(std::string_view address, std::string_view entry) {
  const auto slash = entry.find('/');
  // Without a slash the whole entry is taken as one address, and all its bits must match.
  const auto net = parse_address(entry.substr(0, slash));
  if (!net) return std::nullopt;
  const int max_bits = net->family == AF_INET ? 32 : 128;
  int bits = max_bits;
  if (slash != std::string_view::npos) {
    const std::string_view b = entry.substr(slash + 1);
    // At most three digits and nothing else, so stoi below can neither throw nor exceed 999.
    if (b.empty() || b.size() > 3 || !std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    bits = std::stoi(std::string(b));
    if (bits > max_bits) return std::nullopt;
    // A network with host bits set is no network.
    for (int i = bits; i < max_bits; ++i)
      if (net->bytes[i / 8] & (0x80 >> (i % 8))) return std::nullopt;
  }
  // The entry is judged before the address, so a malformed one is reported even when the peer is
  // "unknown", which simply matches nothing.
  const auto peer = parse_address(address);
  if (!peer || peer->family != net->family) return false;
  // Compares bit by bit from the highest. A /0 entry compares none and so takes in the whole
  // address family.
  for (int i = 0; i < bits; ++i)
    if ((peer->bytes[i / 8] ^ net->bytes[i / 8]) & (0x80 >> (i % 8))) return false;
  return true;
}

// Gives the text under which a request is counted in the failure and setup tables: the peer's host
// or, behind a listed proxy, the address that proxy passed on.
std::string client_address(const http::Request& request) {
  std::string peer = "unknown";
  if (auto it = request.state.find("client_host"); it != request.state.end())
    if (const auto* s = std::any_cast<std::string>(&it->second)) peer = *s;
  const auto proxies = config::current_environment().get("AUTH_TRUSTED_PROXIES");
  if (!proxies) return peer;
  bool trusted = false;
  std::string_view rest = *proxies;
  // The loop goes on after a match, so malformed entries further along the list are still logged.
  // Blank entries, as from a trailing comma, are skipped without a warning.
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = linvo::base::ascii_trim(rest.substr(0, comma));
    if (!entry.empty()) {
      const auto inside = address_in_network(peer, entry);
      if (!inside)
        http::log_line("app.gateway.routers.auth", http::LogLevel::warning,
                       "AUTH_TRUSTED_PROXIES: ignoring invalid entry '" + std::string(entry) + "'");
      else if (*inside)
        trusted = true;
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // The header counts only when the peer is in a listed network; otherwise a client could pick a
  // new address for each try and escape the login lock.
  if (!trusted) return peer;
  const auto real = request.headers.get("x-real-ip");
  if (!real || linvo::base::ascii_trim(*real).empty()) return peer;
  return std::string(linvo::base::ascii_trim(*real));
}

// Ignores case but compares the whole password: "Password1" is refused, while "password12" is not
// on the list. Entries in the list must therefore be lower case.
bool is_common_password(std::string_view password) {
  const std::string lowered = linvo::base::unicode_to_lower(password);
  return std::find(kCommonPasswords.begin(), kCommonPasswords.end(), lowered) != kCommonPasswords.end();
}

// Makes a token for the user and puts it in the session cookie. If no token can be made the error
// is returned and the response gets no cookie, which callers answer with a 500.
linvo::base::Result<void> set_session_cookie(http::Response& response, const http::Request& request, const User& user) {
  LINVO_ASSIGN_OR_RETURN(std::string token, auth::create_access_token(user.id, std::nullopt, user.token_version));
  const bool secure = is_secure_request(request);
  // The cookie is given the token's lifetime only on a secure request; otherwise that field stays
  // empty.
  set_cookie(response, Cookie{kSessionCookie, std::move(token), "/", true, secure, "lax",
                              secure ? std::optional<long long>(token_lifetime_seconds()) : std::nullopt});
  return {};
}

// The two locks are taken one after the other, never together. Counts in flight are left alone,
// since the caller that registered one also removes it.
void TEST_reset_account_tables() {
  {
    std::lock_guard lock(g_failures_mu);
    g_failures.clear();
  }
  std::lock_guard lock(g_setup_mu);
  g_setup_cache.clear();
}

void mount_account_routes(http::App& app, AuthServices& services) {
  // The handlers keep this pointer, so services must outlive the routes added to app.
  AuthServices* s = &services;
  // The routes that hash or check a password run whole on the blocking pool: between their
  // waits on the hashing worker they read and write the users table.
  using routers::off_loop;
  app.add_route({"POST"}, "/api/v1/auth/login/local",
                http::Handler([s](http::Request& r) { return off_loop(r, login_local(r, *s)); }));
  app.add_route({"POST"}, "/api/v1/auth/register",
                http::Handler([s](http::Request& r) { return off_loop(r, register_user(r, *s)); }));
  // The remaining plain handlers contain no co_await and return their response directly.
  app.add_route({"POST"}, "/api/v1/auth/logout", [](http::Request& r) { return logout(r); });
  app.add_route({"POST"}, "/api/v1/auth/change-password",
                http::Handler([s](http::Request& r) { return off_loop(r, change_password(r, *s)); }));
  app.add_route({"GET"}, "/api/v1/auth/me", [s](http::Request& r) { return me(r, *s); });
  app.add_route({"GET"}, "/api/v1/auth/setup-status", [s](http::Request& r) { return setup_status(r, *s); });
  app.add_route({"POST"}, "/api/v1/auth/initialize",
                http::Handler([s](http::Request& r) { return off_loop(r, initialize_admin(r, *s)); }));
}

}  // namespace kestrum::gateway::stock
