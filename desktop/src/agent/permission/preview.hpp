#pragma once
// What the user sees of one tool call on a permission card: an effect line, the arguments that
// matter within a fixed budget, and a risk class. Computed from the stored item every time a
// batch is loaded; never stored.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace linvo::app::agent::permission {

struct PermissionActionPreview {
  std::string effect;  // one line; a model-written one has its line breaks turned into spaces
  std::string scope;   // always the call's own arguments, whatever the effect says
  std::string effect_source;  // "model" (the call's own description) or "linvo"
  std::string risk;           // "R1" or "R2"
  bool scope_truncated = false;
};

// The scope's budget in characters (Unicode scalar values).
inline constexpr std::size_t kScopeBudget = 8000;

// Never fails: a subject without usable arguments gets the warning scope.
PermissionActionPreview action_preview(std::string_view tool_name, const nlohmann::json& subject);
// The text of one argument; none when it is missing or null.
std::optional<std::string> arg_preview_text(const nlohmann::json& args, std::string_view name);
// The label before an argument's text: "name: " for a one-line text, else
// "name(共 N 字):" and a line feed.
std::string single_line_preview(std::string_view name, std::string_view text);

}  // namespace linvo::app::agent::permission
