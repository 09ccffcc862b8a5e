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

// The reply of auth_login. Its two objects are written by the account code's own writers
// (`id`, `phone_masked`; `session`, `network`, `credstore`, `billing`) and carried here as
// their compact JSON text.
struct LoginResult {
  std::string user_json;
  std::string dims_json;
};

// The reply of pet_verify_item. Each evidence element is the compact JSON text written by the
// item verification code; `badge` is one of "supported", "unsupported", "attested", "recheck",
// "none".
struct ItemVerificationView {
  std::string level;
  std::string outcome;
  std::vector<std::string> evidence_json;
  std::string badge;
  std::string authority;
  std::optional<std::string> reason;  // written only when present
};

base::Result<Preset> preset_from_value(const nlohmann::json& v);
base::Result<Preset> preset_from_array(const nlohmann::json& v);
base::Result<Preset> preset_from_json(std::string_view text);
std::string serialize_preset(const Preset& v);
std::string serialize_preset_pretty(const Preset& v);

std::string serialize_preset_list_result(const PresetListResult& v);
std::string serialize_user_dims(const LoginResult& v);
std::string serialize_item_verification_view(const ItemVerificationView& v);

}  // namespace linvo::app
