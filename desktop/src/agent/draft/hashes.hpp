#pragma once
// The content hash that binds a verification to the exact content of one typed draft item. It
// is reproduced bit for bit by every reader of the verification ledger, so its byte layout is
// fixed: item_type, then 0x00 + each hashed field, then 0x00 + the evidence text.
#include <string>

#include "base/result.hpp"
#include "desktop/src/agent/records/draft_item_v2.hpp"

namespace linvo::app::agent::draft {

// "PAYLOAD_INVALID: 未知 item_type <type>" for a type outside the three.
base::Result<std::string> draft_item_v2_content_hash(const records::DraftItemV2& v2);
// The same over the body a DraftItem carries (read first; its reader's text on failure).
base::Result<std::string> draft_item_v2_content_hash(const nlohmann::ordered_json& v2);

}  // namespace linvo::app::agent::draft
