#pragma once
// Shared helpers for the writers of command results, events and side files: every such record is
// first built as an ordered JSON value (members in declaration order) and then rendered by the
// system's JSON text writer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linvo::app {

using OJson = nlohmann::ordered_json;

// Compact text: no white space between tokens.
std::string compact_text(const OJson& v);
// Pretty text: two spaces per level, no line break after the last bracket.
std::string pretty_text(const OJson& v);

// A parsed (key-ordered) JSON value as an ordered value, keeping its object members in key order.
OJson to_ordered(const nlohmann::json& v);

inline OJson string_list(const std::vector<std::string>& xs) {
  OJson a = OJson::array();
  for (const auto& x : xs) a.push_back(x);
  return a;
}

inline OJson text_or_null(const std::optional<std::string>& s) {
  return s ? OJson(*s) : OJson(nullptr);
}

// An object map from text to text (written in the map's order).
inline OJson string_map(const std::map<std::string, std::string>& m) {
  OJson o = OJson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

template <class T, class F>
OJson array_of(const std::vector<T>& xs, F&& f) {
  OJson a = OJson::array();
  for (const auto& x : xs) a.push_back(f(x));
  return a;
}

}  // namespace linvo::app
