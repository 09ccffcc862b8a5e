#pragma once
// What the stock routers read of a request: whom it acts for, and small answer helpers.
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::gateway::routers {

// The owner named by a trusted internal caller, else the authenticated user, else "default".
inline std::string effective_user_id(const http::Request& r) {
  if (auto owner = auth::get_trusted_internal_owner_user_id(r)) return *owner;
  if (const auth::User* u = auth::request_user(r)) return u->id;
  return std::string(runtime::DEFAULT_USER_ID);
}

// The administrator check: the caller's system role is "admin".
inline bool is_admin(const http::Request& r) {
  const auth::User* u = auth::request_user(r);
  return u && u->system_role == "admin";
}

// {"detail": <value>} where the value is an object (a structured refusal).
inline http::Response detail_object_response(int status, const nlohmann::json& detail) {
  return http::json_response(status, linvo::base::dump_replacing_invalid(nlohmann::json{{"detail", detail}}));
}

// The caller's user id as the stores record owners: the owner a trusted internal caller acts for,
// else the authenticated user; none without a user.
inline std::optional<std::string> owner_user_id(const http::Request& r) {
  if (auto owner = auth::get_trusted_internal_owner_user_id(r)) return owner;
  if (const auth::User* u = auth::request_user(r)) return u->id;
  return std::nullopt;
}

// A reply whose keys keep the order the reply model declares.
inline http::Response ordered_answer(int status, const nlohmann::ordered_json& value) {
  return http::json_response(status, linvo::base::dump_replacing_invalid(value));
}

}  // namespace kestrum::gateway::routers
