#pragma once
// The stop information of one model reply, as the engines give it and the run log keeps it:
// `stopReason` (Anthropic), `finishReason` (chat completions) and the HTTP status; the local
// agent engine gives two empty texts and 0, the cloud engine two empty texts and the status.
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"

namespace linvo::app {

struct MetaJson {
  std::string stopReason;
  std::string finishReason;
  std::uint16_t status = 0;
  bool operator==(const MetaJson&) const = default;
};
// The three members always written, in this order.
const base::RecordSpec<MetaJson>& record_spec(const MetaJson*);

}  // namespace linvo::app
