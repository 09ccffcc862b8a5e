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

namespace linvo::app::records {

struct Preset {
  std::string name;  // required; an empty name is accepted here (the commands check it)
  std::string translateInstructions;
  std::string reviewInstructions;
  bool operator==(const Preset&) const = default;
};
const base::RecordMembers<Preset>& record_members(const Preset*);

// The reply of list_presets.
struct PresetListResult {
  std::vector<Preset> presets;
  std::vector<std::string> warnings;  // one text per preset file that was skipped
};
const base::RecordMembers<PresetListResult>& record_members(const PresetListResult*);

std::string serialize_preset(const Preset& v);
std::string serialize_preset_pretty(const Preset& v);

std::string serialize_preset_list_result(const PresetListResult& v);

}  // namespace linvo::app::records
