// The ingest parsers, one table per kind of (file text, exact error text or exact payload): line
// numbers across CR LF and blank lines, the 1 MiB line and 50000-row limits, field caps counted in
// characters, merges of rows of one identity.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "desktop/src/agent/dataset_ingest/candidate_items.hpp"
#include "desktop/src/agent/dataset_ingest/corpus_rows.hpp"
#include "desktop/src/agent/dataset_ingest/hashes.hpp"
#include "desktop/src/agent/dataset_ingest/lines.hpp"
#include "desktop/src/agent/dataset_ingest/scope.hpp"
#include "desktop/src/agent/dataset_ingest/term_pairs.hpp"
#include "desktop/tests/agent_dataset_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace di = agent::dataset_ingest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A row of one of the tables below. The first character of expect picks the comparison in
// run_table, so an error text cannot itself begin with "=", and a lone "=" would stand for an
// empty payload.
struct Case {
  std::string name;
  std::string text;
  std::string expect;  // the exact error, or "=" followed by the exact payload
};

// Runs parse over each case and compares whole strings, so a change of wording, key order or
// spacing in an error or payload fails a case. The parse callable must return a
// base::Result<std::string>. When an error is expected but parsing succeeds, err(got) yields
// "<ok>" and the mismatch shows it.
template <class Parse>
void run_table(const std::vector<Case>& cases, Parse&& parse) {
  for (const auto& c : cases) {
    // The trace adds the case name to a failure message. The checks are EXPECT rather than ASSERT,
    // so one bad case does not hide those after it.
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = parse(c.text);
    // An unexpected error is turned into "ERR ..." and compared as text. This avoids dereferencing
    // a failed result and prints the actual error next to the expected payload.
    if (c.expect.starts_with("="))
      EXPECT_EQ(err(got) == "<ok>" ? *got : "ERR " + got.error(), c.expect.substr(1));
    else
      EXPECT_EQ(err(got), c.expect);
  }
}

// Repeats the whole string n times, so n counts characters only when s holds one character: 21846
// copies of a three-byte CJK character make 65538 bytes. With n of 0 the result is empty.
std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string row_err(int line, const std::string& field, const std::string& detail,
                    const std::string& code = "INGEST_ROW_INVALID") {
  return code + ": line " + std::to_string(line) + " field " + field + ": " + detail;
}

// Shared by the fields capped in characters. The text of a rule source segment is capped in bytes
// and has a different message, so that table spells it out.
const std::string kCap = "字段超过 65536 字符上限";

TEST(AgentDatasetParsers, SharedLineRules) {
  // Blank lines (U+3000, NBSP, tabs) advance the line number; CR LF numbers like LF; the long
  // line fails even when blank; 50000 rows pass and the 50001st fails before it is read.
  auto rows = [](const std::string& text) -> base::Result<std::string> {
    std::string seen;
    // The callback writes each row it receives as "line:text;", which makes both the number and
    // the exact bytes visible to the table. It accepts every row, so an error here can come only
    // from the line walker itself.
    auto n = di::ingest_for_each_row(text, "LIMIT", [&](std::uint64_t line, std::string_view s) -> base::Result<void> {
      seen += std::to_string(line) + ":" + std::string(s) + ";";
      return {};
    });
    if (!n) return std::move(n).take_error();
    return seen;
  };
  run_table(
      {
          {"crlf and blanks", "a\r\n\r\n \t\u3000\u00a0\nb\r\nc", "=1:a;4:b;5:c;"},
          {"final newline adds no line", "a\n", "=1:a;"},
          {"lone CR stays in the line", "a\rb\n", "=1:a\rb;"},
          {"CR at the very end stays", "a\r", "=1:a\r;"},
          {"long blank line", "x\n" + std::string(1'048'577, ' '), row_err(2, "-", "单行超过 1MB 上限")},
          {"line of exactly 1 MiB", std::string(1'048'576, 'a') + "\r\n", "=1:" + std::string(1'048'576, 'a') + ";"},
      },
      rows);
  // Each row is followed by an empty line, giving 100000 lines but 50000 rows. Passing proves that
  // blank lines do not use up the row limit.
  EXPECT_OK(di::ingest_for_each_row(repeat("x\n\n", 50'000), "LIMIT",
                                    [](std::uint64_t, std::string_view) -> base::Result<void> { return {}; }));
  // The second argument is the error text returned when the row limit is exceeded. The callback
  // would accept any content, so the result must come from the count.
  EXPECT_EQ(err(di::ingest_for_each_row(repeat("x\n", 50'000) + "not json", "LIMIT",
                                        [](std::uint64_t, std::string_view) -> base::Result<void> { return {}; })),
            "LIMIT");
}

TEST(AgentDatasetParsers, RuleSourceDocTable) {
  const std::set<std::string> handles{"A", "B"};
  // Builds one JSON line. nlohmann::json sorts object keys, so the input starts with "pos" while
  // the expected payload starts with "text"; the payload order is therefore set by the ingest code
  // and not copied from the input.
  auto seg = [](const std::string& text, int pos, const std::string& h, int sp) {
    return nlohmann::json{{"text", text}, {"pos", pos}, {"source_file_handle", h}, {"source_pos", sp}}.dump() + "\n";
  };
  auto parse = [&](const std::string& text) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto p, di::ingest_corpus_rows(text, "style_guide", handles));
    return p.payload;
  };
  // The common start of each expected payload. It leaves the rows array and the outer object open,
  // so a case must append its rows and then "]}".
  const std::string meta = R"({"meta":{"source_role":"style_guide","parser_version":"agent_parsed/unversioned",)"
                           R"("normalizer_version":"identity/none"},"rows":[)";
  // Two orders are checked. pos must rise strictly over the whole artifact but may have gaps (5,
  // 10, 11), while source_pos counts 1, 2, 3 without gaps for each handle, so A1, B1, A2 is valid
  // and A1, A3 is not. Handles are compared exactly and text keeps its outer spaces. The cap on
  // text is in bytes: 21846 CJK characters are 65538 bytes and fail, although section may hold
  // 65536 characters.
  run_table(
      {
          {"empty file", "", "INGEST_EMPTY: 没有有效数据行"},
          {"interleaved handles",
           seg(" a ", 5, "A", 1) + "\r\n" + seg("b", 10, "B", 1) + seg("c", 11, "A", 2),
           "=" + meta +
               R"({"text":" a ","pos":5,"source_file_handle":"A","source_pos":1},)"
               R"({"text":"b","pos":10,"source_file_handle":"B","source_pos":1},)"
               R"({"text":"c","pos":11,"source_file_handle":"A","source_pos":2}]})"},
          {"section null left out", R"({"text":"a","section":null,"pos":1,"source_file_handle":"A","source_pos":1})",
           "=" + meta + R"({"text":"a","pos":1,"source_file_handle":"A","source_pos":1}]})"},
          {"pos repeated", seg("a", 5, "A", 1) + seg("b", 5, "B", 1), row_err(2, "pos", "pos 必须 artifact 内严格单调递增")},
          {"pos zero", "\n" + seg("a", 0, "A", 1), row_err(2, "pos", "pos 为 1 起排序键")},
          {"source_pos gap", seg("a", 1, "A", 1) + seg("b", 2, "A", 3),
           row_err(2, "source_pos", "source_pos 须按该文件解析产出段序从 1 连续递增((handle,source_pos) 全 artifact 唯一)")},
          {"first source_pos 2", seg("a", 1, "A", 2),
           row_err(1, "source_pos", "source_pos 须按该文件解析产出段序从 1 连续递增((handle,source_pos) 全 artifact 唯一)")},
          {"handle differs by a space", seg("a", 1, "A ", 1),
           row_err(1, "source_file_handle", "source_file_handle 必须 ∈ 本次 ingest 的 source_file_handles 集合(D8)")},
          {"blank text", seg(" \u3000", 1, "A", 1), row_err(1, "text", "必填字段为空")},
          {"extra key", R"({"text":"a","note":"n","pos":1,"source_file_handle":"A","source_pos":1})",
           row_err(1, "-", err(agent::records::rule_source_doc_row_from_json(R"({"text":"a","note":"n","pos":1,"source_file_handle":"A","source_pos":1})")))},
          {"text of 65537 bytes", seg(std::string(65'537, 'a'), 1, "A", 1), row_err(1, "text", "单段超过 65536 字节上限")},
          {"21846 CJK characters are over the byte cap", seg(repeat("装", 21'846), 1, "A", 1),
           row_err(1, "text", "单段超过 65536 字节上限")},
          {"section of 65537 characters",
           nlohmann::json{{"text", "a"}, {"section", repeat("节", 65'537)}, {"pos", 1}, {"source_file_handle", "A"},
                          {"source_pos", 1}}.dump(),
           row_err(1, "section", kCap)},
      },
      parse);
  // 20 MiB in all passes; one byte more fails without a line number.
  std::string big;
  // 320 segments of 65536 bytes give exactly 20971520 bytes, and each segment is itself exactly at
  // its own cap. pos and source_pos both run from 1, so no ordering rule interferes.
  for (int i = 0; i < 320; ++i) big += seg(std::string(65'536, 'a'), i + 1, "A", i + 1);
  ASSERT_OK(di::ingest_corpus_rows(big, "style_guide", handles));
  // The extra row is valid in every other respect: pos 999 is above 320 and source_pos 321
  // continues the sequence. Only the total size can make it fail.
  EXPECT_EQ(err(di::ingest_corpus_rows(big + seg("b", 999, "A", 321), "style_guide", handles)),
            "INGEST_LIMIT_EXCEEDED: 文档总量超过 20971520 字节上限");
  // An empty handle set refuses the row; it does not mean that any handle is accepted.
  EXPECT_EQ(err(di::ingest_corpus_rows(seg("a", 1, "A", 1), "style_guide", {})),
            row_err(1, "source_file_handle", "source_file_handle 必须 ∈ 本次 ingest 的 source_file_handles 集合(D8)"));
  EXPECT_EQ(err(di::ingest_corpus_rows(repeat(seg("a", 1, "A", 1), 50'001), "style_guide", handles)),
            row_err(2, "pos", "pos 必须 artifact 内严格单调递增"));
  std::string many;
  // Here pos and source_pos are valid on every row, so the count is the one rule left to break.
  for (int i = 1; i <= 50'001; ++i) many += seg("a", i, "A", i);
  EXPECT_EQ(err(di::ingest_corpus_rows(many, "style_guide", handles)), "INGEST_LIMIT_EXCEEDED: 段数超过上限 50000");
}

TEST(AgentDatasetParsers, UnitRowsTable) {
  auto pairs = [](const std::string& text) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto p, di::ingest_unit_rows("correction_pairs", text));
    return p.payload;
  };
  auto units = [](const std::string& text) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto p, di::ingest_unit_rows("bilingual_units", text));
    return p.payload;
  };
  // For a correction pair the hash covers an empty source and the corrected text as target. The
  // wrong text is not part of it and appears in the payload only under rawMap.old.
  const std::string h_b = di::unit_content_hash("", "b");
  // Pins the hash input to source, the byte 0x1f, then target. The literal is split in two because
  // "\x1fb" would be read as a single hex escape that swallows the b.
  EXPECT_EQ(h_b, base::sha256_hex("\x1f" "b"));
  run_table(
      {
          {"pair on line 12 after a blank line", std::string(10, '\n') + "\n" + R"({"wrong":"a","right":"b"})",
           "=" R"([{"sourceId":"agent:12","pos":"L12","source":"","target":"b","srcLang":"und","tgtLang":"und",)"
           R"("context":null,"status":null,"rawMap":{"old":"a","originLine":12,"reason":""},"contentHash":")" +
               h_b + R"("}])"},
          {"blank right", R"({"wrong":"a","right":" "})", row_err(1, "right", "必填字段为空")},
          {"wrong in a bilingual key set", R"({"wrong":"a","right":"b","tgt":"c"})",
           row_err(1, "-", err(agent::records::correction_row_from_json(R"({"wrong":"a","right":"b","tgt":"c"})")))},
          {"reason over the cap", nlohmann::json{{"wrong", "a"}, {"right", "b"}, {"reason", repeat("因", 65'537)}}.dump(),
           row_err(1, "reason", kCap)},
      },
      pairs);
  const std::string h_dev = di::unit_content_hash("装置", "");
  // A blank src is refused but an empty tgt is allowed and still hashed. Missing values get
  // defaults derived from the line ("agent:1", "L1") or "und"; a given pos or src_lang replaces
  // its default, and a null source_id counts as missing. The note is carried in rawMap.
  run_table(
      {
          {"empty target, defaults", R"({"src":"装置","tgt":""})",
           "=" R"([{"sourceId":"agent:1","pos":"L1","source":"装置","target":"","srcLang":"und","tgtLang":"und",)"
           R"("context":null,"status":null,"rawMap":{"originLine":1},"contentHash":")" + h_dev + R"("}])"},
          {"given values kept", R"({"src":"装置","tgt":"","note":"n","source_id":"","pos":"p","status":"s","source_id":null})",
           row_err(1, "-", err(agent::records::bilingual_row_from_json(R"({"src":"装置","tgt":"","note":"n","source_id":"","pos":"p","status":"s","source_id":null})")))},
          {"null source_id is absent", R"({"src":"装置","tgt":"","note":"n","source_id":null,"pos":"p","src_lang":"zh"})",
           "=" R"([{"sourceId":"agent:1","pos":"p","source":"装置","target":"","srcLang":"zh","tgtLang":"und",)"
           R"("context":null,"status":null,"rawMap":{"note":"n","originLine":1},"contentHash":")" + h_dev + R"("}])"},
          {"blank src", R"({"src":"  ","tgt":"x"})", row_err(1, "src", "必填字段为空")},
          {"pos as a number", R"({"src":"a","tgt":"b","pos":3})",
           row_err(1, "-", err(agent::records::bilingual_row_from_json(R"({"src":"a","tgt":"b","pos":3})")))},
          {"note of 65537 characters", nlohmann::json{{"src", "a"}, {"tgt", "b"}, {"note", std::string(65'537, 'n')}}.dump(),
           row_err(1, "note", kCap)},
          {"only blank lines", "\n \n\u3000\n", "INGEST_EMPTY: 没有有效数据行"},
      },
      units);
  // Exactly 65536 characters pass, the counterpart of the 65537 that fail in the table.
  EXPECT_OK(di::ingest_unit_rows("bilingual_units", nlohmann::json{{"src", "a"}, {"tgt", "b"}, {"note", std::string(65'536, 'n')}}.dump()));
  EXPECT_EQ(err(di::ingest_unit_rows("bilingual_units", repeat(R"({"src":"a","tgt":"b"})" "\n", 50'001))),
            "INGEST_LIMIT_EXCEEDED: 行数超过上限 50000");
  // The text "x" is not valid JSON either, so getting the kind error shows that the kind is
  // checked before any row is parsed.
  EXPECT_EQ(err(di::ingest_unit_rows("units", "x")), "INGEST_KIND_INVALID: 未知 kind units");
  // The same text gives the same bytes.
  EXPECT_EQ(*pairs(R"({"wrong":"a","right":"b","reason":"r"})"), *pairs(R"({"reason":"r","right":"b","wrong":"a"})"));
}

TEST(AgentDatasetParsers, TermPairsTableAndMerge) {
  // The second argument is a source label; it comes out in each candidate's provenance as
  // "agent_parsed:src.xlsx".
  auto parse = [](const std::string& text) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto p, di::ingest_term_pairs(text, "src.xlsx"));
    return p.payload;
  };
  const std::string id = di::term_candidate_id("Device", "装置");
  // "  Device " and "device" share an identity once spaces and case are folded, and the display
  // form comes from the first row, trimmed. pairCount adds up to 2 + 3 = 5, with both spellings of
  // the key accepted, and the origins of both rows are united. Unlike the terms, an origin value
  // is not trimmed, so " imported" is unknown.
  run_table(
      {
          {"two rows merge into the first",
           R"({"term_src":"  Device ","term_tgt":"装置","freq":{"pairCount":2},"origins":["agent_mined"]})" "\n"
           R"({"term_src":"device","term_tgt":" 装置","freq":{"pair_count":3,"sourceHits":3},"kind":null,)"
           R"("evidence_refs":[{"corpus_artifact_id":"u1","pos":4,"src_span":[0,6]}],"origins":["imported"]})",
           "=" R"([{"candidateId":")" + id + R"(","sourceKey":"device","sourceDisplay":"Device","target":"装置",)"
           R"("kind":"imported","origins":["agent_mined","imported"],"confidence":0,"freq":{"pairCount":5,)"
           R"("sourceHits":3,"targetHits":null,"alignedHits":null},"provenance":["agent_parsed:src.xlsx"],)"
           R"("sampleSrc":"Device","sampleTgt":"装置","evidenceRefs":[{"corpusArtifactId":"u1","sourceId":"",)"
           R"("pos":4,"srcSpan":[0,6],"tgtSpan":null}],"supersedesCandidateId":null,"verification":null}])"},
          {"blank term after two empty lines", "\n\n" R"({"term_src":" ","term_tgt":"x"})",
           row_err(3, "term_src", "必填字段为空")},
          {"kind other than imported", R"({"term_src":"a","term_tgt":"b","kind":"gloss"})",
           row_err(1, "kind", "入境候选 kind 仅旧格式兼容值 imported(来源请用 origins)")},
          {"origin with a leading space", R"({"term_src":"a","term_tgt":"b","origins":[" imported"]})",
           row_err(1, "origins", "未知 origin 值  imported(仅 imported/agent_mined)")},
          {"term over the cap", nlohmann::json{{"term_src", std::string(65'537, 'a')}, {"term_tgt", "b"}}.dump(),
           row_err(1, "term_src", kCap)},
          {"unknown key", R"({"term_src":"a","term_tgt":"b","score":1})",
           row_err(1, "-", err(agent::records::term_candidate_row_from_json(R"({"term_src":"a","term_tgt":"b","score":1})")))},
      },
      parse);
  // One row that gathers the lenient paths. An empty sample_src is kept while the absent
  // sample_tgt falls back to the term, blank origins are dropped and leave the default "imported",
  // and the submitted candidate_id is replaced by the computed one. The status "supported" is
  // accepted here, although correction items refuse it.
  auto one = di::ingest_term_pairs(R"({"term_src":"a","term_tgt":"b","sample_src":"","origins":[" ",""],)"
                                   R"("verification":{"status":"supported"},"candidate_id":"zz"})",
                                   "l");
  ASSERT_OK(one);
  EXPECT_EQ(one->rows[0].sampleSrc, "");
  EXPECT_EQ(one->rows[0].sampleTgt, "b");
  EXPECT_EQ(one->rows[0].origins, std::vector<std::string>{"imported"});
  EXPECT_EQ(one->rows[0].verification->status, "supported");
  EXPECT_EQ(one->rows[0].candidateId, di::term_candidate_id("a", "b"));
  // All rows share one identity and would merge into one candidate. Since 50000 pass and 50001
  // fail, the limit applies to input rows and not to merged candidates.
  EXPECT_OK(di::ingest_term_pairs(repeat(R"(["a","b"])" "\n", 50'000), "l"));
  EXPECT_EQ(err(di::ingest_term_pairs(repeat(R"(["a","b"])" "\n", 50'001), "l")),
            "INGEST_LIMIT_EXCEEDED: 行数超过上限 50000");

  // Candidates read back from values get their ids recomputed.
  auto from = di::pet_candidates_from_values({nlohmann::json::object(), nlohmann::json{{"sourceDisplay", "A"}, {"candidateId", "x"}}});
  ASSERT_OK(from);
  // An empty object is accepted and gets the id of two empty terms.
  EXPECT_EQ((*from)[0].candidateId, di::term_candidate_id("", ""));
  EXPECT_EQ((*from)[1].candidateId, di::term_candidate_id("A", ""));
  // Hit counts: an absent count added to 3 is 3, 2 with absent stays 2, absent with absent stays absent.
  agent::records::PetCandidate m, r;
  // Merging goes by candidateId, so giving both the same id is enough; the terms can stay at their
  // defaults.
  m.candidateId = r.candidateId = "same";
  r.freq.sourceHits = 3;
  m.freq.targetHits = 2;
  auto merged = di::merge_term_candidate_rows({m, r});
  // ASSERT stops the test here if the merge produced nothing, before merged[0] is read.
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].freq.sourceHits, 3u);
  EXPECT_EQ(merged[0].freq.targetHits, 2u);
  EXPECT_FALSE(merged[0].freq.alignedHits.has_value());
}

// A rule source document of the conversation for quotes to cite.
std::string seal_rule_doc(IngestEnv& env, const std::string& text) {
  // The single segment sits at pos 7, so quotes in the table must cite pos 7 and not 1. source_pos
  // has to be 1 because it is the first segment of handle "h".
  auto doc = di::ingest_corpus_rows(
      nlohmann::json{{"text", text}, {"pos", 7}, {"source_file_handle", "h"}, {"source_pos", 1}}.dump(), "style_guide",
      {"h"});
  EXPECT_OK(doc);
  return env.artifact("rule_source_doc", doc->payload);
}

TEST(AgentDatasetParsers, RuleItemsTable) {
  IngestEnv env;
  // With nothing given, the scope falls back to "und" for the domain and both languages, which is
  // what the meta block and the identity hashes below contain.
  const auto scope = *di::dataset_scope_build(std::nullopt, std::nullopt, std::nullopt);
  // The text has seven characters, numbered 0 to 6, and quote ranges exclude their end: [0,2) is
  // 发明, [3,5) is 数据 and [5,7) is 处理. Offsets count characters, not UTF-8 bytes, of which there are
  // 21.
  const std::string doc = seal_rule_doc(env, "发明的数据处理");
  // This artifact and the next exist to be refused as evidence: one has the wrong kind, the other
  // has the right kind but belongs to conversation c2.
  const std::string units = env.artifact("units", "[]");
  const std::string other = env.artifact("rule_source_doc", "{}", "c2");
  auto parse = [&](const std::string& text) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto p, di::ingest_rule_items(env.path(), env.conversation, text, scope));
    return p.payload;
  };
  auto q = [&](const std::string& id, int pos, int s, int e, const std::string& excerpt) {
    return nlohmann::json{{"corpus_artifact_id", id}, {"pos", pos}, {"char_start", s}, {"char_end", e}, {"excerpt", excerpt}};
  };
  // Starts from a valid review rule and lets extra replace or add top-level keys, so a case states
  // just what it changes. A value that is not an object leaves the base rule as it is.
  auto rule = [&](nlohmann::json extra) {
    nlohmann::json r = {{"item_type", "review_rule"}, {"rule_text", "用 数据"}, {"quotes", nlohmann::json::array()}};
    if (extra.is_object()) r.update(extra);
    return r.dump() + "\n";
  };
  // The id is computed from the text with single spaces. The label is not part of it, which is why
  // the rows labelled L and M below merge.
  const std::string rr_id = di::review_rule_identity_hash("", "用 数据", scope.scope_key);
  const std::string meta = R"({"meta":{"scope_key":"t:local\u001fd:und\u001fl:und>und","tenant":"local","domain":"und",)"
                           R"("src_lang":"und","tgt_lang":"und"},"rows":[)";
  // The merged rule keeps the label of its first row, and its three quotes become two, ordered by
  // start: [0,2) then [3,5). A blank rule_scope equals a missing one. Errors inside a quote name
  // its index, so with [5,7) and [5,8) it is quotes[1] that fails on a seven-character text. A
  // submitted item_id must equal the computed one, but an empty one is ignored. Errors about the
  // cited artifact carry no line number.
  run_table(
      {
          {"two rules differing in spaces merge; quotes sorted and deduplicated",
           rule({{"rule_label", "L"}, {"quotes", {q(doc, 7, 3, 5, "数据"), q(doc, 7, 0, 2, "发明")}}}) +
               rule({{"rule_text", "用   数据"}, {"rule_scope", "   "}, {"rule_label", "M"},
                     {"quotes", {q(doc, 7, 3, 5, "数据")}}, {"origins", {"agent_mined"}}}),
           "=" + meta + R"({"item_id":")" + rr_id + R"(","item_type":"review_rule","rule_label":"L","rule_text":"用 数据",)"
               R"("rule_scope":"","quotes":[{"corpus_artifact_id":")" + doc + R"(","pos":7,"char_start":0,"char_end":2,)"
               R"("excerpt":"发明"},{"corpus_artifact_id":")" + doc + R"(","pos":7,"char_start":3,"char_end":5,)"
               R"("excerpt":"数据"}],"origins":["agent_mined","imported"]}]})"},
          {"excerpt with a trailing space", rule({{"quotes", {q(doc, 7, 3, 5, "数据 ")}}}),
           row_err(1, "quotes[0].excerpt", "excerpt 与封存原文切片不逐字符相等(不做归一化)")},
          {"empty range", rule({{"quotes", {q(doc, 7, 3, 3, "")}}}),
           row_err(1, "quotes[0].char_start", "须满足 0≤char_start<char_end≤该段字符数(Unicode 标量,§3.6)")},
          {"range to the end passes, past it fails", rule({{"quotes", {q(doc, 7, 5, 7, "处理"), q(doc, 7, 5, 8, "处理")}}}),
           row_err(1, "quotes[1].char_start", "须满足 0≤char_start<char_end≤该段字符数(Unicode 标量,§3.6)")},
          {"pos not in the document", rule({{"quotes", {q(doc, 8, 0, 1, "发")}}}),
           row_err(1, "quotes[0].pos", "引用段落(pos)在封存文档中不存在")},
          {"quote of a units artifact", rule({{"quotes", {q(units, 1, 0, 1, "x")}}}),
           "INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + units + " 非 rule_source_doc(得到 units)"},
          {"quote of another conversation", rule({{"quotes", {q(other, 1, 0, 1, "x")}}}),
           "INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + other + " 不存在或不属于本会话"},
          {"claim without quotes", rule({{"verification", {{"status", "partial"}}}}),
           row_err(1, "verification.status", "0 条 quotes 恒 unsupported(≥1 条才可标 located_canonical,§3.2)")},
          {"tab in the rule text", rule({{"rule_text", "a\tb"}}),
           row_err(1, "rule_text", "身份内容字段禁含控制字符(C0/DEL/C1)", "CONTROL_CHAR_REJECTED")},
          {"submitted id differs", rule({{"item_id", std::string(64, 'A')}}),
           row_err(1, "item_id", "提交 item_id 与灵沃按 §4.3 公式重算不符(身份恒由灵沃计算)")},
          {"mechanism without status", rule({{"suggested_mechanism", "required"}}),
           row_err(1, "execution_status", "review_rule 的 execution_status 与 suggested_mechanism 须成对出现或成对缺省(D7)")},
          {"forbidden term with a label fails on the label first",
           R"({"item_type":"forbidden_term","rule_label":"x","quotes":[]})",
           row_err(1, "rule_label", "forbidden_term 禁止携带该字段(类型—字段封闭矩阵)")},
          {"forbidden term not a literal", R"({"item_type":"forbidden_term","term":"a.b","quotes":[]})",
           row_err(1, "term", "禁用词须为字面词(I2 文法);该内容只能以 review_rule 形态提交", "FORBIDDEN_TERM_NOT_LITERAL")},
          {"correction_term is not a rule type", R"({"item_type":"correction_term","quotes":[]})",
           row_err(1, "item_type", "item_type 仅 review_rule|forbidden_term")},
          {"forbidden term with an empty id", R"({"item_type":"forbidden_term","term":"X","quotes":[],"item_id":""})",
           "=" + meta + R"({"item_id":")" + di::forbidden_term_identity_hash("X", scope.scope_key) +
               R"(","item_type":"forbidden_term","term":"X","quotes":[],"origins":["imported"]}]})"},
      },
      parse);
  // One matching quote is enough for the status located_canonical, which is refused without
  // quotes. The empty authority is filled in as agent_attested.
  auto out = di::ingest_rule_items(env.path(), env.conversation,
                                   rule({{"quotes", {q(doc, 7, 0, 2, "发明")}}, {"verification", {{"status", "located_canonical"}, {"authority", ""}}}}),
                                   scope);
  ASSERT_OK(out);
  EXPECT_EQ(out->evidence_corpus_ids, std::vector<std::string>{doc});
  EXPECT_TRUE(out->imported_only);
  EXPECT_EQ(out->origins_summary_json, R"(["imported"])");
  EXPECT_THAT(out->payload, HasSubstr(R"("verification":{"status":"located_canonical","authority":"agent_attested"})"));
}

TEST(AgentDatasetParsers, CorrectionItemsTable) {
  IngestEnv env;
  // The arguments are source language, target language and domain. "ZH-Hans" is lowercased to
  // "zh-hans" in the scope key and meta, so identities do not depend on the case of the language
  // tag.
  const auto scope = *di::dataset_scope_build(std::string("ZH-Hans"), std::string("en"), std::string("patent"));
  // The test does not fix which of these two ids sorts first. The expected evidence order in the
  // table therefore depends on comparing them.
  const std::string pairs_a = env.artifact("correction_pairs", "[]");
  const std::string pairs_b = env.artifact("correction_pairs", "[1]");
  const std::string units = env.artifact("units", "[]");
  auto parse = [&](const std::string& text) -> base::Result<std::string> {
    LINVO_ASSIGN_OR_RETURN(auto p, di::ingest_correction_items(env.path(), env.conversation, text, scope));
    return p.payload;
  };
  // old_span is left out of the JSON when not given, rather than written as null.
  auto ref = [](const std::string& id, int pos, std::optional<agent::records::Span> old_span = std::nullopt) {
    nlohmann::json r = {{"corpus_artifact_id", id}, {"pos", pos}};
    if (old_span) r["old_span"] = {(*old_span)[0], (*old_span)[1]};
    return r;
  };
  // The base row replaces "a" with "b"; extra overrides its top-level keys, as in the rule table.
  auto corr = [&](nlohmann::json extra) {
    nlohmann::json r = {{"item_type", "correction_term"}, {"operation", "replace"}, {"old", "a"}, {"new", "b"}};
    if (extra.is_object()) r.update(extra);
    return r.dump() + "\n";
  };
  const std::string id =
      di::correction_term_identity_hash(di::CorrectionOperation::replace, "a", "b", scope.scope_key);
  const std::string meta = R"({"meta":{"scope_key":"t:local\u001fd:patent\u001fl:zh-hans>en","tenant":"local",)"
                           R"("domain":"patent","src_lang":"zh-hans","tgt_lang":"en"},"rows":[)";
  run_table(
      {
          {"declared freq without evidence", corr({{"freq", 7}}),
           "=" + meta + R"({"item_id":")" + id + R"(","item_type":"correction_term","operation":"replace","old":"a",)"
               R"("new":"b","origins":["imported"],"freq":7}]})"},
          {"evidence counts distinct (corpus, pos); first group wins; spans kept",
           corr({{"freq", 10}, {"group", {{"name", "g1"}, {"kind", "k"}}},
                 {"evidence_refs", {ref(pairs_b, 3, agent::records::Span{5, 6}), ref(pairs_a, 9)}}}) +
               corr({{"new", "b "}, {"group", {{"name", "g2"}, {"kind", "k"}}},
                     {"evidence_refs", {ref(pairs_b, 3, agent::records::Span{1, 2}), ref(pairs_a, 9)}}}),
           "=" + meta + R"({"item_id":")" + id + R"(","item_type":"correction_term","operation":"replace","old":"a",)"
               R"("new":"b","group":{"name":"g1","kind":"k"},"origins":["imported"],"freq":2,"evidence_refs":[)" +
               (pairs_a < pairs_b
                    ? R"({"corpus_artifact_id":")" + pairs_a + R"(","pos":9},{"corpus_artifact_id":")" + pairs_b +
                          R"(","pos":3,"old_span":[1,2]},{"corpus_artifact_id":")" + pairs_b +
                          R"(","pos":3,"old_span":[5,6]})"
                    : R"({"corpus_artifact_id":")" + pairs_b + R"(","pos":3,"old_span":[1,2]},{"corpus_artifact_id":")" +
                          pairs_b + R"(","pos":3,"old_span":[5,6]},{"corpus_artifact_id":")" + pairs_a +
                          R"(","pos":9})") +
               "]}]}"},
          {"delete with a blank new text", corr({{"operation", "delete"}, {"new", "   "}}),
           "=" + meta + R"({"item_id":")" +
               di::correction_term_identity_hash(di::CorrectionOperation::remove, "a", "", scope.scope_key) +
               R"(","item_type":"correction_term","operation":"delete","old":"a","new":"   ","origins":["imported"]}]})"},
          {"replace differing only in spaces", corr({{"new", " a "}}),
           row_err(1, "operation", "operation 规则:replace 双非空且 norm 后不等;delete=old 非空 new 空;insert 反之")},
          {"operation in another case", corr({{"operation", "Replace"}}),
           row_err(1, "operation", "operation 枚举仅 replace|delete|insert", "OPERATION_INVALID")},
          {"line feed in old", corr({{"old", "a\nb"}}),
           row_err(1, "old", "身份内容字段禁含控制字符(C0/DEL/C1)", "CONTROL_CHAR_REJECTED")},
          {"term on a correction term", corr({{"term", "x"}}),
           row_err(1, "term", "correction_term 禁止携带该字段(类型—字段封闭矩阵)")},
          {"evidence pos 0", corr({{"evidence_refs", {ref(pairs_a, 0)}}}), row_err(1, "evidence_refs[0].pos", "pos 为 1 起行号")},
          {"blank group name", corr({{"group", {{"name", "\u3000"}, {"kind", "k"}}}}), row_err(1, "group.name", "必填字段为空")},
          {"forbidden term with only a mechanism", R"({"item_type":"forbidden_term","term":"X","suggested_mechanism":"forbidden"})",
           row_err(1, "execution_status", "forbidden_term 禁止携带 execution_status/suggested_mechanism(D7 封闭矩阵)",
                   "EXECUTION_STATUS_FORBIDDEN")},
          {"supported claim", corr({{"verification", {{"status", "supported"}}}}),
           row_err(1, "verification.status", "supported 仅灵沃 L1 查证可写,入境自报最高 located_canonical(§5.6)")},
          {"computed authority", corr({{"verification", {{"status", "unsupported"}, {"authority", "linvo_computed"}}}}),
           row_err(1, "verification.authority", "入境核验 authority 仅 agent_attested(linvo_computed 由灵沃查证台账写入)")},
          {"unknown origin", corr({{"origins", {"agent_mined", "manual"}}}),
           row_err(1, "origins", "未知 origin 值 manual(仅 imported/agent_mined)")},
          {"evidence in units is reported after the rows", corr({{"evidence_refs", {ref(units, 1)}}}) + "{bad",
           row_err(2, "-", err(agent::records::correction_candidate_row_from_json("{bad")))},
      },
      parse);
  // Declared frequencies of one item: the larger wins, a later one fills an absent one.
  auto freq = di::ingest_correction_items(env.path(), env.conversation, corr({}) + corr({{"freq", 4}}) + corr({{"freq", 3}}), scope);
  ASSERT_OK(freq);
  // The three rows declare nothing, 4 and 3. A sum would give 7 and the last value 3, so 4
  // confirms the maximum.
  EXPECT_THAT(freq->payload, HasSubstr(R"("freq":4)"));
  // Corpus ids in order of first citation, each checked after all rows.
  auto ids = di::ingest_correction_items(env.path(), env.conversation,
                                         corr({{"evidence_refs", {ref(pairs_b, 1)}}}) +
                                             corr({{"old", "c"}, {"evidence_refs", {ref(pairs_a, 1), ref(pairs_b, 2)}}}),
                                         scope);
  ASSERT_OK(ids);
  // pairs_b is cited by both rows but listed once, and it stays first whatever the sort order of
  // the ids.
  EXPECT_EQ(ids->evidence_corpus_ids, (std::vector<std::string>{pairs_b, pairs_a}));
  // The different old text "c" gives the second row an identity of its own, so the rows do not
  // merge.
  EXPECT_EQ(ids->row_count, 2u);
  // The same reference as in the last table case, now without a malformed row after it, so the
  // check of the artifact kind is reached.
  EXPECT_EQ(err(di::ingest_correction_items(env.path(), env.conversation, corr({{"evidence_refs", {ref(units, 1)}}}), scope)),
            "INGEST_EVIDENCE_CORPUS_INVALID: corpus artifact " + units + " 非 correction_pairs(得到 units)");
}

}  // namespace
}  // namespace linvo::app::testing
