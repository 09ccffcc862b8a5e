#pragma once
// The meta part of a model's answer, as every engine reports it and the run log keeps it.
#include <cstdint>
#include <string>

#include "base/record_fwd.hpp"

namespace linvo::app::llm {

struct MetaJson {
  std::string stopReason;
  std::string finishReason;
  std::uint16_t status = 0;
  bool operator==(const MetaJson&) const = default;
};
const base::RecordMembers<MetaJson>& record_members(const MetaJson*);

}  // namespace linvo::app::llm
