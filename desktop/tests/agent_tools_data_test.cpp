// The data tools: reproducible samples (the seeded shuffle, the strata orderings, grid previews,
// truncation), deterministic profiles kept as artifacts, and mined term candidates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/dataset_ingest/corpus_rows.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/src/agent/tools/candidates_mine.hpp"
#include "desktop/src/agent/tools/dataset_profile.hpp"
#include "desktop/src/agent/tools/dataset_sample.hpp"
#include "desktop/tests/agent_dataset_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace tools = agent::tools;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A units artifact content from (source, target) pairs; source ids u0, u1, ...
std::string units_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Ids count from zero while positions and origin lines count from one, so the pair at index 1
  // becomes unit u1 at position L2 with originLine 2. The expected dumps below rely on that
  // offset.
  std::vector<agent::records::UnitRecord> units;
  for (std::size_t i = 0; i < pairs.size(); ++i)
    units.push_back({"u" + std::to_string(i), "L" + std::to_string(i + 1), pairs[i].first, pairs[i].second, "und",
                     "und", std::nullopt, std::nullopt, json{{"originLine", i + 1}}, "h"});
  return agent::records::units_array_to_json(units);
}

// Keeps the order of the list, so the ordering checks on the strata can compare plain id vectors.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s["sourceId"]);
  return out;
}

// Gives the tools the environment's database path and its default conversation. An artifact
// registered under another conversation is therefore out of scope for this context.
struct ToolsEnv : IngestEnv {
  tools::ToolContext ctx() const { return {path(), conversation, std::nullopt}; }
};

TEST(AgentToolsData, SeededShuffleMatchesTheReference) {
  // A content hash beginning 0123456789abcdef orders five units 3, 0, 4, 2, 1.
  EXPECT_THAT(tools::sample_random_stratum(5, "0123456789abcdef" + std::string(48, '0')), ElementsAre(3, 0, 4, 2, 1));
  // The stratum is capped at 40 indexes: 100 units give 40, while the five above all come back,
  // only reordered.
  EXPECT_EQ(tools::sample_random_stratum(100, std::string(64, 'f')).size(), 40u);
  EXPECT_TRUE(tools::sample_random_stratum(0, std::string(64, 'f')).empty());
  // The tool uses the stored content hash: the same artifact gives the same "random" stratum.
  ToolsEnv env;
  // The expected order is computed below from the content_hash read back from the database, so
  // this test needs no fixed order for these five units and survives a change in how units are
  // serialized.
  const std::string id = env.artifact("units", units_of({{"a", "x"}, {"b", "x"}, {"c", "x"}, {"d", "x"}, {"e", "x"}}));
  auto r = tools::tool_dataset_sample(env.ctx(), id, std::nullopt);
  ASSERT_OK(r);
  std::vector<std::string> expect;
  for (auto i : tools::sample_random_stratum(5, env.one("SELECT content_hash FROM artifact WHERE id = '" + id + "'")))
    expect.push_back("u" + std::to_string(i));
  EXPECT_EQ(ids_of((*r)["strata"]["random"]), expect);
}

TEST(AgentToolsData, SampleStrataAndSelectors) {
  ToolsEnv env;
  // Sources b, a, b, cc, a, d: "frequent" [1, 0, 3, 5], "rare" [5, 3], "overlong" [3, 0, 1, 2, 4, 5].
  const std::string id =
      env.artifact("units", units_of({{"b", "装置"}, {"a", "x"}, {"b", ""}, {"cc", "   "}, {"a", "y"}, {"d", "设备很好"}}));
  // Frequent sources go by count descending, then by text, each shown by its first unit: a and b
  // occur twice, cc and d once, giving units 1, 0, 3, 5. Rare holds the sources seen once, in the
  // reverse order. Overlong sorts by source length, with ties in artifact order, so the
  // two-character cc leads.
  auto r = tools::tool_dataset_sample(env.ctx(), id, std::nullopt);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["total"], 6);
  EXPECT_EQ((*r)["page"], 1);
  const json& s = (*r)["strata"];
  EXPECT_THAT(ids_of(s["frequent"]), ElementsAre("u1", "u0", "u3", "u5"));
  EXPECT_THAT(ids_of(s["rare"]), ElementsAre("u5", "u3"));
  EXPECT_THAT(ids_of(s["overlong"]), ElementsAre("u3", "u0", "u1", "u2", "u4", "u5"));
  // Non-empty targets whose source is mostly CJK or whose target is not: spaces-only counts, empty never.
  EXPECT_THAT(ids_of(s["ambiguous"]), ElementsAre("u1", "u3", "u4"));
  EXPECT_EQ(s["random"].size(), 6u);
  // The JSON library writes object keys in alphabetical order, which makes an exact string
  // comparison possible. A sample carries only these five members; languages and the unit's own
  // hash are left out.
  EXPECT_EQ(s["frequent"][0].dump(), R"({"pos":"L2","rawMap":{"originLine":2},"source":"a","sourceId":"u1","target":"x"})");
  // The same call twice gives the same answer; page 2 and beyond are empty.
  EXPECT_EQ(tools::tool_dataset_sample(env.ctx(), id, std::nullopt)->dump(), r->dump());
  // The largest page number must come back unchanged with an empty stratum, so the offset computed
  // from it must not wrap round to real rows. A null sourceIds counts as no selection: the answer
  // still has strata.
  auto p2 = tools::tool_dataset_sample(env.ctx(), id, json{{"page", UINT64_MAX}, {"sourceIds", nullptr}});
  ASSERT_OK(p2);
  EXPECT_EQ((*p2)["page"], UINT64_MAX);
  EXPECT_EQ((*p2)["strata"]["random"], json::array());
  // Selected ids: every matching unit, artifact order, no page.
  auto sel = tools::tool_dataset_sample(env.ctx(), id, json{{"page", 2}, {"sourceIds", {"u4", "u0", "zz"}}});
  ASSERT_OK(sel);
  EXPECT_THAT(ids_of((*sel)["samples"]), ElementsAre("u0", "u4"));
  EXPECT_FALSE(sel->contains("page"));
  // An empty list is still a selection, unlike null: it yields an empty samples array and not the
  // strata.
  EXPECT_EQ((*tools::tool_dataset_sample(env.ctx(), id, json{{"sourceIds", json::array()}}))["samples"], json::array());
  // Scope and integrity.
  const std::string foreign = env.artifact("units", "[]", "c2");
  EXPECT_EQ(err(tools::tool_dataset_sample(env.ctx(), foreign, std::nullopt)), "CAPABILITY_DENIED: 未知 artifact_id");
  EXPECT_EQ(err(tools::tool_dataset_sample(env.ctx(), "nope", std::nullopt)), "CAPABILITY_DENIED: 未知 artifact_id");
  // Trailing whitespace after the empty array is accepted, and the strata are still present as
  // empty arrays.
  auto empty = tools::tool_dataset_sample(env.ctx(), env.artifact("units", "[] \n"), std::nullopt);
  ASSERT_OK(empty);
  EXPECT_EQ((*empty)["strata"]["overlong"], json::array());
}

TEST(AgentToolsData, SampleGridsAndTruncation) {
  ToolsEnv env;
  json grid = json::array();
  for (int i = 0; i < 25; ++i) grid.push_back({{"sheet", "S"}, {"row", i + 1}, {"cells", {"c" + std::to_string(i)}}});
  const std::string id = env.artifact("grid", grid.dump());
  // The sourceIds selector has no effect on a grid, whose rows have no source id. The total counts
  // all 25 rows while the preview stops at 20, and each preview row drops its sheet name.
  auto r = tools::tool_dataset_sample(env.ctx(), id, json{{"sourceIds", {"x"}}});
  ASSERT_OK(r);
  EXPECT_EQ((*r)["total"], 25);
  EXPECT_EQ((*r)["preview"].size(), 20u);
  EXPECT_EQ((*r)["preview"][0].dump(), R"({"cells":["c0"],"row":1})");
  // Exactly 4000 characters is still within the limit, so the value stays a plain string. One more
  // character turns it into an object with the head, the full count and a flag.
  EXPECT_EQ(tools::sample_text_value(std::string(4000, 'a')), std::string(4000, 'a'));
  std::string long_text;
  // Three-byte characters show that the limit counts characters and not bytes: 4001 of them take
  // 12003 bytes, and the head keeps 4000 whole characters, or 12000 bytes.
  for (int i = 0; i < 4001; ++i) long_text += "装";
  const json cut = tools::sample_text_value(long_text);
  EXPECT_EQ(cut["chars"], 4001);
  EXPECT_EQ(cut["truncated"], true);
  EXPECT_EQ(std::string(cut["head"]).size(), 4000u * 3);
  // Whitespace is left out of the ratio: two CJK characters out of four give 0.5, where counting
  // the space would give 0.4. Text of spaces alone, the ideographic one included, gives 0.0 and no
  // division by zero.
  EXPECT_DOUBLE_EQ(tools::cjk_char_ratio("装置 ab"), 0.5);
  EXPECT_DOUBLE_EQ(tools::cjk_char_ratio(" \u3000"), 0.0);
}

TEST(AgentToolsData, ProfileUnitsAndGrids) {
  // The input need not be sorted. Sorted it is 1, 3, 5, 9, and the percentile index is rounded
  // down: 3 * 0.5 gives index 1, value 3, and 3 * 0.9 gives index 2, value 5.
  EXPECT_EQ(tools::length_summary({5, 1, 9, 3}).dump(), R"({"max":9,"p50":3,"p90":5})");
  EXPECT_EQ(tools::length_summary({7}).dump(), R"({"max":7,"p50":7,"p90":7})");
  EXPECT_TRUE(tools::length_summary({}).is_null());
  ToolsEnv env;
  // Sources are compared untrimmed, so "a" and "a " differ and one row in three is a duplicate. A
  // target of one space counts as empty yet has length 1. The target CJK ratio is the mean over
  // rows, (0.5 + 0 + 0) / 3, rounded to 0.17.
  const std::string units = env.artifact("units", units_of({{"a", "装置ab"}, {"a", " "}, {"a ", "x"}}));
  auto r = tools::tool_dataset_profile(env.ctx(), units);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["profile"].dump(),
            R"({"rows":3,"srcCjkRatio":0.0,"srcDuplicateRate":0.3333333333333333,"srcEmptyRate":0.0,)"
            R"("srcLen":{"max":2,"p50":1,"p90":1},"tgtCjkRatio":0.17,"tgtEmptyRate":0.3333333333333333,)"
            R"("tgtLen":{"max":4,"p50":1,"p90":1}})");
  const std::string profile_id = (*r)["artifactId"];
  EXPECT_EQ((*r)["inputArtifactId"], units);
  EXPECT_EQ((*r)["profileComplete"], true);
  // The profile is an artifact of its own, and its artifact_input row links it back to the units
  // it was computed from.
  EXPECT_EQ(env.one("SELECT kind || '|' || params_hash FROM artifact WHERE id = '" + profile_id + "'"), "profile|p-units");
  EXPECT_EQ(env.one("SELECT input_artifact_id FROM artifact_input WHERE artifact_id = '" + profile_id + "'"), units);
  // With no rows the rates are 0.0 and the length summaries null, so a reader must be ready for
  // null there.
  auto empty = tools::tool_dataset_profile(env.ctx(), env.artifact("units", "[]"));
  ASSERT_OK(empty);
  EXPECT_EQ((*empty)["profile"].dump(),
            R"({"rows":0,"srcCjkRatio":0.0,"srcDuplicateRate":0.0,"srcEmptyRate":0.0,"srcLen":null,)"
            R"("tgtCjkRatio":0.0,"tgtEmptyRate":0.0,"tgtLen":null})");
  // The widest row sets the column count. Blank cells lower nonEmptyRate to 2/3 in column 0 but
  // stay out of uniqueRate, which is one distinct value over two filled cells. The header row is
  // counted as data too.
  const std::string grid =
      env.artifact("grid", R"([{"sheet":"S","row":1,"cells":["名称","b","c"]},{"sheet":"S","row":2,"cells":[" "]},)"
                           R"({"sheet":"S","row":3,"cells":["名称","b","c"]}])");
  auto g = tools::tool_dataset_profile(env.ctx(), grid);
  ASSERT_OK(g);
  EXPECT_EQ((*g)["profile"]["cols"], 3);
  EXPECT_EQ((*g)["profile"]["columns"][0].dump(),
            R"({"cjkRatio":1.0,"col":0,"header":"名称","len":{"max":2,"p50":2,"p90":2},)"
            R"("nonEmptyRate":0.6666666666666666,"uniqueRate":0.5})");
  // The second row has no cell in this column, and a missing cell is not an empty one: two filled
  // cells out of two give 1.0.
  EXPECT_EQ((*g)["profile"]["columns"][2]["nonEmptyRate"], 1.0);
  // Units read from a grid's content fail with the reader's message, and nothing is kept.
  const auto before = env.count("SELECT COUNT(*) FROM artifact");
  auto bad = tools::tool_dataset_profile(env.ctx(), env.artifact("units", R"([{"sheet":"S","row":1,"cells":[]}])"));
  EXPECT_THAT(err(bad), HasSubstr("missing field `sourceId`"));
  // The one extra row is the malformed input registered just above; the failed profile adds none.
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM artifact"), before + 1);
}

TEST(AgentToolsData, MiningKeepsAgentMinedCandidates) {
  ToolsEnv env;
  // The second pair has a blank source and is skipped, hence two pairs used out of three.
  const std::string units = env.artifact(
      "units", units_of({{"The data processing device (DPD) works.", "数据处理装置(data processing device)工作。"},
                         {"  ", "装置"},
                         {"data processing device", "数据处理装置"}}));
  auto r = tools::tool_candidates_mine(env.ctx(), units);
  ASSERT_OK(r);
  EXPECT_EQ((*r)["ok"], true);
  EXPECT_EQ((*r)["pairsUsed"], 2);
  EXPECT_EQ((*r)["kind"], "candidates");
  EXPECT_EQ((*r)["note"], std::string(tools::kMineNote));
  ASSERT_GE((*r)["count"].get<int>(), 1);
  const std::string id = (*r)["artifactId"];
  const std::string path = env.one("SELECT path FROM artifact WHERE id = '" + id + "'");
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), {});
  auto rows = agent::records::candidates_artifact_from_json(content);
  ASSERT_OK(rows);
  // The stored file is checked and not just the reply, since later steps read candidates from
  // there. The candidate id must be reproducible from the source term and target alone.
  for (const auto& c : *rows) {
    SCOPED_TRACE(c.sourceDisplay);
    EXPECT_EQ(c.origins, std::vector<std::string>{"agent_mined"});
    EXPECT_EQ(c.candidateId, agent::dataset_ingest::term_candidate_id(c.sourceDisplay, c.target));
    for (const auto& p : c.provenance) EXPECT_TRUE(p.starts_with("pet:u")) << p;
  }
  EXPECT_EQ((*r)["preview"][0]["origins"], json::array({"agent_mined"}));
  // A term-candidates artifact is profiled by its source terms and targets, not refused.
  auto profiled = tools::tool_dataset_profile(env.ctx(), id);
  ASSERT_OK(profiled);
  EXPECT_EQ((*profiled)["profile"]["rows"], rows->size());
  EXPECT_EQ((*profiled)["profile"]["srcEmptyRate"], 0.0);
  // Another kind gets the wrong-kind answer without being read; no usable pair gives "[]".
  auto wrong = tools::tool_candidates_mine(env.ctx(), env.artifact("grid", "not even json"));
  // The refusal is a successful Result whose JSON says ok false, so callers must look at that
  // member as well as at the Result.
  ASSERT_OK(wrong);
  EXPECT_EQ(wrong->dump(), R"({"error":"WRONG_ARTIFACT_KIND","message":"candidates.mine 需要 units 类 artifact,得到 grid","ok":false})");
  // The correction_pairs kind is accepted too, as it holds the same unit records. Its only pair
  // has an empty source, so an artifact is still written, with the two bytes of an empty array.
  auto none = tools::tool_candidates_mine(env.ctx(), env.artifact("correction_pairs", units_of({{"", "x"}})));
  ASSERT_OK(none);
  EXPECT_EQ((*none)["count"], 0);
  EXPECT_EQ(env.one("SELECT size FROM artifact WHERE id = '" + std::string((*none)["artifactId"]) + "'"), "2");
  // The engine candidate conversion.
  auto row = tools::engine_candidates_to_rows(json{{"sourceDisplay", ""}, {"sourceKey", "Key"}, {"freq", 3},
                                                   {"confidence", -1}, {"provenance", {"a", 1, "b"}}});
  ASSERT_OK(row);
  // An empty display text falls back to the key as written, while the key itself is lowercased. A
  // bare freq number becomes the pair count, a negative confidence becomes 0, and provenance
  // entries that are not strings are dropped.
  EXPECT_EQ(row->sourceDisplay, "Key");
  EXPECT_EQ(row->sourceKey, "key");
  EXPECT_EQ(row->confidence, 0);
  EXPECT_EQ(row->freq.pairCount, 3u);
  EXPECT_EQ(row->provenance, (std::vector<std::string>{"a", "b"}));
  // Unlike a negative confidence, a negative frequency is an error and is not raised to zero.
  EXPECT_EQ(err(tools::engine_candidates_to_rows(json{{"freq", -1}})), "freq number must be non-negative");
  EXPECT_EQ(err(tools::engine_candidates_to_rows(json::array())), "engine candidate must be a JSON object");
}

}  // namespace
}  // namespace linvo::app::testing
