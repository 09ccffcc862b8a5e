/*
 * Helpers that let tool bodies read loosely typed JSON arguments without throwing on a missing key
 * or a wrong type, build their argument schemas, and slice text by characters instead of bytes.
 * They keep no state; only the settings lookup reaches outside, to the active configuration.
 */
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"

#include "base/utf8.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::tools::support {

// Absent, wrongly typed and empty all come back as an empty string, so a caller cannot tell them
// apart.
std::string arg_text(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A float is accepted and cut toward zero, so 3.9 gives 3. A number written as a string gives no
// value.
std::optional<long long> arg_int(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) return static_cast<long long>(it->get<double>());
  return std::nullopt;
}

bool arg_bool(const Json& args, const char* key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// The order of the parameters is kept in the required list.
Json schema(const std::vector<Param>& params) {
  Json props = Json::object();
  Json required = Json::array();
  for (const auto& p : params) {
    Json prop = {{"type", p.type}, {"description", p.description}};
    // Extras are merged last, so an extra named "type" or "description" replaces the plain one.
    for (auto it = p.extra.begin(); it != p.extra.end(); ++it) prop[it.key()] = it.value();
    props[p.name] = prop;
    if (p.required) required.push_back(p.name);
  }
  return {{"type", "object"}, {"properties", props}, {"required", required}};
}

Json tool_extras(const std::string& tool_name) {
  auto cfg = config::get_app_config();
  if (!cfg.ok()) return Json::object();
  const config::ToolConfig* t = (*cfg)->get_tool_config(tool_name);
  if (!t) return Json::object();
  const auto& extra = t->extra.get();
  // Going through text gives the caller a value of its own, detached from the configuration.
  return extra.is_object() ? Json::parse(extra.dump()) : Json::object();
}

std::size_t char_count(const std::string& text) { return linvo::base::utf8_count(text); }

std::string first_chars(const std::string& text, std::size_t n) {
  return std::string(linvo::base::utf8_first_chars(text, n));
}

// For "héllo" and n = 2 the total is 5, character 3 starts at byte 4, and the result is "lo".
std::string last_chars(const std::string& text, std::size_t n) {
  const std::size_t total = char_count(text);
  // Also keeps total - n from wrapping below zero.
  if (n >= total) return text;
  return text.substr(linvo::base::utf8_offset_of_char(text, total - n));
}

}  // namespace kestrum::tools::support
