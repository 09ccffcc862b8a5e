/*
 * Mines term candidates from the bilingual units of a stored artifact and registers them as a new
 * artifact. The stored bytes are parsed into units, pairs with a blank side are dropped, and the
 * engine scans the rest into a map that is then collected in sorted order. Each mined candidate is
 * put into JSON form and read back as a row, so that form is the contract between the engine's
 * type and the row type. A failure in any of these steps returns before registration, so a partial
 * set of rows is not registered.
 */
#include "desktop/src/agent/tools/candidates_mine.hpp"

#include "desktop/src/agent/dataset_ingest/ingest.hpp"
#include "desktop/src/agent/dataset_ingest/lines.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/records/frequency_evidence.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "engine/src/termmine.hpp"

namespace linvo::app::agent::tools {
namespace {

using json = nlohmann::json;

// The JSON object form of one mined candidate.
json engine_candidate_serialize(const engine::MinedTermCandidate& c) {
  // These keys must match the ones engine_candidates_to_rows looks up. A key renamed on one side
  // only raises no error there: the field falls back to empty text or the row's default.
  return json{{"sourceDisplay", c.sourceDisplay}, {"sourceKey", c.sourceKey}, {"target", c.target},
              {"kind", c.kind},                   {"confidence", c.confidence}, {"freq", c.freq},
              {"provenance", c.provenance},       {"sampleSrc", c.sampleSrc},  {"sampleTgt", c.sampleTgt}};
}

// A missing key and a value of another type both give empty text, so a malformed text field does
// not fail the conversion.
std::string text_or_empty(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::string> json_array_texts(const std::vector<json>& values) {
  std::vector<std::string> out;
  for (const auto& v : values)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

base::Result<records::PetCandidate> engine_candidates_to_rows(const json& c) {
  if (!c.is_object()) return base::Error{"engine candidate must be a JSON object"};
  std::string source;
  // The display form wins when it is non-empty text; otherwise the key form stands in. If neither
  // is text, source stays empty and the row is still produced.
  if (auto d = c.find("sourceDisplay"); d != c.end() && d->is_string() && !d->get_ref<const std::string&>().empty())
    source = d->get<std::string>();
  else
    source = text_or_empty(c, "sourceKey");
  records::PetCandidate row;
  row.target = text_or_empty(c, "target");
  row.kind = text_or_empty(c, "kind");
  // An integer held as unsigned is capped at 255 so the narrowing cast cannot wrap: 300 becomes
  // 255, not 44. One held as signed, such as -5, becomes 0. A fraction or a missing value leaves
  // the row's default.
  if (auto conf = c.find("confidence"); conf != c.end() && conf->is_number_integer()) {
    const auto v = conf->is_number_unsigned() ? conf->get<std::uint64_t>() : 0;
    row.confidence = static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255));
  }
  if (auto f = c.find("freq"); f != c.end()) {
    // Unlike the text fields, a freq that is present but cannot be read fails the whole candidate.
    LINVO_ASSIGN_OR_RETURN(row.freq, agent::records::frequency_evidence_from_value(*f));
  }
  if (auto p = c.find("provenance"); p != c.end() && p->is_array())
    row.provenance = json_array_texts(p->get<std::vector<json>>());
  row.sampleSrc = text_or_empty(c, "sampleSrc");
  row.sampleTgt = text_or_empty(c, "sampleTgt");
  // The id and the normalized key are both computed from source, so they must come before the move
  // into sourceDisplay.
  row.candidateId = dataset_ingest::term_candidate_id(source, row.target);
  row.sourceKey = engine::normalize_term_key(source);
  row.sourceDisplay = std::move(source);
  row.origins = {"agent_mined"};
  return row;
}

json candidates_preview(const std::vector<records::PetCandidate>& rows, std::size_t limit) {
  json out = json::array();
  for (std::size_t i = 0; i < std::min(limit, rows.size()); ++i) {
    const auto& r = rows[i];
    out.push_back(json{{"candidateId", r.candidateId},
                       {"source", r.sourceDisplay},
                       {"target", r.target},
                       {"kind", r.kind},
                       {"origins", r.origins},
                       {"freq", r.freq.pairCount}});
  }
  return out;
}

base::Result<json> tool_candidates_mine(const ToolContext& ctx, std::string_view artifact_id) {
  LINVO_ASSIGN_OR_RETURN(auto rec, store::artifact_load(ctx.db_path, ctx.conversation_id, artifact_id));
  // A wrong kind is a normal answer with ok false, not a base::Error, so the caller can read the
  // code and the kind that was found.
  if (rec.kind != "units" && rec.kind != "correction_pairs")
    return json{{"ok", false},
                {"error", "WRONG_ARTIFACT_KIND"},
                {"message", "candidates.mine 需要 units 类 artifact,得到 " + rec.kind}};
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(rec));
  LINVO_ASSIGN_OR_RETURN(auto units, records::units_array_from_json(bytes));
  std::vector<engine::Pair> pairs;
  // One blank side is enough to drop a unit, so pairsUsed in the answer can be lower than the
  // number of units in the artifact.
  for (const auto& u : units)
    if (!dataset_ingest::ingest_blank(u.source) && !dataset_ingest::ingest_blank(u.target))
      pairs.push_back({u.source, u.target, "pet:" + u.sourceId, 1});
  engine::TermCandidateMap map;
  engine::termmine_scan_gloss_candidates(pairs, map);
  std::vector<records::PetCandidate> rows;
  for (const auto& c : engine::termmine_collect_sorted_candidates(std::move(map))) {
    // One candidate that fails to convert ends the whole call with its error.
    LINVO_ASSIGN_OR_RETURN(auto row, engine_candidates_to_rows(engine_candidate_serialize(c)));
    rows.push_back(std::move(row));
  }
  store::ArtifactRegistration reg;
  reg.conversation_id = ctx.conversation_id;
  reg.segment_id = ctx.segment_id;
  reg.kind = "candidates";
  reg.content = dataset_ingest::pet_candidates_write(rows);
  reg.producer_version_json = dataset_ingest::producer_version_record().dump();
  reg.params_hash = rec.params_hash;
  reg.inputs = {rec.id};
  // Both counts are the number of mined rows, not of units read; a run that finds nothing
  // registers 0 of 0.
  reg.coverage.expected_count = static_cast<std::int64_t>(rows.size());
  reg.coverage.processed_count = static_cast<std::int64_t>(rows.size());
  LINVO_ASSIGN_OR_RETURN(auto made, store::artifact_register(ctx.db_path, reg));
  return json{{"ok", true},
              {"artifactId", made.id},
              {"kind", "candidates"},
              {"complete", made.complete},
              {"count", rows.size()},
              {"pairsUsed", pairs.size()},
              {"preview", candidates_preview(rows, 20)},
              {"note", std::string(kMineNote)}};
}

}  // namespace linvo::app::agent::tools
