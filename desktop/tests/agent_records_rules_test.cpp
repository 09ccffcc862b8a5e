// Sealed rule payload records, model usage, and the agent-side texts of the engine descriptor
// and run-log payloads.
#include <gtest/gtest.h>

#include "base/record.hpp"
#include "desktop/src/agent/records/model_usage.hpp"
#include "desktop/src/agent/records/rule_candidates.hpp"
#include "desktop/src/llm/engine.hpp"
#include "desktop/src/records/asset_operation.hpp"
#include "desktop/src/runlog/entry.hpp"
#include "desktop/tests/agent_records_test_util.hpp"

namespace linvo::app {
namespace {

using testing::GoldenRow;
using testing::run_golden;

// Pins the JSON forms of rule candidates, source documents, model usage, engine descriptors,
// run-log payloads and asset operations. Tables either go through run_golden or through a local
// loop that reads the same case from text and from a parsed value, where the text error adds a
// position to the shared message. Other tests write a record and compare the exact text, to fix
// which members are left out and in what order they come. This quote is spliced into inputs and
// expected outputs alike, so its keys stand in the writer's order.
const std::string kQuote = R"({"corpus_artifact_id":"a","pos":1,"char_start":0,"char_end":2,"excerpt":"ab"})";

TEST(AgentRecordsRules, CandidateItemGoldenMessages) {
  // The reader checks shape, not meaning: a quote with pos 0, an empty excerpt and equal
  // char_start and char_end passes. An unknown member such as score is ignored even when it is
  // repeated, but a repeated known key is refused. The array form has 13 places with quotes at
  // index 8 and origins at 9. So ["i","t"] reports length 8, because the six places between are
  // optional, and the three after origins may be left off.
  const std::vector<GoldenRow> rows = {
      {R"({"item_id":"i","item_type":"review_rule","quotes":[],"origins":[],"score":[1,[2]],"score":{}})", ""},
      {R"({"item_id":"i","item_type":"forbidden_term","term":null,"quotes":[)" + kQuote + R"(],"origins":["x"]})", ""},
      {R"({"item_id":"i","item_type":"t","quotes":[{"corpus_artifact_id":"a","pos":0,"char_start":7,"char_end":7,"excerpt":""}],"origins":[]})",
       ""},
      {R"(["i","t",null,null,null,null,null,null,[],[]])", ""},
      {R"({"item_id":"i","item_type":"t","quotes":[],"origins":[],"verification":{"status":"unsupported","authority":"agent_attested"}})",
       ""},
      {R"({"item_id":"i","item_type":"t","origins":[]})", "missing field `quotes`"},
      {R"({"item_id":"i","item_type":"t","quotes":[]})", "missing field `origins`"},
      {R"({"item_id":"i","item_type":"t","quotes":null,"origins":[]})", "invalid type: null, expected a sequence"},
      // A quote refuses what its item would ignore.
      {R"({"item_id":"i","item_type":"t","quotes":[{"corpus_artifact_id":"a","pos":1,"char_start":0,"char_end":2,"excerpt":"ab","x":1}],"origins":[]})",
       "unknown field `x`, expected one of `corpus_artifact_id`, `pos`, `char_start`, `char_end`, `excerpt`"},
      {R"({"item_id":"i","item_type":"t","quotes":[{"corpus_artifact_id":"a","pos":-1,"char_start":0,"char_end":2,"excerpt":""}],"origins":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"item_id":"i","item_type":"t","quotes":[{"corpus_artifact_id":"a","pos":1.0,"char_start":0,"char_end":2,"excerpt":""}],"origins":[]})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"item_id":"i","item_type":"t","quotes":[{"corpus_artifact_id":"a","pos":"1","char_start":0,"char_end":2,"excerpt":""}],"origins":[]})",
       "invalid type: string \"1\", expected u64"},
      {R"({"item_id":"i","item_type":"t","quotes":[["a",1,0,2]],"origins":[]})",
       "invalid length 4, expected struct RuleQuoteV2 with 5 elements"},
      {R"(["i","t"])", "invalid length 8, expected struct RuleCandidateItem with 13 elements", 9},
      {R"({"item_id":"i","item_id":"i","item_type":"t","quotes":[],"origins":[]})", "duplicate field `item_id`", 0,
       true},
      {R"({"item_id":"i","item_type":"t","quotes":[],"origins":[],"verification":{"status":"unsupported"}})",
       "missing field `authority`"},
      {R"(7)", "invalid type: integer `7`, expected struct RuleCandidateItem", 1},
  };
  // The text side uses the record's own function and the value side the general read_record, so
  // this also holds the two to the same messages.
  run_golden(rows, agent::records::rule_candidate_item_from_json,
             [](const nlohmann::json& v) { return base::read_record<agent::records::RuleCandidateItem>(v); });
}

TEST(AgentRecordsRules, WrittenFormsReadBack) {
  // The input carries a null term and an unknown score on purpose. Both must be gone from the
  // written text, while origins keeps its given order "b","a" and is not sorted.
  auto item = agent::records::rule_candidate_item_from_json(
      R"({"item_id":"i","item_type":"forbidden_term","term":null,"score":[1],"quotes":[)" + kQuote +
      R"(],"origins":["b","a"],"note":"n"})");
  ASSERT_TRUE(item.ok()) << item.error();
  std::string text = agent::records::rule_candidate_item_to_json(*item);
  EXPECT_EQ(text, R"({"item_id":"i","item_type":"forbidden_term","quotes":[)" + kQuote +
                      R"(],"origins":["b","a"],"note":"n"})");
  auto back = agent::records::rule_candidate_item_from_json(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, *item);
  // The value form sorts its keys, unlike the text form, which follows the order in kQuote.
  EXPECT_EQ(base::to_value(item->quotes[0]).dump(),
            R"({"char_end":2,"char_start":0,"corpus_artifact_id":"a","excerpt":"ab","pos":1})");

  // The first row has no section and an empty text: the section is left out of the written form,
  // but the empty text stays.
  agent::records::RuleSourceDocPayload doc{{"style_guide", "agent_parsed/unversioned", "identity/none"},
                           {{"", std::nullopt, 1, "h1", 1}, {"第二段", "s", 2, "h1", 2}}};
  std::string doc_text = agent::records::rule_source_doc_payload_to_json(doc);
  EXPECT_EQ(doc_text,
            R"({"meta":{"source_role":"style_guide","parser_version":"agent_parsed/unversioned","normalizer_version":"identity/none"},)"
            R"("rows":[{"text":"","pos":1,"source_file_handle":"h1","source_pos":1},)"
            R"({"text":"第二段","section":"s","pos":2,"source_file_handle":"h1","source_pos":2}]})");
  // White space after the document is accepted, here a newline; any other trailing character is an
  // error, as the "x" further down shows.
  auto doc_back = agent::records::rule_source_doc_payload_from_json(doc_text + "\n");
  ASSERT_TRUE(doc_back.ok()) << doc_back.error();
  EXPECT_EQ(*doc_back, doc);
  // The segment holds one element but reports length 2: section, at index 1, may be absent, so pos
  // at index 2 is the first one missed. Column 35 is the bracket that closes the inner array.
  auto short_seg = agent::records::rule_source_doc_payload_from_json(R"({"meta":["r","p","n"],"rows":[["t"]]})");
  ASSERT_FALSE(short_seg.ok());
  EXPECT_EQ(short_seg.error(), "invalid length 2, expected struct RuleSourceSegment with 5 elements at line 1 column 35");
  auto trailing = agent::records::rule_source_doc_payload_from_json(doc_text + "x");
  ASSERT_FALSE(trailing.ok());
  // rfind with start 0 matches only at the beginning, so this is a prefix test that leaves the
  // column open.
  EXPECT_EQ(trailing.error().rfind("trailing characters at line 1 column ", 0), 0u);
}

TEST(AgentRecordsRules, ModelUsage) {
  EXPECT_EQ(agent::records::model_usage_to_json(agent::records::ModelUsage{12, 0, 7}),
            R"({"uncached_input_tokens":12,"cached_input_tokens":0,"output_tokens":7})");
  // Zero counts are written out, so a default record still shows its three members.
  EXPECT_EQ(agent::records::model_usage_to_json(agent::records::ModelUsage{}), R"({"uncached_input_tokens":0,"cached_input_tokens":0,"output_tokens":0})");
  // The first row holds the largest unsigned 64-bit value, which this reader accepts. Columns show
  // when a fault is noticed: a missing field at the closing brace (45), a bad number at its last
  // character (27 for -1), and a repeated key at the closing quote of the second key (34), before
  // its value is read.
  const std::vector<GoldenRow> rows = {
      {R"({"uncached_input_tokens":18446744073709551615,"cached_input_tokens":0,"output_tokens":1,"total":3})", ""},
      {R"([1,2,3])", ""},
      {R"({"uncached_input_tokens":1,"output_tokens":1})", "missing field `cached_input_tokens`", 45},
      {R"({"uncached_input_tokens":-1,"cached_input_tokens":0,"output_tokens":1})",
       "invalid value: integer `-1`, expected u64", 27},
      {R"({"uncached_input_tokens":1.0,"cached_input_tokens":0,"output_tokens":1})",
       "invalid type: floating point `1.0`, expected u64", 28},
      {R"({"uncached_input_tokens":null,"cached_input_tokens":0,"output_tokens":1})", "invalid type: null, expected u64",
       29},
      {R"({"output_tokens":1,"output_tokens":1})", "duplicate field `output_tokens`", 34, true},
      {R"([1,2])", "invalid length 2, expected struct ModelUsage with 3 elements", 5},
  };
  run_golden(rows, agent::records::model_usage_deserialize, [](const nlohmann::json& v) { return base::read_record<agent::records::ModelUsage>(v); });

  struct Reply {
    std::string usage;
    bool present;
  };
  // model_usage_from_json is narrower than the reader above. It takes counts up to
  // 9223372036854775807, the largest signed 64-bit value, and refuses one more; it also refuses
  // the array form [1,2,3], which the other reader accepts. Unknown members are still ignored.
  const std::vector<Reply> replies = {
      {R"({"uncached_input_tokens":1,"cached_input_tokens":2,"output_tokens":3,"x":1})", true},
      {R"({"uncached_input_tokens":9223372036854775807,"cached_input_tokens":0,"output_tokens":0})", true},
      {R"({"uncached_input_tokens":9223372036854775808,"cached_input_tokens":0,"output_tokens":0})", false},
      {R"({"uncached_input_tokens":1,"cached_input_tokens":0,"output_tokens":7.0})", false},
      {R"({"uncached_input_tokens":1,"cached_input_tokens":-1,"output_tokens":7})", false},
      {R"({"uncached_input_tokens":1,"output_tokens":7})", false},
      {R"([1,2,3])", false},
  };
  for (const auto& r : replies) {
    SCOPED_TRACE(r.usage);
    // A refusal is an empty optional without a message, so presence is all there is to compare.
    EXPECT_EQ(agent::records::model_usage_from_json(testing::parse(r.usage)).has_value(), r.present);
  }
}

TEST(AgentRecordsRules, EngineArrayFormsAndVariantTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Lengths leave out the tag, and not every nullable place may be omitted. ["api"] and
  // ["api","deepseek"] both report 1: the first place may be missing, but the second must be
  // written, even if as null. The third must be too, so ["api","deepseek","m"] reports 2. For acp
  // the fourth place may be left off, the third may not. In object form a whole number written as
  // 8000.0 is still a floating point value and is refused.
  const std::vector<Case> cases = {
      {R"(["api",null,"m",100])", ""},
      {R"(["api","anthropic","m",null])", ""},
      {R"(["api"])", "invalid length 1, expected struct variant Engine::Api with 3 elements"},
      {R"(["api","deepseek"])", "invalid length 1, expected struct variant Engine::Api with 3 elements"},
      {R"(["api","deepseek","m"])", "invalid length 2, expected struct variant Engine::Api with 3 elements"},
      {R"(["api",null,null,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["acp","agent",[]])", "invalid length 2, expected struct variant Engine::Acp with 4 elements"},
      {R"(["acp","agent",[],null])", ""},
      {R"(["cloud",1])", "invalid length 1, expected struct variant Engine::Cloud with 2 elements"},
      {R"(["cloud",null,null])", ""},
      {R"({"kind":"cloud","max_tokens":100})", ""},
      {R"({"kind":"api","maxTokens":8000.0})", "invalid type: floating point `8000.0`, expected u32"},
      {R"({"kind":"api","maxTokens":1e16})", "invalid type: floating point `1e16`, expected u32"},
      {R"([])", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = llm::engine_from_value(testing::parse(c.text));
    EXPECT_EQ(v.ok() ? "" : v.error(), c.error);
    auto t = llm::engine_from_json(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error();
      EXPECT_EQ(*t, *v);
    } else {
      ASSERT_FALSE(t.ok());
      // The text error must be the value error plus a position; the column itself is not fixed
      // here.
      EXPECT_EQ(t.error().rfind(c.error + " at line 1 column ", 0), 0u) << t.error();
    }
  }
  // The accepted row above does not show what became of max_tokens. It is an unknown member, not
  // another spelling of maxTokens, so the limit stays unset.
  auto cloud = llm::engine_from_value(testing::parse(R"({"kind":"cloud","max_tokens":100})"));
  ASSERT_TRUE(cloud.ok());
  EXPECT_FALSE(cloud->cloud()->maxTokens.has_value());
}

TEST(AgentRecordsRules, RunLogPayloadVariantTexts) {
  // The text stops right after the payload key; the loop adds the case's payload and the closing
  // brace, so payload is the last member of every line.
  const std::string head = R"({"id":"i","runId":"r","kind":"k","label":"l","ts":0,"durationMs":0,"ok":true,"payload":)";
  struct Case {
    std::string payload;
    std::string error;
  };
  // Places that accept null must still be written in these arrays. The provenance takes 12
  // elements and the event 4, and dropping the final null gives length 11 or 3. An element too
  // many is noticed after the expected ones were read, so the llm row also shows that its three
  // nested arrays are readable.
  const std::vector<Case> cases = {
      {R"({"type":"llm"})", "missing field `engine`"},
      {R"({"type":"mechanical"})", "missing field `seg_count`"},
      {R"(["llm"])", "invalid length 0, expected struct variant Payload::Llm with 3 elements"},
      {R"(["llm",["p","m",1],[["s",false],["u",false]],[["t",false],["",false],["a","b",200]],4])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"(["mechanical",3,["r"],null,[]])", ""},
      {R"(["mechanical",3,["r"],null,[],1])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["agent",["e","c","x",1,"v","d",[],[],null,null,{},null]])",
       "invalid length 1, expected struct variant Payload::Agent with 2 elements"},
      {R"({"type":"agent","provenance":["e","c","x",1,"v","d",[],[],null,null,{}],"event":["t",0,null,null]})",
       "invalid length 11, expected struct AgentProvenance with 12 elements"},
      {R"({"type":"agent","provenance":["e","c","x",1,"v","d",[],[],null,null,{},null],"event":["t",0,null]})",
       "invalid length 3, expected struct AgentRunEvent with 4 elements"},
      {R"({"type":"agent","provenance":["e","c","x",1,"v","d",[],[],null,null,{},null],"event":["t",0,null,null]})",
       ""},
      {R"("llm")", "invalid type: string \"llm\", expected internally tagged enum Payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    std::string line = head + c.payload + "}";
    auto t = runlog::runlog_entry_from_text(line);
    auto v = runlog::runlog_entry_from_value(testing::parse(line));
    if (c.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error();
      ASSERT_TRUE(v.ok()) << v.error();
      EXPECT_EQ(*t, *v);
      continue;
    }
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().rfind(c.error + " at line 1 column ", 0), 0u) << t.error();
    ASSERT_FALSE(v.ok());
    // The nested error comes out of the whole entry unchanged, with no mention of the payload it
    // arose in.
    EXPECT_EQ(v.error(), c.error);
  }
}


TEST(AgentRecordsRules, CommitReceiptEntries) {
  // The members lack braces and committedAt, so each row can add its own ending. The variable does
  // not hide the namespace base used below: a name before :: is looked up only among namespaces
  // and types.
  const std::string base = R"("operationId":"op","requestHash":"h","commitPlanHash":"p","beforeDigest":"7","afterDigest":"8")";
  // fenced and resultJson may be absent, but null is refused for both, so a missing member and a
  // null one are different cases. A negative committedAt is accepted; 9223372036854775808 is one
  // above the signed 64-bit range and counts as a bad value, not a bad type.
  const std::vector<GoldenRow> rows = {
      {"{" + base + R"(,"committedAt":-5,"note":{"x":[1]}})", ""},
      {"{" + base + R"(,"committedAt":1,"fenced":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"committedAt":1,"resultJson":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"committedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"{" + base + R"(,"committedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + base + "}", "missing field `committedAt`"},
      {"{}", "missing field `operationId`", 2},
      {"\"x\"", "invalid type: string \"x\", expected struct AssetOperation", 3},
  };
  run_golden(rows, base::read_record_text<records::AssetOperation>, base::read_record<records::AssetOperation>);
  // Written again, the absent resultJson appears as an empty string, the false fenced is left out
  // and the unknown note is gone.
  auto plain = base::read_record_text<records::AssetOperation>("{" + base + R"(,"committedAt":3,"fenced":false,"note":1})");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(base::to_compact(*plain),
            "{" + std::string(R"("operationId":"op","requestHash":"h","commitPlanHash":"p","resultJson":"",)") +
                R"("beforeDigest":"7","afterDigest":"8","committedAt":3})");
  plain->fenced = true;
  // The tail ,"fenced":true} is 15 characters long, so this compares the end of the text and shows
  // that a true fenced is written last.
  EXPECT_EQ(base::to_compact(*plain).substr(base::to_compact(*plain).size() - 15),
            R"(,"fenced":true})");
}

}  // namespace
}  // namespace linvo::app
