#pragma once
// The record member type for a document that keeps its own key order (a stored document written back
// as it was read, inside a reply): the value form orders its keys as every json object does; the
// ordered value form and the text writers keep them. Include it where such a member is declared.
#include <cstddef>
#include <string>
#include <string_view>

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
  // Offered as one JSON value; what the rewrite changed is put back in the document's own key order.
  static void rewrite_strings(nlohmann::ordered_json& v, std::string_view key, const StringRewrite& r) {
    json rewritten(v);
    r.value(key, rewritten);
    put_back(v, rewritten);
  }

 private:
  static void put_back(nlohmann::ordered_json& v, const json& rewritten) {
    const auto same_keys = [&] {
      for (const auto& [k, e] : v.items())
        if (!rewritten.contains(k)) return false;
      return true;
    };
    if (v.is_object() && rewritten.is_object() && v.size() == rewritten.size() && same_keys()) {
      for (auto& [k, e] : v.items()) put_back(e, rewritten.at(k));
    } else if (v.is_array() && rewritten.is_array() && v.size() == rewritten.size()) {
      for (std::size_t i = 0; i < v.size(); ++i) put_back(v[i], rewritten[i]);
    } else if (nlohmann::ordered_json(rewritten) != v) {
      v = nlohmann::ordered_json(rewritten);
    }
  }
};

}  // namespace linvo::base
