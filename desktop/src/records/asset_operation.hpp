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

namespace linvo::app::records {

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
const base::RecordMembers<AssetOperation>& record_members(const AssetOperation*);


}  // namespace linvo::app::records
