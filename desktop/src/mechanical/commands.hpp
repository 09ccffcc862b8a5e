#pragma once
// The commands of the mechanical checks on the command surface.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "desktop/src/mechanical/preview.hpp"

namespace linvo::app {

class CommandTable;

// Registers `preview_rule`.
void register_mechanical_commands(CommandTable& table);

// The body of `preview_rule` over its taken arguments: `rule` is read as the record of `kind`.
RulePreviewResult preview_rule_command(std::string_view kind, const nlohmann::json& rule,
                                       const std::vector<MechSeg>& segs,
                                       std::string_view sourceLang, std::string_view targetLang,
                                       const std::optional<SectionMap>& sectionMap);

nlohmann::json rule_preview_to_value(const RulePreviewResult& r);

}  // namespace linvo::app
