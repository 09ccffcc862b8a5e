/*
 * Keeps a value behind a shared pointer and answers reads of a valueless box with one static empty
 * object, so get() can return a reference in either case.
 */
#include "sidecar/kestrum/config/json_box.hpp"

#include <nlohmann/json.hpp>

namespace kestrum::config {

namespace {
const nlohmann::ordered_json& empty_mapping() {
  static const nlohmann::ordered_json v = nlohmann::ordered_json::object();
  return v;
}
}  // namespace

JsonBox::JsonBox() = default;
JsonBox::JsonBox(nlohmann::ordered_json value)
    : value_(std::make_shared<const nlohmann::ordered_json>(std::move(value))) {}

const nlohmann::ordered_json& JsonBox::get() const { return value_ ? *value_ : empty_mapping(); }

bool JsonBox::empty() const {
  if (!value_) return true;
  const auto& v = *value_;
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

// Compares contents, not pointers: a default box equals one holding {}.
bool operator==(const JsonBox& a, const JsonBox& b) { return a.get() == b.get(); }

}  // namespace kestrum::config
