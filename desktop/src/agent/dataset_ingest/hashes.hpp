#pragma once
// The canonical text form, the identity and content hashes and the literal checks that drafts,
// item verification and commits compare byte for byte. Every hash is SHA-256 as 64 lowercase hex
// digits; components are joined by one 0x00 byte, the fields of one rendered reference by 0x1F
// and rendered references by 0x1E. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/dataset_rows.hpp"

namespace linvo::app::agent::dataset_ingest {

// Trimmed of Unicode White_Space (U+3000 included, U+200B not), inner runs as one U+0020, then
// NFC. No case or width folding.
std::string ingest_collapse_whitespace(std::string_view text);

enum class CorrectionOperation { replace, remove, insert };  // names "replace", "delete", "insert"
std::string_view correction_operation_name(CorrectionOperation op);
// Exactly one of the three names (case-sensitive, untrimmed), else "OPERATION_INVALID".
base::Result<CorrectionOperation> parse_candidate_operation(std::string_view text);

// The identity hashes collapse their texts themselves; the scope key is used as given.
std::string review_rule_identity_hash(std::string_view rule_scope, std::string_view rule_text,
                                      std::string_view scope_key);
std::string forbidden_term_identity_hash(std::string_view term, std::string_view scope_key);
std::string correction_term_identity_hash(CorrectionOperation op, std::string_view old_text,
                                          std::string_view new_text, std::string_view scope_key);

// prefix, then 00 + each field, then 00 + tail.
std::string content_hash_core(std::string_view prefix, const std::vector<std::string>& fields, std::string_view tail);

struct QuoteKey {
  std::string corpus_artifact_id;
  std::uint64_t pos = 0, char_start = 0, char_end = 0;
  auto operator<=>(const QuoteKey&) const = default;
};
// One line per key, in the given order: id 1F pos 1F char_start 1F char_end.
std::vector<std::string> rule_quotes_hash_lines(const std::vector<QuoteKey>& keys);
// One line per reference, in the given order: id 1F pos 1F old 1F new ("s-e", or empty when absent).
std::vector<std::string> evidence_refs_hash_lines(const std::vector<records::CorrectionEvidenceRefV2>& refs);
// Over the keys sorted, de-duplicated, rendered and joined by 0x1E.
std::string correction_refs_hash(std::string_view prefix, const std::vector<std::string>& fields,
                                 std::vector<QuoteKey> keys);
std::string correction_rows_hash(std::string_view prefix, const std::vector<std::string>& fields,
                                 std::vector<records::CorrectionEvidenceRefV2> refs);

// A forbidden term must be a plain literal: no control character; after collapsing only ASCII
// letters and digits, space, apostrophe, hyphen-minus, U+00B7 and CJK ideographs (U+3400-U+4DBF,
// U+4E00-U+9FFF); 1 to 64 characters; at most 8 words. Else "FORBIDDEN_TERM_NOT_LITERAL".
base::Result<void> forbidden_term_literal_check(std::string_view term);
// C0, DEL or C1 anywhere gives "CONTROL_CHAR_REJECTED".
base::Result<void> reject_control_chars(std::string_view text);

// SHA-256 of source, 0x1F, target.
std::string unit_content_hash(std::string_view source, std::string_view target);

}  // namespace linvo::app::agent::dataset_ingest
