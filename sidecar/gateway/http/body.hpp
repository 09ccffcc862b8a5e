#pragma once
// Typed request bodies and queries: the JSON body and the query parameters are read through the
// validation layer, and every problem of one request is answered at once as 422
// {"detail": [{"loc", "msg", "type"}, ...]}, with "body" or "query" leading each location.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/validation.hpp"
#include "sidecar/gateway/http/server.hpp"

namespace kestrum::gateway::http {

// The 422 answer for the collected issues.
Response validation_response(const linvo::base::ValidationIssues& issues);

// The request's JSON body (document order kept). An empty or malformed body, or a body that is
// not JSON text, adds one issue at ["body"] and gives nullopt.
std::optional<linvo::base::VJson> read_json_body(const Request& request, linvo::base::ValidationIssues& issues);

// The query parameters, percent-decoded ("+" is a blank); a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);

// Reads of single query parameters into the issues, with the location ["query", name].
class QueryReader {
 public:
  QueryReader(const Request& request, linvo::base::ValidationIssues& issues);
  std::optional<std::string> text(const std::string& name) const;
  std::optional<std::int64_t> integer(const std::string& name, const linvo::base::IntBounds& bounds = {});
  std::optional<bool> boolean(const std::string& name);
  // One of `allowed`, or a "literal_error" issue.
  std::optional<std::string> choice(const std::string& name, std::initializer_list<std::string_view> allowed);

 private:
  std::map<std::string, std::string> params_;
  linvo::base::ValidationIssues& issues_;
};

}  // namespace kestrum::gateway::http
