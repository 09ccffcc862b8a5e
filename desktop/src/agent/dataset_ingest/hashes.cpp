/*
 * Builds the byte strings from which identities and contents are hashed, and checks texts for
 * characters that may not occur. Identity hashes collapse each text and frame it with a version
 * tag and a type name; reference hashes sort and de-duplicate their entries, render one line for
 * each and pass the joined lines to content_hash_core as its tail. Changing a tag, a separator or
 * the order of the parts changes the hashes built from them, which would then no longer match
 * stored ones.
 */
#include "desktop/src/agent/dataset_ingest/hashes.hpp"

#include <algorithm>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

// Appended as a single char, because a NUL inside a string literal would end the text when it is
// appended as a C string.
constexpr char kNul = '\0';

std::string join_records(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\x1e');
    out += lines[i];
  }
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Width is not folded beforehand, so a fullwidth letter such as U+FF21 is refused although it
// looks like an ASCII one.
bool literal_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '\'' ||
         c == '-' || c == 0xB7 || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF);
}

// A span of 3 and 7 gives "3-7".
std::string span_text(const std::optional<records::Span>& s) {
  return s ? std::to_string((*s)[0]) + "-" + std::to_string((*s)[1]) : std::string();
}

}  // namespace

std::string ingest_collapse_whitespace(std::string_view text) {
  return base::unicode_nfc(base::collapse_whitespace(text));
}

std::string_view correction_operation_name(CorrectionOperation op) {
  switch (op) {
    case CorrectionOperation::replace: return "replace";
    case CorrectionOperation::remove: return "delete";
    case CorrectionOperation::insert: return "insert";
  }
  // Reached only by a value outside the enum, since the switch returns for all three names.
  return "replace";
}

base::Result<CorrectionOperation> parse_candidate_operation(std::string_view text) {
  if (text == "replace") return CorrectionOperation::replace;
  if (text == "delete") return CorrectionOperation::remove;
  if (text == "insert") return CorrectionOperation::insert;
  return base::Error{"OPERATION_INVALID"};
}

// Spacing does not matter in scope and text: "a  b" and " a b" give one identity. The scope key is
// not collapsed, so callers must build it the same way each time.
std::string review_rule_identity_hash(std::string_view rule_scope, std::string_view rule_text,
                                      std::string_view scope_key) {
  std::string b = "v1";
  b += kNul;
  b += "review_rule";
  b += kNul;
  b += ingest_collapse_whitespace(rule_scope);
  b += kNul;
  b += ingest_collapse_whitespace(rule_text);
  b += kNul;
  b += scope_key;
  return base::sha256_hex(b);
}

std::string forbidden_term_identity_hash(std::string_view term, std::string_view scope_key) {
  std::string b = "v1";
  b += kNul;
  b += "forbidden_term";
  b += kNul;
  b += ingest_collapse_whitespace(term);
  b += kNul;
  b += scope_key;
  return base::sha256_hex(b);
}

// The operation and the order of the texts count, so swapping old and new gives another identity.
// An empty old text still keeps its separators, which holds the number of parts constant.
std::string correction_term_identity_hash(CorrectionOperation op, std::string_view old_text,
                                          std::string_view new_text, std::string_view scope_key) {
  std::string b = "v1";
  b += kNul;
  b += "correction_term";
  b += kNul;
  b += correction_operation_name(op);
  b += kNul;
  b += ingest_collapse_whitespace(old_text);
  b += kNul;
  b += ingest_collapse_whitespace(new_text);
  b += kNul;
  b += scope_key;
  return base::sha256_hex(b);
}

// Fields are hashed as given, so a caller that wants spacing ignored has to collapse them first.
std::string content_hash_core(std::string_view prefix, const std::vector<std::string>& fields, std::string_view tail) {
  std::string b(prefix);
  for (const auto& f : fields) {
    b += kNul;
    b += f;
  }
  b += kNul;
  b += tail;
  return base::sha256_hex(b);
}

std::vector<std::string> rule_quotes_hash_lines(const std::vector<QuoteKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys)
    out.push_back(k.corpus_artifact_id + '\x1f' + std::to_string(k.pos) + '\x1f' + std::to_string(k.char_start) +
                  '\x1f' + std::to_string(k.char_end));
  return out;
}

// Separators stay when a span is absent, so "3-5" as the old span and "3-5" as the new span of the
// same position render differently.
std::vector<std::string> evidence_refs_hash_lines(const std::vector<records::CorrectionEvidenceRefV2>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& r : refs)
    out.push_back(r.corpus_artifact_id + '\x1f' + std::to_string(r.pos) + '\x1f' + span_text(r.old_span) + '\x1f' +
                  span_text(r.new_span));
  return out;
}

// Takes the keys by value to sort its own copy. Order and repeats in the input do not change the
// hash, and positions sort as numbers, 9 before 10.
std::string correction_refs_hash(std::string_view prefix, const std::vector<std::string>& fields,
                                 std::vector<QuoteKey> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return content_hash_core(prefix, fields, join_records(rule_quotes_hash_lines(keys)));
}

std::string correction_rows_hash(std::string_view prefix, const std::vector<std::string>& fields,
                                 std::vector<records::CorrectionEvidenceRefV2> refs) {
  // Bytewise ids, then pos, then spans with an absent span first (the order of the record).
  std::sort(refs.begin(), refs.end());
  // Removes neighbours only, so it depends on the sort just above.
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return content_hash_core(prefix, fields, join_records(evidence_refs_hash_lines(refs)));
}

base::Result<void> reject_control_chars(std::string_view text) {
  // utf8_decode moves i past the character it reads, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < text.size();)
    if (is_control(base::utf8_decode(text, i))) return base::Error{"CONTROL_CHAR_REJECTED"};
  return {};
}

base::Result<void> forbidden_term_literal_check(std::string_view term) {
  const base::Error fail{"FORBIDDEN_TERM_NOT_LITERAL"};
  // Must look at the raw term: collapsing turns a tab or line break into a plain space, which
  // would then pass.
  if (!reject_control_chars(term)) return fail;
  const std::string t = ingest_collapse_whitespace(term);
  std::size_t chars = 0, spaces = 0;
  for (std::size_t i = 0; i < t.size();) {
    const char32_t c = base::utf8_decode(t, i);
    if (!literal_char(c)) return fail;
    ++chars;
    if (c == ' ') ++spaces;
  }
  // Runs are already single spaces, so 7 spaces mean 8 words. The length counts characters, not
  // bytes: 64 ideographs pass although they take 192 bytes or more.
  if (chars < 1 || chars > 64 || spaces > 7) return fail;
  return {};
}

// Neither text is collapsed here, so units that differ only in spacing have different hashes.
std::string unit_content_hash(std::string_view source, std::string_view target) {
  std::string b(source);
  b += '\x1f';
  b += target;
  return base::sha256_hex(b);
}

}  // namespace linvo::app::agent::dataset_ingest
