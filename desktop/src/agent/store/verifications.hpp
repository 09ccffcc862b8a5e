#pragma once
// The verification ledger of draft item versions (draft id, item key, item content hash) and the
// badges and reasons derived from it. The writers run in the caller's write transaction; the
// readers read plain statements. Nothing here opens, begins or commits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::app::agent::store {

struct VerificationEvidence {
  std::string corpus_artifact_id;
  std::uint64_t pos = 0;
  std::optional<std::string> handle;
  std::optional<std::uint64_t> raw_byte_offset;
  std::optional<std::string> segment_hash;
  auto operator<=>(const VerificationEvidence&) const = default;  // the canonical order
};

struct DraftItemVerification {
  std::string draft_id, item_key, item_content_hash, level, outcome, authority;
  std::optional<std::string> reason;
  std::vector<VerificationEvidence> evidence;
};

enum class VerificationBadge { Supported, Unsupported, Attested, Recheck, None };
std::string verification_badge_text(VerificationBadge b);  // as a JSON string value, e.g. "\"supported\""

base::Result<std::int64_t> item_verification_record(base::SqliteConnection& conn, const DraftItemVerification& v);
base::Result<void> item_verification_attest(base::SqliteConnection& conn, std::string_view draft_id,
                                            std::string_view item_key, std::string_view item_content_hash,
                                            const records::RowVerification& block);
base::Result<VerificationBadge> item_verification_lookup(base::SqliteConnection& conn, std::string_view draft_id,
                                                         const records::DraftItem& item, const std::vector<std::string>& chain);
base::Result<std::vector<VerificationBadge>> item_verification_list(base::SqliteConnection& conn,
                                                                    std::string_view draft_id,
                                                                    const std::vector<records::DraftItem>& items);
base::Result<std::vector<std::optional<std::string>>> item_verification_results(base::SqliteConnection& conn,
                                                                                std::string_view draft_id,
                                                                                const std::vector<records::DraftItem>& items);

std::string draft_item_v1_content_hash(std::string_view source, std::string_view target, std::string_view note);
// The item's own key, then the keys reached through supersedesCandidateId inside the list, none twice.
std::vector<std::string> item_supersession_chain(const std::vector<records::DraftItem>& items, const records::DraftItem& item);
// The same chains over one list, its keys indexed once; the list must outlive the index.
class SupersessionIndex {
 public:
  explicit SupersessionIndex(const std::vector<records::DraftItem>& items);
  std::vector<std::string> chain(const records::DraftItem& item) const;

 private:
  std::unordered_map<std::string_view, const std::optional<std::string>*> next_;
};
std::vector<std::string> verification_evidence_keys_build(const std::vector<VerificationEvidence>& entries);

}  // namespace linvo::app::agent::store
