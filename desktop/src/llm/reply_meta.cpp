#include "desktop/src/llm/reply_meta.hpp"

#include "base/record.hpp"

namespace linvo::app {

const base::RecordSpec<MetaJson>& record_spec(const MetaJson*) {
  static const auto members = base::RecordSpec<MetaJson>("MetaJson")
                                  .required("stopReason", &MetaJson::stopReason)
                                  .required("finishReason", &MetaJson::finishReason)
                                  .required("status", &MetaJson::status)
                                  .build();
  return members;
}

}  // namespace linvo::app
