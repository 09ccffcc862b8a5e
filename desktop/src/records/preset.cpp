/*
 * Defines the JSON member tables of a preset and of the preset list reply, and the writers that
 * run on them, compact for both and also indented for a single preset.
 */
#include "desktop/src/records/preset.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

const base::RecordMembers<Preset>& record_members(const Preset*) {
  // Only the name must be present: {"name":"A"} reads as a preset with two empty instruction
  // texts, while an object without a name is refused.
  static const auto members = base::RecordMembers<Preset>("Preset")
                               .required("name", &Preset::name)
                               .defaulted("translateInstructions", &Preset::translateInstructions)
                               .defaulted("reviewInstructions", &Preset::reviewInstructions)
                               .build();
  return members;
}

const base::RecordMembers<PresetListResult>& record_members(const PresetListResult*) {
  using R = PresetListResult;
  static const auto members = base::RecordMembers<R>("PresetListResult")
                               .defaulted("presets", &R::presets)
                               .defaulted("warnings", &R::warnings)
                               .build();
  return members;
}

std::string serialize_preset(const Preset& v) { return base::to_compact(v); }
std::string serialize_preset_pretty(const Preset& v) { return base::to_pretty(v); }
std::string serialize_preset_list_result(const PresetListResult& v) { return base::to_compact(v); }

}  // namespace linvo::app::records
