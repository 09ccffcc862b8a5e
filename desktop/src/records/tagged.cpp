/*
 * Translates cloud error codes between enumerators, names and JSON values, and finds the position
 * of evidence reference keys. Lookups are linear scans with exact comparison over small fixed
 * tables.
 */
#include "desktop/src/records/tagged.hpp"

namespace linvo::app::records {

namespace {

// The position in this table is the numeric value of the enumerator, so both lists must keep the
// same order and length. For example, "rate_limited" at index 5 is CloudErrorCode::rate_limited;
// an entry inserted on one side only would shift the codes after it.
constexpr std::string_view kCloudErrorNames[] = {
    "unauthorized",      "session_revoked", "account_banned",   "cloud_suspended",
    "quota_insufficient", "rate_limited",    "pow_required",     "payload_invalid",
    "payload_too_large", "upstream_busy",   "upstream_timeout", "request_already_running",
    "result_expired",    "client_update_required", "network_error", "unknown"};

}  // namespace

std::span<const std::string_view> cloud_error_code_names() { return kCloudErrorNames; }

std::string_view cloud_error_code_name(CloudErrorCode c) {
  // A number cast to the enumeration may lie beyond the table, so the index is checked before use
  // and falls back to "unknown".
  auto k = static_cast<std::size_t>(c);
  return k < std::size(kCloudErrorNames) ? kCloudErrorNames[k] : "unknown";
}

CloudErrorCode cloud_error_code_from_name(std::string_view name) {
  for (std::size_t k = 0; k < std::size(kCloudErrorNames); ++k)
    if (kCloudErrorNames[k] == name) return static_cast<CloudErrorCode>(k);
  return CloudErrorCode::unknown;
}

base::Result<CloudErrorCode> cloud_error_code_from_value(const nlohmann::json& v) {
  if (v.is_string()) return cloud_error_code_from_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // The size test comes first because begin() of an empty object must not be dereferenced.
    // {"rate_limited":null} gives rate_limited and {"other":null} gives unknown, while
    // {"rate_limited":1} is an error.
    if (v.size() != 1) return base::Error{base::json_invalid_value(base::kFoundMap, "map with a single key")};
    auto it = v.begin();
    if (!it.value().is_null()) return base::Error{base::json_invalid_type(base::describe_found(it.value()), "unit")};
    return cloud_error_code_from_name(it.key());
  }
  return base::Error{base::json_invalid_type(base::describe_found(v), "string or map")};
}

int evidence_ref_key_index(std::string_view key) {
  for (std::size_t k = 0; k < std::size(kEvidenceRefKeys); ++k)
    if (kEvidenceRefKeys[k] == key) return static_cast<int>(k);
  return -1;
}

}  // namespace linvo::app::records
