/*
 * Supplies the default awaitable answer and reads run-context values for requests. Identifiers of
 * other types become text, while attributes of a wrong type are refused.
 */
#include "sidecar/kestrum/guardrails/provider.hpp"

namespace kestrum::guardrails {

namespace {

// The type names the refusal shows, in the words of the configuration's own language.
std::string value_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float";
    case Json::value_t::string: return "str";
    case Json::value_t::array: return "list";
    case Json::value_t::binary: return "bytes";
    default: return "NoneType";
  }
}

}  // namespace

// The request is taken by value so that the coroutine owns it until evaluate has run.
boost::asio::awaitable<linvo::base::Result<GuardrailDecision>> GuardrailProvider::aevaluate(GuardrailRequest request) {
  co_return evaluate(request);
}

std::optional<std::string> context_text(const Json& context, const char* key) {
  if (!context.is_object()) return std::nullopt;
  auto it = context.find(key);
  if (it == context.end() || it->is_null()) return std::nullopt;
  // Strings skip dump, which would add quotes; the number 42 becomes "42" below.
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

linvo::base::Result<Json> normalize_authz_attributes(const Json& raw) {
  if (raw.is_null()) return Json::object();
  if (raw.is_object()) return raw;
  // A list, for example, ends in "got list".
  return linvo::base::Error("TypeError:authz_attributes must be a Mapping, got " + value_type_name(raw));
}

}  // namespace kestrum::guardrails
