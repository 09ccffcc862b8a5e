/*
 * Turns the reply to a translation batch into a map from mid to text, then turns that map into
 * ledger entries. Parsing cuts the reply to its outer braces and reports failure as an error. The
 * mapping step accepts a batch failure text as well as a map, so a batch that failed as a whole
 * still yields an entry for each unit.
 */
#include "desktop/src/replies/translation_reply.hpp"

#include "base/record.hpp"
#include "base/json_narrow.hpp"

namespace linvo::app::replies {

base::Result<ReplyMap> parse_translation_reply(std::string_view reply) {
  const base::OuterBraces outer = base::outer_brace_span(reply);
  switch (outer.fault) {
    case base::OuterBraces::Fault::no_brace: return base::Error{kReplyNoObject};
    case base::OuterBraces::Fault::close_before_open: return base::Error{kReplyMalformedBraces};
    case base::OuterBraces::Fault::none: break;
  }
  auto map = base::read_text_as<ReplyMap>(outer.span);
  if (!map.ok()) return base::Error{std::string(kReplyJsonParse) + map.error()};
  return std::move(map).value();
}

std::vector<records::BatchLedgerEntry> map_reply_to_segments(const std::vector<ReplyUnit>& units,
                                                    const std::optional<std::string>& batch_failure,
                                                    const ReplyMap& map, std::uint64_t batch_seq,
                                                    std::string_view batch_id) {
  std::vector<records::BatchLedgerEntry> out;
  out.reserve(units.size());
  for (const auto& unit : units) {
    records::BatchLedgerEntry e;
    e.batch_seq = batch_seq;
    e.request_id = std::string(batch_id);
    e.representative_mid = unit.mid;
    e.member_mids = unit.memberMids;
    e.terminal = true;
    // A batch failure forces the not-found path, even for mids the map does contain.
    auto it = batch_failure ? map.end() : map.find(unit.mid);
    if (it != map.end()) {
      // Only the key's presence is tested, so an empty translation still counts as success.
      e.outcome = records::LedgerOutcome::Success;
      e.translation = it->second;
    } else {
      e.outcome = records::LedgerOutcome::Failed;
      // The batch's own failure text takes precedence over the missing-translation reason.
      e.reason = batch_failure ? *batch_failure : std::string(records::kLedgerMissingTranslation);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace linvo::app::replies
