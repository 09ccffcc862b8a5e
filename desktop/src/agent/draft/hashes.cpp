/*
 * Turns a typed draft item into a canonical byte string and hashes it with SHA-256. Texts are
 * normalised and evidence is sorted and deduplicated first, so spacing, Unicode composition and
 * the order of the evidence don't change the hash.
 */
#include "desktop/src/agent/draft/hashes.hpp"

#include <algorithm>
#include <tuple>

#include "base/hash.hpp"
#include "base/unicode.hpp"

namespace linvo::app::agent::draft {

namespace {

// An absent text and an empty one give the same bytes.
std::string collapse(const std::optional<std::string>& s) {
  return s ? base::unicode_nfc(base::collapse_whitespace(*s)) : std::string();
}

// kUnit parts the fields inside one evidence line, kRecord parts the lines.
constexpr char kUnit = '\x1f';
constexpr char kRecord = '\x1e';

// A span of 3 and 7 becomes "3-7"; an absent one leaves its field empty, while the separators
// around it stay.
std::string span_text(const std::optional<records::Span>& s) {
  if (!s) return {};
  return std::to_string((*s)[0]) + "-" + std::to_string((*s)[1]);
}

std::string evidence_text(const records::DraftItemV2& v) {
  std::vector<std::string> lines;
  // Quotes take precedence: when there are any, evidence_refs don't enter the hash.
  if (!v.quotes.empty()) {
    using Key = std::tuple<std::string, std::uint64_t, std::uint64_t, std::uint64_t>;
    std::vector<Key> keys;
    for (const auto& q : v.quotes) keys.emplace_back(q.corpus_artifact_id, q.pos, q.char_start, q.char_end);
    std::sort(keys.begin(), keys.end());
    // unique drops only neighbouring duplicates, so it depends on the sort before it.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (const auto& [id, pos, a, b] : keys)
      lines.push_back(id + kUnit + std::to_string(pos) + kUnit + std::to_string(a) + kUnit + std::to_string(b));
  } else {
    auto refs = v.evidence_refs;
    std::sort(refs.begin(), refs.end());  // id bytewise, pos, spans with an absent span first
    refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
    for (const auto& r : refs)
      lines.push_back(r.corpus_artifact_id + kUnit + std::to_string(r.pos) + kUnit + span_text(r.old_span) + kUnit +
                      span_text(r.new_span));
  }
  std::string e;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) e += kRecord;
    e += lines[i];
  }
  return e;
}

}  // namespace

base::Result<std::string> draft_item_v2_content_hash(const records::DraftItemV2& v) {
  std::vector<std::string> fields;
  // The order in each list is part of the hash. operation and scope_key go in as they are, without
  // normalisation.
  if (v.item_type == "correction_term") {
    fields = {v.operation.value_or(""), collapse(v.old), collapse(v.new_), v.scope_key};
  } else if (v.item_type == "forbidden_term") {
    fields = {collapse(v.term), v.scope_key};
  } else if (v.item_type == "review_rule") {
    fields = {collapse(v.rule_scope), collapse(v.rule_text), v.scope_key};
  } else {
    return base::Error{"PAYLOAD_INVALID: 未知 item_type " + v.item_type};
  }
  std::string bytes = v.item_type;
  for (const auto& f : fields) {
    // Appended as a char: the string literal "\0" would count as empty and add no byte.
    bytes += '\0';
    bytes += f;
  }
  bytes += '\0';
  bytes += evidence_text(v);
  return base::sha256_hex(bytes);
}

base::Result<std::string> draft_item_v2_content_hash(const nlohmann::ordered_json& v2) {
  LINVO_ASSIGN_OR_RETURN(auto v, records::draft_item_v2_from_value(v2));
  return draft_item_v2_content_hash(v);
}

}  // namespace linvo::app::agent::draft
