#pragma once
// The receipt of one change that the companion agent applied to a library, kept in the
// library's own ledger (`assetOperations`).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app {

struct AssetOperation {
  std::string operationId;
  std::string requestHash;
  std::string commitPlanHash;
  std::string resultJson;      // JSON text, kept as a string; written also when empty
  std::string beforeDigest;
  std::string afterDigest;
  std::int64_t committedAt = 0;  // milliseconds since 1970-01-01 UTC
  bool fenced = false;           // written only when true
  bool operator==(const AssetOperation&) const = default;
};
const base::RecordSpec<AssetOperation>& record_spec(const AssetOperation*);

base::Result<AssetOperation> asset_operation_from_value(const nlohmann::json& v);
base::Result<AssetOperation> asset_operation_from_array(const nlohmann::json& v);
base::Result<AssetOperation> asset_operation_from_json(std::string_view text);
base::Result<std::vector<AssetOperation>> asset_operation_list_from_value(const nlohmann::json& v);
std::string serialize_asset_operation(const AssetOperation& v);
std::string serialize_asset_operation_pretty(const AssetOperation& v);
nlohmann::json asset_operation_to_value(const AssetOperation& v);

}  // namespace linvo::app
