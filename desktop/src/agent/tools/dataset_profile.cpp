/*
 * Computes summary statistics over a stored artifact and registers the result as a new artifact,
 * also returning it in the answer. The artifact's kind picks the path: a grid is profiled column
 * by column, while candidates and units are both reduced to source and target pairs and share one
 * routine. Those routines work on string views into the parsed records, so the records must stay
 * alive until the profile is built. Empty inputs give zero rates and null length summaries instead
 * of a division by zero.
 */
#include "desktop/src/agent/tools/dataset_profile.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "base/utf8.hpp"
#include "desktop/src/agent/dataset_ingest/ingest.hpp"
#include "desktop/src/agent/dataset_ingest/lines.hpp"
#include "desktop/src/agent/records/candidates.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/store/artifacts.hpp"
#include "desktop/src/agent/tools/dataset_sample.hpp"

namespace linvo::app::agent::tools {
namespace {

using json = nlohmann::json;
using dataset_ingest::ingest_blank;

// The zero check keeps NaN out of the JSON, where it would be written as null. The result is not
// rounded, unlike mean2.
double rate(std::size_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}
// round(100 x sum / n) / 100, halves away from zero.
double mean2(double sum, std::size_t n) { return n == 0 ? 0.0 : std::round(100.0 * sum / static_cast<double>(n)) / 100.0; }

json grid_profile(const std::vector<records::GridRow>& rows) {
  std::size_t cols = 0;
  // Rows may differ in length; the widest one sets the number of columns.
  for (const auto& r : rows) cols = std::max(cols, r.cells.size());
  json columns = json::array();
  for (std::size_t c = 0; c < cols; ++c) {
    std::size_t values = 0;
    std::vector<std::string_view> filled;
    for (const auto& r : rows) {
      // A row too short to reach this column is left out of the denominator. With one filled cell,
      // one blank cell and one short row, nonEmptyRate is 1/2, not 1/3.
      if (r.cells.size() <= c) continue;
      ++values;
      if (!ingest_blank(r.cells[c])) filled.push_back(r.cells[c]);
    }
    // Cells are compared byte for byte and blank ones are already gone: "a", "a", "b" gives a
    // uniqueRate of 2/3.
    std::unordered_set<std::string_view> distinct(filled.begin(), filled.end());
    std::vector<std::uint64_t> lens;
    double cjk = 0;
    for (auto v : filled) {
      lens.push_back(base::utf8_count(v));
      cjk += cjk_char_ratio(v);
    }
    // The first row supplies the header text, yet it is also counted as data in the figures of
    // this column.
    const std::string header = !rows.empty() && rows.front().cells.size() > c ? rows.front().cells[c] : std::string();
    columns.push_back(json{{"col", c},
                           {"header", header},
                           {"nonEmptyRate", rate(filled.size(), values)},
                           {"uniqueRate", rate(distinct.size(), filled.size())},
                           {"len", length_summary(std::move(lens))},
                           {"cjkRatio", mean2(cjk, filled.size())}});
  }
  return json{{"rows", rows.size()}, {"cols", cols}, {"columns", std::move(columns)}};
}

// One source and target pair of whatever the artifact holds.
struct Pair {
  // Both members borrow their text, so the list the pair was made from must outlive it.
  std::string_view source;
  std::string_view target;
};

json units_profile(const std::vector<Pair>& units) {
  const std::size_t n = units.size();
  std::size_t src_empty = 0, tgt_empty = 0, dup = 0;
  std::unordered_set<std::string_view> seen;
  std::vector<std::uint64_t> src_len, tgt_len;
  double src_cjk = 0, tgt_cjk = 0;
  for (const auto& u : units) {
    if (ingest_blank(u.source)) ++src_empty;
    if (ingest_blank(u.target)) ++tgt_empty;
    // The first sighting of a source is not a duplicate, so a text that occurs three times adds 2.
    // Empty sources take part too.
    if (!seen.insert(u.source).second) ++dup;
    // Blank texts are included in the lengths and ratios here, while grid_profile leaves blank
    // cells out.
    src_len.push_back(base::utf8_count(u.source));
    tgt_len.push_back(base::utf8_count(u.target));
    src_cjk += cjk_char_ratio(u.source);
    tgt_cjk += cjk_char_ratio(u.target);
  }
  return json{{"rows", n},
              {"srcEmptyRate", rate(src_empty, n)},
              {"tgtEmptyRate", rate(tgt_empty, n)},
              {"srcDuplicateRate", rate(dup, n)},
              {"srcLen", length_summary(std::move(src_len))},
              {"tgtLen", length_summary(std::move(tgt_len))},
              {"srcCjkRatio", mean2(src_cjk, n)},
              {"tgtCjkRatio", mean2(tgt_cjk, n)}};
}

}  // namespace

json length_summary(std::vector<std::uint64_t> counts) {
  if (counts.empty()) return nullptr;
  std::sort(counts.begin(), counts.end());
  // The early return for an empty list keeps this subtraction from wrapping around.
  const double last = static_cast<double>(counts.size() - 1);
  // The cast cuts the fraction off, so each percentile is a value from the list and is not
  // interpolated. Ten counts give last = 9, so p50 is at index 4 (from 4.5) and p90 at index 8
  // (from 8.1).
  const auto p50 = counts[static_cast<std::size_t>(0.5 * last)];
  const auto p90 = counts[static_cast<std::size_t>(0.9 * last)];
  return json{{"max", counts.back()}, {"p50", p50}, {"p90", p90}};
}

base::Result<json> tool_dataset_profile(const ToolContext& ctx, std::string_view artifact_id) {
  LINVO_ASSIGN_OR_RETURN(auto rec, store::artifact_load(ctx.db_path, ctx.conversation_id, artifact_id));
  LINVO_ASSIGN_OR_RETURN(auto bytes, store::artifact_read_verified(rec));
  json profile;
  if (rec.kind == "grid") {
    LINVO_ASSIGN_OR_RETURN(auto rows, records::grid_array_from_json(bytes));
    profile = grid_profile(rows);
  } else if (rec.kind == "candidates") {
    // Term candidates hold no units: each one is profiled as its displayed source term and target.
    LINVO_ASSIGN_OR_RETURN(auto cands, records::candidates_artifact_from_json(bytes));
    std::vector<Pair> pairs;
    for (const auto& c : cands) pairs.push_back({c.sourceDisplay, c.target});
    profile = units_profile(pairs);
  } else {
    // Every kind other than grid and candidates is read as units, so an artifact whose bytes do
    // not parse that way ends in an error.
    LINVO_ASSIGN_OR_RETURN(auto units, records::units_array_from_json(bytes));
    std::vector<Pair> pairs;
    for (const auto& u : units) pairs.push_back({u.source, u.target});
    profile = units_profile(pairs);
  }
  store::ArtifactRegistration reg;
  reg.conversation_id = ctx.conversation_id;
  reg.segment_id = ctx.segment_id;
  reg.kind = "profile";
  // The profile is serialized here, before the answer below moves it away.
  reg.content = profile.dump();
  reg.producer_version_json = dataset_ingest::producer_version_record().dump();
  reg.params_hash = rec.params_hash;
  reg.inputs = {rec.id};
  // The whole profile counts as one item, however many rows it covers. Whether the input was
  // complete is reported separately, as inputComplete.
  reg.coverage.expected_count = 1;
  reg.coverage.processed_count = 1;
  LINVO_ASSIGN_OR_RETURN(auto made, store::artifact_register(ctx.db_path, reg));
  return json{{"ok", true},
              {"artifactId", made.id},
              {"inputArtifactId", rec.id},
              {"inputComplete", rec.complete},
              {"profileComplete", made.complete},
              {"profile", std::move(profile)}};
}

}  // namespace linvo::app::agent::tools
