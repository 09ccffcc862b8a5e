/*
 * Assembles the embedded HTTP application and decides which requests reach its handlers.
 * create_embedded_app adds the middlewares, mounts the routers and its own two routes, then cuts
 * the table down to the allowlist, so pruning has to follow the last added route. A request meets
 * the token check first, then the identity headers, then the policy gate when one is configured.
 * The caller derived from the token and owner headers travels in the request state. Start-up work
 * waits in a hook that prints the ready line only once its steps have succeeded.
 */
#include "sidecar/linvo_kestrum/embedded_app.hpp"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/linvo_kestrum/line_json.hpp"
#include "sidecar/linvo_kestrum/supervisor_protocol.hpp"

namespace linvo_kestrum {

namespace http = kestrum::gateway::http;
namespace auth = kestrum::gateway::auth;

// Entries are compared as exact text, placeholder names included: a router that mounts a run route
// with {id} in place of {run_id} loses it to the pruning.
const std::vector<MethodPath>& embedded_route_allowlist() {
  static const std::vector<MethodPath> list{
      {"GET", "/health"},
      {"POST", "/api/threads"},
      {"POST", "/api/threads/{thread_id}/runs/stream"},
      {"GET", "/api/threads/{thread_id}/runs/{run_id}"},
      {"GET", "/api/threads/{thread_id}/runs/{run_id}/stream"},
      {"GET", "/api/threads/{thread_id}/runs/{run_id}/events"},
      {"POST", "/api/threads/{thread_id}/runs/{run_id}/cancel"},
      {"GET", "/linvo/driver/threads/{thread_id}/checkpoint-history"},
  };
  return list;
}

namespace {

constexpr std::string_view kExemptPaths[] = {"/docs", "/redoc", "/openapi.json", "/health"};

// Whole-path match, so "/health/" still needs the token. Exemption only skips authentication; the
// documentation paths are not in the allowlist, and routes mounted for them are pruned all the
// same.
bool exempt(std::string_view path) {
  return std::find(std::begin(kExemptPaths), std::end(kExemptPaths), path) != std::end(kExemptPaths);
}

bool valid_token_header(const http::Request& r) {
  auto t = r.headers.get(auth::kInternalTokenHeader);
  return t && auth::is_valid_internal_auth_token(*t);
}

http::Response unauthenticated() { return http::detail_response(401, "Linvo internal authentication required"); }

// The caller the token stands for, left in the request state (where it travels with the request
// to whatever thread the chain resumes on); or the refusal.
std::optional<http::Response> bind_internal_caller(http::Request& r) {
  if (!valid_token_header(r)) return unauthenticated();
  // The owner is normalised here, once: the internal user, the thread rows, the run records
  // and the user's directories all take this one value.
  std::optional<std::string> owner;
  // A header of blanks counts as absent: owner stays empty and kStateOwnerUserId is not set
  // further down.
  if (auto h = r.headers.get(auth::kOwnerHeader)) {
    std::string t(linvo::base::unicode_trim(*h));
    if (!t.empty()) owner = std::move(t);
  }
  auto user = auth::get_internal_user(owner);
  // The token has been accepted by now, so a refused owner value gives 400, not 401. Nothing has
  // been written to the request state yet.
  if (!user) return http::detail_response(400, user.error());
  if (owner) r.state[auth::kStateOwnerUserId] = user->id;
  r.state[auth::kStateUser] = *user;
  r.state[auth::kStateAuthSource] = std::string("internal");
  r.state[auth::kStateAuth] = auth::AuthContext{*user, auth::all_permissions()};
  return std::nullopt;
}

boost::asio::awaitable<http::Response> authenticated(http::Request& r, const http::Handler& next) {
  if (!exempt(r.path))
    if (auto refused = bind_internal_caller(r)) co_return std::move(*refused);
  co_return co_await next(r);
}

http::Middleware internal_auth_middleware() {
  return [](http::Request& r, const http::Handler& next) { return authenticated(r, next); };
}

// The coroutine keeps references, not copies: s is the settings copy inside the middleware's
// lambda, which has to outlive the awaitable. The headers are set after next returns, so they also
// land on refusals made by inner layers.
boost::asio::awaitable<http::Response> with_identity(http::Request& r, const http::Handler& next,
                                                     const EmbeddedRuntimeSettings& s) {
  http::Response res = co_await next(r);
  // Checked on the request itself: /health passes authentication without any state set, and
  // the supervisor's probe must still receive the identity.
  if (valid_token_header(r)) {
    res.headers.set("X-Linvo-Boot-Nonce", s.boot_nonce);
    res.headers.set("X-Linvo-Kestrum-Digest", s.kestrum_digest);
    res.headers.set("X-Linvo-Driver-Version", s.driver_version);
  }
  co_return res;
}

http::Middleware identity_header_middleware(EmbeddedRuntimeSettings s) {
  return [s = std::move(s)](http::Request& r, const http::Handler& next) { return with_identity(r, next, s); };
}

bool allowlisted(const MethodPath& mp) {
  const auto& list = embedded_route_allowlist();
  return std::find(list.begin(), list.end(), mp) != list.end();
}

// Reads the table as it stands, so it shows the pruned state only when called after pruning.
// Sorting makes the text independent of mount order.
std::vector<std::string> mounted_texts(const http::App& app) {
  std::vector<std::string> out;
  for (const auto& r : app.routes())
    for (const auto& [m, p] : route_method_paths(r)) out.push_back(m + " " + p);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Gives one pair per method; "get" and "GET" fold into one because the result is a set. An empty
// path or an empty method list gives an empty set.
std::set<MethodPath> route_method_paths(const http::Route& route) {
  std::set<MethodPath> out;
  if (route.path.empty()) return out;
  for (const auto& m : route.methods) {
    std::string up = linvo::base::ascii_upper(m);
    out.emplace(up, route.path);
  }
  return out;
}

// A route stays or goes as a whole. One that serves GET and DELETE on
// /api/threads/{thread_id}/runs/{run_id} is removed entirely, since DELETE is not listed, and both
// texts are reported.
std::vector<std::string> prune_routes_outside_allowlist(http::App& app) {
  std::vector<std::string> removed;
  app.retain_routes([&](const http::Route& r) {
    auto pairs = route_method_paths(r);
    // all_of is true for an empty range, so without the emptiness test a route with no methods
    // would be kept.
    bool keep = !pairs.empty() && std::all_of(pairs.begin(), pairs.end(), allowlisted);
    if (keep) return true;
    if (pairs.empty()) {
      removed.push_back("<无方法> " + (r.path.empty() ? std::string("?") : r.path));
    } else {
      for (const auto& [m, p] : pairs) removed.push_back(m + " " + p);
    }
    return false;
  });
  std::sort(removed.begin(), removed.end());
  return removed;
}

// removed_count counts method and path pairs, not routes: one dropped route with two methods adds
// two.
std::string build_route_line(const http::App& app, const std::vector<std::string>& removed, long long pid) {
  nlohmann::json line = {{"event", "linvo_gateway_routes_pruned"},
                         {"mounted", mounted_texts(app)},
                         {"pid", pid},
                         {"removed", removed},
                         {"removed_count", removed.size()}};
  return line_json(line, false) + "\n";
}

std::unique_ptr<http::App> create_embedded_app(const EmbeddedRuntimeSettings& settings, const std::string& state_dir,
                                               EmbeddedAppParts parts) {
  auto app = std::make_unique<http::App>();
  auto write_out = parts.write_stdout ? parts.write_stdout : [](std::string_view l) { write_stdout_line(l); };
  auto write_err = parts.write_stderr ? parts.write_stderr : [](std::string_view l) { write_stderr_line(l); };

  // Everything is captured by value because the hook runs after this function has returned and
  // parts is gone.
  app->on_startup = [settings, write_out, load = parts.load_configuration,
                     start = parts.start_runtime]() -> linvo::base::Result<void> {
    if (load) LINVO_TRY(load());
    if (start) LINVO_TRY(start());
    write_out(build_ready_line(settings, ::getpid(), current_platform()));
    return {};
  };
  app->on_shutdown = parts.stop_runtime;

  // Outermost first: a request without the token is refused before any restoration runs, so a
  // 401 never carries identity headers while a 409 refusal of an authenticated start does.
  app->header_gate = [](const http::Request& r) -> std::optional<http::Response> {
    // Applies the same test as the authentication middleware but stores nothing; the middleware is
    // still needed to bind the caller to the request state.
    if (exempt(r.path) || valid_token_header(r)) return std::nullopt;
    return unauthenticated();
  };
  app->add_middleware(internal_auth_middleware());
  app->add_middleware(identity_header_middleware(settings));
  // The default writer has to be filled in before parts.gate is handed to the middleware below.
  if (!parts.gate.write_stderr) parts.gate.write_stderr = write_err;
  if (parts.gate.reconcile && parts.gate.occupations)
    app->add_middleware(model_policy_integrity_middleware(state_dir, parts.gate));

  if (parts.mount_routers) parts.mount_routers(*app);
  app->add_route({"GET"}, "/health", [](http::Request&) { return http::json_response(200, std::string(kHealthBody)); });
  if (parts.checkpoint_history) {
    app->add_route({"GET"}, "/linvo/driver/threads/{thread_id}/checkpoint-history", parts.checkpoint_history);
  } else {
    // Registered even without a handler, so the allowlisted path answers 503 instead of being
    // unknown.
    app->add_route({"GET"}, "/linvo/driver/threads/{thread_id}/checkpoint-history",
                   [](http::Request&) { return http::detail_response(503, "Checkpointer not available"); });
  }

  // A route added after this call would be neither filtered nor listed in the route line.
  auto removed = prune_routes_outside_allowlist(*app);
  write_err(build_route_line(*app, removed, ::getpid()));
  return app;
}

}  // namespace linvo_kestrum
