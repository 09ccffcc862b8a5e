#pragma once
// The record member type for a document that keeps its own key order (a stored document written back
// as it was read, inside a reply): the value form orders its keys as every json object does; the
// ordered value form and the text writers keep them. Include it where such a member is declared.
#include <string>

#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace linvo::base {

template <>
struct Codec<nlohmann::ordered_json> {
  static std::string expected() { return "any valid JSON value"; }
  static JsonStatus from_value(const json& v, nlohmann::ordered_json& out) {
    out = nlohmann::ordered_json(v);
    return {};
  }
  static JsonStatus from_text(JsonTextReader& r, nlohmann::ordered_json& out) { return r.read_value(out); }
  static void write(JsonWriter& w, const nlohmann::ordered_json& v) { w.value(v); }
  static json to_value(const nlohmann::ordered_json& v) { return json(v); }
  static nlohmann::ordered_json to_ordered_value(const nlohmann::ordered_json& v) { return v; }
};

}  // namespace linvo::base
