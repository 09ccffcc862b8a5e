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

std::string serialize_user_dims(const LoginResult& v) {
  base::JsonWriter w;
  w.begin_object();
  w.key("user");
  w.raw(v.user_json);
  w.key("dims");
  w.raw(v.dims_json);
  w.end_object();
  return w.take();
}

std::string serialize_item_verification_view(const ItemVerificationView& v) {
  base::JsonWriter w;
  w.begin_object();
  w.key("level");
  w.string(v.level);
  w.key("outcome");
  w.string(v.outcome);
  w.key("evidence");
  w.begin_array();
  for (const auto& e : v.evidence_json) w.raw(e);
  w.end_array();
  w.key("badge");
  w.string(v.badge);
  w.key("authority");
  w.string(v.authority);
  if (v.reason) {
    w.key("reason");
    w.string(*v.reason);
  }
  w.end_object();
  return w.take();
}

}  // namespace linvo::app
