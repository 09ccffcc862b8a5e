/*
 * Describes how one ledger receipt maps to JSON; the Asset table reaches this one through its
 * assetOperations list.
 */
#include "desktop/src/records/asset_operation.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

const base::RecordMembers<AssetOperation>& record_members(const AssetOperation*) {
  using A = AssetOperation;
  // Five texts and committedAt must be present for a receipt to be read. When resultJson or fenced
  // is missing, the member's own default stands: an entry without fenced reads as false and is
  // written again without that key.
  static const auto members = base::RecordMembers<A>("AssetOperation")
                               .required("operationId", &A::operationId)
                               .required("requestHash", &A::requestHash)
                               .required("commitPlanHash", &A::commitPlanHash)
                               .defaulted("resultJson", &A::resultJson)
                               .required("beforeDigest", &A::beforeDigest)
                               .required("afterDigest", &A::afterDigest)
                               .required("committedAt", &A::committedAt)
                               .defaulted("fenced", &A::fenced, base::Emit::non_default)
                               .build();
  return members;
}


}  // namespace linvo::app::records
