#pragma once
// Shared pieces of the library tests.
#include <string>

#include "desktop/src/records/asset_operation.hpp"

namespace linvo::app::testing {

// A receipt of the companion agent, as it appears in a library's ledger.
inline AssetOperation receipt(std::string id, std::string before = "b", std::string after = "a") {
  AssetOperation op;
  op.operationId = std::move(id);
  op.requestHash = "r";
  op.commitPlanHash = "p";
  op.beforeDigest = std::move(before);
  op.afterDigest = std::move(after);
  op.committedAt = 1;
  return op;
}

}  // namespace linvo::app::testing
