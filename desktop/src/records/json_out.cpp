/*
 * Renders ordered JSON values as text and converts key-sorted values to ordered ones by recursion,
 * so nested objects and arrays are converted too.
 */
#include "desktop/src/records/json_out.hpp"

#include "base/json.hpp"

namespace linvo::app {

std::string compact_text(const OJson& v) { return base::to_json_text(v, base::JsonStyle::compact); }
std::string pretty_text(const OJson& v) { return base::to_json_text(v, base::JsonStyle::pretty); }

OJson to_ordered(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      OJson o = OJson::object();
      // Iteration follows the source's sorted keys and each insertion appends, so {"b":1,"a":2}
      // comes out as a, then b.
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      OJson a = OJson::array();
      for (const auto& e : v) a.push_back(to_ordered(e));
      return a;
    }
    case nlohmann::json::value_t::null: return OJson(nullptr);
    case nlohmann::json::value_t::boolean: return OJson(v.get<bool>());
    // Unsigned and signed numbers stay separate: 18446744073709551615 would not fit in an int64_t.
    case nlohmann::json::value_t::number_unsigned: return OJson(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return OJson(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return OJson(v.get<double>());
    case nlohmann::json::value_t::string: return OJson(v.get_ref<const std::string&>());
    // Binary and discarded values become null.
    default: return OJson(nullptr);
  }
}

}  // namespace linvo::app
