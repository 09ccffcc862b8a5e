#include "base/canonical_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace linvo::base {

Result<std::string> canonical_json_text(std::string_view json_text) {
  auto v = parse_json(json_text);
  if (!v) return Error{"canonicalize: " + v.error()};
  return to_json_text(*v);
}

}  // namespace linvo::base
