#pragma once
// A settings value kept as it was written (extra keys, provider settings, constructor keywords),
// held behind a pointer so that the section headers stay free of the JSON library. Immutable and
// cheap to copy; an empty box reads as an empty mapping.
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace kestrum::config {

class JsonBox {
 public:
  JsonBox();
  explicit JsonBox(nlohmann::ordered_json value);
  // The value; an empty mapping for a default-constructed box.
  const nlohmann::ordered_json& get() const;
  bool empty() const;  // no value, or an empty mapping, list or text
  friend bool operator==(const JsonBox& a, const JsonBox& b);

 private:
  std::shared_ptr<const nlohmann::ordered_json> value_;
};

}  // namespace kestrum::config
