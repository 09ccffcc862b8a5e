/*
 * Turns raw request text into typed values and gathers what is wrong with it in a shared
 * ValidationIssues. Readers add an issue and return nullopt instead of stopping, so a handler can
 * read everything first and then answer once through validation_response. For the typed query
 * readers nullopt can also mean that the parameter was absent, so the issues decide whether the
 * request is valid.
 */
#include "sidecar/gateway/http/body.hpp"

#include <nlohmann/json.hpp>

namespace kestrum::gateway::http {

using linvo::base::FieldPath;
using linvo::base::ValidationIssues;
using linvo::base::VJson;

Response validation_response(const ValidationIssues& issues) {
  VJson body = {{"detail", issues.to_json()}};
  // The replace handler swaps invalid UTF-8 for a substitute character; the default handler would
  // throw while the error answer is being built.
  return json_response(422, body.dump(-1, ' ', false, VJson::error_handler_t::replace));
}

std::optional<VJson> read_json_body(const Request& request, ValidationIssues& issues) {
  if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    issues.add({std::string("body")}, "Field required", "missing");
    return std::nullopt;
  }
  // With exceptions off, malformed text gives a discarded value. Any valid JSON passes, even null
  // or an array, so the caller must check the shape.
  VJson v = VJson::parse(request.body, nullptr, false);
  if (v.is_discarded()) {
    issues.add({std::string("body")}, "JSON decode error", "json_invalid");
    return std::nullopt;
  }
  return v;
}

namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass, so "a%2Bb+c" becomes "a+b c": %2B is 2 * 16 + 11 = 43, a plus that is not
// read again. An incomplete or non-hex escape such as "%4" or "%zz" stays as it is.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
               hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. For example,
// "a=1&&b&a=2" gives a = "2" and b = "".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i <= query.size()) {
    std::size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view part = query.substr(i, j - i);
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos)
        out[decode(part)] = "";
      else
        out[decode(part.substr(0, eq))] = decode(part.substr(eq + 1));
    }
    i = j + 1;
  }
  return out;
}

// The parameters are copied, but the issues are held by reference and must outlive the reader.
QueryReader::QueryReader(const Request& request, ValidationIssues& issues)
    : params_(parse_query(request.query)), issues_(issues) {}

std::optional<std::string> QueryReader::text(const std::string& name) const {
  auto it = params_.find(name);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> QueryReader::integer(const std::string& name, const linvo::base::IntBounds& bounds) {
  auto t = text(name);
  if (!t) return std::nullopt;
  return linvo::base::read_int(VJson(*t), FieldPath{std::string("query"), name}, issues_, bounds);
}

std::optional<bool> QueryReader::boolean(const std::string& name) {
  auto t = text(name);
  if (!t) return std::nullopt;
  return linvo::base::read_bool(VJson(*t), FieldPath{std::string("query"), name}, issues_);
}

// The match is exact, including case. For a, b and c the message reads "Input should be 'a', 'b'
// or 'c'".
std::optional<std::string> QueryReader::choice(const std::string& name,
                                               std::initializer_list<std::string_view> allowed) {
  auto t = text(name);
  if (!t) return std::nullopt;
  for (auto a : allowed)
    if (*t == a) return t;
  std::string msg = "Input should be ";
  std::size_t k = 0;
  for (auto a : allowed) {
    if (k > 0) msg += (k + 1 == allowed.size()) ? " or " : ", ";
    msg += "'" + std::string(a) + "'";
    ++k;
  }
  issues_.add(FieldPath{std::string("query"), name}, msg, "literal_error");
  return std::nullopt;
}

}  // namespace kestrum::gateway::http
