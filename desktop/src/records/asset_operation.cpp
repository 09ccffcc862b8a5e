#include "desktop/src/records/asset_operation.hpp"

#include "desktop/src/records/record_functions.hpp"

namespace linvo::app {

const base::RecordSpec<AssetOperation>& record_spec(const AssetOperation*) {
  using A = AssetOperation;
  static const auto members = base::RecordSpec<A>("AssetOperation")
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

LINVO_RECORD_READERS(AssetOperation, asset_operation)
LINVO_RECORD_LIST_READER(AssetOperation, asset_operation)
LINVO_RECORD_WRITERS(AssetOperation, serialize_asset_operation, asset_operation)

}  // namespace linvo::app
