/*
 * Names the three MetaJson members for the record layer, each marked required; the table is built
 * on the first call and that same object is returned afterwards.
 */
#include "desktop/src/llm/reply_meta.hpp"

#include "base/record.hpp"

namespace linvo::app::llm {

const base::RecordMembers<MetaJson>& record_members(const MetaJson*) {
  static const auto members = base::RecordMembers<MetaJson>("MetaJson")
                                  .required("stopReason", &MetaJson::stopReason)
                                  .required("finishReason", &MetaJson::finishReason)
                                  .required("status", &MetaJson::status)
                                  .build();
  return members;
}

}  // namespace linvo::app::llm
