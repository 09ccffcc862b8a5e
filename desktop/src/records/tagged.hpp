#pragma once
// Tag tables of the tagged records that neighbouring code reads through base/record.hpp
// (read_tagged / read_tagged_text), and the small identifier tables shared with it.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/record.hpp"
#include "base/result.hpp"

namespace linvo::app::records {

// Tag names in the order the unknown-variant error lists them.
inline constexpr std::string_view kPatchOpNames[] = {"set_decision", "edit_item", "assign_library", "drop_group",
                                                     "set_kind",     "add_items", "assign_target"};
inline constexpr std::string_view kPayloadNames[] = {"llm", "mechanical", "agent"};
inline constexpr std::string_view kPermissionDecisionNames[] = {"approve", "reject"};
inline constexpr std::string_view kEngineNames[] = {"api", "acp", "cloud"};

inline constexpr base::TagTable kPatchOpTag{"op", kPatchOpNames, "internally tagged enum PatchOp"};
inline constexpr base::TagTable kPayloadTag{"type", kPayloadNames, "internally tagged enum Payload"};
inline constexpr base::TagTable kPermissionDecisionTag{"type", kPermissionDecisionNames,
                                                       "internally tagged enum PermissionDecision"};
inline constexpr base::TagTable kEngineTag{"kind", kEngineNames, "internally tagged enum Engine"};

// Error code of the cloud service; a name outside the table reads as `unknown`, never an error.
enum class CloudErrorCode : std::uint8_t {
  unauthorized,
  session_revoked,
  account_banned,
  cloud_suspended,
  quota_insufficient,
  rate_limited,
  pow_required,
  payload_invalid,
  payload_too_large,
  upstream_busy,
  upstream_timeout,
  request_already_running,
  result_expired,
  client_update_required,
  network_error,
  unknown,
};
std::span<const std::string_view> cloud_error_code_names();
std::string_view cloud_error_code_name(CloudErrorCode c);
CloudErrorCode cloud_error_code_from_name(std::string_view name);
// A string, or an object with exactly one member whose key is the code and whose value is null.
base::Result<CloudErrorCode> cloud_error_code_from_value(const nlohmann::json& v);

// Written by name only, never read.
inline constexpr std::string_view kPreconditionKindNames[] = {"ArtifactContentHash", "CurrentDraftRevision",
                                                              "ExpectedDraftRevision", "IntakeFileHash"};
inline constexpr std::string_view kFingerprintScopeNames[] = {"CurrentArtifactAndRules", "CurrentDraftAndRules",
                                                              "CurrentIntakeAndRules"};

// Member keys of the camelCase evidence reference, in declaration order.
inline constexpr std::string_view kEvidenceRefKeys[] = {"corpusArtifactId", "sourceId", "pos", "srcSpan", "tgtSpan"};
// Position of `key` among kEvidenceRefKeys (exact match), or -1 for a key to skip.
int evidence_ref_key_index(std::string_view key);

}  // namespace linvo::app::records
