#include "desktop/src/records/preset.hpp"

#include "desktop/src/records/record_functions.hpp"

namespace linvo::app {

const base::RecordSpec<Preset>& record_spec(const Preset*) {
  static const auto members = base::RecordSpec<Preset>("Preset")
                               .required("name", &Preset::name)
                               .defaulted("translateInstructions", &Preset::translateInstructions)
                               .defaulted("reviewInstructions", &Preset::reviewInstructions)
                               .build();
  return members;
}

const base::RecordSpec<PresetListResult>& record_spec(const PresetListResult*) {
  using R = PresetListResult;
  static const auto members = base::RecordSpec<R>("PresetListResult")
                               .defaulted("presets", &R::presets)
                               .defaulted("warnings", &R::warnings)
                               .build();
  return members;
}

LINVO_RECORD_READERS(Preset, preset)

std::string serialize_preset(const Preset& v) { return base::to_compact(v); }
std::string serialize_preset_pretty(const Preset& v) { return base::to_pretty(v); }
std::string serialize_preset_list_result(const PresetListResult& v) { return base::to_compact(v); }

}  // namespace linvo::app
