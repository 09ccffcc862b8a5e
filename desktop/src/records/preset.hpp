#pragma once
// Presets (named pairs of user instructions, one file each) and three small replies written
// for other subsystems' commands.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app {

struct Preset {
  std::string name;  // required; an empty name is accepted here (the commands check it)
  std::string translateInstructions;
  std::string reviewInstructions;
  bool operator==(const Preset&) const = default;
};
const base::RecordSpec<Preset>& record_spec(const Preset*);

// The reply of list_presets.
struct PresetListResult {
  std::vector<Preset> presets;
  std::vector<std::string> warnings;  // one text per preset file that was skipped
};
const base::RecordSpec<PresetListResult>& record_spec(const PresetListResult*);

base::Result<Preset> preset_from_value(const nlohmann::json& v);
base::Result<Preset> preset_from_array(const nlohmann::json& v);
base::Result<Preset> preset_from_json(std::string_view text);
std::string serialize_preset(const Preset& v);
std::string serialize_preset_pretty(const Preset& v);

std::string serialize_preset_list_result(const PresetListResult& v);

}  // namespace linvo::app
