#pragma once
// The checks the two candidate builders (rule and correction candidates) share. Each passes or
// returns one error text: row checks in the row error form, the corpus check as a whole-call text.
// Identities are always computed by the program; an ingested verification claim is at most
// "located_canonical" and is stored with authority "agent_attested" ("supported" is written only
// by the program's own verification).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/verification.hpp"
#include "desktop/src/agent/store/artifacts.hpp"

namespace linvo::app::agent::dataset_ingest {

// "item_type 仅 a|b|c" when `item_type` is not one of `allowed` (exact).
base::Result<void> ingest_check_item_type(std::uint64_t line, std::string_view item_type,
                                          std::span<const std::string_view> allowed);
// review_rule: both or neither, "review_only_v1" and one of the four mechanisms; the other types
// carry neither (EXECUTION_STATUS_FORBIDDEN).
base::Result<void> ingest_check_execution_pair(std::uint64_t line, std::string_view item_type,
                                               const std::optional<std::string>& execution_status,
                                               const std::optional<std::string>& suggested_mechanism);
base::Result<void> ingest_check_field_absent(std::uint64_t line, std::string_view field, bool present,
                                             std::string_view item_type);
// No control character (CONTROL_CHAR_REJECTED), then the 65536-character cap.
base::Result<void> ingest_check_identity_field(std::uint64_t line, std::string_view field, std::string_view text);
// The normalised list, of "imported" and "agent_mined" only.
base::Result<std::vector<std::string>> ingest_check_origins(std::uint64_t line, const std::vector<std::string>& origins);
base::Result<records::RowVerificationV2> ingest_check_row_verification(std::uint64_t line, const records::RowVerificationV2In& claim);
// The artifact of the conversation, of `expected_kind`, complete; "INGEST_EVIDENCE_CORPUS_INVALID: ..." else.
base::Result<store::ArtifactRecord> ingest_evidence_corpus_load(const std::filesystem::path& db_path,
                                                               std::string_view conversation_id,
                                                               std::string_view artifact_id,
                                                               std::string_view expected_kind);

}  // namespace linvo::app::agent::dataset_ingest
