#pragma once
// Reading the reply to a translation batch: one JSON object from segment mid to translation,
// and the batch ledger entries it gives each unit of the batch.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app::replies {

// Keys are unique (a key given twice keeps its later value); their order is not kept.
using ReplyMap = std::map<std::string, std::string>;

inline constexpr const char* kReplyNoObject = "no JSON object";
inline constexpr const char* kReplyMalformedBraces = "malformed braces";
inline constexpr const char* kReplyJsonParse = "json parse: ";

// The text from the first "{" through the last "}" read as one object of strings. Failures:
// kReplyNoObject, kReplyMalformedBraces, or kReplyJsonParse and the reader's description (prose
// with braces or a second object inside that span, a value that is not a string).
base::Result<ReplyMap> parse_translation_reply(std::string_view reply);

// One unit of a batch as the ledger names it: its representative's mid and the mids of all its
// segments (the representative first).
struct ReplyUnit {
  std::string mid;
  std::vector<std::string> memberMids;
};

// One terminal ledger entry per unit, in order: success with the map's value for the unit's mid
// (exact key), or failure with `batch_failure` when given (the whole batch failed) or
// kLedgerMissingTranslation. Keys of no unit are ignored.
std::vector<records::BatchLedgerEntry> map_reply_to_segments(const std::vector<ReplyUnit>& units,
                                                    const std::optional<std::string>& batch_failure,
                                                    const ReplyMap& map, std::uint64_t batch_seq,
                                                    std::string_view batch_id);

}  // namespace linvo::app::replies
