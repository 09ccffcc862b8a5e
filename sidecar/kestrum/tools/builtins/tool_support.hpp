#pragma once
// Small pieces the built-in tools share: argument reading, schema building, settings of the
// configuration and character-wise text slicing.
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::tools::support {

std::string arg_text(const Json& args, const char* key);
std::optional<long long> arg_int(const Json& args, const char* key);
bool arg_bool(const Json& args, const char* key, bool fallback = false);

struct Param {
  std::string name;
  std::string type;  // "string", "integer", "boolean", "array"
  std::string description;
  bool required = true;
  Json extra = Json::object();  // merged into the property (enum, items, default)
};
Json schema(const std::vector<Param>& params);

// The tool entry's extras of that name in the active configuration (an empty mapping when none).
Json tool_extras(const std::string& tool_name);

std::size_t char_count(const std::string& text);
std::string first_chars(const std::string& text, std::size_t n);
std::string last_chars(const std::string& text, std::size_t n);

// A tool's answer that is only text.
inline ToolAnswer text_answer(std::string text) { return ToolAnswer{std::move(text), Json()}; }

inline constexpr const char* kDescriptionFirst = "ALWAYS PROVIDE THIS PARAMETER FIRST.";

}  // namespace kestrum::tools::support
