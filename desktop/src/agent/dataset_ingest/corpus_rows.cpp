/*
 * Turns the text of three row kinds into payload bytes, stopping at the first row that fails. Each
 * row is parsed, checked for blank or over-long fields and moved into a record; the finished list
 * is serialised once at the end and returned with its length. Segment rows are also checked
 * against state kept across rows, the last position and a counter per source file, so they have to
 * be read in file order. Line numbers enter the unit records as labels, so moving a row to another
 * line changes the payload bytes.
 */
#include "desktop/src/agent/dataset_ingest/corpus_rows.hpp"

#include <map>

#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/lines.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/records/dataset_rows.hpp"
#include "desktop/src/agent/records/rule_candidates.hpp"

namespace linvo::app::agent::dataset_ingest {
namespace {

// "L<line>" and "agent:<line>": where a unit without its own label came from.
std::string line_pos(std::uint64_t line) { return "L" + std::to_string(line); }
std::string line_source_id(std::uint64_t line) { return "agent:" + std::to_string(line); }

// Fits a correction into the unit shape: the corrected text becomes the target, and the wrong text
// goes to rawMap under "old". Two corrections with equal src and right but different wrong texts
// therefore share a contentHash and differ only in the payload.
base::Result<records::UnitRecord> correction_unit(std::uint64_t line, records::CorrectionRow r) {
  if (ingest_blank(r.wrong)) return ingest_row_failure(line, "wrong", kFieldBlank);
  if (ingest_blank(r.right)) return ingest_row_failure(line, "right", kFieldBlank);
  LINVO_TRY(ingest_field_length_check(line, "wrong", r.wrong));
  LINVO_TRY(ingest_field_length_check(line, "right", r.right));
  if (r.src) LINVO_TRY(ingest_field_length_check(line, "src", *r.src));
  if (r.reason) LINVO_TRY(ingest_field_length_check(line, "reason", *r.reason));
  records::UnitRecord u;
  u.sourceId = line_source_id(line);
  u.pos = line_pos(line);
  // A correction without src gets an empty source, and one without a reason an empty string, so
  // the payload does not tell absent from empty.
  u.source = r.src.value_or("");
  u.target = std::move(r.right);
  u.srcLang = "und";
  u.tgtLang = "und";
  u.rawMap = nlohmann::json::object();
  u.rawMap["old"] = std::move(r.wrong);
  u.rawMap["reason"] = r.reason.value_or("");
  u.rawMap["originLine"] = line;
  // Hashes the fields of u, because r.right has already been moved from.
  u.contentHash = unit_content_hash(u.source, u.target);
  return u;
}

// Only src has to be non-blank. A blank tgt passes, so a unit may still lack its translation, but
// its length is checked.
base::Result<records::UnitRecord> bilingual_unit(std::uint64_t line, records::BilingualRow r) {
  if (ingest_blank(r.src)) return ingest_row_failure(line, "src", kFieldBlank);
  LINVO_TRY(ingest_field_length_check(line, "src", r.src));
  LINVO_TRY(ingest_field_length_check(line, "tgt", r.tgt));
  // Pointers into r let one loop check all seven fields and name the failing one; they are used up
  // before the moves below empty r.
  const std::pair<const char*, const std::optional<std::string>*> optional_fields[] = {
      {"note", &r.note},         {"source_id", &r.source_id}, {"pos", &r.pos},       {"src_lang", &r.src_lang},
      {"tgt_lang", &r.tgt_lang}, {"context", &r.context},     {"status", &r.status}};
  for (const auto& [name, value] : optional_fields)
    if (*value) LINVO_TRY(ingest_field_length_check(line, name, **value));
  records::UnitRecord u;
  u.sourceId = r.source_id ? *r.source_id : line_source_id(line);
  u.pos = r.pos ? *r.pos : line_pos(line);
  u.source = std::move(r.src);
  u.target = std::move(r.tgt);
  u.srcLang = r.src_lang.value_or("und");
  u.tgtLang = r.tgt_lang.value_or("und");
  u.context = std::move(r.context);
  u.status = std::move(r.status);
  u.rawMap = nlohmann::json::object();
  // Unlike the reason of a correction, a missing note leaves no key behind.
  if (r.note) u.rawMap["note"] = *r.note;
  u.rawMap["originLine"] = line;
  u.contentHash = unit_content_hash(u.source, u.target);
  return u;
}

}  // namespace

// Rows of different files may interleave: A/1, B/1, A/2 with pos 10, 20, 30 passes, while A/1
// followed by A/3 fails at the second row.
base::Result<ParsedPayload> ingest_corpus_rows(std::string_view text, std::string_view source_role,
                                               const std::set<std::string>& handles) {
  records::RuleSourceDocPayload doc;
  // The role is copied unchecked; check_arguments in ingest.cpp limits it to the two known values.
  doc.meta = {std::string(source_role), "agent_parsed/unversioned", "identity/none"};
  std::size_t total = 0;
  std::map<std::string, std::uint64_t, std::less<>> next_source_pos;
  const std::string limit = "INGEST_LIMIT_EXCEEDED: 段数超过上限 " + std::to_string(kIngestMaxRows);
  auto counted = ingest_for_each_row(text, limit, [&](std::uint64_t line, std::string_view s) -> base::Result<void> {
    auto parsed = records::rule_source_doc_row_from_json(s);
    if (!parsed) return base::Error{ingest_row_parse_error(line, parsed.error())};
    records::RuleSourceDocRowIn& r = *parsed;
    if (ingest_blank(r.text)) return ingest_row_failure(line, "text", kFieldBlank);
    if (r.text.size() > kCorpusMaxTextBytes)
      return ingest_row_failure(line, "text", "单段超过 " + std::to_string(kCorpusMaxTextBytes) + " 字节上限");
    // Counts text bytes only, not sections or handles. 320 segments of the full 65,536 bytes reach
    // the total exactly, and one more byte is refused.
    total += r.text.size();
    if (total > kCorpusMaxTotalBytes)
      return base::Error{"INGEST_LIMIT_EXCEEDED: 文档总量超过 " + std::to_string(kCorpusMaxTotalBytes) + " 字节上限"};
    if (r.section) LINVO_TRY(ingest_field_length_check(line, "section", *r.section));
    if (r.pos == 0) return ingest_row_failure(line, "pos", "pos 为 1 起排序键");
    // Zero is refused above and gaps are allowed, so 1, 5, 9 passes but a repeated 5 does not.
    if (!doc.rows.empty() && r.pos <= doc.rows.back().pos) return ingest_row_failure(line, "pos", "pos 必须 artifact 内严格单调递增");
    if (!handles.contains(r.source_file_handle))
      return ingest_row_failure(line, "source_file_handle", "source_file_handle 必须 ∈ 本次 ingest 的 source_file_handles 集合(D8)");
    // The first row of a handle starts its counter at 1; later rows find the counter already
    // raised by the rows before them.
    auto [it, fresh] = next_source_pos.try_emplace(r.source_file_handle, 1);
    if (r.source_pos != it->second)
      return ingest_row_failure(line, "source_pos",
                 "source_pos 须按该文件解析产出段序从 1 连续递增((handle,source_pos) 全 artifact 唯一)");
    ++it->second;
    // The strings are moved out only here, after the last check that reads them.
    doc.rows.push_back({std::move(r.text), std::move(r.section), r.pos, std::move(r.source_file_handle), r.source_pos});
    return {};
  });
  if (!counted) return std::move(counted).take_error();
  // Text without a single row is an error, so an empty document is never returned as a payload.
  if (doc.rows.empty()) return base::Error{std::string(kIngestEmpty)};
  return ParsedPayload{records::rule_source_doc_payload_to_json(doc), doc.rows.size()};
}

base::Result<ParsedPayload> ingest_unit_rows(std::string_view kind, std::string_view text) {
  const bool pairs = kind == "correction_pairs";
  // Checked before any row is read, so the else branch in the loop can only mean bilingual units.
  if (!pairs && kind != "bilingual_units") return base::Error{"INGEST_KIND_INVALID: 未知 kind " + std::string(kind)};
  std::vector<records::UnitRecord> units;
  auto counted = ingest_for_each_row(text, ingest_rows_limit_text(), [&](std::uint64_t line, std::string_view s)
                                         -> base::Result<void> {
    if (pairs) {
      auto parsed = records::correction_row_from_json(s);
      if (!parsed) return base::Error{ingest_row_parse_error(line, parsed.error())};
      LINVO_ASSIGN_OR_RETURN(auto u, correction_unit(line, std::move(*parsed)));
      units.push_back(std::move(u));
    } else {
      auto parsed = records::bilingual_row_from_json(s);
      if (!parsed) return base::Error{ingest_row_parse_error(line, parsed.error())};
      LINVO_ASSIGN_OR_RETURN(auto u, bilingual_unit(line, std::move(*parsed)));
      units.push_back(std::move(u));
    }
    return {};
  });
  if (!counted) return std::move(counted).take_error();
  if (units.empty()) return base::Error{std::string(kIngestEmpty)};
  return ParsedPayload{records::units_array_to_json(units), units.size()};
}

}  // namespace linvo::app::agent::dataset_ingest
