/*
 * Lets a router test send requests to an in-process app and read plain answers. A test mounts its
 * routes on the app, picks a caller, and calls; the middleware copies that caller into the state
 * of each request before the handler runs. The caller is looked up per request, so a test can
 * change user, role or permissions between calls.
 */
#pragma once
// An application as the stock gateway assembles it for one router: a middleware stands in for the
// sign-in stack and leaves the chosen caller in the request state where the guards read it.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/block_on.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/routers/tests/test_request.hpp"

namespace kestrum::gateway::routers::stock_testing {

struct Answer {
  int status = 0;
  http::Headers headers;
  std::string body;
  // Parses without throwing: a body that is not JSON gives a discarded value, which detail() then
  // treats as not an object.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  // Falls back to the whole body when there is no string detail, so a failed comparison prints
  // what the route really answered.
  std::string detail() const {
    auto j = json();
    return j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>() : body;
  }
};

class StockApp {
 public:
  StockApp() {
    // Captures this, so the object must stay where it was built for as long as the app serves
    // requests.
    app.add_middleware([this](http::Request& r, const http::Handler& next) {
      if (user) {
        r.state[auth::kStateUser] = *user;
        r.state[auth::kStateAuthSource] = source;
        r.state[auth::kStateAuth] = auth::AuthContext{*user, permissions};
        // The owner header counts for internal callers only; from a cookie user it is ignored.
        if (source == "internal") {
          if (auto h = r.headers.get(auth::kOwnerHeader); h && !h->empty()) r.state[auth::kStateOwnerUserId] = *h;
        }
      }
      return next(r);
    });
  }

  // A signed-in user of the stock app with every permission.
  void sign_in(const std::string& id, const std::string& role = "user") {
    user = auth::User{id, role};
    source = "cookie";
    permissions = auth::all_permissions();
  }
  void sign_in_internal() {
    user = auth::User{"default", std::string(auth::kInternalRole)};
    source = "internal";
    permissions = auth::all_permissions();
  }
  // Source and permissions keep their old values, which the middleware does not read without a
  // user.
  void sign_out() { user.reset(); }

  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              const std::map<std::string, std::string>& headers = {}) {
    http::Request req = route_testing::test_request(method, target, body, headers);
    http::Response res = linvo::platform::block_on(app.handle(req));
    return Answer{res.status, res.headers, res.body};
  }
  Answer call(const std::string& method, const std::string& target, const nlohmann::json& body) {
    return call(method, target, body.dump(), {{"content-type", "application/json"}});
  }

  http::App app;
  std::optional<auth::User> user;
  std::string source = "cookie";
  std::vector<std::string> permissions;
};

}  // namespace kestrum::gateway::routers::stock_testing
