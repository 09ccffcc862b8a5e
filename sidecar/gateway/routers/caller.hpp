#pragma once
// The run service's view of the caller, from what the authentication layer left on the request.
#include "base/json.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/services/run_service.hpp"

namespace kestrum::gateway::routers {

inline services::RunCaller run_caller(const http::Request& r) {
  services::RunCaller c;
  if (const auth::User* u = auth::request_user(r)) {
    c.user_id = u->id;
    c.system_role = u->system_role;
  }
  auto it = r.state.find(auth::kStateAuthSource);
  if (it != r.state.end())
    if (const auto* s = std::any_cast<std::string>(&it->second)) c.auth_source = *s;
  c.owner_user_id = auth::get_trusted_internal_owner_user_id(r);
  return c;
}

// The user scope of store reads for this request: the owner override, else the user, else none.
inline runtime::UserArg request_scope(const services::RunCaller& c) {
  if (c.owner_user_id) return *c.owner_user_id;
  if (c.user_id) return *c.user_id;
  return runtime::NO_USER_FILTER;
}

inline http::Response json_answer(int status, const nlohmann::json& value) {
  return http::json_response(status, linvo::base::dump_replacing_invalid(value));
}

}  // namespace kestrum::gateway::routers
