#pragma once
// A request as the server hands it to the application: the target split into its path and its
// query at the first "?".
#include <map>
#include <string>

#include "sidecar/gateway/http/server.hpp"

namespace kestrum::gateway::routers::route_testing {

inline http::Request test_request(const std::string& method, const std::string& target, const std::string& body,
                                  const std::map<std::string, std::string>& headers) {
  http::Request req;
  req.method = method;
  req.target = target;
  const auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.body = body;
  for (const auto& [k, v] : headers) req.headers.set(k, v);
  return req;
}

}  // namespace kestrum::gateway::routers::route_testing
